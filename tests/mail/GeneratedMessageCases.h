#pragma once
// Generated messages for the readers of other mail software: each case is
// written as the composers write it (the header block of
// WriteMessageHeaders, the empty line, the body) and what a reader finds
// must be what went in: the trace block, the date, the decoded sender and
// recipients, the subject, the Message-Id and the body.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/MessageFiles.h"
#include "platform/Files.h"
#include "runtime/StructureUnit.h"

namespace corvane::testing {

struct TGeneratedMessageCase {
    const char* Name;
    std::string From, FromName, To, Subject;
    bool NoSubject, NoMessageId, WithContentType;
    std::string Body;  // CR LF lines
    // What a reader must find.
    std::string FromAddress;
    std::vector<std::string> ToAddresses;
};

inline const std::vector<TGeneratedMessageCase>& GeneratedMessageCases() {
    static const std::vector<TGeneratedMessageCase> cases = {
        {"plain", "postmaster@example.com", "", "ann@example.com", "Delivery report", false, false, false,
         "Hello Ann\r\n", "postmaster@example.com", {"ann@example.com"}},
        {"non-ASCII name and subject", "<juergen@example.com>", "J\xC3\xBCrgen Gro\xC3\x9F", "<ann@example.com>",
         "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x80\x93 Zustellung", false, false, true,
         "Gr\xC3\xBC\xC3\x9F" "e\r\nzweite Zeile\r\n", "juergen@example.com", {"ann@example.com"}},
        {"specials in the name", "doe@example.com", "Doe, \"J\" Jr. (admin) <x>", "bob@other.org", "Re: [list] a;b",
         false, false, false, "x\r\n", "doe@example.com", {"bob@other.org"}},
        {"non-ASCII name with a comma and quotes", "m@example.com", "M\xC3\xBCller, \"Hans\"", "ann@example.com",
         "Hinweis", false, false, false, "x\r\n", "m@example.com", {"ann@example.com"}},
        {"several recipients", "postmaster@example.com", "Postmaster", "ann@example.com;bob@other.org",
         "Two of you", false, false, false, "x\r\n", "postmaster@example.com", {"ann@example.com", "bob@other.org"}},
        {"long non-ASCII subject",
         "postmaster@example.com", "\xC3\x89" "tienne \xC3\x89l\xC3\xA9onore \xC3\x86sir "
         "\xC3\x98stergaard-\xC3\x85kesson",
         "ann@example.com",
         "\xC3\x9C" "bergr\xC3\xB6\xC3\x9F" "e der Nachricht \xC3\xBC" "berschritten: Ihre Nachricht an "
         "\xC3\xB6" "ffentliche Empf\xC3\xA4nger konnte nicht zugestellt werden, bitte k\xC3\xBCrzen",
         false, false, true, "y\r\n", "postmaster@example.com", {"ann@example.com"}},
        {"no subject, no id, content type", "mailer-daemon@example.com", "", "ann@example.com", "unused", true, true,
         true, "Caf\xC3\xA9\r\n\r\nlast line\r\n", "mailer-daemon@example.com", {"ann@example.com"}},
    };
    return cases;
}

// What was written: the file's header block as it stands, and the clock
// around the writing in seconds since 1970.
struct TWrittenMessage {
    std::string OsPath;
    std::string Header;  // up to and including the empty line
    int64_t Before = 0, After = 0;
};

class GeneratedMessageTest : public MailDeliveryTest {
protected:
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
    }

    static int64_t UnixNow() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    TWrittenMessage WriteCase(const TGeneratedMessageCase& C, const std::string& Name) {
        TWrittenMessage w;
        w.Before = UnixNow();
        {
            TTextFile f;
            AssignFile(f, I(Name), false);
            Rewrite(f);
            WriteMessageHeaders(f, C.From, C.To, C.Subject, nullptr, C.NoSubject, C.NoMessageId, C.WithContentType,
                                C.FromName);
            Write(f, "\r\n");
            Write(f, C.Body);
            CloseFile(f);
        }
        w.After = UnixNow();
        w.OsPath = P(Name);
        const std::string all = Get(Name);
        const size_t end = all.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << all;
        w.Header = all.substr(0, end == std::string::npos ? all.size() : end + 4);
        EXPECT_EQ(all.substr(w.Header.size()), C.Body);
        // What the readers are given must be the form they are tested on:
        // one trace field of three lines, the "for" clause on the third,
        // and a Message-Id of the server's own form (or none when asked).
        EXPECT_EQ(w.Header.rfind("Received: from ", 0), 0u) << w.Header;
        EXPECT_EQ(w.Header.find("\r\nReceived:"), std::string::npos) << w.Header;
        const size_t second = w.Header.find("\r\n") + 2, third = w.Header.find("\r\n", second) + 2;
        EXPECT_EQ(w.Header.compare(second, 11, "        by "), 0) << w.Header;
        const bool oneRecipient = C.To.find(';') == std::string::npos;
        EXPECT_EQ(w.Header.compare(third, oneRecipient ? 13 : 8, oneRecipient ? "        for <" : "        "), 0)
            << w.Header;
        EXPECT_NE(w.Header[w.Header.find("\r\n", third) + 2], ' ') << w.Header;
        const std::string id = WrittenField(w.Header, "Message-Id");
        if (C.NoMessageId)
            EXPECT_EQ(id, "<none>");
        else
            EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f]{32}-[0-9]+@mx\\.example\\.com>"))) << id;
        return w;
    }

    // The value of the first field Name ("Received") in the written block,
    // unfolded (its CR LF pairs removed), or "<none>".
    static std::string WrittenField(const std::string& Header, const std::string& Name) {
        size_t at = Header.rfind(Name + ": ", 0) == 0 ? 0 : Header.find("\r\n" + Name + ": ");
        if (at == std::string::npos) return "<none>";
        if (at != 0) at += 2;
        std::string value;
        size_t pos = at + Name.size() + 2;
        for (;;) {
            const size_t end = Header.find("\r\n", pos);
            value += Header.substr(pos, end - pos);
            pos = end + 2;
            if (pos >= Header.size() || (Header[pos] != ' ' && Header[pos] != '\t')) break;
        }
        return value;
    }

    // The field names of the written block, in order, joined by ",".
    static std::string WrittenFieldNames(const std::string& Header) {
        std::string names;
        size_t pos = 0;
        while (pos < Header.size()) {
            const size_t end = Header.find("\r\n", pos);
            if (end == pos || end == std::string::npos) break;
            if (Header[pos] != ' ' && Header[pos] != '\t') {
                if (!names.empty()) names += ",";
                names += Header.substr(pos, Header.find(':', pos) - pos);
            }
            pos = end + 2;
        }
        return names;
    }
};

} // namespace corvane::testing
