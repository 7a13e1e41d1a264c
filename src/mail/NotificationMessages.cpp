#include "mail/NotificationMessages.h"

#include <exception>
#include <memory>

#include "accounts/DomainUnit.h"
#include "lib/AnsiStrings.h"
#include "lib/MailAddresses.h"
#include "mail/MailToIM.h"
#include "mail/MessageDirectives.h"
#include "mail/MessageFiles.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerHelpers.h"
#include "runtime/ServerPaths.h"

namespace corvane {

namespace {

bool OpenForWriting(TTextFile& F, const std::string& FileName) {
    IOResult();  // a stale result must not count as this open's failure
    AssignFile(F, FileName, false);
    Rewrite(F);
    return IOResult() == 0 && F.Mode != TFileState::Closed;
}

// The addresses of To joined by ";"; To itself when it cannot be split.
std::string RecipientList(std::string_view To) {
    try {
        TAnsiStringList list;
        SplitAddressList(To, &list, nullptr, /*Unquote=*/false, /*Normalise=*/false, /*DecodeWords=*/false);
        std::string joined;
        for (int32_t i = 0; i < list.Count(); ++i) {
            if (i > 0) joined += ";";
            joined += list[i];
        }
        return joined;
    } catch (const std::exception&) {
        return std::string(To);
    }
}

// One body line: variables of VarConn expanded; a line the expander drops is
// not written, a kept one starting with "." gets a second one.
void WriteTemplateLine(TTextFile& F, TSMTPConnection& VarConn, std::string_view Line) {
    std::string result;
    bool keep = true;
    ProcessSystemVariables(VarConn, Line, /*URLEncode=*/false, /*Restricted=*/false, &F, result, keep);
    if (!keep) return;
    if (!result.empty() && result[0] == '.') result.insert(0, 1, '.');
    Writeln(F, result);
}

} // namespace

bool CreateGeneratedMessageFile(TTextFile& F, std::string& FileName) {
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/true, FileName);
    if (OpenForWriting(F, FileName)) return true;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, FileName);
    return OpenForWriting(F, FileName);
}

void SendNotificationMessage(TSMTPConnection* Conn, std::string_view From, std::string_view To,
                             std::string_view Subject, std::string_view Text, bool IsFile,
                             TSendSendType SendType, bool NullSender) {
    std::string subject(Subject), from(From), to(To);
    if (Conn) {
        subject = ExpandSystemVariables(*Conn, subject, /*Restricted=*/false, /*URLEncode=*/false);
        from = ExpandSystemVariables(*Conn, from, /*Restricted=*/false, /*URLEncode=*/false);
        to = ExpandSystemVariables(*Conn, to, /*Restricted=*/false, /*URLEncode=*/false);
    }
    std::string recipients = RecipientList(to);
    // The first line only. A bare CR ends a line too: a decoded subject a
    // variable inserted may hold one, and readers split the field at it.
    const size_t lineEnd = subject.find_first_of("\r\n");
    if (lineEnd != std::string::npos) subject.resize(lineEnd);

    TTextFile f;
    std::string fileName;
    if (!CreateGeneratedMessageFile(f, fileName)) return;

    auto notice = std::make_unique<TSMTPConnection>();
    if (Conn) {
        notice->Public.RecurseCount = Conn->Public.RecurseCount;
        notice->Public.MsgID = Conn->Public.MsgID.View();
    } else {
        notice->Public.MsgID = NewUniqueID();
    }
    notice->Public.IsLocalIP = 1;
    notice->FileName = fileName;
    notice->Public.From = NullSender ? std::string("<>") : from;
    TSMTPConnection& varConn = Conn ? *Conn : *notice;

    WriteTemplateMessageHeader(*notice, Text.substr(0, 255), varConn, /*NameOnlyFrom=*/false, /*NoExec=*/false,
                               /*NoSubject=*/false, nullptr, subject, recipients, from, f);
    Write(f, "\r\n");
    if (IsFile) {
        TTextFile body;
        AssignFile(body, Text, false);
        IOResult();
        Reset(body);
        if (IOResult() == 0 && body.Mode != TFileState::Closed) {
            std::string line;
            while (!Eof(body)) {
                Readln(body, line);
                WriteTemplateLine(f, varConn, line);
            }
            CloseFile(body);
        }
        IOResult();
    } else {
        // A final line feed ends the last line; it starts no empty one.
        size_t start = 0;
        while (start < Text.size()) {
            size_t end = Text.find('\n', start);
            if (end == std::string_view::npos) end = Text.size();
            WriteTemplateLine(f, varConn, Trim(Text.substr(start, end - start)));
            start = end + 1;
        }
    }
    Write(f, "\r\n");
    CloseFile(f);

    if (SendType == sstIM || SendType == sstEmailIM)
        SendMessageAsIM(fileName, recipients.substr(0, 255), {}, /*DeleteAfter=*/false);
    if (SendType == sstEmail || SendType == sstEmailIM)
        SendInternalEmail(*notice, recipients, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false,
                          /*ApplyFileChanges=*/false);
    DeleteFile(fileName, false);
    ResetSMTPConnection(*notice, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

void SendQuotaWarning(TSMTPConnection* Conn, std::string_view To, std::string_view Domain) {
    std::string sender;
    GetMailerDaemonAddress(GetDomainName(0), sender);
    auto warning = std::make_unique<TSMTPConnection>();
    if (Conn) warning->Public.RecurseCount = Conn->Public.RecurseCount;
    warning->Public.From = "<>";
    warning->Public.MsgID = NewUniqueID();

    const bool forDomain = !Domain.empty() && Domain.find('@') == std::string_view::npos;
    const std::string subject =
        forDomain ? "Warning: domain close to quota" : "Warning: mailbox close to quota";
    const std::string line =
        forDomain ? "Domain " + HeaderSafe(Domain) +
                        " is close to its quota. Please empty some mailboxes or this domain will not be able "
                        "to receive new messages."
                  : std::string("Your mailbox is close to its quota. Please empty your mailbox or you will not be "
                                "able to receive new messages.");

    TTextFile f;
    std::string fileName;
    if (CreateGeneratedMessageFile(f, fileName)) {
        warning->FileName = fileName;
        WriteMessageHeaders(f, sender, To, subject, nullptr, /*NoSubject=*/false, /*NoMessageId=*/false,
                            /*WithContentType=*/true, {});
        Write(f, "\r\n");
        Writeln(f, line);
        CloseFile(f);
        SendInternalEmail(*warning, To, /*DeleteAfter=*/true, /*SkipDeliveryAgent=*/false,
                          /*ApplyFileChanges=*/false);
    }
    ResetSMTPConnection(*warning, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

} // namespace corvane
