#include "mail/UserDelivery.h"

#include <vector>

#include "accounts/AccountRecord.h"
#include "accounts/AddressPaths.h"
#include "accounts/MailStoreHelpers.h"
#include "accounts/UserAccess.h"
#include "lib/FileUnit.h"
#include "lib/MailAddresses.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringUnit.h"
#include "lib/SystemFiles.h"
#include "mail/AccountForward.h"
#include "mail/AntiSpamOutcome.h"
#include "mail/AutoResponder.h"
#include "mail/ContentFilterUnit.h"
#include "mail/EmailCopies.h"
#include "mail/MailboxDelivery.h"
#include "mail/MailboxFiles.h"
#include "mail/MessageFiles.h"
#include "mail/SMIMEUnit.h"
#include "mail/SMTPConnection.h"
#include "mail/SystemVariables.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "runtime/ServerLog.h"
#include "runtime/ServerPaths.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr int32_t FlagTable[10] = {0x8, 0x2, 0x400, 0x200, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000};

// The working copies of one delivery: the first rewrite keeps the message
// file the delivery started with, later ones delete the copy they replace,
// and Restore puts the first name back.
class TWorkingFile {
public:
    explicit TWorkingFile(TSMTPConnection& Conn) : FConn(Conn) {}
    ~TWorkingFile() { Restore(); }
    // DeleteOld for the next rewrite; the name is saved first.
    bool Next() {
        if (FSaved) return true;
        FSaved = true;
        FOriginal = FConn.FileName.Str();
        return false;
    }
    void Restore() {
        if (!FSaved) return;
        if (FConn.FileName.View() != FOriginal) DeleteFileTracked(FConn.FileName.View(), false, false);
        FConn.FileName = FOriginal;
        FSaved = false;
    }

private:
    TSMTPConnection& FConn;
    bool FSaved = false;
    std::string FOriginal;
};

bool StartsWithText(std::string_view Line, std::string_view Name) {
    return Line.size() >= Name.size() && SameText(Line.substr(0, Name.size()), Name);
}

// The header lines kept readable in an encrypted copy: the first Subject,
// From, To, Reply-To, Disposition-Notification-To and Message-Id, and every
// "X-" field, each with its continuation lines.
std::string ClearHeaderLines(std::string_view FileName) {
    static const char* const Names[] = {"Subject:", "From:", "To:", "Reply-To:", "Disposition-Notification-To:",
                                        "Message-Id:"};
    bool seen[6] = {};
    const std::string header = GetFileHeaderText(FileName);
    std::string out;
    bool keeping = false;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find('\n', start);
        end = end == std::string::npos ? header.size() : end + 1;
        const std::string_view line = std::string_view(header).substr(start, end - start);
        start = end;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (keeping) out += line;
            continue;
        }
        keeping = StartsWithText(line, "X-");
        for (int i = 0; i < 6 && !keeping; ++i)
            if (!seen[i] && StartsWithText(line, Names[i])) keeping = seen[i] = true;
        if (keeping) out += line;
    }
    return out;
}

// The message encrypted for the account's certificate into a new copy;
// false (Conn.FileName unchanged) when it could not be.
bool EncryptForAccount(TSMTPConnection& Conn, const std::string& Certificate, TWorkingFile& Work) {
    std::string stuffed;
    bool incomplete = true;
    LoadFileToString(Conn.FileName.View(), false, false, false, &incomplete, stuffed);
    if (incomplete) return false;
    // The enveloped content is the message as the reader gets it, without
    // the transfer's stuffing dots.
    std::string plain;
    bool afterLineFeed = false;
    UnstuffDotsBlock(stuffed, afterLineFeed, plain);
    std::string target;
    GetUniqueTempFileName(".tmp", false, target);
    if (target.size() > 255) return false;
    if (!EncryptDataSMIME(plain, target, {Certificate}, ClearHeaderLines(Conn.FileName.View()))) {
        DeleteFileByName(target, false);
        return false;
    }
    if (Work.Next()) DeleteFileTracked(Conn.FileName.View(), false, false);
    Conn.FileName = target;
    return true;
}

std::string SpamTag(TSMTPConnection& Conn) {
    const std::string tag = ExpandSystemVariables(Conn, SharedSettings().SpamSubjectTagText.View(), false, false);
    return Trim(EncodeHeaderIfNeeded(tag, "utf-8", teQuotedPrintable));
}

} // namespace

