/*
 * Picks tokens from 8-bit text, searches, replaces, splits, joins, trims and strips it, and
 * formats numbers and times. Many public functions are thin fronts for shared cores such as
 * ReadToken, SplitCore, JoinCore and TrimSet, so a change in a core reaches several of them. The
 * search functions count positions from 1 and return 0 for not found, while the text itself is
 * indexed from 0, hence the many i - 1. The only state that changes is the digit tables and the
 * UnitEnded flag, which StringUnitInit, StringUnitFini and FastTimeToStr share.
 */
#include "lib/StringUnit.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "lib/AnsiStrings.h"
#include "lib/LogHooks.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace corvane {

namespace {

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool IsWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Both pointers must have n readable bytes; the callers check that the match fits the text before
// they come here. Ignoring case folds only a to z, so bytes of 128 and up must be equal.
bool SameBytes(const char* a, const char* b, size_t n, bool ignoreCase) {
    if (!ignoreCase) return std::memcmp(a, b, n) == 0;
    for (size_t k = 0; k < n; ++k)
        if (UpperAscii(a[k]) != UpperAscii(b[k])) return false;
    return true;
}

std::string UpperAsciiText(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = UpperAscii(c);
    return r;
}

// Positions handed out are 1-based int32; longer texts are searched only in
// their first 2 GiB.
int32_t Len32(std::string_view s) {
    return s.size() > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(s.size());
}

// Clipped substring by 1-based inclusive positions.
std::string_view RangeView(std::string_view s, int64_t a, int64_t b) {
    // The limits are 64-bit so that b - a + 1 can't overflow for any pair of int32 positions. An
    // empty text sets b to 0, which is below a, and gives an empty view.
    if (a < 1) a = 1;
    if (b > static_cast<int64_t>(s.size())) b = static_cast<int64_t>(s.size());
    if (b < a) return {};
    return s.substr(static_cast<size_t>(a - 1), static_cast<size_t>(b - a + 1));
}

// Runs of the separator shrink to one.
std::string Collapse(std::string_view s, char sep) {
    std::string r;
    r.reserve(s.size());
    // Compares with the last byte written, not the last one read: a,,,b becomes a,b and a leading
    // run also keeps one separator.
    for (size_t k = 0; k < s.size(); ++k)
        if (!(s[k] == sep && !r.empty() && r.back() == sep)) r.push_back(s[k]);
    return r;
}

// Finds the token with 0-based number index in one pass, with start and end as 1-based inclusive
// positions. For a,b,c and index 1, the separator at 2 sets start to 3 and count to 1; the one at
// 4 finds count equal to index and sets end to 3, so the token is b.
std::string ReadToken(std::string_view text, int32_t index, char sep, uint32_t options) {
    if (text.empty()) return {};
    std::string collapsed;
    if (options & TokenCollapse) {
        collapsed = Collapse(text, sep);
        // text now views the local string, so collapsed must live until the token has been copied
        // out at the end.
        text = collapsed;
    }
    if (!(options & TokenKeepTextBlanks)) {
        text = TrimView(text);
        if (text.empty()) return {};
    }
    const int64_t len = static_cast<int64_t>(text.size());
    int64_t count = 0, start = 1, end = -1;
    for (int64_t i = 1; i <= len; ++i) {
        if (text[static_cast<size_t>(i - 1)] != sep) continue;
        if (count == index) {
            end = i - 1;
            break;
        }
        start = i + 1;
        if (!((options & TokenSkipDoubled) && i > 1 && text[static_cast<size_t>(i - 2)] == sep)) ++count;
    }
    // Too few separators for the index end here, and so does a negative index, which count never
    // equals.
    if (count != index) return {};
    // An end of -1 means that no separator closed the token, so it is the last one. 0 couldn't
    // serve as that mark: for ,b and index 0 the separator at 1 sets end to 0, which rightly gives
    // an empty token.
    if ((options & TokenRest) || end == -1) end = len;
    std::string_view token = RangeView(text, start, end);
    if (!(options & TokenKeepTokenBlanks)) token = TrimView(token);
    return std::string(token);
}

uint32_t TokenOptions(bool rest, bool keepText, bool keepToken) {
    return (rest ? TokenRest : 0u) | (keepText ? TokenKeepTextBlanks : 0u) | (keepToken ? TokenKeepTokenBlanks : 0u);
}

// Calls add(item) for every item of the split core.
template <typename AddFn>
bool SplitCore(std::string_view text, char sep, bool trimAndSkip, AddFn add) {
    // False tells the caller that there was no text at all; a text whose items were all skipped
    // still returns true.
    if (text.empty()) return false;
    size_t from = 0;
    auto emit = [&](size_t to) {
        std::string_view item = text.substr(from, to - from);
        if (trimAndSkip) {
            item = TrimView(item);
            if (item.empty()) return;
        }
        add(item);
    };
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == sep) {
            emit(k);
            from = k + 1;
        }
    }
    // A separator at the very end adds no empty item: a,b, gives a and b, whereas ,a gives an
    // empty item and then a. AnyItem differs here, since it does visit the empty item after a
    // final separator.
    if (from < text.size()) emit(text.size());
    return true;
}

