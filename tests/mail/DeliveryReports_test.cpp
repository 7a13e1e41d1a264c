// Delivery status notifications: the report of each kind as it is sent to
// the envelope sender, read back by Python's email package and by GMime;
// the returned message and its cut; the success report of the delivery
// run.
#include "mail/DeliveryReports.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MailDeliveryTestSupport.h"
#include "mail/DeliveryHandlers.h"
#include "mail/DeliveryPipeline.h"
#include "mail/MessageFiles.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "platform/Paths.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"
#include "support/ChildProcess.h"
#include "support/PeerText.h"

namespace corvane {
namespace {

// The reports the delivery run was given: the envelope, the recipients
// and the file's text, taken when the run queues or delivers them.
struct TSent {
    std::string From, Recipients, Text;
};
// Points at the running fixture's Reports from SetUp to TearDown and is null otherwise; Take
// records nothing while it is null. The handlers below capture nothing, so this pointer is their
// one way to reach the fixture.
std::vector<TSent>* Sent = nullptr;

// Binary mode keeps the CR LF line ends as they are in the file, which the exact comparisons of
// report text rely on. A file that cannot be opened gives an empty string, not an error.
std::string ReadInsideFile(std::string_view Path) {
    std::ifstream in(ToOsPath(Path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Everything is copied into strings at once, so a record stays good after the connection and its
// file are gone. The recipients come from the handler's argument, not from the connection.
void Take(TSMTPConnection& Conn, std::string_view Recipients) {
    if (Sent) Sent->push_back({Conn.Public.From.Str(), std::string(Recipients), ReadInsideFile(Conn.FileName.View())});
}

// Starts from the default handlers and replaces two of them, so the rest of the run behaves as
// usual. Both replacements record their argument and return true, which the run takes as a
// successful delivery or hand-over. Local deliveries and queued mail thus land in the same Reports
// vector.
TDeliveryHandlers Capturing() {
    TDeliveryHandlers h = DefaultDeliveryHandlers();
    h.DeliverToUser = [](TSMTPConnection& c, const TUserSetting&, std::string_view a, uint16_t) {
        Take(c, a);
        return true;
    };
    h.HandleForwards = [](TSMTPConnection& c, std::string_view list, std::string_view, bool, bool, bool) {
        Take(c, list);
        return true;
    };
    return h;
}
// Handed to the delivery code by address, so it has to outlive each test that installs it.
const TDeliveryHandlers CapturingHandlers = Capturing();

// The message that most tests report on. Its header order (Received, From, To, Subject) and the
// subject "Hi" are checked again in the returned part, and the date in its folded Received field
// is the kind WithoutDates replaces.
const char* const Reported = "Received: from far.net\r\n        by mx.far.net; Mon, 14 Dec 2026 01:00:00 +0000\r\n"
                             "From: s@far.net\r\nTo: ann@example.com\r\nSubject: Hi\r\n\r\nbody line\r\n";

class DeliveryReportTest : public testing::MailDeliveryTest {
protected:
    // The server name set here appears as Reporting-MTA and in the MIME boundary, so the literal
    // mx.example.com in the expectations depends on it. ann and bob are stored as local users of
    // example.com, which lets the delivery run test deliver to them.
    void SetUp() override {
        MailDeliveryTest::SetUp();
        MailSettings().ServerName = "mx.example.com";
        Put("example.com/users.cfg", testing::StoredRecords({testing::MakeUser("ann"), testing::MakeUser("bob")}));
        Sent = &Reports;
        SetDeliveryHandlersForTesting(&CapturingHandlers);
        Put("msg.tmp", Reported);
    }
    // Cleared before the base class tears down, so that a handler called from then on cannot write
    // into a fixture that is going away.
    void TearDown() override {
        Sent = nullptr;
        MailDeliveryTest::TearDown();
    }

    // A connection of msg.tmp from From to Recipients.
    std::unique_ptr<TSMTPConnection> Message(const std::string& From, const std::string& Recipients) {
        auto c = std::make_unique<TSMTPConnection>();
        SetConnectionRecipients(*c, Recipients, false, {}, false);
        c->FileName = I("msg.tmp");
        c->Public.From = From;
        return c;
    }

    // The one report sent, written to Name for the readers.
    TSent OnlyReport(const std::string& Name) {
        // EXPECT is used because ASSERT cannot return from a function that has a value; on a wrong
        // count the caller gets an empty TSent and its own checks fail too. Reports is not cleared
        // here, so a test that sends more than once has to clear it before each send.
        EXPECT_EQ(Reports.size(), 1u);
        if (Reports.size() != 1) return {};
        Put(Name, Reports[0].Text);
        return Reports[0];
    }

    std::vector<TSent> Reports;
};

// ---- The report of each kind, as the peers read it ----

struct TReportCase {
    // Name goes into the failure trace. Sender and MessageRecipients describe the connection,
    // while Reported and RemoteHost are passed to the notification call. The two lists may differ:
    // in the "delivered" case the message has ann and bob, but the report is about ann alone.
    const char* Name;
    int32_t Kind;
    std::string Sender, MessageRecipients, Reported, RemoteHost;
    // What a reader must find.
    std::string Subject, Action, Status;
    // One entry for each per-recipient block of the delivery-status part, in the order of the
    // reported list. The same value is expected for Original-Recipient.
    std::vector<std::string> FinalRecipients;
    std::string TextLines;  // the kind's lines of the text part, LF ends
};

// Built on the first call and shared by the Python and the GMime test. The 240 minutes and 120
// hours of the delayed case come from the shared settings DelayWarningMinutes and
// QueueRetryMinutes, which neither test sets, so other defaults would change the expected text.
// The literal "\xBC" "cher" is split because "c" is a hex digit and would otherwise be read as
// part of the escape; before "rgen" no split is needed. A non-ASCII recipient is expected with the
// type utf-8 and its code point spelled out, ü as \x{FC}.
const std::vector<TReportCase>& ReportCases() {
    static const std::vector<TReportCase> cases = {
        {"delivered", dsnDelivered, "<s@far.net>", "<ann@example.com>;<bob@example.com>", "<ann@example.com>", "",
         "Delivery notification (success)", "delivered", "2.0.0", {"RFC822; ann@example.com"},
         "Your message was successfully delivered to:\n<ann@example.com>\n"},
        {"relayed", dsnRelayed, "<s@far.net>", "<x@far.org>;<y@far.org>", "<x@far.org>;<y@far.org>", "mx.far.org",
         "Delivery notification (mail relayed)", "relayed", "2.0.0",
         {"RFC822; x@far.org", "RFC822; y@far.org"},
         "Your message was successfully relayed to mx.far.org. The message was addressed to:\n<x@far.org>\n"
         "<y@far.org>\n\nUnfortunately, the remote mail system does not support confirmation of actual delivery. "
         "Unless the delivery fails, this will be the only delivery status notification sent.\n"},
        {"delayed", dsnDelayed, "<s@far.net>", "<x@far.org>", "<x@far.org>", "", 
         "Warning: could not send message for past 240 minutes", "delayed", "4.0.0", {"RFC822; x@far.org"},
         "    **********************************************\n"
         "    **      THIS IS A WARNING MESSAGE ONLY      **\n"
         "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **\n"
         "    **********************************************\n\n"
         "Warning: message still undelivered after 240 minutes\n"
         "Will keep trying until message is 120 hours old\n\n<x@far.org>\n"},
        {"failed", dsnFailed, "<s@far.net>", "<x@far.org>", "<x@far.org>", "mx.far.org",
         "Returned mail: could not connect and send the mail to mx.far.org", "failed", "5.0.0",
         {"RFC822; x@far.org"}, "554 could not connect and send the mail to mx.far.org\n\n<x@far.org>\n"},
        {"non-ASCII host and recipient", dsnFailed, "<s@far.net>", "<j\xC3\xBCrgen@far.org>",
         "<j\xC3\xBCrgen@far.org>", "mx.b\xC3\xBC" "cher.example",
         "Returned mail: could not connect and send the mail to mx.b\xC3\xBC" "cher.example", "failed", "5.0.0",
         {"utf-8; j\\x{FC}rgen@far.org"},
         "554 could not connect and send the mail to mx.b\xC3\xBC" "cher.example\n\n<j\xC3\xBCrgen@far.org>\n"},
    };
    return cases;
}

const std::string ReportPeerScript = std::string(CORVANE_TEST_DATA) + "/report_peer.py";

// Runs the script on one report and collects its output, a NAME=value pair on each line with the
// value escaped so that text of several lines fits on one. Trouble is returned as an ERROR entry
// instead of failing here, so a caller should look at ERROR before any other field.
std::map<std::string, std::string> ReadReportWithPython(const std::string& OsPath) {
    std::map<std::string, std::string> fields;
    testing::TChildProcess py;
    if (!py.Start("/usr/bin/python3", {ReportPeerScript, OsPath})) return {{"ERROR", "python3 did not start"}};
    std::string output;
    // An empty line ends the reading, so the script must not print one before it is done.
    for (std::string line = py.ReadLine(); !line.empty(); line = py.ReadLine()) {
        output += line + "\n";
        // Split at the first "=", so a value may hold more of them: "TEXT=a=b" gives TEXT the
        // value "a=b".
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = testing::UnescapePeerText(line.substr(eq + 1));
    }
    // A script that stops early can still have printed valid fields. The END line proves it got
    // through, and without it, or with a non-zero exit code, the whole output becomes the error
    // text.
    if (py.Wait() != 0 || !fields.count("END")) fields["ERROR"] = output;
    return fields;
}

std::string ReportField(const std::map<std::string, std::string>& Fields, const std::string& Name) {
    const auto it = Fields.find(Name);
    return it == Fields.end() ? "<none>" : it->second;
}

TEST_F(DeliveryReportTest, PythonReadsEachKind) {
    // Without a usable Python email package the test is skipped, not failed.
    const std::string missing = testing::PythonModuleMissing("email.policy");
    if (!missing.empty()) GTEST_SKIP() << missing;
    int n = 0;
    for (const TReportCase& c : ReportCases()) {
        SCOPED_TRACE(c.Name);
        Reports.clear();
        auto conn = Message(c.Sender, c.MessageRecipients);
        SendDeliveryStatusNotification(*conn, c.Kind, c.Reported, c.RemoteHost);
        const std::string name = "r" + std::to_string(n++) + ".eml";
        const TSent sent = OnlyReport(name);
        // A report goes out with the null sender "<>". Since no report is made for such a sender,
        // a report that cannot be delivered does not cause another one.
        EXPECT_EQ(sent.From, "<>");
        EXPECT_EQ(sent.Recipients, "<s@far.net>;");
        const std::map<std::string, std::string> got = ReadReportWithPython(P(name));
        // If the script failed, the fields below would all be missing, so the test stops here and
        // shows its output.
        ASSERT_EQ(ReportField(got, "ERROR"), "<none>");
        SCOPED_TRACE(sent.Text);
        EXPECT_EQ(ReportField(got, "DEFECTS"), "");
        // The names are compared as one string, so a field that is added, lost or moved fails the
        // test.
        EXPECT_EQ(ReportField(got, "FIELDS"), "Received,Date,From,To,Message-Id,Subject,MIME-Version,Content-Type");
        EXPECT_EQ(ReportField(got, "TYPE"), "multipart/report");
        EXPECT_EQ(ReportField(got, "REPORT_TYPE"), "delivery-status");
        EXPECT_EQ(ReportField(got, "SUBJECT"), c.Subject);
        EXPECT_EQ(ReportField(got, "TO"), "s@far.net");
        EXPECT_EQ(ReportField(got, "PARTS"), "text/plain,message/delivery-status,message/rfc822");

        const std::string text = ReportField(got, "TEXT");
        // The arrival time differs with each run, so only its shape is checked, down to the blank
        // line that sets it off from the kind's own text.
        EXPECT_TRUE(std::regex_search(text, std::regex("^The original message was received at [A-Z][a-z]{2}, [0-9]{2} "
                                                       "[A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}\n\n")))
            << text;
        EXPECT_NE(text.find("\n\n" + c.TextLines), std::string::npos) << text;

        EXPECT_EQ(ReportField(got, "MESSAGE_REPORTING-MTA"), "DNS; mx.example.com");
        // These connections have no ENVID, and the field is then left out altogether, not written
        // empty.
        EXPECT_EQ(ReportField(got, "MESSAGE_ORIGINAL-ENVELOPE-ID"), "<none>");
        EXPECT_NE(ReportField(got, "MESSAGE_ARRIVAL-DATE"), "<none>");
        // One block describes the message and one follows for each recipient, so the relayed case
        // with two recipients expects 3. The loop below numbers the recipient blocks from R0_.
        ASSERT_EQ(ReportField(got, "BLOCKS"), std::to_string(c.FinalRecipients.size() + 1));
        for (size_t i = 0; i < c.FinalRecipients.size(); ++i) {
            const std::string r = "R" + std::to_string(i) + "_";
            EXPECT_EQ(ReportField(got, r + "FINAL-RECIPIENT"), c.FinalRecipients[i]);
            EXPECT_EQ(ReportField(got, r + "ORIGINAL-RECIPIENT"), c.FinalRecipients[i]);
            EXPECT_EQ(ReportField(got, r + "ACTION"), c.Action);
            EXPECT_EQ(ReportField(got, r + "STATUS"), c.Status);
            // Remote-MTA is expected if a host was given, except in a delay warning, which is not
            // to name one.
            EXPECT_EQ(ReportField(got, r + "REMOTE-MTA"),
                      c.RemoteHost.empty() || c.Kind == dsnDelayed ? "<none>" : "DNS; " + c.RemoteHost);
        }
        // Return-Path is not in the stored message: the report puts it ahead of the message's own
        // header.
        EXPECT_EQ(ReportField(got, "RETURNED_FIELDS"), "Return-Path,Received,From,To,Subject");
        EXPECT_EQ(ReportField(got, "RETURNED_SUBJECT"), "Hi");
    }
}

// ---- GMime ----

void CountReportWarning(gint64, GMimeParserWarning Code, const gchar* Item, gpointer Data) {
    // Data is the vector registered with the callback. Item may be null, and building a string
    // from a null pointer is undefined, so it is replaced by an empty text.
    static_cast<std::vector<std::string>*>(Data)->push_back(std::to_string(static_cast<int>(Code)) + ":" +
                                                           (Item ? Item : ""));
}

// Comparing the joined text with "" shows each warning in the failure message, where a bare count
// would not.
std::string JoinedReportWarnings(const std::vector<std::string>& Items) {
    std::string all;
    for (const std::string& s : Items) all += s + ";";
    return all;
}

TEST_F(DeliveryReportTest, GMimeReadsEachKind) {
    // The static makes g_mime_init run once in the process, however often the test is repeated.
    static const bool init = [] {
        g_mime_init();
        return true;
    }();
    (void)init;
    int n = 0;
    for (const TReportCase& c : ReportCases()) {
        SCOPED_TRACE(c.Name);
        Reports.clear();
        auto conn = Message(c.Sender, c.MessageRecipients);
        SendDeliveryStatusNotification(*conn, c.Kind, c.Reported, c.RemoteHost);
        const std::string name = "g" + std::to_string(n++) + ".eml";
        const TSent sent = OnlyReport(name);
        SCOPED_TRACE(sent.Text);

        std::vector<std::string> warnings;
        GMimeParserOptions* options = g_mime_parser_options_new();
        // Strict modes keep GMime from quietly accepting malformed encoded words and addresses,
        // which would hide a badly written header.
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
        // The callback keeps a pointer to warnings, so the vector is declared before the parser
        // and is read only after the message has been taken apart.
        g_mime_parser_options_set_warning_callback(options, CountReportWarning, &warnings);
        GMimeStream* stream = g_mime_stream_fs_open(P(name).c_str(), O_RDONLY, 0644, nullptr);
        ASSERT_NE(stream, nullptr);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, options);
        ASSERT_NE(message, nullptr);

        EXPECT_EQ(std::string(g_mime_message_get_subject(message)), c.Subject);
        // The list, like the parts fetched below, belongs to the message and is not released on
        // its own.
        InternetAddressList* to = g_mime_message_get_to(message);
        ASSERT_EQ(internet_address_list_length(to), 1);
        EXPECT_EQ(std::string(internet_address_mailbox_get_addr(
                      INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(to, 0)))),
                  "s@far.net");
        GMimeObject* body = g_mime_message_get_mime_part(message);
        ASSERT_TRUE(GMIME_IS_MULTIPART(body));
        GMimeContentType* type = g_mime_object_get_content_type(body);
        EXPECT_TRUE(g_mime_content_type_is_type(type, "multipart", "report"));
        EXPECT_EQ(std::string(g_mime_content_type_get_parameter(type, "report-type")), "delivery-status");
        GMimeMultipart* multipart = GMIME_MULTIPART(body);
        ASSERT_EQ(g_mime_multipart_get_count(multipart), 3);
        GMimeObject* textPart = g_mime_multipart_get_part(multipart, 0);
        ASSERT_TRUE(GMIME_IS_TEXT_PART(textPart));
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(textPart));
        // Just the first line of the expected text is looked for. It holds no line end, so it
        // makes no difference whether the decoded text has LF or CR LF.
        EXPECT_NE(std::string(text).find(c.TextLines.substr(0, c.TextLines.find('\n'))), std::string::npos);
        // The text is a new allocation owned by the caller, unlike the objects borrowed from the
        // message.
        g_free(text);
        EXPECT_TRUE(g_mime_content_type_is_type(
            g_mime_object_get_content_type(g_mime_multipart_get_part(multipart, 1)), "message", "delivery-status"));
        GMimeObject* returned = g_mime_multipart_get_part(multipart, 2);
        // A message part, not just the right type name, shows that GMime parsed the returned mail
        // as a nested message whose subject can be read.
        ASSERT_TRUE(GMIME_IS_MESSAGE_PART(returned));
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(returned));
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(std::string(g_mime_message_get_subject(inner)), "Hi");
        EXPECT_EQ(JoinedReportWarnings(warnings), "");

        g_object_unref(message);
        g_object_unref(parser);
        g_object_unref(stream);
        g_mime_parser_options_free(options);
    }
}

// ---- The report's text ----

// Text with every RFC 822 date replaced by "DATE".
std::string WithoutDates(const std::string& Text) {
    // Turns "Mon, 14 Dec 2026 01:00:00 +0000" into "DATE". It also hits the date in the Received
    // field of a returned message, so an expected text that contains Reported has to go through it
    // as well.
    static const std::regex date("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}");
    return std::regex_replace(Text, date, "DATE");
}

TEST_F(DeliveryReportTest, TheReportAsWritten) {
    auto conn = Message("<s@far.net>", "<ann@example.com>;<bob@example.com>");
    // The envelope id is expected in three places: the report's header, the "(id QQ314159)" of the
    // text part and the Original-Envelope-ID of the delivery-status part.
    conn->ENVID = "QQ314159";
    conn->RET = "FULL";
    // The stored message gets an Original-Envelope-Id line of its own, to see that it comes back
    // unchanged below the added Return-Path.
    Put("msg.tmp", std::string("Original-Envelope-Id: QQ314159\r\n") + Reported);
    SendDeliveryStatusNotification(*conn, dsnDelivered, "<ann@example.com>", {});
    const TSent sent = OnlyReport("r.eml");
    EXPECT_EQ(conn->RET.Str(), "FULL");  // put back
    const std::string& t = sent.Text;
    // The first blank line divides header and body. The header is cut at head + 2 to keep its last
    // CR LF, which the boundary pattern needs, and the body starts at head + 4.
    const size_t head = t.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    std::smatch m;
    const std::string header = t.substr(0, head + 2);
    // The match holds iterators into header, so header has to be a named string that lives as long
    // as m is used. The closing "$" demands that boundary is the last thing in the header.
    ASSERT_TRUE(std::regex_search(header, m, std::regex("boundary=\"([^\"]*)\"\r\n$"))) << header;
    const std::string boundary = m[1];
    // The boundary: the DOS time, the file's name up to its first "." and
    // the server's name, with the "@" between them made a character a
    // boundary may hold.
    EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9]+msg\\.mx\\.example\\.com"))) << boundary;
    EXPECT_NE(header.find("\r\nSubject: Delivery notification (success)\r\n"
                          "Original-Envelope-Id: QQ314159\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/report; report-type=delivery-status; boundary=\""),
              std::string::npos)
        << header;
    EXPECT_NE(header.find("\r\nFrom: Mail Delivery Subsystem <MAILER-DAEMON@example.com>\r\n"), std::string::npos) << header;
    const std::string d = "--" + boundary;
    // Compares the complete body, so each delimiter and blank line counts. The two CR LF before
    // the closing delimiter are the ones AppendReturnedMessage adds to a message it does not
    // return whole, although RET is "FULL" here.
    EXPECT_EQ(WithoutDates(t.substr(head + 4)),
              d + "\r\n"
                  "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                  "The original message was received at DATE\r\n\r\n"
                  "Your message (id QQ314159) was successfully delivered to:\r\n<ann@example.com>\r\n\r\n\r\n" +
                  d + "\r\nContent-Type: message/delivery-status\r\n\r\n"
                      "Reporting-MTA: DNS; mx.example.com\r\nOriginal-Envelope-ID: QQ314159\r\n"
                      "Arrival-Date: DATE\r\n\r\n"
                      "Original-Recipient: RFC822; ann@example.com\r\nFinal-Recipient: RFC822; ann@example.com\r\n"
                      "Action: delivered\r\nStatus: 2.0.0\r\n\r\n" +
                  d + "\r\nContent-Type: message/rfc822\r\n\r\nReturn-Path: <s@far.net>\r\n" +
                  WithoutDates(std::string("Original-Envelope-Id: QQ314159\r\n") + Reported) + "\r\n\r\n" + d +
                  "--\r\n");
}

