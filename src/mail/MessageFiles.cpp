#include "mail/MessageFiles.h"

#include <unordered_set>

#include "accounts/AccountLookup.h"
#include "accounts/AddressPaths.h"
#include "accounts/DomainUnit.h"
#include "accounts/LocalAddresses.h"
#include "accounts/MailStoreHelpers.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MailDates.h"
#include "lib/MessageFiles.h"
#include "lib/MimeEncodings.h"
#include "lib/StringUnit.h"
#include "mail/DedupeObject.h"
#include "mail/DeliveryPipeline.h"
#include "mail/MailToIM.h"
#include "mail/MessageAttachments.h"
#include "mail/MessageIDs.h"
#include "mail/SMTPConnection.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/AccountHooks.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

// An address list written as one header value: a single address takes
// DisplayName, quoted so that specials in it cannot split the list.
std::string EncodedAddressField(std::string_view Addresses, std::string_view DisplayName) {
    std::string text = HeaderSafe(Addresses);
    const std::string name = HeaderSafe(DisplayName);
    if (!name.empty() && text.find(';') == std::string::npos && text.find(',') == std::string::npos) {
        std::string quoted = "\"";
        for (const char c : name) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        text = quoted + "\" <" + ExtractEmailAddress(text) + ">";
    }
    std::string r;
    EncodeAddressList(text, teBase64, "utf-8", {}, r);
    return r;
}

// The copy's name goes back into a 255-character name: a longer one would
// be cut into the name of some other file, so such a copy is given up.
bool TakeCopy(TShortString<255>& FileName, const std::string& Copy, bool DeleteOld) {
    if (Copy.empty() || Copy == FileName.View()) return false;
    if (Copy.size() > 255) {
        DeleteFile(Copy, false);
        return false;
    }
    if (DeleteOld) DeleteFileTracked(FileName.View(), /*UTF8Names=*/false, /*NotifyIMAP=*/false);
    FileName = Copy;
    return true;
}

std::string NewTempCopyName() {
    std::string target;
    GetUniqueTempFileName(".tmp", /*SkipFolderCheck=*/false, target);
    return target;
}

void LogDroppedRecipient(const TSMTPConnection& Conn, std::string_view Address, std::string_view Why) {
    LogLine(ltSMTP, Conn.RemoteAddress.View(),
            "Recipient dropped (" + HeaderSafe(Address) + "): " + std::string(Why));
}

bool HoldsLineBreakOrNul(std::string_view Text) {
    return Text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

// ---- The header block ----

void BuildMessageHeaders(std::string_view From, std::string_view To, std::string_view Subject,
                         TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId, bool WithContentType,
                         std::string_view FromName, std::string& Block) {
    BuildReceivedHeader(Socket, {}, To, nullptr, Block);
    std::string date;
    NowRFC822Date(/*NoZone=*/false, /*UTC=*/false, date);
    Block += "Date: " + date + "\r\n";
    // Values come decoded from messages and accounts: a line break in one
    // would add header lines of its own, so none is written.
    Block += "From: " + EncodedAddressField(From, FromName) + "\r\n";
    Block += "To: " + EncodedAddressField(To, {}) + "\r\n";
    if (!NoSubject) Block += "Subject: " + EncodeHeaderIfNeeded(HeaderSafe(Subject), "utf-8") + "\r\n";
    if (!NoMessageId) Block += "Message-Id: " + NewMessageID() + "\r\n";
    if (WithContentType) {
        Block += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
        Block += "Content-Transfer-Encoding: 8bit\r\n";
    }
}

void WriteMessageHeaders(TTextFile& F, std::string_view From, std::string_view To, std::string_view Subject,
                         TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId, bool WithContentType,
                         std::string_view FromName) {
    std::string block;
    BuildMessageHeaders(From, To, Subject, Socket, NoSubject, NoMessageId, WithContentType, FromName, block);
    Write(F, block);
}

// ---- Header edits ----

bool ReplaceMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value,
                          bool DeleteOld, bool AddIfMissing) {
    std::string copy;
    ChangeFileHeader(FileName.Str(), Header, HeaderSafe(Value), AddIfMissing, NewTempCopyName(), /*Remove=*/false,
                     /*ByPattern=*/false, copy);
    return TakeCopy(FileName, copy, DeleteOld);
}

bool SetMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value, bool DeleteOld,
                      bool AddIfMissing) {
    return ReplaceMessageHeader(FileName, Header, Value, DeleteOld, AddIfMissing);
}

