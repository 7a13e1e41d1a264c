#pragma once
// The small IMAP folder tests that the folder-size cache and the login
// policy call (does a folder exist as an IMAP folder, is it a wrapper
// folder: one that holds wrapper.dat and only other folders), and the IMAP
// folder-name operations: INBOX and spam-folder normalisation, the
// spam-folder test, IMAP modified UTF-7 (RFC 3501, 5.1.3) both ways, and
// the names of new IMAP message files.
//
// The folder tests look through the unit's small-files cache when the host
// installs one, else at the disk. The spam folder name is process-wide and
// guarded by the unit's lock; everything else keeps no state. Any thread may
// call any of these; none throws.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class TDirectoryNode;
class TSmallFilesCache;
struct TUserSetting;

// The small-files cache these tests read through; nullptr (the default):
// the disk.
void SetIMAPToolsFilesCache(TSmallFilesCache* Cache);

// True when the cache knows the folder's imapindex.dat or acl.dat, else when
// the folder exists on disk.
bool IMAPFolderExists(std::string_view Path);
// The same, and for a folder that exists Wrapper receives what
// IsWrapperFolder (Path, nullptr) answers: without a small-files cache one
// query of the folder can answer both.
bool IMAPFolderExists(std::string_view Path, bool& Wrapper);
// A node whose flags know the answer gives it; otherwise wrapper.dat in the
// folder decides, and with a node the answer is recorded in the folder-size
// cache and in the node's flags.
bool IsWrapperFolder(std::string_view Path, TDirectoryNode* Node);
// The same with known flags; records nothing.
bool IsWrapperFolderByFlags(std::string_view Path, int32_t Flags);

// ---- Folder names ----

// The name clients see for an account's spam folder ("~spam" on disk);
// "Spam" until set. A longer name than 255 bytes is cut.
std::string GetSpamFolderName();
void SetSpamFolderName(std::string_view Name);

// In place: a name equal to "inbox" in any letter case becomes "inbox"
// ("INBOX" with UpperInbox); a name starting with "inbox" in any case and
// going on with Separator or "*" gets its first five characters replaced the
// same way (the rest stays); with MapSpam, a name equal to the spam folder
// name without regard to case becomes "~spam". Case is folded for the
// Windows-1252 letters.
void NormalizeIMAPFolderName(std::string& Name, bool MapSpam, char Separator, bool UpperInbox);

// True when Setting's spam goes to its spam folder: anti-spam and the
// spam-folder switch are both on, the account's SpamFolder mode is
// sfmFolder (or sfmDefault while the server default is on), and the spam
// folder name is not empty.
bool UsesSpamFolder(const TUserSetting& Setting);

// IMAP modified UTF-7 of Name: printable ASCII stands for itself ("&" as
// "&-"); every run of other UTF-16 code units, control characters included,
// is written as "&", their big-endian bytes in Base64 with "," for "/" and
// no padding, and "-".
std::string EncodeIMAPUTF7(std::u16string_view Name);
// The wide text of modified UTF-7. Bytes outside "&...-" are read in the
// system code page; "&-" is "&". A run whose Base64 gives an odd number of
// bytes gives no characters; characters outside the Base64 alphabet are
// skipped. A last "&" without its "-" drops the rest of the text. Any bytes
// are accepted.
std::u16string DecodeIMAPUTF7(std::string_view Text);

// Name with every "/" replaced by "\".
std::string ConvertFolderSlashes(std::string_view Name);

// The file name of a new IMAP message. With UseGiven the base is Name;
// otherwise Name is a folder and the base is a unique name in it (the folder
// is created unless NoCreate). A Number other than 0 adds "-" and its eight
// hex digits; then ".tmp" with Temp, else ".imap".
std::string MakeIMAPMessageFileName(std::string_view Name, bool UseGiven, int32_t Number, bool Temp, bool NoCreate);

} // namespace corvane
