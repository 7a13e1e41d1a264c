/*
 * Cuts the text of a message or a plain file into a list of word tokens. For a message, a reader
 * driven by the MIME walker hands chosen header values and the decoded lines of unnamed text parts
 * to LoadWordList; a plain file's lines go there unchanged. LoadWordList finds runs of word bytes,
 * TakeWord filters them, and AddWord or AddNGrams stores what is left. URLOnly, once a charset has
 * set it, narrows all later text to its URLs, while FRoom is refilled for each call and falls by
 * one with each stored token.
 */
#include "mail/BayesianUnit.h"

#include <algorithm>
#include <array>

#include "lib/AnsiStrings.h"
#include "lib/CharsetUnit.h"
#include "lib/MimeEncodings.h"
#include "lib/MimeHeaders.h"
#include "lib/StringEncodings.h"
#include "lib/URLCoding.h"
#include "lib/XMLText.h"
#include "mail/AsianTokenizer.h"
#include "mail/MimeWalker.h"
#include "platform/SysUtils.h"
#include "runtime/SharedSettings.h"

namespace corvane {

namespace {

constexpr size_t MaxBayesWordBytes = 32;
// Encoded lines are decoded from their first 255 characters only.
constexpr size_t MaxWordListLine = 255;
// With n-grams on, decoded lines are joined by threes so that a run of
// ideographs broken by a line end still yields its n-grams.
constexpr int32_t CJKJoinedLines = 3;

// Every byte from 128 up counts as a word byte, so the scan never cuts a UTF-8 character of
// several bytes in two.
constexpr std::array<bool, 256> BayesWordChars = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = c >= 128 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '\\' || c == '-' || c == '$' || c == '.' || c == '@';
    return t;
}();

// Without the cast a byte above 127 would be a negative index where char is signed.
bool IsBayesWordChar(char C) { return BayesWordChars[static_cast<unsigned char>(C)]; }

char BayesLowerAscii(char C) { return C >= 'A' && C <= 'Z' ? static_cast<char>(C + 32) : C; }

bool HasEightBitByte(std::string_view S) {
    return std::any_of(S.begin(), S.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; });
}

// The non-empty items of a ";" list; header names keep their ": ".
std::vector<std::string> SplitBayesList(std::string_view Text, bool TrimItems) {
    std::vector<std::string> r;
    size_t at = 0;
    // An empty text still makes one pass, whose empty item is dropped; "a;;b" yields "a" and "b".
    while (at <= Text.size()) {
        size_t end = Text.find(';', at);
        if (end == std::string_view::npos) end = Text.size();
        std::string item(Text.substr(at, end - at));
        if (TrimItems) item = Trim(item);
        if (!item.empty()) r.push_back(std::move(item));
        at = end + 1;
    }
    return r;
}

bool ContainsHttpPrefix(std::string_view Text) {
    constexpr std::string_view Key = "http://";
    if (Text.size() < Key.size()) return false;
    for (size_t i = 0; i + Key.size() <= Text.size(); ++i) {
        size_t k = 0;
        while (k < Key.size() && BayesLowerAscii(Text[i + k]) == Key[k]) ++k;
        if (k == Key.size()) return true;
    }
    return false;
}

// B must already be lower case: only A is folded, byte by byte and without building a copy.
bool SameAsciiLowered(std::string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (size_t i = 0; i < A.size(); ++i)
        if (BayesLowerAscii(A[i]) != B[i]) return false;
    return true;
}