int32_t FilterFlagsToIMAPFlags(int32_t Bits) {
    int32_t stored = 0;
    for (int i = 0; i < 10; ++i)
        if (Bits & (1 << i)) stored |= FlagTable[i];
    return stored;
}

bool SetPriorityHeader(TShortString<255>& FileName, int32_t Priority, bool DeleteOld) {
    return SetMessageHeader(FileName, "X-Priority: ", std::to_string(Priority), DeleteOld, /*AddIfMissing=*/true);
}

bool DeliverToUser(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view Address, uint16_t SpamAction) {
    const TSharedSettings& s = SharedSettings();
    if (s.AccountStatistics) {
        std::string ip;
        GetRemoteIP(Conn, ip);
        SetUserAccess(Account, uakReceived, ip);
    }
    TAccountMailboxHold hold;
    TWorkingFile work(Conn);
    TAttributeValue flags;
    GetRecipientAttribute(Conn, Conn.CurrentRecipient, akFlags, flags);
    if (flags.Int & 0x2) {
        const bool deleteOld = work.Next();
        SetPriorityHeader(Conn.FileName, (flags.Int >> 2) & 7, deleteOld);
    }
    if (flags.Int & 0x1) {
        // The certificate is that of the folder the message is stored in:
        // Account may have been read before a rename moved the mailbox, and
        // its old folder holds no certificate any more. The folder's lock
        // is kept until the store, so no rename moves it in between. A hold
        // refused means no folder takes the message; the store below fails.
        if (hold.Take(Conn, ExtractEmailAddress(Address), Account) && !hold.Mailbox().empty()) {
            const std::string certificate = hold.Mailbox() + "cert.pem";
            // A failed encryption stores the message as it came: the output
            // would hold the clear header lines alone and the message be lost.
            if (FileExistsByName(certificate, false) && !EncryptForAccount(Conn, certificate, work))
                LogLine(ltError, "smtp.exe", "Encryption failed for " + std::string(Address) + ", stored unencrypted");
        }
        // Nothing is stored in the folder of an account that only forwards
        // or keeps nothing: the lock is not held over its forward.
        if (Account.Properties.RemoteAddress || Account.NULL_) hold.Release();
    }
    const int32_t storedFlags = (flags.Int & 0x20) ? FilterFlagsToIMAPFlags((flags.Int >> 6) & 0x3FF) : 0;
    TAttributeValue edits;
    if (GetRecipientAttribute(Conn, Conn.CurrentRecipient, akHeader, edits) && !edits.Text.empty()) {
        const bool inPlace = work.Next();
        ApplyHeaderEdits(Conn, edits.Text, inPlace);
    }

    bool stored = true;
    bool spamActive = false;
    if (Account.Properties.RemoteAddress) {
        // An account that only forwards: its forward is its delivery, so a
        // forward that failed keeps the message.
        stored = AccountForward(Conn, Trim(Account.RemoteAddress.View()), {}, /*SkipDeliveryAgent=*/false,
                                /*AgentFlag=*/false, /*ExpandGroups=*/false, nullptr, /*LogLine=*/true);
    } else if (!Account.NULL_) {
        if (Account.XEnvelopeTo) {
            const bool deleteOld = work.Next();
            AddMessageHeader(Conn.FileName, "X-Envelope-To: ", GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient),
                             deleteOld);
        }
        bool toSpamFolder = false;
        if (s.SpamHandling && (IsMessageSpam(Conn) || SpamAction == saSpam)) {
            spamActive = IsAntiSpamEnabledForRecipients(Conn, &Account, false, false);
            toSpamFolder = spamActive && ((s.SpamFolderDefault && Account.SpamFolder == sfmDefault) ||
                                          Account.SpamFolder == sfmFolder);
            if (!spamActive && s.SpamSubjectTag) {
                toSpamFolder = false;
                const std::string tag = SpamTag(Conn);
                const std::string subject = GetFileHeaderValue(Conn.FileName.View(), "Subject: ");
                // Only a subject that begins with the tag loses it: cutting
                // the tag's length from a subject that holds it elsewhere
                // ("Re: [Spam] x") would cut the subject's own words.
                if (!tag.empty() && subject.compare(0, tag.size(), tag) == 0) {
                    const bool deleteOld = work.Next();
                    SetMessageHeader(Conn.FileName, "Subject: ", Trim(subject.substr(tag.size())), deleteOld, false);
                }
            }
        }
        // With the folder held, the store starts from the record that names
        // it and the hold: it may have to let the folder go to write into
        // another account's.
        stored = DeliverToMailbox(Conn, ExtractEmailAddress(Address), Account, hold, toSpamFolder, {}, storedFlags,
                                  spamActive, false);
        hold.Release();
    }
    if (stored) {
        const std::string forwardTo = Trim(Account.ForwardTo.View());
        // The message is stored: a forward that failed is logged, as a
        // second delivery of the stored copy would be worse.
        if (!forwardTo.empty() &&
            !AccountForward(Conn, forwardTo, MakeNoReplyAddress(Conn.Public.From.View(), Account.TrueDomainIndex),
                            /*SkipDeliveryAgent=*/false, /*AgentFlag=*/true, /*ExpandGroups=*/true, &Account,
                            /*LogLine=*/true))
            LogLine(ltSMTP, Conn.RemoteAddress.View(),
                    "Account Forward of " + ExtractEmailAddress(Address) + " to " + forwardTo + " failed", 4);
        if (!Account.Copies.MailIn.Empty()) {
            std::string targets;
            ExpandMailboxVariables(Conn, Account, Account.Copies.MailIn.View(), targets, /*Restricted=*/true);
            EmailCopy(Conn, Conn.FileName.View(), targets, Account.AccountType, (Account.CopiesFlags & 1) != 0,
                      MakeNoReplyAddress(Address, 0), true, /*Expanded=*/true);
        }
        if (!spamActive && ((Account.Properties.Respond & 3) != 0 || s.ResponderForAll))
            SendAutoResponse(Conn, Account, 1, Address);
    }
    work.Restore();
    return stored;
}

