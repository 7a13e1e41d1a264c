#pragma once
// A domain's account records: users.cfg in the domain's folder under the
// configuration folder, a plain sequence of scrambled 2848-byte TUserSetting
// records (no header; the record count is the file size divided by 2848, a
// partial tail record is ignored). A record's index is its identity: records
// are appended or rewritten in place, never removed or reordered here.
//
// Stored passwords: an aaUser record's Password is the plain text or "~#1"
// followed by Base64 of the text enciphered with the process's Blowfish
// password cipher. Only "~#1" followed by valid Base64 is decoded on read, so
// a plain password that merely starts with "~#" is never garbled; to keep
// such a password apart from an enciphered one it is always stored
// enciphered. An enciphered form longer than the field (a password of more
// than 93 characters) is refused, never cut.
//
// With AccountStorageMode 2 the records live with the database provider
// plug-in instead: the same operations call its exports (inside the
// database thread session) with whole records, unscrambled and with their
// passwords as the provider keeps them; without the plug-in, or an export,
// they answer as for nothing found.
//
// Threads: reads take no lock and may run at once; writes and every use of
// the password cipher run under named lock 0. Failures are results (and a
// maintenance log line), never exceptions; no line holds a password.
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/AccountRecord.h"

namespace corvane {

// True when Domain can name a folder below the configuration folder: not
// empty, no "\", "/", ":" or NUL, not "." or "..".
bool IsSafeDomainFolder(std::string_view Domain);
// Whether accounts are kept by the database provider plug-in rather than in
// record files.
bool AccountsKeptByProvider();

// <configuration folder><Domain>\users.cfg.
std::string GetUsersFilePath(std::string_view Domain);

// Reads the record at Index of Domain into Setting, unscrambled, its password
// decoded for an aaUser record. The result is the file's record count: 0 when
// the file cannot be opened; Setting is untouched then and when Index lies
// outside the file. TrueDomainIndex is not set.
int32_t ReadAccountRecordAt(std::string_view Domain, TUserSetting& Setting, int32_t Index);
// ReadAccountRecordAt that tells a store it could not read from an empty
// one: False when users.cfg exists but cannot be opened or read, or the
// provider lacks DBGetUsers or answers below 0; a missing users.cfg is an
// empty domain (True, Count 0). Count is 0 on failure.
bool ReadStoredAccount(std::string_view Domain, TUserSetting& Setting, int32_t Index, int32_t& Count);
// ReadAccountRecordAt on the record files, DBGetUsersReal of the provider;
// -1 when the provider is not available or anything raises.
int32_t LoadAccountByIndex(std::string_view Domain, TUserSetting& Setting, int32_t Index);
// Index of the first record whose Alias list shares an entry with the
// ";"-list Aliases (AddressListsIntersect with groups allowed, letters folded
// as the account caches fold them: Windows-1252); -1 when none does or the
// file cannot be opened.
int32_t FindAccountIndex(std::string_view Domain, std::string_view Aliases);
// FindAccountIndex that also gives the found record (password decoded), read
// from the same open of users.cfg as its index; -1 and Setting untouched when
// none matches.
int32_t FindAccountRecord(std::string_view Domain, std::string_view Aliases, TUserSetting& Setting);

// Writes Setting at Index of Domain's users.cfg, creating the folder and file
// when missing. Index -1 or the record count appends; Index then holds the
// new index. An index below -1 or above the count is refused (a hole would
// read back as garbage records). The stored copy gets the stored password
// form; Setting keeps its plain password. False, with a log line, when the
// write failed or the password cannot be stored. The write runs under the
// domain's save lock (AccountSaveLockName) and the file write also under
// named lock 0; the provider's save does not take lock 0.
bool WriteAccountRecord(std::string_view Domain, const TUserSetting& Setting, int32_t& Index);
// The name of the system-wide lock under which saves of Domain's accounts
// read, write and move (reentrant for the thread that holds it).
std::string AccountSaveLockName(std::string_view Domain);
// The name of the system-wide lock of one account's mailbox folder (the
// absolute folder, its trailing separator ignored): a delivery writes into
// the folder under it, and a rename holds it for the old and the new folder
// from the record write to the folder move. Order: a domain's save lock,
// then mailbox locks in the order of their names, then lock 0; nothing that
// holds a mailbox lock takes a save lock.
std::string AccountMailboxLockName(std::string_view MailboxFolder);

// Encode: turns a plain password into its stored form when EncryptPasswords
// is on or the password starts with "~#"; False, Password unchanged, when
// the stored form would not fit 127 characters. Decode: turns "~#1" followed
// by valid Base64 into the plain password; any other value is kept. False
// only for an encoding that failed.
bool ConvertStoredPassword(VeryShortString& Password, bool Encode);
// Whether Text has the enciphered form ("~#1" followed by valid Base64).
bool IsEncipheredPassword(std::string_view Text);

// Unit shut-down: frees the password cipher.
void FiniAccountUnit();

} // namespace corvane
