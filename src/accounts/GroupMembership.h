#pragma once
// Group membership: the member files of group, list, list-server and
// resource accounts, their expansion with nested groups and domain
// references, the member-list matchers of settings, and the users of a
// domain (or of all domains) as address lines.
//
// A member file is 8-bit text, one member per LF-separated line,
// "member[;field;...]", trimmed, comments stripped, empty lines dropped. The
// member is an address (or "Name <address>"), "[group@domain]" or
// "[domain]". Groups that list each other are read at most once per
// top-level expansion when a visited set is used; without one nested groups
// are only compared, never followed, so no member file can make an
// expansion endless. A member is at most 255 characters whatever the line's
// length.
//
// No state between calls, no lock of its own; any thread. Lines added with
// AttachPath carry a TAnsiStringObject that the list's owner frees. The
// visited set's objects are a shared marker that nobody frees.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

class TAnsiStringList;
class THashObjectCollection;

// Flags of ExpandGroupMembers and MatchMemberList.
enum : int32_t {
    gmCutFields = 0x01,  // with gmGroupAccount: a listed line is cut to its member
    gmGroupAccount = 0x02,  // the file read belongs to a group or resource account
    gmBareAddress = 0x04,  // listed members reduced to the bare address
    gmNoBracketWords = 0x08,  // MatchMemberList: a word without "@" stays a word
    gmLocalWithoutFile = 0x10,  // a bracketed local address without member file is a member
    gmFollowFiles = 0x20,  // nested references followed through their member files
    gmPlainBrackets = 0x40,  // bracketed members taken as plain members
};

// Listing mode (Search empty): members appended to List, the result true.
// Search mode: true when Search (lower-cased address, a mask with "*", or a
// bracketed domain) is a member; OutInfo then gets Suffix or the matching
// line's second field. Group is a group address, a bracketed reference or,
// with IsFile, a member-file path. UseVisited keeps each group to one read
// (Visited may be passed, else one is made for the call).
bool ExpandGroupMembers(std::string_view Group, TAnsiStringList* List, std::string_view Search, bool IsFile,
                        bool UseVisited, std::string* OutInfo, int32_t Flags, std::string_view Suffix,
                        bool UsersOnly, THashObjectCollection* Visited, bool AttachPath, std::string_view GroupPath,
                        uint8_t ExcludeMask, bool IgnoreExclude);
// A line of a member file as every reader of member files takes it: trimmed
// and without its comment (StripComments: "#", "// ", "/* */"); Room keeps
// the text when a comment had to be cut.
std::string_view MemberFileLine(std::string_view Line, std::string& Room);
// Whether the bare address (mapped into its account's domain) is a member of
// Group, nested groups followed once each.
bool IsGroupMember(std::string_view Address, std::string_view Group, bool UseVisited, std::string* OutInfo);
// Over a ";"-list of members: bracketed items expanded, a word without "@"
// read as "[word]" unless gmNoBracketWords, other items compared exactly.
bool MatchMemberList(std::string_view MemberList, TAnsiStringList* List, std::string_view Search, bool UsersOnly,
                     int32_t Flags, bool AttachPath, uint8_t ExcludeMask);
// The bare, lower-cased address in the lower-cased list.
bool IsAddressInMemberList(std::string_view Address, std::string_view MemberList);
// One line per account: "alias@domain", or a user's "Name <alias@domain>".
// Mode 0: Domain; 1: every domain's users; 2: domain administrators; 3:
// server administrators. Always true.
bool CollectUserAddresses(std::string_view Domain, TAnsiStringList& List, int32_t Mode, std::string_view Suffix,
                          bool UsersOnly, int32_t Flags, uint8_t ExcludeMask, bool IgnoreExclude);
// The absolute member file of the account of Address (brackets dropped;
// Setting is looked up unless NoLookup, else taken as given); empty when it
// has none.
std::string GetGroupMemberFile(std::string_view Address, TUserSetting& Setting, bool NoLookup);
// "[" first alias "@" Domain "]" equals Name exactly.
bool MatchesAccountGroupName(const TUserSetting& Setting, std::string_view Domain, std::string_view Name);

std::string BracketGroupName(std::string_view Name);
// The text between the first "[" and the first "]" after it; Text itself
// without "[", empty without a closing "]".
std::string StripGroupBrackets(std::string_view Text);
bool IsBracketedName(std::string_view Text);
// Whether a display name needs double quotes: anything but RFC 5322 atext.
bool NeedsDisplayNameQuotes(std::string_view Name);

} // namespace corvane