TEST_F(DeliveryReportTest, WhatTheReportIsMadeOf) {
    // A failed report names the remote server and the last attempt.
    auto conn = Message("<s@far.net>", "<x@far.org>");
    SendDeliveryStatusNotification(*conn, dsnFailed, "<x@far.org>;;<y@far.org>", "mx.far.org");
    TSent sent = OnlyReport("f.eml");
    EXPECT_NE(WithoutDates(sent.Text).find("Final-Recipient: RFC822; x@far.org\r\nAction: failed\r\nStatus: 5.0.0\r\n"
                                           "Remote-MTA: DNS; mx.far.org\r\nLast-Attempt-Date: DATE\r\n\r\n--"),
              std::string::npos)
        << sent.Text;
    // The list ends at its first empty item.
    EXPECT_EQ(sent.Text.find("y@far.org"), std::string::npos);

    // Values from the session and the caller add no lines of their own.
    Reports.clear();
    conn->ENVID = "id\r\nBcc: <e@vil.net>";
    SendDeliveryStatusNotification(*conn, dsnFailed, "<x@far.org>", "mx\r\nX-Injected: 1");
    sent = OnlyReport("i.eml");
    EXPECT_EQ(sent.Text.find("\r\nBcc:"), std::string::npos) << sent.Text;
    EXPECT_EQ(sent.Text.find("\r\nX-Injected:"), std::string::npos) << sent.Text;
    EXPECT_NE(sent.Text.find("Original-Envelope-ID: idBcc: <e@vil.net>\r\n"), std::string::npos) << sent.Text;

    // An envelope id holding "%s" is written as it is, and the server's
    // name still goes where the text names it.
    Reports.clear();
    conn->ENVID = "a%sb";
    SendDeliveryStatusNotification(*conn, dsnRelayed, "<x@far.org>", "mx.far.org");
    sent = OnlyReport("e.eml");
    EXPECT_NE(sent.Text.find("\r\nYour message (id a%sb) was successfully relayed to mx.far.org. The message was "
                             "addressed to:\r\n"),
              std::string::npos)
        << sent.Text;
    // conn is used through the whole test, and an id left in it would go into the reports that
    // follow.
    conn->ENVID = "";

    // The hours of the delay warning round halves to even.
    for (const auto& [minutes, hours] : std::vector<std::pair<int32_t, const char*>>{
             {150, "2"}, {210, "4"}, {90, "2"}, {7200, "120"}, {20, "0"}}) {
        // The retry time is divided by 60: 150 gives 2.5 and so 2, 210 gives 3.5 and so 4, 90
        // gives 1.5 and so 2, and 20 gives 0.33 and so 0. Cutting off the fraction would fail at
        // 210 and 90, rounding halves up at 150.
        Reports.clear();
        SharedSettings().QueueRetryMinutes = minutes;
        // Kept at 30 while the retry time changes, which shows that the subject takes its minutes
        // from this setting and the hours in the text come from the other.
        SharedSettings().DelayWarningMinutes = 30;
        SendDeliveryStatusNotification(*conn, dsnDelayed, "<x@far.org>", {});
        sent = OnlyReport("d.eml");
        EXPECT_NE(sent.Text.find("\r\nWill keep trying until message is " + std::string(hours) + " hours old\r\n"),
                  std::string::npos)
            << minutes;
        EXPECT_NE(sent.Text.find("Subject: Warning: could not send message for past 30 minutes\r\n"),
                  std::string::npos);
    }

    // A long server name still gives a boundary of at most 70 characters
    // that a boundary may hold.
    Reports.clear();
    // Too long for a boundary, and with spaces outside the set accepted below, so both the
    // shortening and the character rule are put to the test.
    MailSettings().ServerName = std::string(100, 'h') + " and more";
    SendDeliveryStatusNotification(*conn, dsnDelivered, "<x@far.org>", {});
    sent = OnlyReport("b.eml");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sent.Text, m, std::regex("boundary=\"([^\"]*)\"")));
    // regex_match has to cover the whole value, so a 71st character or a single one outside the
    // set fails.
    EXPECT_TRUE(std::regex_match(std::string(m[1]), std::regex("[0-9A-Za-z'()+_,./:=?-]{1,70}"))) << m[1];

    // The message's recurse count goes with the report.
    Reports.clear();
    SetDeliveryHandlersForTesting(nullptr);
    TDeliveryHandlers counting = CapturingHandlers;
    // Static, so that the lambda can write to it without a capture. The -1 stored before the call
    // stands for "handler not called", which keeps that case apart from a wrong count.
    static int32_t depth;
    // Replaces the recording handler in the copy, so Reports stays empty in this part and
    // OnlyReport cannot be used.
    counting.HandleForwards = [](TSMTPConnection& c, std::string_view, std::string_view, bool, bool, bool) {
        depth = c.Public.RecurseCount;
        return true;
    };
    SetDeliveryHandlersForTesting(&counting);
    conn->Public.RecurseCount = 7;
    depth = -1;
    SendDeliveryStatusNotification(*conn, dsnDelivered, "<x@far.org>", {});
    EXPECT_EQ(depth, 7);
}

