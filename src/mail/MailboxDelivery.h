#pragma once
// Storing one message into one local account's mailbox: the folder chosen
// (a requested folder, the recipient's folder attribute, a "%%folder%%"
// sub-address, a shared folder with insert rights, the spam folder, or the
// inbox), the file written in the account's layout and flushed, the change
// notice and the archive copy; and the folder copies of filters and rules.
//
// Any thread, each call on its own connection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// The lock of an account's mailbox folder as a delivery takes it: under it
// the stored record is read again, and when a rename moved the mailbox the
// hold follows it to the folder the stored record names. While it is held
// no rename moves that folder, so what a delivery reads from the folder
// (the account's certificate) belongs to the folder it writes into.
// A delivery holds one mailbox lock at a time: DeliverToMailbox given a
// hold stores with it, and lets it go before it takes the lock of another
// account's folder it writes into.
class TAccountMailboxHold {
public:
    TAccountMailboxHold();
    ~TAccountMailboxHold();
    TAccountMailboxHold(const TAccountMailboxHold&) = delete;
    TAccountMailboxHold& operator=(const TAccountMailboxHold&) = delete;

    // False (logged) when no folder may take the account's mail: no stored
    // record holds any of its aliases and its folder is gone, or the folder
    // keeps moving. True with an empty Mailbox for an account without one
    // (nothing held then). Account may be this hold's own Account().
    bool Take(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account);
    void Release();
    // The record that names the held folder, and the folder (with its "\").
    const TUserSetting& Account() const;
    const std::string& Mailbox() const;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// Stores Conn's message for recipient Address in Account's mailbox. Folder
// empty means "decide"; IMAPFlags are the stored flags of a new IMAP file;
// IsSpam marks a spam copy (for the archive); ConvertFlag keeps the source's
// date when the message has none. True when the message file was written.
bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags, bool IsSpam, bool ConvertFlag);
// The same with the caller's Hold: when it holds a folder, the store starts
// from its record (Account is then not read) and may let it go; when it
// holds none, it is taken for Account. Released on return.
bool DeliverToMailbox(TSMTPConnection& Conn, std::string_view Address, const TUserSetting& Account,
                      TAccountMailboxHold& Hold, bool ToSpamFolder, std::string_view Folder, int32_t IMAPFlags,
                      bool IsSpam, bool ConvertFlag);

// A copy of the message into Target: "address:folder" of an existing
// account (form 2), an absolute folder path (form 1), or a folder name for
// every recipient (form 0). SystemFilter says the target comes from the
// administrator's filters; otherwise it comes from a rule of the account
// RuleOwner (an address) and forms 1 and 2 are refused, but form 2 naming
// that very account.
bool CopyMessageToFolder(TSMTPConnection& Conn, std::string_view Target, int32_t IMAPFlags, bool SystemFilter,
                         std::string_view RuleOwner = {});
// Looks Address up (false when not found) and stores the message into its
// Folder.
bool CopyMessageToAccountFolder(TSMTPConnection& Conn, std::string_view Address, std::string_view Folder,
                                int32_t IMAPFlags);

} // namespace corvane
