#pragma once
// Addresses and mailbox paths: the mailbox folder of an account or address,
// the relative path of an address (domain "\" local part), the account's
// own and primary addresses, sub-addresses ("john+news" with "+" configured),
// recipient lists split into addresses and phone numbers, and alternative
// "@" signs of login names.
//
// A path component taken from an address or a folder name never leaves its
// parent: a local part or domain that is "." or "..", or holds "\", "/", ":"
// or NUL, and a folder name with a ".." component, ":" or a leading
// separator, give an empty path. An empty path is a failure for every
// caller, never the mail root. Pure functions of their arguments, the
// settings and the domain table; any thread.
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

// A folder path below a mailbox that stays inside it: "\"-separated names,
// none of them empty (a trailing "\" aside), "." or "..", none holding "/",
// ":" or NUL.
bool IsSafeMailboxFolder(std::string_view Folder);
// A path with a ".." component, "\" and "/" both read as separators.
bool HasParentComponent(std::string_view Path);
// The absolute folder of a mailbox path: MailRoot + RelPath unless RelPath is
// absolute, one trailing "\"; then Folder's text before ";" and "\", or with
// Inbox "inbox\". Empty for an empty RelPath, a relative RelPath with a ".."
// component (it would leave the mail root) or a Folder that would leave the
// mailbox.
void GetMailboxFolderPath(std::string_view RelPath, bool Inbox, std::string_view Folder, std::string& Path);
// Domain (lower-cased, mapped into its alias group; the primary domain when
// empty), "\", the local part (reserved device names get "@"), and with
// WithSeparator a closing "\". Empty for an unsafe component.
void AddressToMailboxPath(std::string_view Address, bool WithSeparator, std::string& Path);
// The absolute mailbox folder of an account record: a user's MailBoxPath,
// else the path of its primary alias at its domain (TrueDomainIndex, or the
// domain of Address).
void GetAccountMailboxPath(const TUserSetting& Setting, std::string_view Address, std::string& Path);
// The mailbox folder of the account of Address (LookupAccount with Follow);
// empty when no account is found. StoredOnly: a user's stored MailBoxPath
// as it is, empty for other kinds.
void GetMailboxPathOfAddress(std::string_view Address, bool StoredOnly, std::string& Path);

// Primary alias "@" the record's domain (TrueDomainIndex).
void GetAccountAddress(const TUserSetting& Setting, std::string& Result);
// Primary alias "@" the primary domain of the record's alias group, with the
// sub-address of SubAddress inserted when that is not empty.
void GetAccountPrimaryAddress(const TUserSetting& Setting, std::string_view SubAddress, std::string& Result);
// The account's primary address (with SubAddress's detail) when the account
// is found; otherwise the bare address of Address.
void GetCanonicalAddress(std::string_view Address, std::string_view SubAddress, std::string& Result);
// Local part "@" the domain as AddressToMailboxPath maps it; an address
// without a domain comes back unchanged.
void MapAddressToAccountDomain(std::string_view Address, std::string& Result);

// Removes one pair of enclosing characters when LocalPart holds a double
// quote. False, nothing else changed, when the configured sub-address
// separator is unset or absent. Otherwise Detail gets the text after the
// first separator and, unless KeepLocalPart, LocalPart keeps the text before
// it; both trimmed.
bool SplitSubAddress(std::string& LocalPart, std::string* Detail, bool KeepLocalPart);
// Inserts the separator and Source's sub-address detail before Address's
// first "@" when Source has one.
void InsertSubAddress(std::string& Address, std::string_view Source);
// The first ";"-item always to Addresses, later ones to Numbers when they are
// phone numbers; no trailing ";". Always true.
bool SplitAddressesAndNumbers(std::string_view List, std::string& Addresses, std::string& Numbers);
// Digits, "#", "*", "+" and "-" only; the empty text counts.
bool IsPhoneNumber(std::string_view Text);
// A name without "@" gets "%" turned into "@", else "&" and "/".
void AlternativeAtSign(std::string_view Name, std::string& Result);

// Splits a full name into first name, title, middle part and last name;
// installed at start-up by the unit that owns the name rules.
using TFullNameSplitHook = bool (*)(std::string_view FullName, std::string_view FallbackName, std::string& FirstName,
                                    std::string& Title, std::string& MiddleName, std::string& LastName);
void SetFullNameSplitHook(TFullNameSplitHook Hook);
// The last and first name of the account's Name before its first ";" (its
// primary alias when that is empty), each at most 255 characters. Without
// the hook both are empty and the answer is false.
bool GetAccountNameParts(const TUserSetting& Setting, std::string& LastName, std::string& FirstName);

} // namespace corvane