// The text parts of a message, read the way the word list wants them.
class TWordListReader : public TMimeWalker {
public:
    TWordListReader(TWordList& List, int32_t Parts)
        : FList(List), FParts(Parts), FLineLimit(SharedSettings().BayesLineLimit),
          FWordLimit(SharedSettings().BayesWordLimit), FCJK(SharedSettings().BayesCJKNGrams != 0) {}

protected:
    void OnLine(const std::string&) override {}
    void OnPartStart(const std::string&) override {}
    void OnHeader(const TPartHeader& H) override {
        if (IsURLOnlyCharset(H.Charset)) FList.URLOnly = true;
        // Header words come from the first header only. Its charset is tested before its values
        // are loaded, because URLOnly decides how LoadWordList reads them.
        if (!FTopRead) {
            FTopRead = true;
            if (IsURLOnlyCharset(GetMessageCharset(H.RawHeader))) FList.URLOnly = true;
            if (FParts & 0x02) {
                for (const std::string& name : FList.HeaderList) {
                    const std::string value = GetHeaderValue(H.RawHeader, name);
                    if (!value.empty()) FAdded += FList.LoadWordList(DecodeHeaderText(value), FWordLimit);
                }
            }
        }
    }
    void OnLeafStart(const TPartHeader& H, bool, size_t) override {
        // Bit 0x01 admits body text, as 0x02 admits headers. A part with a name is passed over
        // even when it is text, and one without a content type counts as text.
        FText = (FParts & 0x01) && H.Name.empty() &&
                (H.ContentType.empty() || H.ContentType.compare(0, 5, "text/") == 0);
        FHTML = H.ContentType == "text/html";
        FCharset = H.Charset;
        FCode = TransferEncodingCode(H.TransferEncoding);
        FTail.clear();
        FUnit.clear();
        FJoined = 0;
    }
    void OnLeafLine(const std::string& Line) override {
        if (!FText) return;
        std::string decoded;
        if (FCode == teBase64 || FCode == teQuotedPrintable) {
            DecodeTransferData(FCode, std::string_view(Line).substr(0, MaxWordListLine), decoded);
            // The word left open by the previous line goes in front before the split, which clears
            // and refills FTail. Decoded lines "one two" and "nel" give "one" and then "twonel".
            decoded.insert(0, FTail);
            SplitWordTail(decoded, FTail);
        } else {
            decoded = Line;
        }
        if (!FCJK) {
            TakeUnit(decoded);
            return;
        }
        FUnit += decoded;
        if (++FJoined >= CJKJoinedLines) Flush();
    }
    void OnLeafEnd(bool) override {
        if (!FText) return;
        // The word carried from the last encoded line has no line to join
        // any more: it is a word of its own, not lost.
        FUnit += FTail;
        FTail.clear();
        Flush();
    }

private:
    void Flush() {
        // With n-grams off FJoined stays 0, so a carried last word is noticed only through FUnit.
        if (FJoined > 0 || !FUnit.empty()) TakeUnit(FUnit);
        FUnit.clear();
        FJoined = 0;
    }
    void TakeUnit(const std::string& Unit) {
        // A flush that comes after a limit was reached must add nothing more.
        if (FDone) return;
        std::string text;
        if (FHTML && Unit.find('<') != std::string::npos) {
            text = StripHTMLTags(Unit);
        } else {
            text = Unit;
        }
        // Pure ASCII text needs no conversion, and text without a charset name keeps its own
        // bytes.
        if (!FCharset.empty() && HasEightBitByte(text)) text = IconvConvert(FCharset, "utf-8", text);
        FAdded += FList.LoadWordList(text, FWordLimit);
        // CharactersHigher describes only the text just loaded, so it has to be read right after
        // that call; MissingCharsetHigher stays set for the later units.
        if (FList.CharactersHigher && FCharset.empty()) FList.MissingCharsetHigher = true;
        // A unit is one line, or up to three joined lines with n-grams on, so a limit of 100 can
        // then cover 300 lines.
        if (++FUnits >= FLineLimit || FAdded >= FWordLimit) {
            FDone = true;
            R.Close();  // ends the walk
        }
    }

    TWordList& FList;
    const int32_t FParts, FLineLimit, FWordLimit;
    const bool FCJK;
    bool FTopRead = false, FText = false, FHTML = false, FDone = false;
    std::string FCharset, FTail, FUnit;
    int32_t FCode = teAsIs, FJoined = 0, FUnits = 0, FAdded = 0;
};

} // namespace

// Header names, skipped words and n-gram lengths are copied here and stay fixed for the life of
// the list; the line and word limits are read when a file is loaded.
TWordList::TWordList()
    : HeaderList(SplitBayesList(SharedSettings().BayesHeaderList, /*TrimItems=*/false)),
      List(std::make_unique<TAnsiStringList>()) {
    const TSharedSettings& s = SharedSettings();
    for (const std::string& w : SplitBayesList(s.BayesSkippedWords, /*TrimItems=*/true))
        FSkipped.push_back(LowerCaseUTF8(w));
    FCJK = s.BayesCJKNGrams != 0;
    // A least length below 1 would make empty n-grams, a most below the
    // least none at all.
    FLeast = std::max<int32_t>(1, s.BayesNGramLeast);
    FMost = std::max(FLeast, s.BayesNGramMost);
}

TWordList::~TWordList() = default;

int32_t TWordList::LoadWordList(std::string_view Text, int32_t Limit) {
    // Judged on the whole text, before URLOnly reduces it to its URLs.
    CharactersHigher = HasEightBitByte(Text);
    FRoom = Limit;
    std::string url;
    if (URLOnly) {
        if (!ContainsHttpPrefix(Text)) return 0;
        ExtractURL(Text, {}, 0, false, nullptr, url);
        // Text now views url, which is declared outside this block because it must live until the
        // last word is taken.
        Text = url;
    }
    int32_t added = 0;
    const size_t n = Text.size();
    size_t i = 0;
    while (i < n && FRoom > 0) {
        while (i < n && !IsBayesWordChar(Text[i])) ++i;
        const size_t start = i;
        while (i < n && IsBayesWordChar(Text[i])) ++i;
        if (i > start) added += TakeWord(Text.substr(start, i - start));
    }
    return added;
}

