#pragma once
// Mailing-list members: member lines and their rights, the member list of
// one distribution (member file, account store or database plug-in),
// duplicate members merged, removal files (the addresses a list copy could
// not reach, recorded beside the list's member file as its
// RemoveAddressFile + ".rem", one bare address per line, CR LF, and taken
// out of the list at the next distribution), and the personalised copy of a
// message for one member ("{{name}}" placeholders filled from the member's
// fields). The distribution itself is in MailingListThread.h.
//
// A list's member file, its removal file and its confirmation file are
// edited under one named system mutex per member file (ListFilesMutexName),
// which every process that edits them takes: the list server, the list
// distribution, the delivery that records a dead address and an account
// rename. Any thread; nothing raises.
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "platform/DateTime.h"

namespace corvane {

// Member rights bits.
constexpr int32_t MemberReceivesAll = 1;
constexpr int32_t MemberMayPost = 2;
constexpr int32_t MemberDigest = 4;

// Splits a member line ("address;rights;fields"): Line becomes the trimmed
// address part, Rights the trimmed rights part; with Bare the address is
// further reduced to the bare address.
void SplitMemberLine(std::string& Line, std::string& Rights, bool Bare);

// The rights number of a rights text: empty or 0 stands for DefaultRights,
// and 3 when that is 0 too; a text that is no number counts as 0.
int32_t GetMemberRights(std::string_view Rights, int32_t DefaultRights);
bool HasMemberRight(std::string_view Rights, int32_t Bit, int32_t DefaultRights);

// The rights text stored for a member: empty for the list's default.
std::string MemberRightsText(int32_t Rights, int32_t DefaultRights);

struct TSMTPConnection;
struct TUserSetting;
class TAnsiStringList;

// The name of the system mutex that guards MemberFile, MemberFile + ".rem"
// and MemberFile + ".confirm.dat" across threads and processes; the name an
// account rename takes to edit the member file, so the two exclude each
// other too.
std::string ListFilesMutexName(std::string_view MemberFile);

// Appends Address, or with an empty Address every item of Conn's recipient
// list, as bare addresses to Conn's removal file (its folder and the file
// made when missing). False when Conn names no removal file or nothing
// could be written.
bool AddDeadListAddresses(TSMTPConnection& Conn, std::string_view Address);

// The one-address form: Address appended to Conn's removal file. An empty
// Address appends nothing (it would stand for the whole recipient list).
bool AppendRemoveAddress(TSMTPConnection& Conn, std::string_view Address);

// ---- Members, removals and personalisation ----

class TDedupeObject;

// What one distribution works with: the list's record and the values it was
// started with, and what one run builds (member list, placeholder names, the
// current member's fields, the copy being built). The list thread owns one;
// the routines below take it.
struct TListRun {
    TListRun();
    ~TListRun();
    TListRun(const TListRun&) = delete;
    TListRun& operator=(const TListRun&) = delete;

    std::unique_ptr<TUserSetting> User;  // the list account, copied at start
    std::string DomainStr;
    std::string ListFile;  // private member-file copy, database list text, or empty
    std::string From;      // envelope sender of the message
    std::string FileName;  // the run's own copy of the message
    std::string OriginalMsgID;
    int32_t Recurse = 0;
    bool IsSpam = false;
    bool Fields = false;  // personalisation on
    bool AllUsers = false;
    bool Digest = false;
    bool BypassRights = false;
    bool IsLocalIP = false;
    std::string RemoveAddressFile;
    int32_t DefaultRights = 0;
    TDedupeObject* DedupeObject = nullptr;  // retained by the run when present
    std::string Journal;
    int32_t JournalClaim = -1;  // held while the run lives, let go after the journal is deleted
    std::string Processed;
    std::string PreparedTo;

    std::unique_ptr<TAnsiStringList> Members;  // sorted, no two equal lines
    std::vector<std::string> Placeholders;
    std::string FieldText;  // "&" + the member's fields + "&"
    std::unique_ptr<TSMTPConnection> Conn;  // the copy being built
};

// The database list text "a0,a1,a2,a3,...;b0,b1,b2" split into the
// connection text (a0;a1;a2;b0;b1;b2, parts trimmed) and the query text (A
// from its fourth comma part on); each at most 255 characters.
void SplitDatabaseListText(std::string_view ListText, std::string& Connection, std::string& Query);
// "deadaddresses" in the list folder of Domain and the list's first alias.
std::string GetDeadAddressesFile(std::string_view Domain, std::string_view AliasList);
// The list folder: mail folder, domain, "", the list's local part, "".
std::string GetListFolder(std::string_view Domain, std::string_view AliasList);

// Applies and consumes BaseFile + ".rem": for a database list through the
// plug-in (Run gives the list text), else by rewriting the member file
// BaseFile without the removed addresses.
void ApplyListRemovals(std::string_view BaseFile, bool Database, TListRun& Run);
// Fills Run.Members from the list's member source.
void LoadListMembers(TListRun& Run);
// Lines with the same bare address merged into the longest (the first of
// equal length).
void MergeDuplicateMembers(TListRun& Run);
// Appends the "{{name}}" placeholders of MessageFile to Run.Placeholders;
// true when there is at least one.
bool CollectPlaceholders(std::string_view MessageFile, TListRun& Run);
std::string GetPlaceholderValue(std::string_view FieldText, std::string_view Name, TListRun& Run);
// Writes the message with Run's placeholders filled from FieldText to a new
// unique ".tmp" file, whose name OutFile receives (also when nothing could be
// written).
void PersonalizeMessage(std::string_view MessageFile, std::string_view FieldText, std::string& OutFile,
                        TListRun& Run);

// ---- Distribution ----

// A held message released by an owner's reply (MailingListDelivery.h), on
// its way to the list sender: Claim names it in the list folder while the
// reply has taken it, HandedOver once the list sender has it. Its journal
// copy is named after Claim, so that a resume at start-up can tell the
// release was handed over.
struct TListRelease {
    std::string Claim;       // full path, "<held name without .tmp>.<reply key>.rel"
    std::string HandedOver;  // full path, the same with ".out"
};

// Hands Conn's message to the list sender, which distributes it to the
// members of List (Domain may be empty: the first domain). On return Conn's
// FileName names the message as rewritten for the list; the distribution
// runs on its own thread and copy. False when the message could not be
// handed over (no copy, no thread, not stored in the list's own mailbox):
// nothing is distributed then and the caller keeps the message.
// With Release, the claim becomes HandedOver once the journal holds the
// message and before the distribution starts (Conn's FileName follows it
// when it named the claim); a failure leaves the claim as it was.
bool SendToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Domain,
                       const TListRelease* Release = nullptr);

} // namespace corvane
