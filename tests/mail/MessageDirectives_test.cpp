// Directives in message texts: finding a value, the header block of a
// message generated from a template, and header fields set from a body.
#include "mail/MessageDirectives.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "runtime/StructureUnit.h"

namespace corvane {
namespace {

class MailMessageDirectivesTest : public testing::MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        Put("msg.eml", "From: ann@example.com\r\nSubject: =?utf-8?Q?hi=0D=0ABcc:_x@evil.com?=\r\n\r\nBody\r\n");
        Vars.FileName = I("msg.eml");
        Vars.Temp = "T1";
    }
    void TearDown() override {
        SetCommandTimeLimitForTesting(0);
        MailDeliveryTest::TearDown();
    }

    struct TWritten {
        std::vector<std::string> Lines;  // from the From line on
        std::string Subject, Recipient, From;
    };
    TWritten Write(const std::string& Template, bool NameOnlyFrom = false, bool NoExec = false,
                   std::string From = "sender@example.com") {
        TTextFile out;
        AssignFile(out, I("out.eml"), false);
        Rewrite(out);
        TWritten w;
        w.Subject = "Notice";
        w.Recipient = "rcpt@example.com";
        w.From = std::move(From);
        WriteTemplateMessageHeader(NewConn, Template, Vars, NameOnlyFrom, NoExec, false, nullptr, w.Subject,
                                   w.Recipient, w.From, out);
        CloseFile(out);
        const std::string block = Get("out.eml");
        bool on = false;
        size_t pos = 0;
        while (pos < block.size()) {
            size_t end = block.find("\r\n", pos);
            if (end == std::string::npos) end = block.size();
            std::string line = block.substr(pos, end - pos);
            if (line.rfind("From: ", 0) == 0) on = true;
            if (line.rfind("Message-Id: <", 0) == 0 && line.find("@mx.example.com>") != std::string::npos)
                line = "Message-Id: (new)";
            if (on) w.Lines.push_back(line);
            pos = end + 2;
        }
        return w;
    }

    TSMTPConnection NewConn;
    TSMTPConnection Vars;
};

using HeaderLines = std::vector<std::string>;

TEST_F(MailMessageDirectivesTest, DirectiveValues) {
    const struct {
        const char* Text;
        const char* Name;
        bool All;
        bool Found;
        const char* Value;
    } cases[] = {
        {"x $$SetSubject Order %%temp%%$$ y", "$$setsubject", false, true, "Order T1"},
        {"$$setheader A: 1$$\r\n$$SETHEADER B: %%temp%%$$", "$$setheader", true, true, "A: 1\r\nB: T1\r\n"},
        {"$$setheader A: 1$$ $$setheader B$$", "$$setheader", false, true, "A: 1"},
        {"$$setsubject no end", "$$setsubject", false, false, ""},
        {"$$setsubject$$", "$$setsubject", false, true, ""},
        {"nothing", "$$setsubject", false, false, ""},
    };
    for (const auto& c : cases) {
        std::string v = "old";
        EXPECT_EQ(GetDirectiveValue(c.Text, &Vars, c.Name, c.All, v), c.Found) << c.Text;
        EXPECT_EQ(v, c.Value) << c.Text;
    }
    std::string v;
    ASSERT_TRUE(GetDirectiveValue("$$setsubject %%temp%%$$", nullptr, "$$setsubject", false, v));
    EXPECT_EQ(v, "%%temp%%");
    ASSERT_TRUE(GetDirectiveValue("$$setsubject " + std::string(300, 'a') + "$$", nullptr, "$$setsubject", false, v));
    EXPECT_EQ(v.size(), 255u);
}

TEST_F(MailMessageDirectivesTest, TemplateWithoutDirectivesWritesTheStandardBlock) {
    NewConn.Public.From = "<keep@example.com>";
    const TWritten w = Write("Dear user, $setsender x@y$");
    EXPECT_EQ(w.Lines, (HeaderLines{"From: sender@example.com", "To: rcpt@example.com", "Subject: Notice",
                              "Message-Id: (new)", "Content-Type: text/plain; charset=\"utf-8\"",
                              "Content-Transfer-Encoding: 8bit"}));
    EXPECT_EQ(NewConn.Public.From.Str(), "<keep@example.com>");
}

TEST_F(MailMessageDirectivesTest, TemplateDirectivesSetTheHeader) {
    Put("tpl.txt", "$$SetSubject Re %%temp%%$$\r\n$$setactualto to@example.com$$\r\n$$setreplyto r@example.com$$\r\n"
                   "$$setheader X-A: 1$$\r\n$$setheader  $$\r\n$$setheader X-B: 2$$\r\n$$setmessageid <m1@x>$$\r\n"
                   "$$setsender bounce@example.com$$\r\n$$setrecipient other@example.com$$\r\n");
    const TWritten w = Write(I("tpl.txt"));
    EXPECT_EQ(w.Lines, (HeaderLines{"From: sender@example.com", "To: to@example.com", "Subject: Re T1",
                              "Content-Type: text/plain; charset=\"utf-8\"", "Content-Transfer-Encoding: 8bit",
                              "Reply-To: r@example.com", "X-A: 1", "X-B: 2", "Message-Id: <m1@x>"}));
    EXPECT_EQ(w.Subject, "Re T1");
    EXPECT_EQ(w.Recipient, "other@example.com");
    EXPECT_EQ(NewConn.Public.From.Str(), "bounce@example.com");
}