int32_t TWordList::TakeWord(std::string_view Word) {
    // Lengths are in bytes, so a single ideograph of three UTF-8 bytes passes.
    if (Word.size() < 3) return 0;
    if (std::all_of(Word.begin(), Word.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; }))
        return 0;
    // Trimming stops at two bytes, which the next test rejects: "-abc-" becomes "abc", while
    // "--a--" shrinks to "a-" and is dropped.
    auto trimmed = [](char c) { return c == ',' || c == '-' || c == '.' || c == '/'; };
    while (Word.size() > 2 && trimmed(Word.front())) Word.remove_prefix(1);
    while (Word.size() > 2 && trimmed(Word.back())) Word.remove_suffix(1);
    if (Word.size() < 3) return 0;
    if (!FSkipped.empty()) {
        // FSkipped is already lower case. A pure ASCII word is compared in place, and only one
        // with high bytes pays for a lowered copy.
        if (HasEightBitByte(Word)) {
            const std::string lower = LowerCaseUTF8(Word);
            if (std::find(FSkipped.begin(), FSkipped.end(), lower) != FSkipped.end()) return 0;
        } else {
            for (const std::string& s : FSkipped)
                if (SameAsciiLowered(Word, s)) return 0;
        }
    }
    if (!FCJK || !HasEightBitByte(Word)) return AddWord(Word);
    const std::u16string chars = UTF8ToWide(Word);
    std::u16string cjk, other;
    // Each side keeps its order but closes its gaps: Latin letters "ab" and "c" around two
    // ideographs become the word "abc", and the ideographs one run for n-grams.
    for (const char16_t c : chars) (IsCJKChar(c) ? cjk : other) += c;
    if (cjk.empty()) return AddWord(Word);
    int32_t added = AddNGrams(cjk);
    if (!other.empty()) added += AddWord(WideToUTF8(other));
    return added;
}

int32_t TWordList::AddWord(std::string_view Word) {
    Word = Word.substr(0, MaxBayesWordBytes);
    if (Word.size() <= 2 || FRoom <= 0) return 0;
    std::string w(Word);
    w.erase(std::remove(w.begin(), w.end(), '\x1A'), w.end());
    GrowList();
    List->Add(std::move(w));
    --FRoom;
    return 1;
}

// The list's own growth (a quarter at a time) moves every token about
// four times over; doubling keeps a long text's tokens moved twice at most.
void TWordList::GrowList() {
    // Capacity goes from 0 to 64, then 128, 256 and so on, and changes only when the list is full.
    const int32_t capacity = List->GetCapacity();
    if (List->GetCount() == capacity) List->SetCapacity(std::max<int32_t>(64, capacity * 2));
}

int32_t TWordList::AddNGrams(std::u16string_view Chars) {
    const auto len = static_cast<int32_t>(Chars.size());
    int32_t added = 0;
    // A run shorter than the least length would yield no n-gram at all, so it is stored whole.
    if (len < FLeast && len > 0 && FRoom > 0) {
        GrowList();
        List->Add(WideToUTF8(Chars));
        ++added;
        --FRoom;
    }
    // All n-grams of one length come before the next length. With lengths 2 to 3, a run of four
    // characters gives three pairs and then two triples, five tokens, unless FRoom runs out first.
    for (int32_t n = FLeast; n <= FMost && n <= len; ++n) {
        for (int32_t at = 0; at + n <= len && FRoom > 0; ++at) {
            GrowList();
            List->Add(WideToUTF8(Chars.substr(static_cast<size_t>(at), static_cast<size_t>(n))));
            ++added;
            --FRoom;
        }
    }
    return added;
}

bool TWordList::LoadFileWordList(std::string_view FileName, bool Plain) {
    const TSharedSettings& s = SharedSettings();
    if (!Plain) {
        TWordListReader reader(*this, s.BayesFileParts);
        if (!reader.Open(FileName)) return false;
        reader.Walk();
        return true;
    }
    TLineReader r;
    if (!r.Open(FileName)) return false;
    int32_t lines = 0, added = 0;
    // Both limits are tested before Next, so no line is read beyond them. LoadWordList gets the
    // full word limit on each call, and added keeps the total across lines.
    while (lines < s.BayesLineLimit && added < s.BayesWordLimit && r.Next()) {
        added += LoadWordList(r.Line, s.BayesWordLimit);
        ++lines;
    }
    return true;
}

// A null List is accepted, since delete does nothing with it.
void FreeWordList(TWordList* List) {
    delete List;
}

// Moves an unfinished last word from Text to Tail and drops the separator byte before it: "one
// two" leaves "one" and carries "two", while "one two " carries nothing.
void SplitWordTail(std::string& Text, std::string& Tail) {
    Tail.clear();
    if (Text.empty() || !IsBayesWordChar(Text.back())) return;
    size_t sep = Text.size();
    while (sep > 0 && IsBayesWordChar(Text[sep - 1])) --sep;
    if (sep == 0) return;  // one word and no separator: nothing to carry
    Tail.assign(Text, sep, std::string::npos);
    Text.resize(sep - 1);
}

bool IsURLOnlyCharset(std::string_view Charset) {
    if (Charset.empty()) return false;
    // The added semicolons make only whole names match: "big" is not found in a list that holds
    // "big5".
    const std::string list = ";" + LowerCase(SharedSettings().BayesURLOnlyCharsets) + ";";
    return list.find(";" + LowerCase(Charset) + ";") != std::string::npos;
}

} // namespace corvane