// Items between separators, the last one included even when empty.
template <typename Fn>
bool AnyItem(std::string_view list, char sep, Fn fn) {
    size_t from = 0;
    while (true) {
        const size_t at = list.find(sep, from);
        const std::string_view item = list.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        if (fn(item)) return true;
        if (at == std::string_view::npos) return false;
        from = at + 1;
    }
}

std::string LowerAsciiText(std::string_view s) {
    std::string r(s);
    LowerAsciiInPlace(r.data(), r.size());
    return r;
}

// Cuts Text at the first real occurrence of marker; an occurrence directly
// followed by the marker's first byte is an escape and loses the marker.
void CutAtMarker(std::string& text, std::string_view marker) {
    size_t from = 0;
    while (true) {
        // With the marker #, a##b#c has its first hit at 1 followed by another #, so one is erased
        // and the text becomes a#b#c. The search resumes at 2, past the # that stays, and the hit
        // at 3 cuts the text to a#b.
        const size_t at = text.find(marker, from);
        if (at == std::string::npos) return;
        const size_t after = at + marker.size();
        if (after < text.size() && text[after] == marker[0]) {
            text.erase(at, marker.size());
            from = at + 1;
            continue;
        }
        text.resize(at);
        // The view points into text itself, so its bytes are copied into a new string before text
        // is overwritten.
        text = std::string(TrimView(text));
        return;
    }
}