TEST_F(MailMessageDirectivesTest, ActualFromWithNameOnly) {
    EXPECT_EQ(Write("$$setactualfrom \"Sales\"$$", true).From, "\"Sales\" <sender@example.com>");
    EXPECT_EQ(Write("$$setactualfrom Sales$$", false).From, "Sales");
    EXPECT_EQ(Write("$$setactualfrom s@x.org$$", true).From, "s@x.org");
    EXPECT_EQ(Write("$$setactualfrom Sales$$", true).Lines.front(), "From: \"Sales\" <sender@example.com>");
}

TEST_F(MailMessageDirectivesTest, ContentTypeAndBoundary) {
    EXPECT_EQ(Write("$$setpartboundary b1$$").Lines,
              (HeaderLines{"From: sender@example.com", "To: rcpt@example.com", "Subject: Notice", "Message-Id: (new)",
                     "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b1\""}));
    EXPECT_EQ(Write("$$setcontenttype text/html; charset=utf-8$$ $$setpartboundary b1$$").Lines,
              (HeaderLines{"From: sender@example.com", "To: rcpt@example.com", "Subject: Notice", "Message-Id: (new)",
                     "MIME-Version: 1.0", "Content-Type: text/html; boundary=\"b1\""}));
    EXPECT_EQ(Write("$$setcontenttype text/html$$").Lines,
              (HeaderLines{"From: sender@example.com", "To: rcpt@example.com", "Subject: Notice", "Message-Id: (new)",
                     "MIME-Version: 1.0", "Content-Type: text/html"}));
    EXPECT_EQ(Write("$$setheader Content-Type: text/html$$ $$setheader MIME-Version: 1.0$$").Lines,
              (HeaderLines{"From: sender@example.com", "To: rcpt@example.com", "Subject: Notice", "Message-Id: (new)",
                     "Content-Type: text/html", "MIME-Version: 1.0"}));
}

TEST_F(MailMessageDirectivesTest, MessageValuesAddNoHeaderLines) {
    const TWritten w = Write("$$setreplyto %%subject%%$$ $$setheader X-S: %%subject%%$$ $$setsubject %%subject%%$$");
    for (const std::string& line : w.Lines) EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
    EXPECT_EQ(w.Subject, "hiBcc: x@evil.com");
}

TEST_F(MailMessageDirectivesTest, ExecRunsArgumentByArgumentUnlessForbidden) {
    const std::string marker = P("args.txt");
    Put("args.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> " + marker + "; done\n");
    std::filesystem::permissions(P("args.sh"), std::filesystem::perms::owner_all);
    Put("msg.eml", "Subject: a b; rm -rf x\r\n\r\n");
    Write("$$exec " + P("args.sh") + " %%subject%%$$", false, /*NoExec=*/true);
    EXPECT_FALSE(Has("args.txt"));
    Write("$$exec " + P("args.sh") + " %%subject%% %%temp%%$$");
    EXPECT_EQ(Get("args.txt"), "[a b; rm -rf x]\n[T1]\n");
}

TEST_F(MailMessageDirectivesTest, BodyDirectivesReplaceHeaderFields) {
    const std::string body =
        "Hi $$setsubject  New %%temp%% $$\r\n$$setpartboundary b2$$\r\n$$setreplyto r@x.org$$\r\n$$setactualto $$\r\n";
    const struct {
        const char* Header;
        const char* Expected;
    } cases[] = {
        {"Received: a\r\nSubject: old\r\n  folded\r\nTo: t@x.org\r\nContent-Type: text/plain; charset=x\r\n\r\n",
         "Received: a\r\nReply-To: r@x.org\r\nSubject: New T1\r\nContent-Type: text/plain; boundary=\"b2\"\r\n\r\n"},
        {"Received: a\r\n\r\n",
         "Received: a\r\nContent-Type: multipart/mixed; boundary=\"b2\"\r\nReply-To: r@x.org\r\nSubject: New T1\r\n"
         "\r\n"},
    };
    for (const auto& c : cases) {
        std::string message = std::string(c.Header) + body;
        ApplyBodyDirectives(message, &Vars);
        EXPECT_EQ(message, std::string(c.Expected) + body) << c.Header;
    }
    // The block's only field removed, then a field added: it stays above
    // the empty line that ends the block.
    const struct {
        const char* Body;
        const char* Expected;
    } emptied[] = {
        {"$$setsubject $$", "\r\n"},
        {"$$setsubject $$$$setreplyto r@x.org$$", "Reply-To: r@x.org\r\n\r\n"},
    };
    for (const auto& c : emptied) {
        std::string message = std::string("Subject: old\r\n folded\r\n\r\n") + c.Body;
        ApplyBodyDirectives(message, &Vars);
        EXPECT_EQ(message, std::string(c.Expected) + c.Body) << c.Body;
    }
    std::string noBlock = "Subject: x\r\n$$setsubject y$$";
    ApplyBodyDirectives(noBlock, &Vars);
    EXPECT_EQ(noBlock, "Subject: x\r\n$$setsubject y$$");
}

} // namespace
} // namespace corvane
