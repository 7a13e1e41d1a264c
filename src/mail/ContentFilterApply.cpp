#include "mail/ContentFilterApply.h"

#include <climits>
#include <memory>

#include "accounts/DirectoryCache.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/ErrorLines.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemDates.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/FilterConditions.h"
#include "mail/HeaderFooter.h"
#include "mail/MailboxDelivery.h"
#include "mail/MessageArchive.h"
#include "mail/MessageAttachments.h"
#include "mail/MessageFiles.h"
#include "mail/NotificationMessages.h"
#include "mail/Parcelink.h"
#include "mail/RFC822Checks.h"
#include "mail/SMTPConnection.h"
#include "mail/SMTPTrace.h"
#include "mail/SystemVariables.h"
#include "mail/TarpitUnit.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/DataUnit.h"
#include "runtime/ServerLog.h"

namespace corvane {

namespace {

// A value inserted into a path: one path step at most, never "..".
std::string PathSafeValue(std::string_view Value) {
    std::string out;
    out.reserve(Value.size());
    for (char ch : Value) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '"' || b < 32 || b == 127) continue;
        out += ch;
    }
    for (size_t at = out.find(".."); at != std::string::npos; at = out.find("..")) out.erase(at, 2);
    // A dot at either end could make ".." with the text or value beside it.
    if (!out.empty() && out.front() == '.') out.erase(0, 1);
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// A text taken from the message, made to come out of the expander as it
// is: "%%\" is the expander's escape for "%%".
std::string Unexpandable(std::string_view Text) {
    std::string out(Text);
    StrReplace(out, "%%", "%%\\", true, true);
    return out;
}

int32_t SaturatedAdd(int32_t A, int32_t B) {
    const int64_t sum = static_cast<int64_t>(A) + B;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(sum);
}

class TFilterActions {
public:
    TFilterActions(TSMTPConnection& Conn, const TContentFilterItem& Filter, int32_t& Result, std::string& Reply,
                   bool& ReplyIsSMTPResponse)
        : FConn(Conn), FFilter(Filter), A(Filter.Action), FResult(Result), FReply(Reply),
          FReplyIsSMTPResponse(ReplyIsSMTPResponse) {}

    void Run();

private:
    void SetMatchingFilter() { FConn.Public.MatchingFilter = Trim(FFilter.Title); }
    void RefuseForAntiVirus();
    void SendCopy(std::string_view Addresses, bool Copy);
    void AppendLine();
    void RespondToSender();
    void ExtractAttachments();
    void FolderActions();
    void ArchiveCopy(bool Move);

