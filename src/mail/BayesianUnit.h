#pragma once
// Bayesian word lists: the tokens of a message or a text, with CJK n-grams.
//
// A word is a run of ASCII letters and digits, "\", "-", "$", "." and "@"
// and bytes of 128 or more; every other byte below 128 separates words.
// Words shorter than 3 bytes, numbers and the skipped words are dropped,
// the rest cut to 32 bytes. With CJK n-grams on (the shared settings'
// Bayes* fields, read when a list is made) the CJK ideographs of a word
// (AsianTokenizer's ranges) become overlapping n-grams. Scoring the tokens
// is not done here.
//
// A list belongs to one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TAnsiStringList;

struct TWordList {
    // Empty List, flags false, HeaderList from the header-list setting.
    TWordList();
    ~TWordList();
    TWordList(const TWordList&) = delete;
    TWordList& operator=(const TWordList&) = delete;

    // Tokenises one text; the number of tokens added. CharactersHigher
    // tells whether Text held a byte of 128 or more. In URLOnly mode only
    // the first "http://" URL of Text is tokenised (nothing without one).
    // At most Limit tokens are added: readers check their word limit
    // between texts, and pass it here so that one huge line cannot grow
    // the list without bound.
    int32_t LoadWordList(std::string_view Text, int32_t Limit = INT32_MAX);
    // Tokenises a file: with Plain each line as it stands, else a message
    // (the header list's values, then its text parts decoded). Stops at the
    // line limit or the word limit. False when the file cannot be opened.
    bool LoadFileWordList(std::string_view FileName, bool Plain);

    std::vector<std::string> HeaderList;  // header names with ": "
    bool URLOnly = false;
    bool MissingCharsetHigher = false;  // 8-bit text seen in a part without a charset
    bool CharactersHigher = false;      // the last text tokenised held a byte >= 128
    std::unique_ptr<TAnsiStringList> List;  // the tokens in the order found

private:
    int32_t TakeWord(std::string_view Word);
    int32_t AddWord(std::string_view Word);
    int32_t AddNGrams(std::u16string_view Chars);
    void GrowList();

    std::vector<std::string> FSkipped;  // lower-cased
    int32_t FRoom = 0;                  // tokens the current text may still add
    bool FCJK = false;
    int32_t FLeast = 2;
    int32_t FMost = 2;
};

// Frees a list made by this unit (null is fine).
void FreeWordList(TWordList* List);

// When Text ends with a word character and holds a separator, the last
// (possibly incomplete) word goes to Tail and is cut from Text together
// with the separator before it; otherwise Text stays whole and Tail is
// empty. Readers of encoded lines put Tail before the next decoded line.
void SplitWordTail(std::string& Text, std::string& Tail);

// True when Charset (any case, not empty) is an item of the URL-only
// charset list of the settings.
bool IsURLOnlyCharset(std::string_view Charset);

} // namespace corvane