// The right end is trimmed in either case; left only decides whether the start is trimmed as well.
std::string TrimSet(std::string_view s, const TCharSet& set, bool left) {
    size_t b = 0, e = s.size();
    if (left)
        while (b < e && set.Contains(s[b])) ++b;
    while (e > b && set.Contains(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

const TCharSet WhitespaceSet{'\t', '\n', '\r', ' '};

std::string HexText(uint64_t v, int32_t digits) {
    constexpr char hex[] = "0123456789ABCDEF";
    char buf[32];
    int32_t n = 0;
    // The digits come out lowest first and are read back in reverse below. A do loop is used so
    // that 0 still gives one digit. For 0x1F and 4 digits, buf holds F and 1, two zeros are
    // written, and the result is 001F.
    do {
        buf[n++] = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    // digits is a minimum width: it pads short numbers up to 32 places but doesn't cut a longer
    // one.
    if (digits > 32) digits = 32;
    std::string r;
    r.reserve(digits > n ? static_cast<size_t>(digits) : static_cast<size_t>(n));
    for (int32_t k = n; k < digits; ++k) r.push_back('0');
    while (n > 0) r.push_back(buf[--n]);
    return r;
}

// The digit tables of FastTimeToStr and the unit-ended flag.
char TwoDigits[100][2];
char ThreeDigits[1000][3];
// Both StringUnitInit and FastTimeToStr go through this flag, so the tables are filled once,
// whichever runs first and on whatever thread.
std::once_flag TablesFilled;
std::atomic<bool> UnitEnded{false};

void FillTables() {
    for (int k = 0; k < 100; ++k) {
        TwoDigits[k][0] = static_cast<char>('0' + k / 10);
        TwoDigits[k][1] = static_cast<char>('0' + k % 10);
    }
    for (int k = 0; k < 1000; ++k) {
        ThreeDigits[k][0] = static_cast<char>('0' + k / 100);
        ThreeDigits[k][1] = static_cast<char>('0' + k / 10 % 10);
        ThreeDigits[k][2] = static_cast<char>('0' + k % 10);
    }
}

} // namespace

// Strips every byte of 32 or less, so NUL and other control characters go along with blanks. The
// cast to unsigned keeps bytes of 128 and up, which a signed char would make negative. The result
// views the caller's text and is valid only as long as that text is.
std::string_view TrimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

// ---- Tokens ----

std::string GetToken(std::string_view Text, int32_t Index, char Separator, bool Rest, bool KeepTextBlanks,
                     bool KeepTokenBlanks, uint32_t ExtraFlags) {
    return ReadToken(Text, Index, Separator, ExtraFlags | TokenOptions(Rest, KeepTextBlanks, KeepTokenBlanks));
}

std::string GetTokenCollapsed(std::string_view Text, int32_t Index, char Separator, bool Rest, bool KeepTextBlanks,
                              bool KeepTokenBlanks) {
    return ReadToken(Text, Index, Separator, TokenCollapse | TokenOptions(Rest, KeepTextBlanks, KeepTokenBlanks));
}

// ---- Search ----

int32_t SearchString(std::string_view SubStr, std::string_view Text, int32_t Start, int32_t EndLimit, bool WholeWord,
                     bool IgnoreCase) {
    // Searches the 1-based range from Start to EndLimit, where an EndLimit of 0 or less means the
    // end of the text. A match must lie wholly inside the range. For a whole-word search of cat in
    // concat cat, the hit at 4 is passed over because n stands before it, and the hit at 8 ends at
    // the limit 10 and is returned.
    if (SubStr.empty() || Text.empty()) return 0;
    const int64_t len = Len32(Text);
    const int64_t m = static_cast<int64_t>(SubStr.size());
    int64_t start = Start < 1 ? 1 : Start;
    int64_t limit = (EndLimit <= 0 || EndLimit > len) ? len : EndLimit;
    if (limit < start) return 0;
    const char first = IgnoreCase ? UpperAscii(SubStr[0]) : SubStr[0];
    for (int64_t i = start; i <= limit; ++i) {
        const char* p = Text.data() + (i - 1);
        if (!IgnoreCase) {
            // memchr jumps straight to the next possible first byte. i has to move by the same
            // distance as p, because the result and the tests below are worked out from i.
            const void* hit = std::memchr(p, first, static_cast<size_t>(limit - i + 1));
            if (!hit) return 0;
            i += static_cast<const char*>(hit) - p;
            p = static_cast<const char*>(hit);
        } else if (UpperAscii(*p) != first) {
            continue;
        }
        const int64_t last = i + m - 1;
        // Later starts would reach even further past the end, so the search can stop here instead
        // of trying them.
        if (last > len) return 0;
        if (!SameBytes(p, SubStr.data(), static_cast<size_t>(m), IgnoreCase)) continue;
        if (!WholeWord) return last <= limit ? static_cast<int32_t>(i) : 0;
        // The start of the range counts as a word boundary: the byte before it is not looked at,
        // even if it is a letter.
        if (i > start && IsWordChar(Text[static_cast<size_t>(i - 2)])) continue;
        // The limit is a word boundary too. A match that runs beyond it ends the search, as every
        // later one would do the same.
        if (last >= limit) return last == limit ? static_cast<int32_t>(i) : 0;
        if (IsWordChar(Text[static_cast<size_t>(last)])) continue;
        return static_cast<int32_t>(i);
    }
    return 0;
}

int32_t SearchStringBack(std::string_view SubStr, std::string_view Text, int32_t StartPos, int32_t LowLimit,
                         bool WholeWord, bool IgnoreCase) {
    if (SubStr.empty() || Text.empty()) return 0;
    const int64_t len = Len32(Text);
    const int64_t m = static_cast<int64_t>(SubStr.size());
    if (m > len) return 0;
    int64_t from = (StartPos <= 0 || StartPos > len) ? len : StartPos;
    // i is the position of the match's first byte, so the highest start that still fits is len - m
    // + 1: for 3 bytes in a text of 10 that is 8. SameBytes would read past the text without this
    // cut.
    if (from > len - m + 1) from = len - m + 1;
    const int64_t low = LowLimit < 1 ? 1 : LowLimit;
    for (int64_t i = from; i >= low; --i) {
        const char* p = Text.data() + (i - 1);
        if (!SameBytes(p, SubStr.data(), static_cast<size_t>(m), IgnoreCase)) continue;
        if (WholeWord) {
            // Unlike SearchString, the word test looks at the neighbours in the whole text,
            // whatever StartPos and LowLimit are.
            if (i > 1 && IsWordChar(Text[static_cast<size_t>(i - 2)])) continue;
            const int64_t last = i + m - 1;
            if (last < len && IsWordChar(Text[static_cast<size_t>(last)])) continue;
        }
        return static_cast<int32_t>(i);
    }
    return 0;
}

int32_t PosNoCase(std::string_view SubStr, std::string_view Text) {
    return SearchString(SubStr, Text, 0, 0, false, true);
}

int32_t LastPos(std::string_view SubStr, std::string_view Text) {
    if (SubStr.empty()) return 0;
    const size_t at = Text.rfind(SubStr);
    return at == std::string_view::npos || at >= static_cast<size_t>(INT32_MAX) ? 0 : static_cast<int32_t>(at + 1);
}

int32_t LastCharPos(char C, std::string_view Text, int32_t Limit) {
    const int64_t len = Len32(Text);
    const int64_t limit = (Limit <= 0 || Limit > len) ? len : Limit;
    for (int64_t i = limit; i >= 1; --i)
        if (Text[static_cast<size_t>(i - 1)] == C) return static_cast<int32_t>(i);
    return 0;
}

// N counts from 0, and when there are fewer matches the last one found is returned. For commas in
// a,b,c, N = 0 gives 2 and N = 5 gives 4; no comma at all gives 0.
int32_t NthCharPos(char C, std::string_view Text, int32_t N) {
    if (N < 0) return 0;
    int32_t found = 0, seen = 0;
    const int32_t len = Len32(Text);
    for (int32_t i = 1; i <= len; ++i) {
        if (Text[static_cast<size_t>(i - 1)] != C) continue;
        found = i;
        if (seen++ == N) break;
    }
    return found;
}

int32_t CountChar(std::string_view Text, char C) {
    // Counted in 64 bits and capped on return, so a huge text can't overflow the int32 result.
    int64_t n = 0;
    for (char c : Text) n += c == C;
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

std::string CopyRange(std::string_view Text, int32_t A, int32_t B) {
    return std::string(RangeView(Text, A, B));
}

// ---- Replace ----

std::string ReplaceString(std::string_view Text, std::string_view OldPattern, std::string_view NewPattern,
                          uint32_t Flags) {
    if (Text.empty()) return {};
    if (OldPattern.empty()) return std::string(Text);
    std::string upperText, upperOld;
    std::string_view hay = Text, needle = OldPattern;
    if (Flags & ReplaceIgnoreCase) {
        // The search runs on upper-cased copies, but the output is cut from Text, which keeps its
        // original case. That works because UpperAscii replaces byte for byte, so a position in
        // the copy is the same position in Text.
        upperText = UpperAsciiText(Text);
        upperOld = UpperAsciiText(OldPattern);
        hay = upperText;
        needle = upperOld;
    }
    std::string result;
    size_t from = 0;
    while (true) {
        const size_t at = hay.find(needle, from);
        if (at == std::string_view::npos) break;
        result.append(Text.substr(from, at - from));
        result.append(NewPattern);
        // The scan goes on after the match in the source and doesn't look at inserted text, so a
        // NewPattern that contains OldPattern can't loop. Replacing aa by b in aaa gives ba.
        from = at + needle.size();
        if (!(Flags & ReplaceAllFlag)) break;
    }
    result.append(Text.substr(from));
    return result;
}

void StrReplace(std::string& Text, std::string_view OldPattern, std::string_view NewPattern, bool CaseSensitive,
                bool ReplaceAll) {
    Text = ReplaceString(Text, OldPattern, NewPattern,
                         (ReplaceAll ? ReplaceAllFlag : 0u) | (CaseSensitive ? 0u : ReplaceIgnoreCase));
}

// ---- Split and join ----

bool SplitToList(std::string_view Text, char Separator, TAnsiStringList*& List, bool TrimAndSkipEmpty) {
    // A list created here is handed back through the reference and remains allocated after the
    // call. The cast below selects the TAnsiStrings overload; without it this function would call
    // itself.
    if (!List) List = new TAnsiStringList();
    return SplitToList(Text, Separator, static_cast<TAnsiStrings&>(*List), TrimAndSkipEmpty);
}

bool SplitToList(std::string_view Text, char Separator, TAnsiStrings& List, bool TrimAndSkipEmpty) {
    List.BeginUpdate();
    try {
        List.Clear();
        const bool r = SplitCore(Text, Separator, TrimAndSkipEmpty, [&](std::string_view item) { List.Add(std::string(item)); });
        List.EndUpdate();
        return r;
    } catch (...) {
        // EndUpdate has to run on this path as well, or the list would stay in its update state
        // after an exception.
        List.EndUpdate();
        throw;
    }
}

bool SplitToArray(std::string_view Text, char Separator, TStringArray& Items, bool TrimAndSkipEmpty) {
    // Text must not view a string held in Items, because clearing destroys those strings before
    // the split reads them.
    Items.clear();
    return SplitCore(Text, Separator, TrimAndSkipEmpty, [&](std::string_view item) { Items.emplace_back(item); });
}

bool SplitWideToArray(std::u16string_view Text, char Separator, TStringArray& Items, bool TrimAndSkipEmpty) {
    return SplitToArray(WideToAnsi(Text), Separator, Items, TrimAndSkipEmpty);
}

namespace {
// Joins through two callbacks so that lists and arrays share the code. at(k) is called twice for
// each item, once to measure and once to copy, and must give the same string both times.
template <typename Count, typename At>
std::string JoinCore(Count count, At at, std::string_view sep, bool withoutLast) {
    const size_t n = count();
    // An empty input leaves before the size is worked out, since without a separator there would
    // be nothing to subtract from.
    if (n == 0) return {};
    size_t total = sep.size() * n;
    for (size_t k = 0; k < n; ++k) total += at(k).size();
    // For a and b with a separator of two bytes, 4 + 2 - 2 = 4 bytes are reserved. Without
    // withoutLast, the separator also follows the last item and all 6 are used.
    if (withoutLast) total -= sep.size();
    std::string r;
    r.reserve(total);
    for (size_t k = 0; k < n; ++k) {
        r.append(at(k));
        if (k + 1 < n || !withoutLast) r.append(sep);
    }
    return r;
}
} // namespace

std::string JoinList(const TAnsiStrings& List, std::string_view Separator, bool WithoutLast) {
    // A negative count is taken as 0, because the cast to size_t would turn it into an enormous
    // number of items.
    return JoinCore([&] { return static_cast<size_t>(List.Count() < 0 ? 0 : List.Count()); },
                    [&](size_t k) -> const std::string& { return List[static_cast<int32_t>(k)]; }, Separator,
                    WithoutLast);
}

std::string JoinArray(const TStringArray& Items, std::string_view Separator, bool WithoutLast) {
    return JoinCore([&] { return Items.size(); }, [&](size_t k) -> const std::string& { return Items[k]; }, Separator,
                    WithoutLast);
}

// ---- Lists of items ----

bool ListsIntersect(std::string_view ListA, std::string_view ListB, char Separator) {
    if (TrimView(ListA).empty() || TrimView(ListB).empty()) return false;
    std::string a = LowerAsciiText(ListA), b = LowerAsciiText(ListB);
    if (a.find(Separator) == std::string::npos && b.find(Separator) == std::string::npos) return a == b;
    if (a.back() != Separator) a.push_back(Separator);
    if (b.back() != Separator) b.push_back(Separator);
    // Items of both lists are compared whole: equal items of any length match.
    std::vector<std::string_view> itemsB;
    // The views in itemsB point into b, so b must not be changed from here on.
    SplitCore(b, Separator, false, [&](std::string_view item) { itemsB.push_back(TrimView(item)); });
    bool found = false;
    SplitCore(a, Separator, false, [&](std::string_view item) {
        // SplitCore has no way to stop early; once a match is found, the remaining items just pass
        // through here.
        if (found) return;
        const std::string_view ta = TrimView(item);
        for (const auto& tb : itemsB)
            if (ta == tb) {
                found = true;
                return;
            }
    });
    return found;
}

bool ContainsAnyListItem(std::string_view List, std::string_view Text, bool CaseSensitive, bool WholeWord,
                         char Separator) {
    std::string lowList, lowText;
    if (!CaseSensitive) {
        lowList = LowerAsciiText(List);
        lowText = LowerAsciiText(Text);
        // Both views now point at lower-cased copies, so the searches below can compare bytes
        // exactly. The copies are declared outside the block to outlive it.
        List = lowList;
        Text = lowText;
    }
    // A list without a separator is searched for as it stands, blanks included. The items of a
    // longer list are trimmed first, and empty ones are skipped.
    if (List.find(Separator) == std::string_view::npos) return SearchString(List, Text, 0, 0, WholeWord) > 0;
    return AnyItem(List, Separator, [&](std::string_view item) {
        item = TrimView(item);
        return !item.empty() && SearchString(item, Text, 0, 0, WholeWord) > 0;
    });
}

bool IsEmptyListValue(std::string_view Text) {
    return Text.empty() || Text == ";";
}

// ---- Trimming, padding, comments ----

std::string TrimWhitespace(std::string_view Text) {
    return TrimSet(Text, WhitespaceSet, true);
}

std::string TrimRightWhitespace(std::string_view Text) {
    return TrimSet(Text, WhitespaceSet, false);
}

// Without a line feed, find returns npos and substr takes the whole text. The trimming also
// removes the CR of a CR LF line end.
std::string FirstLineTrimmed(std::string_view Text) { return std::string(TrimView(Text.substr(0, Text.find('\n')))); }

std::string TrimCharSet(std::string_view Text, const TCharSet& Set) {
    return TrimSet(Text, Set, true);
}

std::string TrimRightCharSet(std::string_view Text, const TCharSet& Set) {
    return TrimSet(Text, Set, false);
}

std::string PadLeft(std::string_view Text, int32_t Width, char FillChar, bool Truncate) {
    // A negative width counts as 0. Padding 7 to width 3 with '0' gives 007; a text that is
    // already longer is returned whole, or cut to its first Width bytes when Truncate is set.
    const size_t w = Width < 0 ? 0 : static_cast<size_t>(Width);
    if (Text.size() >= w) return std::string(Truncate ? Text.substr(0, w) : Text);
    std::string r(w - Text.size(), FillChar);
    r.append(Text);
    return r;
}

std::string PadRight(std::string_view Text, int32_t Width, char FillChar, bool Truncate) {
    const size_t w = Width < 0 ? 0 : static_cast<size_t>(Width);
    if (Text.size() >= w) return std::string(Truncate ? Text.substr(0, w) : Text);
    std::string r(Text);
    r.append(w - Text.size(), FillChar);
    return r;
}

std::string StripComments(std::string_view Text, uint32_t KeepFlags) {
    std::string s(Text);
    if (!(KeepFlags & KeepSlashComments)) {
        if (s.find("// ") != std::string::npos) CutAtMarker(s, "// ");
        else if (s == "//") s.clear();
    }
    // The steps run in this order on the same string, so a block comment that begins after a slash
    // or hash marker is already gone when the block step looks for it.
    if (!(KeepFlags & KeepHashComments) && s.find('#') != std::string::npos) CutAtMarker(s, "#");
    if (!(KeepFlags & KeepBlockComments)) {
        const size_t open = s.find("/*");
        if (open != std::string::npos) {
            const size_t close = s.find("*/");
            // 1-based positions as the rule counts them; a missing "*/" is 0.
            const int64_t p1 = static_cast<int64_t>(open) + 1;
            const int64_t p2 = close == std::string::npos ? 0 : static_cast<int64_t>(close) + 1;
            const int64_t count = p2 - p1 + 2;
            if (count > 0) s.erase(open, static_cast<size_t>(count));
            s = std::string(TrimView(s));
        }
    }
    return s;
}

std::string UnquoteString(std::string_view Text) {
    // The size test keeps a lone quote from being seen as both the opening and the closing one.
    // Doubled quotes inside the text are left as they are.
    if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') return std::string(Text.substr(1, Text.size() - 2));
    return std::string(Text);
}

std::string QuoteCSVValue(std::string_view Text, char Separator) {
    std::string r;
    r.reserve(Text.size() + 2);
    bool wrap = false;
    for (char c : Text) {
        // Each quote is doubled and also forces the outer pair, so a"b comes out as "a""b". A
        // comma forces the quotes even when Separator is some other character.
        if (c == '"') r.push_back('"');
        r.push_back(c);
        if (c == '\r' || c == '\n' || c == '"' || c == ',' || c == Separator) wrap = true;
    }
    if (wrap) {
        r.insert(r.begin(), '"');
        r.push_back('"');
    }
    return r;
}

std::string EnsureAngleBrackets(std::string_view Text) {
    if (!Text.empty() && Text.front() == '<' && Text.back() == '>') return std::string(Text);
    std::string r;
    r.reserve(Text.size() + 2);
    r.push_back('<');
    r.append(Text);
    r.push_back('>');
    return r;
}

// ---- Small helpers ----

bool BufferEndsWith(std::string_view Suffix, const char* Buffer, int32_t Length) {
    // The sign is tested before the cast, which would make a negative Length pass as a very large
    // one.
    if (Length < 0 || static_cast<size_t>(Length) < Suffix.size()) return false;
    // An empty Suffix matches without Buffer being read, so Buffer may be null in that case.
    return Suffix.empty() || std::memcmp(Buffer + (Length - Suffix.size()), Suffix.data(), Suffix.size()) == 0;
}

bool BufferStartsWith(std::string_view Prefix, const char* Buffer, int32_t Length) {
    if (Length < 0 || static_cast<size_t>(Length) < Prefix.size()) return false;
    return Prefix.empty() || std::memcmp(Buffer, Prefix.data(), Prefix.size()) == 0;
}

bool StartsWithA(std::string_view Text, std::string_view Prefix) {
    // An empty Prefix gives false here, while BufferStartsWith accepts one. substr clips, so a
    // Text shorter than Prefix just compares unequal.
    return !Prefix.empty() && Text.substr(0, Prefix.size()) == Prefix;
}

std::string LeftStrA(std::string_view Text, int32_t N) {
    return N <= 0 ? std::string() : std::string(Text.substr(0, static_cast<size_t>(N)));
}

std::string RightStrA(std::string_view Text, int32_t N) {
    if (N <= 0) return {};
    const size_t n = static_cast<size_t>(N);
    return std::string(n >= Text.size() ? Text : Text.substr(Text.size() - n));
}

std::string CopyA(std::string_view Text, int32_t From, int32_t Count) {
    if (Count <= 0) return {};
    // A From below 1 moves to the first byte without shortening Count: From = -2 and Count = 3 on
    // hello gives hel.
    const size_t from = From < 1 ? 0 : static_cast<size_t>(From) - 1;
    if (from >= Text.size()) return {};
    return std::string(Text.substr(from, static_cast<size_t>(Count)));
}

bool NextLine(std::string_view Text, size_t& Pos, std::string_view& Line) {
    if (Pos >= Text.size()) return false;
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    Line = Text.substr(Pos, End - Pos);
    // Pos ends one past the line feed, or one past the whole text after the last line, which the
    // test at the top accepts. Starting with Pos at 0, a CR LF b LF gives a and b, with no empty
    // line after the final LF.
    Pos = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    return true;
}

std::string TextBeforeChar(std::string_view Text, char C) {
    return std::string(Text.substr(0, Text.find(C)));
}

char LastChar(std::string_view Text) {
    return Text.empty() ? '\0' : Text.back();
}

char LowerChar(char C) {
    return LowerAscii(C);
}

std::string LowerCaseA(std::string_view Text) {
    return LowerAsciiText(Text);
}

void AssignLowerCaseA(std::string& Out, std::string_view Text) {
    Out.assign(Text);
    LowerAsciiInPlace(Out.data(), Out.size());
}

// ---- Numbers, times, formats ----

std::string IntToStrA(int32_t Value) { return std::to_string(Value); }
std::string NumToStrA(int32_t Value) { return std::to_string(Value); }
std::string Int64ToStrA(int64_t Value) { return std::to_string(Value); }
std::string LongToStrA(int64_t Value) { return std::to_string(Value); }
std::string Int64ToTextA(int64_t Value) { return std::to_string(Value); }

std::string IntToHexA(int32_t Value, int32_t Digits) {
    // Going through uint32_t keeps a negative number at 8 digits: -1 gives FFFFFFFF, while the
    // int64_t overload gives sixteen F.
    return HexText(static_cast<uint32_t>(Value), Digits);
}

std::string IntToHexA(uint32_t Value, int32_t Digits) {
    return HexText(Value, Digits);
}

std::string IntToHexA(int64_t Value, int32_t Digits) {
    return HexText(static_cast<uint64_t>(Value), Digits);
}

std::string FormatDateTimeA(std::string_view Format, TDateTime DateTime) {
    return FormatDateTime(Format, DateTime);
}

// Writes exactly 8 bytes, or 12 with milliseconds, and no terminator, so the caller provides the
// room and the ending. Once StringUnitFini has run, or for a null Buffer, nothing is written.
void FastTimeToStr(char* Buffer, bool WithMilliseconds, TDateTime DateTime) {
    if (UnitEnded.load(std::memory_order_acquire) || !Buffer) return;
    std::call_once(TablesFilled, FillTables);
    int64_t ms = 0;
    if (std::isfinite(DateTime)) {
        // The fraction's magnitude: a value before day 0 counts from its day's
        // start. Rounded, not truncated: the fraction of a day count carries
        // binary noise, and truncating shows half of all times 1 ms early.
        const double frac = std::fabs(DateTime - std::trunc(DateTime));
        // Rounding can reach a full 86400000 just before midnight; the remainder turns that into
        // 00:00:00 and keeps h below 24. A value of -1.25 has the fraction 0.25, which is 21600000
        // ms or 06:00:00. Infinite and NaN values leave ms at 0.
        ms = std::llround(frac * MSecsPerDay) % 86400000;
    }
    const int64_t h = ms / 3600000, n = ms / 60000 % 60, s = ms / 1000 % 60, z = ms % 1000;
    std::memcpy(Buffer, TwoDigits[h], 2);
    Buffer[2] = ':';
    std::memcpy(Buffer + 3, TwoDigits[n], 2);
    Buffer[5] = ':';
    std::memcpy(Buffer + 6, TwoDigits[s], 2);
    if (WithMilliseconds) {
        Buffer[8] = ':';
        std::memcpy(Buffer + 9, ThreeDigits[z], 3);
    }
}

// Tries the 8-bit formatter, then the wide one, and finally returns Pattern unformatted, so a bad
// pattern still yields some text. Only the first failure is logged. Exceptions not derived from
// Exception pass through to the caller.
std::string SafeFormat(std::string_view Pattern, const TVarRec* Args, size_t Count) {
    try {
        return Format(Pattern, Args, Count);
    } catch (const Exception& e) {
        WriteErrorLog("Invalid variable in strings.dat -" + e.Message() + std::string(Pattern));
    }
    try {
        return WideToAnsi(WideFormat(AnsiToWide(Pattern), Args, Count));
    } catch (const Exception&) {
        return std::string(Pattern);
    }
}

void StringUnitInit() {
    std::call_once(TablesFilled, FillTables);
    // Clearing the flag lets the unit be used again after StringUnitFini; the tables are still
    // filled from the first time.
    UnitEnded.store(false, std::memory_order_release);
}

void StringUnitFini() {
    // Only the flag changes. The tables are static and stay readable, so a FastTimeToStr call that
    // has already passed its test can finish.
    UnitEnded.store(true, std::memory_order_release);
}

std::vector<std::string> TrimmedLines(std::string_view Text) { return NonEmptyItems(Text, '\n', true); }

std::vector<std::string> NonEmptyItems(std::string_view Text, char Separator, bool TrimItems) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < Text.size()) {
        size_t end = Text.find(Separator, start);
        if (end == std::string_view::npos) end = Text.size();
        std::string item = TrimItems ? Trim(Text.substr(start, end - start)) : std::string(Text.substr(start, end - start));
        // Empty items are dropped whether or not TrimItems is set. Without trimming, an item made
        // only of blanks isn't empty and is kept.
        if (!item.empty()) items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

} // namespace corvane