TEST_F(DeliveryReportTest, NoReportForANullSenderOrAnUnknownKind) {
    // Both spellings of the null sender are covered: the empty path "<>" and no text at all.
    for (const char* from : {"<>", ""}) {
        auto conn = Message(from, "<x@far.org>");
        SendDeliveryStatusNotification(*conn, dsnFailed, "<x@far.org>", "mx.far.org");
    }
    auto conn = Message("<s@far.net>", "<x@far.org>");
    SendDeliveryStatusNotification(*conn, 4, "<x@far.org>", {});
    EXPECT_TRUE(Reports.empty());
    // Giving up must not leave a partly written report file behind.
    EXPECT_TRUE(TempFiles().empty());
}

// The sender chooses the address a report goes to: one that would become
// several recipients, or a text or instant message, gets no report.
TEST_F(DeliveryReportTest, AReportGoesToOneMailAddressOnly) {
    for (const char* from : {"<x;postmaster@far.net>", "<x,postmaster@far.net>", "<sms:+19005550100@evil.net>",
                             "<xmpp:bob@evil.net>"}) {
        SCOPED_TRACE(from);
        Reports.clear();
        auto conn = Message(from, "<x@far.org>");
        SendDeliveryStatusNotification(*conn, dsnFailed, "<x@far.org>", "mx.far.org");
        EXPECT_TRUE(Reports.empty());
    }
    EXPECT_TRUE(TempFiles().empty());
}