    TSMTPConnection& FConn;
    const TContentFilterItem& FFilter;
    const TContentFilterActions& A;
    int32_t& FResult;
    std::string& FReply;
    bool& FReplyIsSMTPResponse;
};

void TFilterActions::Run() {
    if (A.Delete) {
        SetMessageDelete(FConn, srContentFilter, 0);
        if (FResult == cfrAccept) FResult = cfrDelete;
        SetMatchingFilter();
    }
    if (A.Spam == 1) {
        SetMessageSpam(FConn, srContentFilter, 0);
        SetMatchingFilter();
    } else if (A.Spam == 2) {
        SetMessageQuarantine(FConn, srContentFilter, 0);
        SetMatchingFilter();
    }
    if (A.Execute) ExecuteExternalFilter(FConn, A.ExternalFilterType, A.ExternalFilterFile);
    if (A.Reject) {
        SetMessageReject(FConn, srContentFilter, 0);
        FResult = cfrReject;
        SetMatchingFilter();
    }
    FReplyIsSMTPResponse = A.SMTPResponse;
    FReply = A.SMTPResponse ? Trim(A.SMTPMessage) : Trim(FFilter.Title);
    if (A.Accept) {
        FResult = cfrAccept;
        SetMessageAccept(FConn, srContentFilter, 0, /*Whitelist=*/false);
        SetMatchingFilter();
    }
    if (A.FixRFC822) {
        std::string name = FConn.FileName.Str();
        if (FixRFC822LineEnds(name)) FConn.FileName = name;
    }
    if (!A.ForwardMessageTo.empty()) SendCopy(A.ForwardMessageTo, /*Copy=*/false);
    if (A.Append) AppendLine();
    if (A.SendMessage) {
        // As for forwards, a value of the message inserted into the list
        // stays one address; the notice's own expansion then leaves the
        // expanded list as it is.
        const std::string to = Unexpandable(ExpandAddressListVariables(FConn, A.SendMessageTo));
        SendNotificationMessage(&FConn, A.SendMessageFrom, to, A.SendMessageSubject, A.SendMessageMsg,
                                A.SendMessageType, static_cast<TSendSendType>(A.SendSendType),
                                /*NullSender=*/false);
    }
    if (A.RespondWith) RespondToSender();
    if (A.EditHeader) ApplyHeaderEdits(FConn, A.EditHeaders, /*InPlace=*/true);
    if (A.HeaderFooter && (!A.HeaderFile.empty() || !A.FooterFile.empty())) {
        // The copy replaces the message file, as header edits do; a failed
        // copy leaves the file named as it was.
        std::string out;
        AddHeaderFooter(FConn.FileName.View(), A.HeaderFile, A.FooterFile, &FConn, /*DeleteSource=*/true, {},
                        /*TextOnly=*/false, out);
        FConn.FileName = out;
    }
    if (A.ExtractAttachments) ExtractAttachments();
    if (A.StripAll) StripAttachments(FConn.FileName.View(), nullptr, {}, {}, nullptr, false);
    if (A.SkipArchive) FConn.SkipArchive = 1;
    if (A.Parcelink.Active) {
        int32_t code = 0;
        RunParcelinkAction(FConn, A.Parcelink, code);
        // The groupware refused an attachment (a virus, or a file its check
        // could not look at), and the message is back as it was, attachment
        // and all: it is refused, never delivered as if it had been checked.
        if (code == ParcelinkRefusedByAntiVirus) RefuseForAntiVirus();
    }
    if (A.TarpitIP) {
        std::string ip;
        GetRemoteIP(FConn, ip);
        if (TTarpitClass* tarpit = Tarpit()) tarpit->AddTarpit(ip, 'C', 0);
    }
    FolderActions();
    if (A.Score != 0) {
        // Scores come from a file: thousands of filters must not wrap them.
        FConn.Public.SpamHits = SaturatedAdd(FConn.Public.SpamHits, A.Score);
        FConn.Public.OtherScore = SaturatedAdd(FConn.Public.OtherScore, A.Score);
        AddMessageSpamReason(FConn, srContentFilter);
        SetMatchingFilter();
        ApplySpamScore(FConn, /*Rescore=*/true, /*AcceptOthers=*/A.Score < 0);
    }
    if (A.CopyMessage) SendCopy(A.CopyMessageTo, /*Copy=*/true);
    if (A.DB && !A.DBSQL.empty()) RunFilterDBQuery(FConn, A.DBConn, A.DBSQL, /*Query=*/false);
    if (A.CopyToArchive) ArchiveCopy(/*Move=*/false);
    if (A.MoveToArchive) ArchiveCopy(/*Move=*/true);
}

void TFilterActions::RefuseForAntiVirus() {
    LogLine(ltAV, "SYSTEM",
            SafeFormat("Antivirus - message '%s' refused: the groupware's anti-virus check refused an attachment "
                       "the Parcelink action of filter '%s' stored",
                       {FConn.FileName.Str(), Trim(FFilter.Title)}),
            1);
    SetMessageReject(FConn, srContentFilter, 0);
    FResult = cfrReject;
    SetMatchingFilter();
}

void TFilterActions::SendCopy(std::string_view Addresses, bool Copy) {
    // A value of the message inserted into the list stays one address: a
    // header holding ";" or "," must not add recipients.
    std::string list = ExpandAddressListVariables(FConn, Addresses);
    if (Copy) ExcludeRecipientAccounts(FConn, list);
    auto copy = std::make_unique<TSMTPConnection>();
    copy->FileName = FConn.FileName.View();
    copy->Public.From = FConn.Public.From.View();
    copy->Public.RecurseCount = FConn.Public.RecurseCount;
    // The message file stays the transaction's: the copy only reads it.
    SendInternalEmail(*copy, list, /*DeleteAfter=*/false, /*SkipDeliveryAgent=*/false, /*ApplyFileChanges=*/false);
    ResetSMTPConnection(*copy, /*KeepMessage=*/true, /*ClearDynamicHost=*/true);
}

void TFilterActions::AppendLine() {
    // A value a variable inserts into the path (the sender's local part,
    // say) cannot lead out of the folder the filter names.
    std::string file;
    ExpandDateTokens(ExpandPathVariables(FConn, A.AppendFile), '"', file, 0);
    if (file.empty()) return;
    int64_t size = 0, missing = 0;
    GetFileSizeAndState(file, size, missing);
    const bool exists = missing == 0;
    TTextFile f;
    auto open = [&] {
        AssignFile(f, file, false);
        if (exists && !A.AppendRewrite) Append(f, /*CutCtrlZ=*/false);
        else Rewrite(f);
        return IOResult() == 0 && f.Mode != TFileState::Closed;
    };
    bool opened = open();
    if (!opened) {
        CreateDirectoryTree(FolderOfPath(file), /*UTF8Name=*/false);
        opened = open();
    }
    if (!opened) return;
    Writeln(f, ExpandSystemVariables(FConn, A.AppendText, /*Restricted=*/false, /*URLEncode=*/false));
    CloseFile(f);
    IOResult();
    int64_t newSize = 0, nowMissing = 0;
    GetFileSizeAndState(file, newSize, nowMissing);
    // The folder-size cache counts the mail store only.
    if (TDirectoryCache* cache = DirectoryCache(); cache && IsInStoragePath(FolderOfPath(file)))
        cache->AddFile(CachePathOf(file, false), newSize - (exists ? size : 0), /*Replace=*/exists);
}

void TFilterActions::RespondToSender() {
    std::string to = FConn.Public.From.Str();
    if (to == "<>") {
        const std::string file = FConn.FileName.Str();
        to = DecodeHeaderText(GetFileHeaderValue(file, "Reply-To: "));
        // The header's From: the envelope sender is the null sender here.
        if (Trim(to).empty()) to = DecodeHeaderText(GetFileHeaderValue(file, "From: "));
        // One address, never a list the message chose.
        to = ExtractEmailAddress(to);
    }
    std::string subject = A.RespondSubject;
    if (subject.empty()) {
        subject = DecodeHeaderText(GetFileHeaderValue(FConn.FileName.View(), "Subject: "));
        if (!(subject.size() >= 3 && SameText(std::string_view(subject).substr(0, 3), "Re:"))) subject = "Re: " + subject;
        // A decoded subject may carry line breaks; the reply's header field
        // stays one line (a bare CR would start a field of the sender's).
        for (char& ch : subject)
            if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
        // The message's own subject is not a template.
        subject = Unexpandable(subject);
    }
    // The envelope sender and the headers are the message's, not templates.
    to = Unexpandable(to);
    SendNotificationMessage(&FConn, A.RespondFrom, to, subject, A.RespondMsg, A.RespondType, sstEmail,
                            /*NullSender=*/false);
}

void TFilterActions::ExtractAttachments() {
    // As for appended lines: inserted values stay inside the folder.
    std::string folder;
    FormatDirectory(ExpandPathVariables(FConn, A.ExtractTo), /*KeepTrailingDelimiter=*/true, /*ConvertSlashes=*/true,
                    /*ReplaceSlashes=*/false, /*CollapseDoubled=*/true, folder);
    if (folder.empty()) return;
    TAttachmentObjects list;
    ParseMessageAttachments(FConn.FileName.View(), folder, list, /*UTF8Names=*/true, /*ListOnly=*/false,
                            /*KeepCollidingNames=*/(A.ExtractFlags & 2) != 0, /*NoHtmlNames=*/true, /*Mode=*/0);
    if ((A.ExtractFlags & 1) == 0) return;
    for (const TAttachmentObject& item : list) {
        const std::string& path = item.AttachmentFile;
        if (path.size() < 4) continue;
        const std::string_view ext = std::string_view(path).substr(path.size() - 4);
        if (!SameText(ext, ".zip") && !SameText(ext, ".idp")) continue;
        int32_t code = 0;
        if (UnpackArchive(path, folder, code, /*OverwriteAll=*/true, {}, {}, {}, /*NamesAreUTF8=*/true, {}, 0, {}))
            DeleteFile(path, /*UTF8Name=*/true);
    }
}

void TFilterActions::FolderActions() {
    int32_t flags = 0;
    if (A.Encrypt) flags |= 0x01;
    if (A.Priority > 0) flags |= 0x02 | (A.Priority << 2);
    if (A.MessageFlags > 0) flags |= 0x20 | (A.MessageFlags << 6);
    const int32_t recipients = FConn.Public.Recipients;
    if (flags != 0) {
        TAttributeValue value;
        value.Int = flags;
        for (int32_t i = 0; i < recipients; ++i) SetRecipientAttribute(FConn, i, akFlags, value);
    }
    if (A.Folder) {
        TAttributeValue value;
        value.Text = A.FolderText;
        for (int32_t i = 0; i < recipients; ++i) SetRecipientAttribute(FConn, i, akFolder, value);
    }
    if (A.CopyToFolder) CopyMessageToFolder(FConn, A.CopyToFolderText, A.MessageFlags, /*SystemFilter=*/true);
    if (A.MoveToFolder && CopyMessageToFolder(FConn, A.MoveToFolderText, 0, /*SystemFilter=*/true))
        DeleteFileTracked(FConn.FileName.View(), /*UTF8Names=*/false, /*NotifyIMAP=*/true);
}

void TFilterActions::ArchiveCopy(bool Move) {
    const TDateTime date = FileDateToDateTimeSafe(GetHeaderDate(GetFileHeaderText(FConn.FileName.View())));
    // Archived as mail the envelope sender sent.
    if (ArchiveMessage(&FConn, FConn.FileName.View(), /*Direction=*/1, date,
                       ExtractEmailAddress(FConn.Public.From.View()), nullptr) &&
        Move)
        DeleteFileTracked(FConn.FileName.View(), /*UTF8Names=*/false, /*NotifyIMAP=*/true);
}

} // namespace

