#include "mail/DeliveryReports.h"

#include <initializer_list>
#include <memory>
#include <vector>

#include "accounts/AccountLookup.h"
#include "lib/ExprValues.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SRSAddresses.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerPaths.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"
#include "runtime/StructureUnit.h"

namespace corvane {

namespace {

constexpr size_t ReturnedTextLimit = 4096;

const char* const Subjects[] = {"Delivery notification (success)", "Delivery notification (mail relayed)",
                                "Warning: could not send message for past %s minutes",
                                "Returned mail: could not connect and send the mail to %s"};
const char* const Actions[] = {"delivered", "relayed", "delayed", "failed"};
const char* const Statuses[] = {"2.0.0", "2.0.0", "4.0.0", "5.0.0"};

// Each "%s" of Format in turn replaced by the next value. The search goes
// on after the text put in: a value may hold "%s" itself (the envelope id
// comes from the client), which must not take the next value.
std::string Fill(std::string_view Format, std::initializer_list<std::string_view> Values) {
    std::string r(Format);
    size_t from = 0;
    for (const std::string_view value : Values) {
        const size_t at = r.find("%s", from);
        if (at == std::string::npos) break;
        r.replace(at, 2, value);
        from = at + value.size();
    }
    return r;
}
std::string Fill(std::string_view Format, std::string_view Value) { return Fill(Format, {Value}); }

// The items of a ";"-list up to its first empty one.
std::vector<std::string> ListItems(std::string_view List) {
    std::vector<std::string> items;
    for (int32_t i = 0;; ++i) {
        std::string item = HeaderSafe(GetRecipientItem(List, i));
        if (item.empty()) break;
        items.push_back(std::move(item));
    }
    return items;
}

// The local time of the message file's last write; now when it cannot be
// read.
TDateTime ArrivalTime(std::string_view MessageFile) {
    TDateTime t = 0;
    const int32_t age = FileAgeWide(MessageFile, false);
    if (age == -1 || !TryFileDateToDateTime(age, t)) t = Now();
    return t;
}

std::string RFC822Date(TDateTime T) {
    std::string r;
    DateTimeToRFC822(T, /*NoZone=*/false, r);
    return r;
}

// A boundary may hold only the characters RFC 2046 allows and at most 70
// of them; the server name and the file name may bring others (the "@"
// between them, too), which readers that check boundaries reject.
std::string BoundarySafe(std::string Text) {
    for (char& c : Text) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos;
        if (!allowed) c = '.';
    }
    if (Text.size() > 70) Text.resize(70);
    return Text;
}

std::string MakeBoundary(std::string_view MessageFile) {
    std::string name(MessageFile.substr(MessageFile.find_last_of("\\/") + 1));
    name = name.substr(0, name.find('.'));
    return BoundarySafe(IntToStrA(DateTimeToFileDate(Now())) + name + "@" + MailSettings().ServerName.Str());
}

// The address of a per-recipient field: "rfc822" for an ASCII address;
// one with other characters as the "utf-8" type, whose 7-bit form writes
// them (and "\", "+", "=") as "\x{HEX}" of their code points, since the
// part is 7-bit text.
std::string RecipientField(std::string_view Item) {
    const std::string address = ExtractEmailAddress(Item);
    bool ascii = true;
    for (const char c : address)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) return "RFC822; " + address;
    std::string r = "utf-8; ";
    auto hex = [&](uint32_t Code) {
        static const char digits[] = "0123456789ABCDEF";
        std::string h;
        do {
            h.insert(h.begin(), digits[Code & 0xF]);
            Code >>= 4;
        } while (Code);
        if (h.size() < 2) h.insert(h.begin(), '0');
        r += "\\x{" + h + "}";
    };
    for (size_t i = 0; i < address.size();) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        if (c < 0x80) {
            if (c == '\\' || c == '+' || c == '=' || c <= ' ' || c == 0x7F) hex(c);
            else r += static_cast<char>(c);
            ++i;
            continue;
        }
        const int32_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        uint32_t code = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : length == 2 ? c & 0x1F : c;
        bool wellFormed = length > 1 && i + length <= address.size();
        for (int32_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char n = static_cast<unsigned char>(address[i + k]);
            if ((n & 0xC0) != 0x80) wellFormed = false;
            else code = (code << 6) | (n & 0x3F);
        }
        // A byte that starts no well-formed sequence is taken as Latin-1.
        if (!wellFormed) {
            hex(c);
            ++i;
        } else {
            hex(code);
            i += length;
        }
    }
    return r;
}

bool Finished(TTextFile& F) {
    CloseFile(F);
    return IOResult() == 0;
}