bool RemoveMessageHeader(TShortString<255>& FileName, std::string_view Header, bool DeleteOld, bool AllMatching) {
    std::string copy;
    RemoveFileHeader(FileName.Str(), Header, NewTempCopyName(), AllMatching, copy);
    return TakeCopy(FileName, copy, DeleteOld);
}

bool AddMessageHeader(TShortString<255>& FileName, std::string_view Header, std::string_view Value, bool DeleteOld) {
    std::string copy;
    AddFileHeader(FileName.Str(), Header, HeaderSafe(Value), NewTempCopyName(), /*AtTop=*/true, copy);
    return TakeCopy(FileName, copy, DeleteOld);
}

bool WriteEditedMessage(TShortString<255>& FileName, THeaderEditor& Editor, bool DeleteOld) {
    const std::string copy = NewTempCopyName();
    return Editor.Write(copy) && TakeCopy(FileName, copy, DeleteOld);
}

// ---- Recipients ----

void SetConnectionRecipients(TSMTPConnection& Conn, std::string_view Addresses, bool HandleSpecial,
                             std::string_view FromForRemote, bool SkipArchiveSent) {
    Conn.RET = "";
    Conn.TRANSID = "";
    Conn.ENVID = "";
    Conn.Recipient.clear();
    Conn.Attributes.clear();
    Conn.Public.Recipients = 0;
    Conn.Public.SkipArchiveSent = SkipArchiveSent ? 1 : 0;
    Conn.Public.Forwarded = Addresses.empty() ? 0 : 1;
    uint32_t count = 0;
    size_t start = 0;
    while (start < Addresses.size()) {
        size_t end = Addresses.find(';', start);
        if (end == std::string_view::npos) end = Addresses.size();
        const std::string_view item = Addresses.substr(start, end - start);
        start = end + 1;
        const std::string address = ExtractEmailAddress(item, /*Bare=*/false);
        // Each recipient becomes a line of its own in queue and list files
        // and a "for" clause of the Received block: one holding a line break
        // would add lines there. The item is looked at whole, since the
        // address taken from it may hide what came before a line break.
        if (HoldsLineBreakOrNul(Trim(item)) || HoldsLineBreakOrNul(address)) {
            LogDroppedRecipient(Conn, address, "line break in the address");
            continue;
        }
        if (HandleSpecial && IsXMPPAddress(address)) {
            SendMessageAsIM(Conn.FileName.View(), address, {}, /*DeleteAfter=*/false);
            continue;
        }
        if (HandleSpecial && IsSMSAddress(address)) {
            SendMessageAsSMS(Conn, address);
            continue;
        }
        if (address != "<>") {
            std::string path = address, reply;
            if (!ParseSMTPPath(path, reply, /*RequireDomain=*/false) || path != address) {
                LogDroppedRecipient(Conn, address, "not a valid address");
                continue;
            }
        }
        if (!FromForRemote.empty()) {
            std::string mailbox, domain;
            SplitEmailAddress(address, mailbox, domain, /*NoDefaultDomain=*/false);
            if (!IsLocalDomain(domain, false)) Conn.Public.From = FromForRemote;
        }
        if (address == "<>" || IsNoReplyAddress(address)) continue;
        // The count is 16 bits wide; a recipient past it would be counted
        // as another one.
        if (count == 0xFFFF) {
            LogDroppedRecipient(Conn, address, "too many recipients");
            continue;
        }
        Conn.Recipient += address + ";";
        ++count;
    }
    Conn.Public.Recipients = static_cast<uint16_t>(count);
    Conn.State = stDataDone;
}

void ExcludeRecipientAccounts(const TSMTPConnection& Conn, std::string& Addresses) {
    if (!SharedSettings().UseDeliveryAgent) return;
    auto primaryOf = [](std::string_view Address, std::string& Primary) {
        TUserSetting account;
        if (!LookupAccount(ExtractEmailAddress(Address), account, /*Follow=*/true, nullptr, false)) return false;
        GetAccountPrimaryAddress(account, {}, Primary);
        Primary = LowerCase(Primary);
        return true;
    };
    std::unordered_set<std::string> served;
    std::string primary;
    for (int32_t i = 0; i < Conn.Public.Recipients; ++i)
        if (primaryOf(GetRecipientItem(Conn.Recipient, i), primary)) served.insert(primary);
    std::string kept;
    size_t start = 0;
    while (start < Addresses.size()) {
        size_t end = Addresses.find(';', start);
        if (end == std::string::npos) end = Addresses.size();
        const std::string item = Addresses.substr(start, end - start);
        start = end + 1;
        if (primaryOf(item, primary) && served.count(primary)) continue;
        kept += item + ";";
    }
    Addresses = kept;
}

// ---- Sending ----