TEST_F(DeliveryReportTest, TheDeliveryRunReportsOnlyWhoAskedForIt) {
    // ann asked for a success report, bob did not: the report names ann
    // alone, in the text and in the delivery-status part.
    auto conn = Message("<s@far.net>", "<ann@example.com>;<bob@example.com>");
    conn->State = stDataDone;
    TAttributeValue v;
    v.Text = "SUCCESS";
    // Index 0 is ann, the first address of the list above. bob at index 1 gets no such attribute.
    SetRecipientAttribute(*conn, 0, akNotify, v);
    // Goes through the delivery run instead of calling the notification function directly. The
    // capturing handlers accept both deliveries, so ann and bob both succeed and the attribute
    // alone decides who is reported.
    ASSERT_TRUE(FinishAll(*conn, false, false, {}, false, false, false));
    // The two deliveries, then the report queued for s@far.net.
    std::vector<TSent> reports;
    for (const TSent& s : Reports)
        if (s.From == "<>") reports.push_back(s);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Recipients, "<s@far.net>;");
    const std::string& t = reports[0].Text;
    EXPECT_NE(t.find("successfully delivered to:\r\n<ann@example.com>\r\n\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Final-Recipient: RFC822; ann@example.com\r\nAction: delivered\r\nStatus: 2.0.0\r\n"),
              std::string::npos)
        << t;
    // Cuts out the delivery-status part, up to the type of the part after it. The main header says
    // report-type=delivery-status without "message/", so the first match is the part's own
    // Content-Type.
    const std::string status = t.substr(t.find("message/delivery-status"));
    EXPECT_EQ(status.substr(0, status.find("message/rfc822")).find("bob"), std::string::npos) << t;
}

