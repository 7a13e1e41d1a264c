#pragma once
// Mailing-list removal files: the addresses a list copy could not reach,
// recorded beside the list's member file (its RemoveAddressFile + ".rem",
// one bare address per line, CR LF) for the next distribution to take out
// of the list.
//
// Appends run under named lock 2, which the list server also takes when it
// edits member files. Any thread; nothing raises.
#include <cstdint>
#include <string>
#include <string_view>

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

// Appends Address, or with an empty Address every item of Conn's recipient
// list, as bare addresses to Conn's removal file (its folder and the file
// made when missing). False when Conn names no removal file or nothing
// could be written.
bool AddDeadListAddresses(TSMTPConnection& Conn, std::string_view Address);

// The one-address form: Address appended to Conn's removal file. An empty
// Address appends nothing (it would stand for the whole recipient list).
bool AppendRemoveAddress(TSMTPConnection& Conn, std::string_view Address);

// Hands Conn's message to the list sender, which distributes it to the
// members of List (Domain may be empty). On return Conn's FileName names
// the message as rewritten for the list.
//
// A stand-in: until the list sender is built nothing is distributed.
void SendToMailingList(TSMTPConnection& Conn, const TUserSetting& List, std::string_view Domain);

} // namespace corvane