bool DeliverToETRNAccount(TSMTPConnection& Conn, const TUserSetting& Account, std::string_view /*Address*/) {
    // Departure: the message is stored before it is forwarded or copied, as
    // in DeliverToUser. Forwarded first, a store that failed kept the
    // message for a retry that sent the forward and the copies again.
    std::string folder;
    GetMailboxFolderPath(Account.MailBoxPath.View(), false, "", folder);
    if (folder.empty()) return false;
    std::string target;
    GetUniqueFileName(folder, ".tmp", true, {}, target);
    std::string message;
    bool incomplete = true;
    LoadFileToString(Conn.FileName.View(), false, false, false, &incomplete, message);
    if (incomplete) return false;
    const std::string header = "From: " + Conn.Public.From.Str() + "\r\nTo: " +
                               GetRecipientItem(Conn.Recipient, Conn.CurrentRecipient) + "\r\n";
    // Written through a flushed copy renamed into place, the folder flushed
    // after: the caller deletes the message once this answers true.
    const TSafeWriteResult written = SaveStringToFileSafely(header + message, target, false);
    if (written != TSafeWriteResult::Done) {
        // A copy whose folder entry could not be flushed is taken back: the
        // caller keeps the message and its retry stores it once.
        if (written == TSafeWriteResult::NotFlushed) DeleteFile(target, false);
        return false;
    }
    std::string targets = Trim(Account.ForwardTo.View());
    if (Account.Properties.RemoteAddress) targets += ";" + Trim(Account.RemoteAddress.View());
    // The message is stored: a forward that failed is logged, as a second
    // delivery of the stored copy would be worse.
    if (Conn.Public.From.View() != "<>" &&
        !AccountForward(Conn, targets, MakeNoReplyAddress(Conn.Public.From.View(), Account.TrueDomainIndex),
                        /*SkipDeliveryAgent=*/false, /*AgentFlag=*/false, /*ExpandGroups=*/true, nullptr,
                        /*LogLine=*/true))
        LogLine(ltSMTP, Conn.RemoteAddress.View(), "Account Forward to " + targets + " failed", 4);
    if (!Account.Copies.MailIn.Empty()) {
        std::string copies;
        ExpandMailboxVariables(Conn, Account, Account.Copies.MailIn.View(), copies, /*Restricted=*/true);
        EmailCopy(Conn, Conn.FileName.View(), copies, Account.AccountType, (Account.CopiesFlags & 1) != 0, {}, true,
                  /*Expanded=*/true);
    }
    return true;
}

} // namespace corvane
