#pragma once
// The text helpers every subsystem cuts, searches and rebuilds 8-bit texts
// with: tokens, forward/backward search, replace, split and join, lists of
// items in one text, trimming, padding, comment stripping, number and time
// texts and a formatter that never fails.
// Texts are byte strings; any bytes are accepted (empty, embedded NUL, high
// bytes). Positions are 1-based and 0 means "not found". ASCII case folding
// changes only "a".."z" / "A".."Z"; word characters are ASCII letters and
// digits; "trimmed" means the platform's Trim (every byte of 32 or less).
// All routines are pure and thread-safe unless said otherwise.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Format.h"

namespace corvane {

class TAnsiStrings;
class TAnsiStringList;

// A growable array of texts.
using TStringArray = std::vector<std::string>;

// Written before MIME part boundaries.
constexpr std::string_view DoubleDash = "--";

// ---- Tokens ----------------------------------------------------------------
// Option mask of the token reader.
enum : uint32_t {
    TokenCollapse = 1,         // runs of the separator count as one
    TokenKeepTextBlanks = 2,   // the whole text is not trimmed first
    TokenKeepTokenBlanks = 4,  // the token is not trimmed
    TokenRest = 8,             // the token and everything after it
    TokenSkipDoubled = 16,     // a separator right after a separator is not counted
};

// Token Index (0-based) of Text split at Separator. The text is trimmed first
// and the token afterwards (unless kept); an Index below 0 or past the last
// token gives "". "a,b," has an empty token 2. Rest gives the token and the
// rest of the text from it on (later separators included).
std::string GetToken(std::string_view Text, int32_t Index, char Separator, bool Rest = false,
                     bool KeepTextBlanks = false, bool KeepTokenBlanks = false, uint32_t ExtraFlags = 0);
// The same with runs of the separator counted as one ("a,,b" token 1 is "b").
std::string GetTokenCollapsed(std::string_view Text, int32_t Index, char Separator, bool Rest = false,
                              bool KeepTextBlanks = false, bool KeepTokenBlanks = false);

// ---- Search ------------------------------------------------------------------
// First match of SubStr at or after Start (below 1: 1) that ends at or before
// EndLimit (0, negative or past the end: the text's end). With WholeWord the
// bytes around the match must not be word characters; the ends of the
// searched range count as boundaries, so a match at Start counts even inside
// a word. IgnoreCase folds ASCII letters. 0 for an empty SubStr or Text.
int32_t SearchString(std::string_view SubStr, std::string_view Text, int32_t Start = 0, int32_t EndLimit = 0,
                     bool WholeWord = false, bool IgnoreCase = false);
// Last match that begins at or before StartPos (0 or past the end: anywhere)
// and at or after LowLimit (below 1: 1), lying wholly within Text. With
// WholeWord the bytes of Text right before and after the match must not be
// word characters (the text's own ends are boundaries; LowLimit is not).
int32_t SearchStringBack(std::string_view SubStr, std::string_view Text, int32_t StartPos = 0, int32_t LowLimit = 0,
                         bool WholeWord = false, bool IgnoreCase = false);
// SearchString with IgnoreCase.
int32_t PosNoCase(std::string_view SubStr, std::string_view Text);
// Position of the last match (matches may overlap); 0 for an empty SubStr.
int32_t LastPos(std::string_view SubStr, std::string_view Text);
// Last C at or before Limit (0, negative or past the end: the whole text).
int32_t LastCharPos(char C, std::string_view Text, int32_t Limit = 0);
// Position of occurrence N (0-based) of C; with fewer occurrences the last
// one's; 0 when C is absent or N is negative.
int32_t NthCharPos(char C, std::string_view Text, int32_t N);
int32_t CountChar(std::string_view Text, char C);
// Bytes from position A to B inclusive, clipped to the text; "" when B < A.
std::string CopyRange(std::string_view Text, int32_t A, int32_t B);

// ---- Replace -------------------------------------------------------------------
enum : uint32_t {
    ReplaceAllFlag = 1,     // every occurrence, not just the first
    ReplaceIgnoreCase = 2,  // ASCII case-insensitive search; copied bytes stay as they are
};
// Text with OldPattern replaced by NewPattern; an empty OldPattern is never
// found. Replacements are not searched again.
std::string ReplaceString(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern,
                          uint32_t Flags);
// In-place form: ReplaceString with ReplaceAllFlag for ReplaceAll and
// ReplaceIgnoreCase when not CaseSensitive.
void StrReplace(std::string& Text, std::string_view OldPattern, std::string_view NewPattern, bool CaseSensitive,
                bool ReplaceAll);

// ---- Split and join ------------------------------------------------------------
// Items are the bytes between separators; a separator at the very end adds no
// empty item, a leading or doubled one does ("a;;b;" gives a, "", b). With
// TrimAndSkipEmpty items are trimmed and empty ones dropped. True when Text
// was not empty.
// List: created when nullptr (the caller then owns it), else cleared.
bool SplitToList(std::string_view Text, char Separator, TAnsiStringList*& List, bool TrimAndSkipEmpty = false);
// Into an existing list, cleared first.
bool SplitToList(std::string_view Text, char Separator, TAnsiStrings& List, bool TrimAndSkipEmpty = false);
// Items is emptied first.
bool SplitToArray(std::string_view Text, char Separator, TStringArray& Items, bool TrimAndSkipEmpty = false);
// SplitToArray of the wide text converted to the ANSI code page.
bool SplitWideToArray(std::u16string_view Text, char Separator, TStringArray& Items, bool TrimAndSkipEmpty = false);
// Every line followed by Separator; WithoutLast cuts the final Separator off.
// Built in one allocation.
std::string JoinList(const TAnsiStrings& List, std::string_view Separator, bool WithoutLast = false);
std::string JoinArray(const TStringArray& Items, std::string_view Separator, bool WithoutLast = false);

// ---- Lists of items in one text ------------------------------------------------
// True when the two Separator lists share an item, compared trimmed and
// without regard to ASCII case; two empty items match. Lists without any
// Separator compare as whole (ASCII lower-cased, untrimmed) texts. False when
// either list is empty once trimmed.
bool ListsIntersect(std::string_view ListA, std::string_view ListB, char Separator);
// True when Text contains an item (trimmed, not empty) of the Separator list,
// searched with SearchString and WholeWord; unless CaseSensitive both texts
// are ASCII lower-cased. A List without Separator is searched as one item,
// untrimmed.
bool ContainsAnyListItem(std::string_view List, std::string_view Text, bool CaseSensitive, bool WholeWord,
                         char Separator);
// True for "" or exactly ";".
bool IsEmptyListValue(std::string_view Text);

// ---- Trimming, padding, comments -----------------------------------------------
// Text without the bytes of 32 or less at either end, as a view into it.
std::string_view TrimView(std::string_view Text);
// A set of bytes.
class TCharSet {
public:
    constexpr TCharSet() = default;
    constexpr TCharSet(std::initializer_list<char> Chars) {
        for (char c : Chars) Include(c);
    }
    constexpr void Include(char C) {
        const auto b = static_cast<unsigned char>(C);
        FBits[b >> 6] |= uint64_t(1) << (b & 63);
    }
    constexpr bool Contains(char C) const {
        const auto b = static_cast<unsigned char>(C);
        return (FBits[b >> 6] >> (b & 63)) & 1;
    }

private:
    uint64_t FBits[4] = {0, 0, 0, 0};
};

// Without TAB, LF, CR and blanks at both ends / at the end.
std::string TrimWhitespace(std::string_view Text);
std::string TrimRightWhitespace(std::string_view Text);
// The text before the first LF, without bytes of 32 or less at both ends
// (so a CR before the LF goes too).
std::string FirstLineTrimmed(std::string_view Text);
// Without bytes of Set at both ends / at the end.
std::string TrimCharSet(std::string_view Text, const TCharSet& Set);
std::string TrimRightCharSet(std::string_view Text, const TCharSet& Set);
// Text aligned in Width bytes by FillChar on the left / right. A text of at
// least Width bytes comes back unchanged, unless Truncate, which keeps its
// first Width bytes (for both routines).
std::string PadLeft(std::string_view Text, int32_t Width, char FillChar, bool Truncate = false);
std::string PadRight(std::string_view Text, int32_t Width, char FillChar, bool Truncate = false);
// Keep flags of StripComments.
enum : uint32_t {
    KeepSlashComments = 1,  // "// "
    KeepHashComments = 2,   // "#"
    KeepBlockComments = 4,  // "/*" .. "*/"
};
// Text without its comment: cut (and trimmed) at the first "// " or "#"; a
// marker directly followed by its own first byte is an escape and loses one
// byte ("##" leaves "#", "// // x" leaves "// x"); the text exactly "//" gives
// ""; when the text holds "/*", the bytes from the first "/*" through the
// first "*/" are removed (nothing when that "*/" is missing or comes before
// the "/*") and the text is trimmed.
std::string StripComments(std::string_view Text, uint32_t KeepFlags);
// Without one pair of surrounding double quotes.
std::string UnquoteString(std::string_view Text);
// Double quotes doubled; wrapped in double quotes when the result holds CR,
// LF, a double quote, a comma or Separator.
std::string QuoteCSVValue(std::string_view Text, char Separator);
// "<" + Text + ">" unless Text starts with "<" and ends with ">".
std::string EnsureAngleBrackets(std::string_view Text);

// ---- Small helpers -------------------------------------------------------------
// Whether the Length bytes at Buffer end / start with the affix (case-
// sensitive); False when shorter or Length is negative.
bool BufferEndsWith(std::string_view Suffix, const char* Buffer, int32_t Length);
bool BufferStartsWith(std::string_view Prefix, const char* Buffer, int32_t Length);
// Case-sensitive; False for an empty Prefix.
bool StartsWithA(std::string_view Text, std::string_view Prefix);
// First / last N bytes (the whole text when shorter, "" for N <= 0).
std::string LeftStrA(std::string_view Text, int32_t N);
std::string RightStrA(std::string_view Text, int32_t N);
// Count bytes from position From, as the platform's Copy: From below 1 counts
// as 1 (Count unchanged); "" for Count <= 0 or From past the end.
std::string CopyA(std::string_view Text, int32_t From, int32_t Count);
// The line of Text that starts at Pos, without its LF or CR LF; Pos moves past
// it. False once Pos is at the end (a final line end opens no empty line).
bool NextLine(std::string_view Text, size_t& Pos, std::string_view& Line);
// The bytes before the first C; the whole text when C is absent.
std::string TextBeforeChar(std::string_view Text, char C);
// Last byte; byte 0 for an empty text.
char LastChar(std::string_view Text);
char LowerChar(char C);
std::string LowerCaseA(std::string_view Text);
// LowerCaseA(Text) into Out, whose room is reused.
void AssignLowerCaseA(std::string& Out, std::string_view Text);

// ---- Numbers, times, formats ---------------------------------------------------
std::string IntToStrA(int32_t Value);
std::string NumToStrA(int32_t Value);
std::string Int64ToStrA(int64_t Value);
std::string LongToStrA(int64_t Value);
std::string Int64ToTextA(int64_t Value);
// Upper-case hex of at least Digits digits (at most 32 are padded); a
// negative 32-bit value as its 32-bit pattern, a 64-bit one as 64 bits.
std::string IntToHexA(int32_t Value, int32_t Digits);
std::string IntToHexA(uint32_t Value, int32_t Digits);
std::string IntToHexA(int64_t Value, int32_t Digits);
// FormatDateTime with the default (US English) settings.
std::string FormatDateTimeA(std::string_view Format, TDateTime DateTime);
// Writes "hh:nn:ss" (8 bytes) and with WithMilliseconds ":zzz" (4 more) of
// the time of day into Buffer, without a terminator. Rounded to the
// millisecond (as DecodeTime; a time that rounds up to midnight shows
// "00:00:00"); a value before day 0 uses its distance from the day's start.
// Does nothing once the unit has ended.
void FastTimeToStr(char* Buffer, bool WithMilliseconds, TDateTime DateTime);
// Format that never fails: on a formatting error it logs "Invalid variable
// in strings.dat -" + message + Pattern through WriteErrorLog, tries the wide
// formatter, and at last returns Pattern unchanged. Exceptions outside the
// system's hierarchy (out of memory) pass on.
std::string SafeFormat(std::string_view Pattern, const TVarRec* Args, size_t Count);
inline std::string SafeFormat(std::string_view Pattern, std::initializer_list<TVarRec> Args) {
    return SafeFormat(Pattern, Args.begin(), Args.size());
}

// Unit start-up and shut-down, run from the library's unit list: fill the
// digit tables / set the unit-ended flag. Init after Fini starts it again.
void StringUnitInit();
void StringUnitFini();

// Text split at LF, each line trimmed (its CR too), empty lines dropped.
std::vector<std::string> TrimmedLines(std::string_view Text);

// Text split at Separator, empty items dropped; each item trimmed first when
// TrimItems (so an item of blanks is dropped too).
std::vector<std::string> NonEmptyItems(std::string_view Text, char Separator, bool TrimItems);

} // namespace corvane