// AppendReturnedMessage; Written, when given, tells whether the report
// was completed.
bool AppendMessage(std::string_view ReportFile, std::string_view MessageFile, std::string_view Delimiter,
                   bool SkipEnvelope, bool WholeMessage, bool* Written) {
    if (Written) *Written = false;
    const bool whole = WholeMessage && SharedSettings().DSNReturnWhole;
    IOResult();
    TTextFile report;
    AssignFile(report, ReportFile, false);
    Append(report, /*CutCtrlZ=*/false);
    if (IOResult() != 0) return false;

    bool read = false;
    TTextFile message;
    AssignFile(message, MessageFile, false);
    Reset(message);
    if (IOResult() == 0) {
        std::string line;
        std::vector<std::string> held;  // header lines read before the "To: " line was found
        if (SkipEnvelope) {
            // Only the header is searched, and a header without a "To: "
            // line keeps all its lines: searching on would pass over the
            // whole message and return nothing of it.
            bool found = false;
            while (!Eof(message)) {
                Readln(message, line);
                if (line.find("To: ") != std::string::npos) {
                    found = true;
                    break;
                }
                held.push_back(line);
                if (line.empty()) break;
            }
            if (found) {
                held.clear();
                line.clear();
                while (!Eof(message)) {
                    Readln(message, line);
                    if (line.rfind("To: ", 0) != 0) {
                        held.push_back(line);
                        break;
                    }
                    line.clear();
                }
            }
        }
        size_t copied = 0;
        bool stop = false;
        auto copy = [&](const std::string& Line) {
            if (Line == ".") {
                stop = true;
                return;
            }
            Write(report, Line + "\r\n");
            copied += Line.size();
            if (!whole && copied >= ReturnedTextLimit) stop = true;
        };
        for (const std::string& l : held)
            if (!stop) copy(l);
        while (!stop && !Eof(message)) {
            Readln(message, line);
            copy(line);
        }
        CloseFile(message);
        IOResult();
        read = true;
    }
    Write(report, std::string(whole ? "" : "\r\n\r\n") + std::string(Delimiter) + "--\r\n");
    CloseFile(report);
    if (Written) *Written = IOResult() == 0;
    return read;
}

} // namespace

bool AppendReturnedMessage(std::string_view ReportFile, std::string_view MessageFile, std::string_view Delimiter,
                           bool SkipEnvelope, bool WholeMessage) {
    return AppendMessage(ReportFile, MessageFile, Delimiter, SkipEnvelope, WholeMessage, nullptr);
}

bool WriteDeliveryStatusPart(TSMTPConnection& Conn, TTextFile& F, std::string_view Delimiter,
                             std::string_view NotificationFile, int32_t Kind, std::string_view Recipients,
                             std::string_view RemoteHost) {
    if (Kind < dsnDelivered || Kind > dsnFailed) {
        CloseFile(F);
        IOResult();
        return false;
    }
    std::string t;
    t += std::string(Delimiter) + "\r\n";
    t += "Content-Type: message/delivery-status\r\n\r\n";
    t += "Reporting-MTA: DNS; " + HeaderSafe(MailSettings().ServerName.View()) + "\r\n";
    if (!Conn.ENVID.Empty()) t += "Original-Envelope-ID: " + HeaderSafe(Conn.ENVID.View()) + "\r\n";
    t += "Arrival-Date: " + RFC822Date(ArrivalTime(Conn.FileName.View())) + "\r\n\r\n";
    // One block per reported recipient, each with its action and status:
    // a single field naming every recipient of the message, joined by ","
    // and without either, tells a reader neither who is reported on nor
    // what happened, and names recipients that asked for no report. The
    // fields hold the bare address, as the address type asks. Relayed and
    // failed blocks name the remote server when there is one, failed ones
    // the time of the last attempt too.
    for (const std::string& item : ListItems(Recipients)) {
        const std::string field = RecipientField(item);
        t += "Original-Recipient: " + field + "\r\n";
        t += "Final-Recipient: " + field + "\r\n";
        t += std::string("Action: ") + Actions[Kind] + "\r\n";
        t += std::string("Status: ") + Statuses[Kind] + "\r\n";
        if ((Kind == dsnRelayed || Kind == dsnFailed) && !RemoteHost.empty())
            t += "Remote-MTA: DNS; " + HeaderSafe(RemoteHost) + "\r\n";
        if (Kind == dsnFailed) t += "Last-Attempt-Date: " + RFC822Date(Now()) + "\r\n";
        t += "\r\n";
    }
    t += std::string(Delimiter) + "\r\n";
    t += "Content-Type: message/rfc822\r\n\r\n";
    t += "Return-Path: " + HeaderSafe(Conn.Public.From.View()) + "\r\n";
    Write(F, t);
    if (!Finished(F)) return false;

    const TShortString<31> ret = Conn.RET;
    Conn.RET = "HDRS";
    const bool whole = UpperCase(Conn.RET.View()) != "HDRS";
    bool written = false;
    AppendMessage(NotificationFile, Conn.FileName.View(), Delimiter, Conn.DataLen != 0, whole, &written);
    Conn.RET = ret;
    // A message that could not be read still leaves a whole report; only a
    // report that could not be completed is given up.
    return written;
}

