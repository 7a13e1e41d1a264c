#pragma once
// Who may post to a members-only mailing list or group: the envelope
// sender checked against the list's member source (the member file, the
// accounts of the list's domain, all accounts, domain administrators,
// administrators, or a database query).
//
// Member file: one member per line, the address part before the first ";"
// (a bare address, a pattern with "*", or a group reference in square
// brackets) and the member rights after it. Lines are read whole, however
// long. No state; any thread; nothing raises.
#include <string_view>

namespace corvane {

struct TSMTPConnection;
struct TUserSetting;

// True when the envelope sender of Conn belongs to the membership of List
// (ListAddress is the list's address, for the domain source).
bool IsListMemberSender(const TSMTPConnection& Conn, const TUserSetting& List, std::string_view ListAddress);

// True when the first line of MemberFile that matches the sender lets it
// post: any member of a group, a member of a list whose rights (the list's
// DefaultRights when the line gives none) hold the posting bit. The sender
// is the envelope sender, for a local account its primary alias at the
// sender's domain, SRS and BATV forms decoded. False for an empty sender,
// no matching line or a file that cannot be read.
bool FindSenderInMemberFile(std::string_view MemberFile, const TSMTPConnection& Conn, const TUserSetting& List);

} // namespace corvane