std::string ExpandPathVariables(TSMTPConnection& Conn, std::string_view Text) {
    // The install folder is the server's own and the path's ground: it
    // keeps its separators ("%%installpath%%logs\\filter.log").
    return ExpandSystemVariablesEncoded(Conn, Text, PathSafeValue, /*EncodeServerValues=*/false);
}

std::string ExpandAddressListVariables(TSMTPConnection& Conn, std::string_view Text) {
    return ExpandSystemVariablesEncoded(Conn, Text, AddressSafeValue);
}

int32_t ApplyContentFilters(TSMTPConnection& Conn, std::string& Reply, bool& ReplyIsSMTPResponse,
                            const TContentFilters& Filters, TContentFilterRecord* Record, bool* Matched,
                            TPerformenceAnalyzer* Analyzer) {
    Reply.clear();
    ReplyIsSMTPResponse = false;
    if (Matched) *Matched = false;
    int32_t result = cfrAccept;
    std::unique_ptr<TContentFilterRecord> own;
    if (!Record) {
        own = std::make_unique<TContentFilterRecord>();
        // Scan entries come from the system list only when that is the list
        // being run: another list's body conditions would find none there.
        own->Global = &Filters == &SystemContentFilters();
        Record = own.get();
    }
    DeliveryTraceLine("Content filters begin " + Conn.FileName.Str());
    for (size_t i = 0; i < Filters.size(); ++i) {
        const TContentFilterItem& filter = Filters[i];
        if (!filter.Active) continue;
        const std::string name = filter.Title.empty() ? std::to_string(i) : filter.Title;
        DeliveryTraceLine("Content filter " + name + " begin");
        if (Analyzer) Analyzer->Start(name);
        if (!EvaluateFilterConditions(Conn, filter.Conditions, *Record)) {
            DeliveryTraceLine("Content filter no match");
            DeliveryTraceLine("Content filter end");
            continue;
        }
        DeliveryTraceLine("Content filter match");
        if (Matched) *Matched = true;
        TFilterActions(Conn, filter, result, Reply, ReplyIsSMTPResponse).Run();
        if (!filter.Action.NextFilter) break;
        DeliveryTraceLine("Content filter end");
    }
    Record->Filters.clear();
    if (own) ClearContentFilterRecord(*own);
    return result;
}

int32_t RunContentFilterFile(TSMTPConnection& Conn, std::string_view FileName, const TXMLObject* Tree, bool& Loaded,
                             bool& Matched) {
    Loaded = false;
    Matched = false;
    TContentFilters filters;
    const bool read = Tree ? ReadContentFilters(Tree, filters, /*Append=*/false)
                           : LoadContentFilters(FileName, filters, /*IncludeSystem=*/false);
    if (!read || filters.empty()) return cfrAccept;
    Loaded = true;
    TContentFilterRecord record;
    std::string reply;
    bool smtpResponse = false;
    const int32_t result = ApplyContentFilters(Conn, reply, smtpResponse, filters, &record, &Matched, nullptr);
    ClearContentFilterRecord(record);
    return result;
}

int32_t ApplySystemContentFilters(TSMTPConnection& Conn, std::string& Reply) {
    bool smtpResponse = false;
    return ApplyContentFilters(Conn, Reply, smtpResponse, SystemContentFilters(), nullptr, nullptr, nullptr);
}

} // namespace corvane