void SendDeliveryStatusNotification(TSMTPConnection& Conn, int32_t Kind, std::string_view Recipients,
                                    std::string_view RemoteHost) {
    if (Kind < dsnDelivered || Kind > dsnFailed) return;
    // A sender rewritten by SRS is reported to the address it stands for.
    const std::string notified =
        IsSRSAddress(Conn.Public.From.View()) ? SRSReverse(Conn.Public.From.View(), true) : Conn.Public.From.Str();
    std::string mailbox, domain;
    SplitEmailAddress(notified, mailbox, domain, /*NoDefaultDomain=*/false);
    if (mailbox.empty()) return;
    // The report goes to the sender alone, as mail: an address the sending
    // step would split at ";" or serve as a text message gets none.
    if (!IsSingleReplyAddress(notified)) return;

    IOResult();
    std::string fileName;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/true, fileName);
    TTextFile f;
    AssignFile(f, fileName, false);
    Rewrite(f);
    if (IOResult() != 0) {
        GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, fileName);
        AssignFile(f, fileName, false);
        Rewrite(f);
        if (IOResult() != 0) return;
    }
    const std::string envelopeId = HeaderSafe(GetFileHeaderValue(Conn.FileName.View(), "Original-Envelope-Id: "));
    auto record = std::make_unique<TSMTPConnection>();
    // Generated mail carries the nesting depth of the run that made it, so
    // that a report sent from inside a delivery still stops at the limit.
    record->Public.RecurseCount = Conn.Public.RecurseCount;

    const TSharedSettings& s = SharedSettings();
    const std::string delimiter = "--" + MakeBoundary(Conn.FileName.View());
    const std::string remote = HeaderSafe(RemoteHost);
    std::string subject = Subjects[Kind];
    if (Kind == dsnDelayed) subject = Fill(subject, IntToStrA(s.DelayWarningMinutes));
    else if (Kind == dsnFailed) subject = Fill(subject, remote);

    std::string from, t;
    GetMailerDaemonAddress({}, from);
    BuildMessageHeaders(from, notified, {}, Conn.ClientSocket, /*NoSubject=*/true, /*NoMessageId=*/false,
                        /*WithContentType=*/false, {}, t);
    t += "Subject: " + EncodeHeaderIfNeeded(HeaderSafe(subject), "utf-8") + "\r\n";
    if (!envelopeId.empty()) t += "Original-Envelope-Id: " + envelopeId + "\r\n";
    // Without it a reader may take the report for plain text (RFC 2045).
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + delimiter.substr(2) +
         "\"\r\n\r\n";
    t += delimiter + "\r\n";
    t += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    t += Fill("The original message was received at %s", RFC822Date(ArrivalTime(Conn.FileName.View()))) +
         "\r\n\r\n";
    const std::string id = Conn.ENVID.Empty() ? std::string() : "(id " + HeaderSafe(Conn.ENVID.View()) + ") ";
    switch (Kind) {
    case dsnDelivered: t += Fill("Your message %swas successfully delivered to:", id) + "\r\n"; break;
    case dsnRelayed:
        t += Fill("Your message %swas successfully relayed to %s. The message was addressed to:", {id, remote}) +
             "\r\n";
        break;
    case dsnDelayed:
        t += "    **********************************************\r\n"
             "    **      THIS IS A WARNING MESSAGE ONLY      **\r\n"
             "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **\r\n"
             "    **********************************************\r\n\r\n";
        t += Fill("Warning: message still undelivered after %s minutes", IntToStrA(s.DelayWarningMinutes)) + "\r\n";
        t += Fill("Will keep trying until message is %s hours old",
                  IntToStrA(static_cast<int32_t>(FloatRound(s.QueueRetryMinutes / 60.0)))) +
             "\r\n\r\n";
        break;
    default: t += Fill("554 could not connect and send the mail to %s", remote) + "\r\n\r\n"; break;
    }
    for (const std::string& item : ListItems(Recipients)) t += item + "\r\n";
    t += "\r\n";
    if (Kind == dsnRelayed)
        t += "Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the "
             "delivery fails, this will be the only delivery status notification sent.\r\n";
    t += "\r\n";
    Write(f, t);

    if (!WriteDeliveryStatusPart(Conn, f, delimiter, fileName, Kind, Recipients, RemoteHost)) {
        DeleteFile(fileName, false);
        return;
    }
    record->FileName = fileName;
    record->Public.From = "<>";
    record->Public.MsgID = NewUniqueID();
    SendInternalEmail(*record, notified, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false,
                      /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*record, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

} // namespace corvane