TEST_F(DeliveryReportTest, AnSRSSenderIsReportedToTheAddressItStandsFor) {
    // Has to be the secret given to SRSForward below, or the hash of the genuine address would not
    // verify either.
    SharedSettings().SRSSecret = "k";
    // Rewritten by a forward through fwd.far.org; a forged hash is reported
    // to the address as it stands.
    const std::string own = SRSForward("k", "<s@far.net>", "fwd.far.org");
    std::string forged = own;
    // Index 6 is the first character of the hash, just after "<SRS0=". Choosing between two digits
    // makes sure the character really changes, even if it was already "0".
    forged[6] = forged[6] == '0' ? '1' : '0';
    const struct {
        std::string Sender, Notified;
    } cases[] = {{own, "<s@far.net>;"}, {forged, forged + ";"}, {"<s@far.net>", "<s@far.net>;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sender);
        Reports.clear();
        auto conn = Message(c.Sender, "<x@far.org>");
        SendDeliveryStatusNotification(*conn, dsnFailed, "<x@far.org>", "mx.far.org");
        ASSERT_EQ(Reports.size(), 1u);
        EXPECT_EQ(Reports[0].Recipients, c.Notified);
    }
}

// ---- The returned message ----

TEST_F(DeliveryReportTest, TheReturnedMessage) {
    std::string hundreds;  // 100 lines of 100 characters
    // Each line is 99 letters, a digit and CR LF, 102 bytes in all. Letter and digit change from
    // line to line, so a lost or doubled line cannot go unnoticed.
    for (int i = 0; i < 100; ++i) hundreds += std::string(99, 'a' + i % 26) + std::to_string(i % 10) + "\r\n";
    auto lines = [&](int N) { return hundreds.substr(0, static_cast<size_t>(N) * 102); };
    const struct {
        const char* Name;
        std::string Message;  // empty: no message file
        // SkipEnvelope drops the leading lines through the last "To: " line, so the "envelope"
        // case comes back from "Received: r" on. Whole is what the caller asks for and ReturnWhole
        // what the DSNReturnWhole setting allows; a message above the limit is returned uncut only
        // with both.
        bool SkipEnvelope, Whole, ReturnWhole;
        // The text expected between "HEAD" and the closing delimiter. A message not returned whole
        // is followed by two extra CR LF, a whole one by none. In the "end of data" case the line
        // holding just "." ends the message, so "y" is not returned.
        std::string Returned;
        // False for the missing message, yet the report still gets its blank lines and closing
        // delimiter, so it stays well-formed MIME.
        bool Result;
    } cases[] = {
        {"short", "A: 1\r\n\r\nbody\r\n", false, false, false, "A: 1\r\n\r\nbody\r\n\r\n\r\n", true},
        // 40 lines hold 4000 characters, the 41st crosses 4096 and is the
        // last.
        {"cut", hundreds, false, false, false, lines(41) + "\r\n\r\n", true},
        {"whole", hundreds, false, true, true, hundreds, true},
        {"whole asked, not allowed", hundreds, false, true, false, lines(41) + "\r\n\r\n", true},
        {"allowed, not asked", hundreds, false, false, true, lines(41) + "\r\n\r\n", true},
        {"end of data", "A: 1\r\n\r\nx\r\n.\r\ny\r\n", false, true, true, "A: 1\r\n\r\nx\r\n", true},
        {"a line ending without CR LF", "A: 1\r\n\r\nlast", false, false, false, "A: 1\r\n\r\nlast\r\n\r\n\r\n",
         true},
        {"envelope", "X-Env: 1\r\nTo: <a@b.c>\r\nTo: <d@e.f>\r\nReceived: r\r\n\r\nbody\r\n", true, false, false,
         "Received: r\r\n\r\nbody\r\n\r\n\r\n", true},
        {"envelope kept without the flag", "X-Env: 1\r\nTo: <a@b.c>\r\n\r\nbody\r\n", false, false, false,
         "X-Env: 1\r\nTo: <a@b.c>\r\n\r\nbody\r\n\r\n\r\n", true},
        // A header without a "To: " line is returned whole: the search for
        // one stops at the header's end instead of passing over the body.
        {"no To line in the header", "Subject: x\r\n\r\nTo: in the body\r\nmore\r\n", true, false, false,
         "Subject: x\r\n\r\nTo: in the body\r\nmore\r\n\r\n\r\n", true},
        {"no To line at all", "Subject: x\r\n\r\nbody\r\n", true, false, false, "Subject: x\r\n\r\nbody\r\n\r\n\r\n",
         true},
        {"message missing", "", false, false, false, "\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SharedSettings().DSNReturnWhole = c.ReturnWhole ? 1 : 0;
        // The function appends, so the report is written anew for each case; "HEAD" in the result
        // shows that earlier content is kept.
        Put("report.tmp", "HEAD\r\n");
        // Without this the "message missing" case would find the file of the case before it.
        // Removing a file that does not exist is not an error.
        std::filesystem::remove(P("m.tmp"));
        if (!c.Message.empty()) Put("m.tmp", c.Message);
        EXPECT_EQ(AppendReturnedMessage(I("report.tmp"), I("m.tmp"), "--B", c.SkipEnvelope, c.Whole), c.Result);
        EXPECT_EQ(Get("report.tmp"), "HEAD\r\n" + c.Returned + "--B--\r\n");
    }
    // A report that cannot be opened gets nothing.
    EXPECT_FALSE(AppendReturnedMessage(I("none.tmp"), I("m.tmp"), "--B", false, false));
    // The failed call must not create the report file either.
    EXPECT_FALSE(Has("none.tmp"));
}

} // namespace
} // namespace corvane
