#pragma once
// Member-file editing and group lists: which groups or mailing lists name an
// address, and the rewrite, removal or addition of member lines in one
// group's member file when an account changes its address.
//
// A member line is "member[;fields]" (see GroupMembership.h); here the fields
// are the text after the first ";", trimmed, and "[...]" around a member is
// kept through a rewrite.
//
// Edits of one member file are serialised across threads and processes by a
// named system mutex per file, so two saves never lose each other's line.
// The process keeps the lock files of the last few member files edited in
// the shared run folder until CloseMemberFileLocks (the accounts units' end);
// a process that ends without it leaves them there, unlocked, for the next
// holder to take. No other state; any thread. Failures are results, never
// exceptions.
#include <string>
#include <string_view>

namespace corvane {

class TAnsiStringList;

// One line "group address;info" per group (MailingLists clear) or mailing
// list (set, those whose members come from their file) of any domain that
// lists Member directly or as a nested name; info is the matching line's
// second field. Every line ends with CR LF. When both lists are given, each
// hit's whole alias text goes to Aliases and its domain to Domains.
std::string ListGroupsOfMember(std::string_view Member, bool MailingLists, TAnsiStringList* Aliases,
                               TAnsiStringList* Domains);

// Rewrites the member lines of Group's member file whose address is
// MemberPattern (compared as text, without regard to ASCII case; the member
// as a reader of the file takes it, the line trimmed and its comment gone,
// so a comment line is never one), from the last line up: each is deleted
// and, unless DeleteOnly, appended again as
// ReplaceMemberAddress (member, NewMember) with the merged fields, a "#" or
// "// " that the reader takes for itself written doubled again, and the line
// opened by an empty "/**/" when its member or fields as read hold a "/*"
// (the reader drops the first such span of a line only). Only the
// last matching line is touched unless NewMember holds "*". Without a match,
// DeleteOnly clear and NewMember empty, "MemberPattern;" is appended. The
// file is written (through a temporary file) only when it changed, and then
// the group's groupware side is brought in step (SyncGroupToGroupware). True when
// a line was written; false for a group without member file or one that
// exists but cannot be read.
bool UpdateGroupMember(std::string_view MemberPattern, std::string_view Group, bool DeleteOnly,
                       std::string_view NewMember, std::string_view NewFields);

// Closes the kept member-file locks not in use (their lock files go with them).
void CloseMemberFileLocks();

// NewMember; with "*" in it, Old's local part "@" NewMember's domain; Old
// when NewMember is empty. An Old of the form "Name <address>" keeps its
// name and gets the new address between the angle brackets (unless
// NewMember holds "<" itself).
std::string ReplaceMemberAddress(std::string_view Old, std::string_view NewMember);
// New when Old is empty, Old when New is empty, else field by field (";"
// separated, empty fields kept) New over Old, as many fields as the longer,
// no trailing ";".
std::string MergeMemberOptions(std::string_view Old, std::string_view New);
// Appends "member;fields", the member in brackets when Bracketed.
void AppendMemberLine(TAnsiStringList& List, std::string_view Member, std::string_view Fields, bool Bracketed);

} // namespace corvane
