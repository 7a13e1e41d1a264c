#pragma once
// List-server replies: every command mailed to a list server ends in one
// plain-text reply from the list server, subject "List server report: " +
// the result line, body by reply kind (help, the lists served, a user's
// lists, a list's members, welcome and goodbye texts, confirmation
// requests). Also the member sources of the WHICH reply.
//
// Replies marked quiet are dropped while the list server's quiet flag
// (MaxList) is set, except help. A reply that cannot be written is not sent;
// nothing raises. Any thread; each command owns its context.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

class TAnsiStringList;
class TTextFile;
struct TSMTPConnection;

// Reply kinds.
enum TListServerReply : int32_t {
    lrResult = 0,        // errors and plain results: the result line
    lrHelp = 1,          // the help file or the built-in help
    lrLists = 2,         // the lists served
    lrWhich = 3,         // the lists an address receives
    lrMembers = 4,       // a list's members
    lrSubscribed = 5,    // result line and the list's welcome text
    lrNoRights = 6,
    lrBadPassword = 7,
    lrConfirm = 8,       // the confirmation text, or the result and a request line
    lrUnsubscribed = 9,  // result line and the list's goodbye text
    lrRulesUpdated = 10,
};

// The replies already sent for one message (defined by the list server).
struct TMessageReplies;

// One command line with what its steps share.
struct TListServerCommand {
    TSMTPConnection* Conn = nullptr;     // the incoming message
    const TUserSetting* Server = nullptr;  // the list server's record
    std::string ServerAddress;           // the list server's address
    std::string Line;                    // the command line as received
    std::string ReplyTo;                 // reply address; several joined by ";"
    std::string FromHeader;              // the decoded From header text
    bool Owner = false;                  // the sender is an owner of the list server
    TUserSetting Target{};               // the target list, once looked up
    std::string TargetDomain;            // its domain
    std::string Argument;                // kind 3: the address; kind 4: the list
    TMessageReplies* Replies = nullptr;  // the message's replies so far; null: every reply goes
};

// The ";" item Index of Text, trimmed; empty when there is none.
std::string ListItem(std::string_view Text, int32_t Index);
// Path made absolute from the configuration folder; empty stays empty.
std::string ListConfigPath(std::string_view Path);
// The domain of Address, or the primary domain.
std::string ListAddressDomain(std::string_view Address);

// The bare address in the From header of Cmd's replies.
std::string ListServerReplyAddress(const TListServerCommand& Cmd);

// Composes the reply of Kind for Cmd and sends it to Cmd.ReplyTo, unless
// Quiet is set and Kind is not lrHelp. Kinds 5 and 9 add the target list's
// OwnerAddress as recipient when its ListNotify asks for it.
void SendListServerReply(int32_t Kind, std::string_view Result, bool Quiet, TListServerCommand& Cmd);

// Adds List's member entries to Members by its SendAllLists: user addresses
// of its domain, of every domain, of domain administrators or of
// administrators; the lines of its member file or of its database query.
void CollectListMembers(const TUserSetting& List, std::string_view Domain, TAnsiStringList& Members);

// Runs the member query of a database list into a new temporary ".tmp"
// file and returns its name (the caller deletes it); empty when the
// database plug-in cannot run it.
std::string QueryDatabaseMembers(const TUserSetting& List);

// Writes "Name <alias@Domain>" to F when Address (bare, any case) is a
// member of List that receives list mail; a line starting with "." gets
// another, as in a message body.
void WriteSubscribedListLine(TTextFile& F, const TUserSetting& List, std::string_view Domain,
                             std::string_view Address);

} // namespace corvane