bool SendInternalEmail(TSMTPConnection& Conn, std::string_view Recipients, bool DeleteAfter, bool SkipDeliveryAgent,
                       bool ApplyFileChanges) {
    SetConnectionRecipients(Conn, Recipients, /*HandleSpecial=*/true, {}, /*SkipArchiveSent=*/false);
    if (SharedSettings().UseDeliveryAgent && !SkipDeliveryAgent) {
        Conn.Public.IsLocalIP = 1;
        if (Conn.RemoteAddress.Empty()) Conn.RemoteAddress = "127.0.0.1";
    }
    if (Conn.Recipient.empty()) {
        if (DeleteAfter) DeleteFile(Conn.FileName.View(), false);
        return true;
    }
    LogLine(ltSMTP, Conn.RemoteAddress.View(),
            "Send Internal Email (" + Conn.Public.From.Str() + " -> " + HeaderSafe(Recipients) + ")", 4);
    const bool heldRecord = Conn.DedupeObject != nullptr;
    const bool result = FinishAll(Conn, DeleteAfter, /*ResetAfter=*/true, {}, SkipDeliveryAgent, ApplyFileChanges,
                                  /*LogDelivery=*/false);
    // A failed run leaves the record it made on the connection for a retry
    // of that connection; this one was reset by the run and its composer
    // frees it next, so nothing could retry through it and the record
    // would be lost.
    if (!heldRecord && Conn.DedupeObject) TDedupeObject::Release(Conn.DedupeObject);
    return result;
}

// ---- No-reply addresses ----

void MakeNoReplyAddress(std::string_view Address, int32_t DomainIndex, std::string& Result) {
    std::string local, domain;
    SplitEmailAddress(Address, local, domain, /*NoDefaultDomain=*/false);
    if (!IsLocalDomain(domain, false)) domain = GetDomainName(DomainIndex > 0 ? DomainIndex - 1 : 0);
    Result = "no-reply=" + IntToStrA(static_cast<int32_t>(local.size() + domain.size() + 1)) + "=" + local + "@" +
             domain;
}

std::string MakeNoReplyAddress(std::string_view Address, int32_t DomainIndex) {
    std::string r;
    MakeNoReplyAddress(Address, DomainIndex, r);
    return r;
}

bool IsNoReplyAddress(std::string_view Address) {
    const std::string bare = ExtractEmailAddress(Address);
    const size_t at = bare.find('@');
    const std::string_view local = std::string_view(bare).substr(0, at);
    const size_t domainLength = at == std::string::npos ? 0 : bare.size() - at - 1;
    constexpr std::string_view prefix = "no-reply=";
    if (local.substr(0, prefix.size()) != prefix) return false;
    const std::string_view rest = local.substr(prefix.size());
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq > 9) return false;
    int64_t n = 0;
    for (const char c : rest.substr(0, eq)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // The whole rest is the original local part: one holding "=" (as SRS
    // addresses do) must still read as a no-reply address.
    return n == static_cast<int64_t>(rest.size() - eq - 1 + domainLength + 1);
}

bool IsSMSAddress(std::string_view Address) { return Address.find("sms:") != std::string_view::npos; }

bool IsSingleReplyAddress(std::string_view Address) {
    const std::string text = Trim(Address);
    if (text.empty() || text == "<>") return false;
    if (text.find_first_of(std::string_view(";,\r\n\0", 5)) != std::string::npos) return false;
    const std::string lower = LowerCaseA(text);
    if (lower.find("sms:") != std::string::npos || lower.find("xmpp:") != std::string::npos) return false;
    // A bare local part would be completed with the primary domain: a reply
    // to a local mailbox the sender named.
    const std::string address = ExtractEmailAddress(text, /*Bare=*/false);
    if (address.find('@') == std::string::npos) return false;
    std::string path = address, reply;
    return ParseSMTPPath(path, reply, /*RequireDomain=*/true) && path == address;
}

// ---- Attachments ----

bool StripAttachments(std::string_view MessageFile, std::vector<TAttachmentObject>* Attachments,
                      std::string_view Name, std::string_view Extra, std::string* Out, bool Flag) {
    TAttachmentObjects own;
    if (!Attachments) {
        TAttachmentObject one;
        one.AttachmentName = Name;
        one.AttachmentFile = MessageFile;
        one.MailFile = MessageFile;
        one.ActionType = vtRemove;
        own.push_back(std::move(one));
        Attachments = &own;
    }
    return RemoveMarkedAttachments(*Attachments, /*Strip=*/true, /*RemoveAll=*/Name.empty() && !Flag,
                                   /*MatchContentID=*/Flag, Out, /*RenamePattern=*/Extra);
}

} // namespace corvane
