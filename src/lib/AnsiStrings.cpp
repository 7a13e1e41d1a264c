/*
 * Keeps lists of text lines, each with an optional object pointer, and converts them to and from
 * plain text, delimited text, name-value lines and streams. The base class builds these
 * conversions on a few primitives such as Get, GetCount, Insert and Delete; TAnsiStringList
 * supplies them over a vector and replaces several general methods with direct ones. Its changes
 * run between Changing and Changed, which stay silent inside BeginUpdate and EndUpdate, so a
 * compound operation reports once. A sorted list relies on its lines being in CompareStrings
 * order, because lookups and insertions use a binary search.
 */
#include "lib/AnsiStrings.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/Collation.h"
#include "platform/FileStream.h"

namespace corvane {

namespace {

// One setting for the whole process. Relaxed order is enough, since no other data is published
// along with it.
std::atomic<uint8_t> LineBreakStyle{tlbsCRLF};

// IndexError adds the number and the closing bracket: index 7 gives "List index out of bounds
// (7)".
const char* const SListIndexError = "List index out of bounds (";
const char* const SSortedListError = "Operation not allowed on sorted list";
const char* const SDuplicateString = "String list does not allow duplicates";

// Zero is not a blank here, which is why SetDelimitedText cuts its input at the first zero byte.
inline bool IsBlank(unsigned char c) { return c >= 1 && c <= 32; }

// Runs Body inside BeginUpdate/EndUpdate. When Body raises, the update is
// still closed and Body's exception is the one that propagates.
template <typename F>
void WithUpdate(TAnsiStrings& Strings, F&& Body) {
    // Stands outside the try block: when a change handler raises here, the update count has not
    // been raised yet, so there is nothing to close.
    Strings.BeginUpdate();
    try {
        Body();
    } catch (...) {
        // Closing the outermost update may call a handler that raises too; that second exception
        // is dropped in favour of the first.
        try {
            Strings.EndUpdate();
        } catch (...) {
        }
        throw;
    }
    Strings.EndUpdate();
}

int32_t GrownCapacity(int32_t Capacity) {
    // From empty the steps are 4, 8, 12, 28, 44, 60, 76, 95. Each step adds at least 4, so the
    // loop in MergeSorted that repeats it comes to an end.
    return Capacity + (Capacity > 64 ? Capacity / 4 : Capacity > 8 ? 16 : 4);
}

} // namespace

TTextLineBreakStyle GetDefaultTextLineBreakStyle() {
    return static_cast<TTextLineBreakStyle>(LineBreakStyle.load(std::memory_order_relaxed));
}

void SetDefaultTextLineBreakStyle(TTextLineBreakStyle Style) {
    LineBreakStyle.store(Style, std::memory_order_relaxed);
}

std::string_view DefaultLineBreak() {
    return GetDefaultTextLineBreakStyle() == tlbsLF ? std::string_view("\n", 1)
                                                    : std::string_view("\r\n", 2);
}

// ---------------------------------------------------------------- TAnsiStrings

void TAnsiStrings::IndexError(int32_t Index) {
    throw EStringListError(SListIndexError + std::to_string(Index) + ")");
}

void TAnsiStrings::Assign(const TAnsiStrings& Source) {
    // Without this test, Clear would destroy the lines that are about to be copied.
    if (&Source == this) return;
    WithUpdate(*this, [&] {
        Clear();
        std::atomic_ref<TStringsDefined>(FDefined).store(Source.Defined(),
                                                         std::memory_order_relaxed);
        // The fields are read directly because the accessors would mark them as defined in Source,
        // after its flags have already been copied.
        FDelimiter = Source.FDelimiter;
        FQuoteChar = Source.FQuoteChar;
        FNameValueSeparator = Source.FNameValueSeparator;
        AddStrings(Source);
    });
}

int32_t TAnsiStrings::GetCapacity() const { return GetCount(); }

// The base keeps no objects: this answers null and PutObject does nothing, so the methods that
// carry objects along also work on lists without them.
TObject* TAnsiStrings::GetObject(int32_t) const { return nullptr; }

std::string TAnsiStrings::GetTextStr() const {
    const std::string_view lb = DefaultLineBreak();
    const int32_t n = GetCount();
    // The first pass only measures, so the second fills the result without reallocating. The last
    // line gets a break as well: "a" and "b" with CRLF give 6 bytes, and an empty list gives none.
    size_t size = 0;
    for (int32_t i = 0; i < n; ++i) size += Get(i).size() + lb.size();
    std::string result;
    result.reserve(size);
    for (int32_t i = 0; i < n; ++i) {
        result += Get(i);
        result += lb;
    }
    return result;
}

void TAnsiStrings::Put(int32_t Index, std::string S) {
    // The object is fetched before Delete removes its line, then attached again to the new text.
    TObject* obj = GetObject(Index);
    Delete(Index);
    InsertObject(Index, std::move(S), obj);
}

void TAnsiStrings::PutObject(int32_t, TObject*) {}

void TAnsiStrings::SetCapacity(int32_t) {}

void TAnsiStrings::SetTextStr(std::string_view Text) {
    WithUpdate(*this, [&] {
        // Text must not point into a line of this list, because the lines are dropped here before
        // Text is read.
        Clear();
        const size_t len = Text.size();
        size_t p = 0;
        while (p < len) {
            const size_t start = p;
            while (p < len && Text[p] != '\r' && Text[p] != '\n') ++p;
            Add(std::string(Text.substr(start, p - start)));
            // CR, LF and CR LF each count as one break, whatever the default style is. So
            // "a\r\n\r\nb" gives "a", "" and "b", while a break at the very end adds no empty
            // line.
            if (p < len && Text[p] == '\r') ++p;
            if (p < len && Text[p] == '\n') ++p;
        }
    });
}

int32_t TAnsiStrings::CompareStrings(std::string_view S1, std::string_view S2) const {
    return AnsiCompareText(S1, S2);
}

int32_t TAnsiStrings::Add(std::string S) {
    const int32_t index = GetCount();
    Insert(index, std::move(S));
    return index;
}

int32_t TAnsiStrings::AddObject(std::string S, TObject* AObject) {
    const int32_t index = Add(std::move(S));
    // The position comes from Add and is not assumed to be the end, since a list may place a line
    // elsewhere.
    PutObject(index, AObject);
    return index;
}

void TAnsiStrings::AddStrings(const TAnsiStrings& Strings) {
    WithUpdate(*this, [&] {
        // The count is taken once, so a list added to itself ends after its original lines: two
        // lines become four.
        const int32_t n = Strings.GetCount();
        for (int32_t i = 0; i < n; ++i)
            AddObject(std::string(Strings.Get(i)), Strings.GetObject(i));
    });
}

void TAnsiStrings::Exchange(int32_t Index1, int32_t Index2) {
    WithUpdate(*this, [&] {
        // A copy is needed, because the Put below overwrites the line that Get refers to.
        std::string temp = Get(Index1);
        TObject* tempObject = GetObject(Index1);
        Put(Index1, Get(Index2));
        PutObject(Index1, GetObject(Index2));
        Put(Index2, std::move(temp));
        PutObject(Index2, tempObject);
    });
}

std::unique_ptr<char[]> TAnsiStrings::GetText() const {
    const std::string text = GetTextStr();
    auto result = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(result.get(), text.data(), text.size());
    result[text.size()] = '\0';
    return result;
}

int32_t TAnsiStrings::IndexOf(std::string_view S) const {
    const int32_t n = GetCount();
    // A plain scan that works in any order and returns the first match; TAnsiStringList uses it
    // while unsorted.
    for (int32_t i = 0; i < n; ++i)
        if (CompareStrings(Get(i), S) == 0) return i;
    return -1;
}

int32_t TAnsiStrings::IndexOfName(std::string_view Name) const {
    const char sep = NameValueSeparator();
    const int32_t n = GetCount();
    for (int32_t i = 0; i < n; ++i) {
        const std::string& line = Get(i);
        // The name is what stands before the first separator, so "a=b=c" has the name "a" when the
        // separator is "=". A line without a separator never matches, not even an empty name.
        const size_t pos = line.find(sep);
        if (pos != std::string::npos &&
            CompareStrings(std::string_view(line).substr(0, pos), Name) == 0)
            return i;
    }
    return -1;
}

int32_t TAnsiStrings::IndexOfObject(const TObject* AObject) const {
    const int32_t n = GetCount();
    // Compares addresses only; searching for null finds the first line without an object.
    for (int32_t i = 0; i < n; ++i)
        if (GetObject(i) == AObject) return i;
    return -1;
}

void TAnsiStrings::InsertObject(int32_t Index, std::string S, TObject* AObject) {
    Insert(Index, std::move(S));
    PutObject(Index, AObject);
}

void TAnsiStrings::Move(int32_t CurIndex, int32_t NewIndex) {
    if (CurIndex == NewIndex) return;
    WithUpdate(*this, [&] {
        std::string temp = Get(CurIndex);
        TObject* tempObject = GetObject(CurIndex);
        // The line is taken out first, so NewIndex counts positions in the shortened list: moving
        // 0 to 2 in a, b, c gives b, c, a.
        Delete(CurIndex);
        InsertObject(NewIndex, std::move(temp), tempObject);
    });
}

void TAnsiStrings::SetText(const char* Text) {
    // Null counts as empty text, and the text ends at its first zero byte; SetTextStr itself keeps
    // zero bytes as data.
    SetTextStr(Text ? std::string_view(Text) : std::string_view());
}

void TAnsiStrings::BeginUpdate() {
    // The state changes while the count is still 0, because Changing stays silent at a higher
    // count. Nested calls only count.
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
    // A surplus call is ignored, so the count cannot become negative and upset later updates.
    if (FUpdateCount == 0) return;
    // Lowered before SetUpdateState, so that Changed sees 0 and reports.
    --FUpdateCount;
    if (FUpdateCount == 0) SetUpdateState(false);
}

bool TAnsiStrings::Equals(const TAnsiStrings& Strings) const {
    const int32_t n = GetCount();
    // The lines are then compared byte for byte, so case matters even where CompareStrings ignores
    // it. Objects are not compared.
    if (n != Strings.GetCount()) return false;
    for (int32_t i = 0; i < n; ++i)
        if (Get(i) != Strings.Get(i)) return false;
    return true;
}

void TAnsiStrings::SetUpdateState(bool) {}

std::string TAnsiStrings::GetName(int32_t Index) const {
    const std::string& line = Get(Index);
    const size_t pos = line.find(NameValueSeparator());
    return pos == std::string::npos ? std::string() : line.substr(0, pos);
}

std::string TAnsiStrings::GetValue(std::string_view Name) const {
    const int32_t index = IndexOfName(Name);
    if (index < 0) return std::string();
    // The value starts after the line's own separator (the name found may
    // differ from Name in case).
    const std::string& line = Get(index);
    return line.substr(line.find(NameValueSeparator()) + 1);
}

void TAnsiStrings::SetValue(std::string_view Name, std::string_view Value) {
    const int32_t index = IndexOfName(Name);
    // An empty value removes the line, so GetValue answers an empty string afterwards just as for
    // a name never set. Replacing an existing line goes through Put, which a sorted
    // TAnsiStringList refuses.
    if (!Value.empty()) {
        std::string line;
        line.reserve(Name.size() + 1 + Value.size());
        line.append(Name).push_back(NameValueSeparator());
        line.append(Value);
        if (index < 0)
            Add(std::move(line));
        else
            Put(index, std::move(line));
    } else if (index >= 0) {
        Delete(index);
    }
}

std::string TAnsiStrings::GetValueFromIndex(int32_t Index) const {
    if (Index < 0) return std::string();
    // Skips the name and its separator: for "a=1" that is 2 characters, leaving "1", and for "a="
    // nothing is left.
    const size_t skip = GetName(Index).size() + 1;
    const std::string& line = Get(Index);
    return line.size() > skip ? line.substr(skip) : std::string();
}

void TAnsiStrings::SetValueFromIndex(int32_t Index, std::string_view Value) {
    if (!Value.empty()) {
        // A negative index with a value appends a line first. That line has no name, so with "="
        // as separator the value "x" is stored as "=x".
        if (Index < 0) Index = Add(std::string());
        std::string line = GetName(Index);
        line.push_back(NameValueSeparator());
        line.append(Value);
        Put(Index, std::move(line));
    } else if (Index >= 0) {
        Delete(Index);
    }
}

TStringsDefined TAnsiStrings::Defined() const {
    // The flags are reached through atomic_ref because even const getters set them, and several
    // threads may be reading one list.
    return std::atomic_ref<TStringsDefined>(FDefined).load(std::memory_order_relaxed);
}

void TAnsiStrings::MarkDefined(TStringsDefined Bit) const {
    std::atomic_ref<TStringsDefined> defined(FDefined);
    // Testing first spares a write when the bit is already there; fetch_or keeps bits that another
    // thread sets at the same moment.
    if (!(defined.load(std::memory_order_relaxed) & Bit))
        defined.fetch_or(Bit, std::memory_order_relaxed);
}

char TAnsiStrings::Delimiter() const {
    MarkDefined(sdDelimiter);  // an unset character already holds its default
    return FDelimiter;
}

void TAnsiStrings::SetDelimiter(char Value) {
    FDelimiter = Value;
    MarkDefined(sdDelimiter);
}

char TAnsiStrings::QuoteChar() const {
    MarkDefined(sdQuoteChar);  // an unset character already holds its default
    return FQuoteChar;
}

void TAnsiStrings::SetQuoteChar(char Value) {
    FQuoteChar = Value;
    MarkDefined(sdQuoteChar);
}

char TAnsiStrings::NameValueSeparator() const {
    MarkDefined(sdNameValueSeparator);  // an unset character already holds its default
    return FNameValueSeparator;
}

void TAnsiStrings::SetNameValueSeparator(char Value) {
    FNameValueSeparator = Value;
    MarkDefined(sdNameValueSeparator);
}

std::string TAnsiStrings::GetDelimitedText(char Delim, char Quote) const {
    const int32_t n = GetCount();
    // One empty line is written as a pair of quotes, since an empty result already stands for a
    // list without lines.
    if (n == 1 && Get(0).empty()) return std::string(2, Quote);
    std::string result;
    for (int32_t i = 0; i < n; ++i) {
        const std::string& s = Get(i);
        // Characters up to 32 would end an unquoted item on reading, so they force quotes, as do
        // the quote and the delimiter. With comma and double quote, the lines a b, c"d and e
        // become "a b","c""d",e.
        const bool quote = std::any_of(s.begin(), s.end(), [&](char c) {
            return static_cast<unsigned char>(c) <= 32 || c == Quote || c == Delim;
        });
        if (quote) {
            result.push_back(Quote);
            for (char c : s) {
                if (c == Quote) result.push_back(Quote);
                result.push_back(c);
            }
            result.push_back(Quote);
        } else {
            result += s;
        }
        result.push_back(Delim);
    }
    // Each item added a delimiter behind it, so the last one goes. Two empty lines give a single
    // delimiter, which reads back as two empty lines.
    if (!result.empty()) result.pop_back();
    return result;
}

std::string TAnsiStrings::DelimitedText() const {
    return GetDelimitedText(Delimiter(), QuoteChar());
}

void TAnsiStrings::SetDelimitedText(std::string_view Value) {
    // A zero byte is neither a blank to skip nor part of an unquoted item, so the loop below would
    // add empty items there without moving on.
    const size_t nul = Value.find('\0');
    if (nul != std::string_view::npos) Value = Value.substr(0, nul);
    const char delim = Delimiter();
    const char quote = QuoteChar();
    WithUpdate(*this, [&] {
        Clear();
        const size_t len = Value.size();
        size_t p = 0;
        while (p < len && IsBlank(static_cast<unsigned char>(Value[p]))) ++p;
        // Blanks separate items just as the delimiter does: with comma and double quote, the text
        // a b,"c d", e gives the four lines a, b, c d and e.
        while (p < len) {
            std::string item;
            if (Value[p] == quote) {
                // Quoted item up to its closing quote; a doubled quote is one
                // quote; an unclosed item runs to the end of the text.
                ++p;
                while (p < len) {
                    if (Value[p] == quote) {
                        if (p + 1 < len && Value[p + 1] == quote) {
                            item.push_back(quote);
                            p += 2;
                            continue;
                        }
                        ++p;
                        break;
                    }
                    item.push_back(Value[p++]);
                }
            } else {
                const size_t start = p;
                while (p < len && static_cast<unsigned char>(Value[p]) > 32 && Value[p] != delim)
                    ++p;
                item.assign(Value.substr(start, p - start));
            }
            Add(std::move(item));
            while (p < len && IsBlank(static_cast<unsigned char>(Value[p]))) ++p;
            if (p < len && Value[p] == delim) {
                // A delimiter as the last character has an empty item behind it, which the loop
                // would not reach: "a," gives "a" and "".
                if (p + 1 == len) Add(std::string());
                do {
                    ++p;
                } while (p < len && IsBlank(static_cast<unsigned char>(Value[p])));
            }
        }
    });
}

// Passes its characters directly and leaves the list's own delimiter and quote alone, whereas
// SetCommaText changes both for good.
std::string TAnsiStrings::CommaText() const { return GetDelimitedText(',', '"'); }

void TAnsiStrings::SetCommaText(std::string_view Value) {
    SetDelimiter(',');
    SetQuoteChar('"');
    SetDelimitedText(Value);
}

TAnsiStringsEnumerator TAnsiStrings::GetEnumerator() const {
    return TAnsiStringsEnumerator(*this);
}

bool TAnsiStringsEnumerator::MoveNext() {
    // The count is read at each step, so lines appended during the walk are visited too. It is
    // signed, so an empty list gives the limit -1.
    if (FIndex >= FStrings->GetCount() - 1) return false;
    ++FIndex;
    return true;
}

// ------------------------------------------------------------- TAnsiStringList

TAnsiStringList::~TAnsiStringList() {
    // The handlers go first, so nothing done during the rest of the destruction can call them. The
    // objects are not deleted here; ClearAndFree does that.
    FOnChange = nullptr;
    FOnChanging = nullptr;
}

void TAnsiStringList::CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= FCount) IndexError(Index);
}

const std::string& TAnsiStringList::Get(int32_t Index) const {
    CheckIndex(Index);
    // The reference points into the vector and lasts only until the line is changed or the list
    // grows, shrinks or is rearranged.
    return FList[Index].FString;
}

TObject* TAnsiStringList::GetObject(int32_t Index) const {
    CheckIndex(Index);
    return FList[Index].FObject;
}

void TAnsiStringList::Put(int32_t Index, std::string S) {
    // New text could break the order that Find depends on. PutObject has no such test, as objects
    // play no part in the order.
    if (FSorted) throw EStringListError(SSortedListError);
    CheckIndex(Index);
    Changing();
    FList[Index].FString = std::move(S);
    Changed();
}

void TAnsiStringList::PutObject(int32_t Index, TObject* AObject) {
    CheckIndex(Index);
    Changing();
    FList[Index].FObject = AObject;
    Changed();
}

void TAnsiStringList::SetCapacity(int32_t NewCapacity) {
    // The count is never negative, so this also refuses a negative capacity before the casts to
    // size_t below.
    if (NewCapacity < FCount)
        IndexError(NewCapacity);  // one message for every bad index or count
    if (static_cast<size_t>(NewCapacity) > FList.capacity()) {
        FList.reserve(static_cast<size_t>(NewCapacity));
    } else if (static_cast<size_t>(NewCapacity) < FList.capacity()) {
        // reserve never shrinks a vector, so the items move into a new one made with the smaller
        // size.
        std::vector<TAnsiStringItem> items;
        items.reserve(static_cast<size_t>(NewCapacity));
        std::move(FList.begin(), FList.end(), std::back_inserter(items));
        FList.swap(items);
    }
    // The list keeps its own figure, since a vector may reserve more than was asked for;
    // InsertItem grows by this one.
    FCapacity = NewCapacity;
}

int32_t TAnsiStringList::CompareStrings(std::string_view S1, std::string_view S2) const {
    return FCaseSensitive ? AnsiCompareStr(S1, S2) : AnsiCompareText(S1, S2);
}

int32_t TAnsiStringList::Add(std::string S) { return AddObject(std::move(S), nullptr); }

int32_t TAnsiStringList::AddObject(std::string S, TObject* AObject) {
    int32_t index = FCount;
    // Lines that come in order (a sorted member file) go to the end after
    // one comparison with the last line instead of a search.
    const bool afterLast = FSorted && FCount > 0 && CompareStrings(FList[FCount - 1].FString, S) < 0;
    // Only a last line strictly below S skips the search; an equal one still goes through Find so
    // that the duplicate is noticed. Find sets index to the insertion point even when it finds
    // nothing. An unsorted list never looks at FDuplicates.
    if (FSorted && !afterLast && Find(S, index)) {
        switch (FDuplicates) {
        case dupIgnore:
            // The line already present keeps its own object; AObject is not stored.
            return index;
        case dupError:
            throw EStringListError(SDuplicateString);
        case dupAccept:
            break;
        }
    }
    InsertItem(index, std::move(S), AObject);
    return index;
}

void TAnsiStringList::AddStrings(const TAnsiStrings& Strings) {
    // A list put out of order (Exchange can) or fed from itself keeps the
    // line-by-line road: its binary searches and shifting reads are what
    // decide the outcome there.
    if (!FSorted || &Strings == this || Strings.GetCount() < 2 || !IsInOrder()) {
        TAnsiStrings::AddStrings(Strings);
        return;
    }
    // The lines are collected first and merged in one pass, where adding them singly would shift
    // the tail of the vector for each.
    const int32_t n = Strings.GetCount();
    std::vector<TAnsiStringItem> items;
    items.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) items.push_back({std::string(Strings.Get(i)), Strings.GetObject(i)});
    WithUpdate(*this, [&] { MergeSorted(std::move(items)); });
}

void TAnsiStringList::TakeStrings(TAnsiStringList& Source) {
    if (&Source == this) throw EStringListError("A list cannot take its own lines");
    // Merging needs a target that is truly in order and pays only for several lines; otherwise
    // they are copied by AddStrings and then cleared from Source.
    if (!FSorted || Source.FCount < 2 || !IsInOrder()) {
        AddStrings(Source);
        Source.Clear();
        return;
    }
    std::vector<TAnsiStringItem> items;
    items.reserve(static_cast<size_t>(Source.FCount));
    for (int32_t i = 0; i < Source.FCount; ++i)
        items.push_back({std::move(Source.FList[i].FString), Source.FList[i].FObject});
    // The texts have been moved out, so Source is emptied before the merge and never shows the
    // hollow lines. The object pointers went along to this list.
    Source.Clear();
    WithUpdate(*this, [&] { MergeSorted(std::move(items)); });
}

bool TAnsiStringList::IsInOrder() const {
    // Equal neighbours count as in order, and a list of no or one line passes without a
    // comparison.
    for (int32_t i = 1; i < FCount; ++i)
        if (CompareStrings(FList[i - 1].FString, FList[i].FString) > 0) return false;
    return true;
}

// The outcome of AddObject of every item in turn on this sorted, in-order
// list. A stable sort keeps equal items in arrival order; of each run of
// equal items, dupIgnore keeps the first unless the list already has the
// line, dupAccept keeps all, each inserted before the equal lines already
// in (so the latest first), and dupError keeps the items before the first
// one that meets an equal line, then raises.
void TAnsiStringList::MergeSorted(std::vector<TAnsiStringItem> Items) {
    const size_t n = Items.size();
    // Holds arrival numbers that are sorted in place of the items, so that the arrival order
    // remains known for choosing the refused item.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Items that come in order (a sorted list, a sorted member file) keep
    // it under a stable sort: one pass tells, instead of n log n comparisons.
    // It also tells which item equals the one before it, so the runs of
    // equal items below cost no second comparison.
    std::vector<char> equalsPrevious(n, 0);
    bool inOrder = true;
    // Stops at the first pair out of order. equalsPrevious is then incomplete, and the run search
    // below compares the texts instead.
    for (size_t i = 1; i < n && inOrder; ++i) {
        const int32_t c = CompareStrings(Items[i - 1].FString, Items[i].FString);
        inOrder = c <= 0;
        equalsPrevious[i] = c == 0;
    }
    if (!inOrder)
        std::stable_sort(order.begin(), order.end(), [&](size_t A, size_t B) {
            return CompareStrings(Items[A].FString, Items[B].FString) < 0;
        });
    std::vector<size_t> kept;
    kept.reserve(n);
    size_t refused = n;  // dupError: the first item that raises
    for (size_t first = 0; first < n;) {
        size_t end = first + 1;
        // In order, an item equals the run's first when it equals the one
        // before it (equal items form one class).
        while (end < n && (inOrder ? equalsPrevious[end] != 0
                                   : CompareStrings(Items[order[first]].FString, Items[order[end]].FString) == 0))
            ++end;
        int32_t at;
        // Searches the list as it was before the merge; equal items within Items are handled by
        // the run itself.
        const bool present = Find(Items[order[first]].FString, at);
        switch (FDuplicates) {
        case dupIgnore:
            if (!present) kept.push_back(order[first]);
            break;
        // A run clashes at its first item when the list has the line, otherwise at its second.
        // With "b" in the list and a, b, c, c arriving as 0 to 3, the runs give 1 and 3, so 1 is
        // refused.
        case dupError:
            if (present)
                refused = std::min(refused, order[first]);
            else if (end - first > 1)
                refused = std::min(refused, order[first + 1]);
            if (!present) kept.push_back(order[first]);
            break;
        case dupAccept:
            // Taken backwards, because each later arrival goes before the equal ones: x1 then x2
            // arriving at a list with x0 ends as x2, x1, x0.
            for (size_t i = end; i-- > first;) kept.push_back(order[i]);
            break;
        }
        first = end;
    }
    // Adding one by one would have stopped at the refused item, so later arrivals go even where
    // they sort before it. In the example above, only a stays.
    if (refused < n) std::erase_if(kept, [&](size_t I) { return I >= refused; });
    if (kept.empty()) {
        if (refused < n) throw EStringListError(SDuplicateString);
        return;
    }

    const int32_t count = FCount + static_cast<int32_t>(kept.size());
    // Grows in the same steps as single insertions would: 8 lines at capacity 8 plus 5 new ones go
    // from 8 to 12 to 28.
    int32_t capacity = FCapacity;
    while (capacity < count) capacity = GrownCapacity(capacity);
    std::vector<TAnsiStringItem> merged;
    merged.reserve(static_cast<size_t>(capacity));
    size_t old = 0;
    for (const size_t k : kept) {
        // A new line goes before the equal lines already in.
        while (old < FList.size() && CompareStrings(FList[old].FString, Items[k].FString) < 0)
            merged.push_back(std::move(FList[old++]));
        merged.push_back(std::move(Items[k]));
    }
    while (old < FList.size()) merged.push_back(std::move(FList[old++]));
    // The old lines have already been moved into merged, so a handler must not run for the first
    // time here. Both callers open an update beforehand, which reported the change while the lines
    // were still whole.
    Changing();
    FList.swap(merged);
    FCount = count;
    FCapacity = capacity;
    Changed();
    // Raised only after the swap, so the items before the refused one stay in the list.
    if (refused < n) throw EStringListError(SDuplicateString);
}

void TAnsiStringList::Clear() {
    // An empty list reports no change and keeps whatever capacity was reserved for it.
    if (FCount == 0) return;
    Changing();
    // Swapping with a new vector gives the memory back, which clear alone would not do.
    std::vector<TAnsiStringItem>().swap(FList);
    FCount = 0;
    FCapacity = 0;
    Changed();
}

void TAnsiStringList::ClearAndFree() {
    if (FCount == 0) return;
    Changing();
    // An object stored on several lines is deleted once.
    std::vector<TObject*> objects;
    objects.reserve(FList.size());
    for (auto& item : FList) {
        if (item.FObject) objects.push_back(item.FObject);
        item.FObject = nullptr;
    }
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    std::vector<TAnsiStringItem>().swap(FList);
    FCount = 0;
    FCapacity = 0;
    // The objects are deleted once the list is already empty, so a destructor that looks at the
    // list finds no pointer to a deleted object.
    for (TObject* obj : objects) delete obj;
    Changed();
}

void TAnsiStringList::Delete(int32_t Index) {
    CheckIndex(Index);
    Changing();
    // Only the line goes; its object is not deleted, and the capacity stays as it was.
    FList.erase(FList.begin() + Index);
    --FCount;
    Changed();
}

void TAnsiStringList::Exchange(int32_t Index1, int32_t Index2) {
    CheckIndex(Index1);
    CheckIndex(Index2);
    Changing();
    // Text and object change places together. A sorted list is not refused, which is why the
    // merging methods test IsInOrder first.
    std::swap(FList[Index1], FList[Index2]);
    Changed();
}

int32_t TAnsiStringList::IndexOf(std::string_view S) const {
    if (!FSorted) return TAnsiStrings::IndexOf(S);
    int32_t index;
    // Find gives the first of several equal lines, the same answer a scan of an ordered list would
    // give.
    return Find(S, index) ? index : -1;
}

void TAnsiStringList::Insert(int32_t Index, std::string S) {
    InsertObject(Index, std::move(S), nullptr);
}

void TAnsiStringList::InsertObject(int32_t Index, std::string S, TObject* AObject) {
    if (FSorted) throw EStringListError(SSortedListError);
    // An index equal to the count is allowed and appends.
    if (Index < 0 || Index > FCount) IndexError(Index);
    InsertItem(Index, std::move(S), AObject);
}

void TAnsiStringList::InsertItem(int32_t Index, std::string S, TObject* AObject) {
    // The shared last step of AddObject and InsertObject. It checks neither the index nor the
    // sorted state, because each caller has settled both.
    Changing();
    if (FCount == FCapacity) Grow();
    FList.insert(FList.begin() + Index, TAnsiStringItem{std::move(S), AObject});
    ++FCount;
    Changed();
}

void TAnsiStringList::Grow() { SetCapacity(GrownCapacity(FCapacity)); }

void TAnsiStringList::Move(int32_t CurIndex, int32_t NewIndex) {
    if (CurIndex == NewIndex) return;
    // Reported in the order of take-out then insertion: the line to move,
    // the sorted list, the new position.
    CheckIndex(CurIndex);
    if (FSorted) throw EStringListError(SSortedListError);
    CheckIndex(NewIndex);
    Changing();
    // Rotating the range between the two positions moves the line without taking it out: 0 to 2 in
    // a, b, c, d gives b, c, a, d, as the base method would.
    auto first = FList.begin();
    if (CurIndex < NewIndex)
        std::rotate(first + CurIndex, first + CurIndex + 1, first + NewIndex + 1);
    else
        std::rotate(first + NewIndex, first + CurIndex, first + CurIndex + 1);
    Changed();
}

bool TAnsiStringList::Find(std::string_view S, int32_t& Index) const {
    bool found = false;
    int32_t lo = 0;
    int32_t hi = FCount - 1;
    // A match does not end the search but continues to the left, so lo ends at the first equal
    // line, or where S belongs. For b in a, b, b, c: mid 1 matches, mid 0 is lower, and Index
    // becomes 1. The lines must be in order.
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t c = CompareStrings(FList[mid].FString, S);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) found = true;
        }
    }
    Index = lo;
    return found;
}

void TAnsiStringList::SortItems() {
    // Not a stable sort, so equal lines may change places among themselves; each keeps its object.
    std::sort(FList.begin(), FList.end(), [this](const TAnsiStringItem& a, const TAnsiStringItem& b) {
        return CompareStrings(a.FString, b.FString) < 0;
    });
}

void TAnsiStringList::Sort() {
    if (FSorted || FCount < 2) return;
    Changing();
    SortItems();
    Changed();
}

void TAnsiStringList::CustomSort(const TAnsiStringListSortCompare& Compare) {
    if (FSorted || FCount < 2) return;
    Changing();
    // Sort a permutation while the items stay in place for Compare, then
    // rearrange the items once.
    std::vector<int32_t> order(static_cast<size_t>(FCount));
    for (int32_t i = 0; i < FCount; ++i) order[i] = i;
    // Compare gets positions in the unsorted list, so it must not change the list, and its answers
    // must agree with one another as std::sort requires.
    std::sort(order.begin(), order.end(),
              [&](int32_t a, int32_t b) { return Compare(*this, a, b) < 0; });
    std::vector<TAnsiStringItem> items;
    // Reserves the full capacity again, so the new vector has the room that FCapacity promises.
    items.reserve(static_cast<size_t>(FCapacity));
    for (int32_t i : order) items.push_back(std::move(FList[i]));
    FList.swap(items);
    Changed();
}

void TAnsiStringList::SetSorted(bool Value) {
    if (FSorted == Value) return;
    // Sorts before the flag is set, because Sort returns at once on a list marked as sorted.
    // Switching the flag off leaves the lines as they are.
    if (Value) Sort();
    FSorted = Value;
}

void TAnsiStringList::SetCaseSensitive(bool Value) {
    if (FCaseSensitive == Value) return;
    FCaseSensitive = Value;
    // The setting decides how lines compare, so the old order may not hold for Find any more.
    // SortItems is called directly, since Sort skips a sorted list.
    if (FSorted && FCount > 1) {
        Changing();
        SortItems();
        Changed();
    }
}

void TAnsiStringList::SetUpdateState(bool Updating) {
    if (Updating)
        Changing();
    else
        Changed();
}

void TAnsiStringList::Changed() {
    // Silent inside an update; EndUpdate reports once the count is back at 0.
    if (UpdateCount() == 0 && FOnChange) FOnChange(this);
}

void TAnsiStringList::Changing() {
    if (UpdateCount() == 0 && FOnChanging) FOnChanging(this);
}

// ----------------------------------------------------------- TStringBufferList

std::string TStringBufferList::GetTextStr() const {
    // The pieces are joined without line breaks, so "ab" and "c" give "abc". SaveToStream writes
    // this text as well.
    const int32_t n = GetCount();
    size_t size = 0;
    for (int32_t i = 0; i < n; ++i) size += Get(i).size();
    std::string result;
    result.reserve(size);
    for (int32_t i = 0; i < n; ++i) result += Get(i);
    return result;
}

} // namespace corvane

// ------------------------------------------------------------ files, streams

namespace corvane {

void TAnsiStrings::LoadFromFile(const std::string& FileName) {
    // Other openers may read the file but not write to it while it is loaded.
    TFileStream stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TAnsiStrings::LoadFromStream(TStream& Stream) {
    WithUpdate(*this, [&] {
        std::string text;
        // Loading starts at the stream's present position, not at its beginning.
        const int64_t size = Stream.Size() - Stream.Position();
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            // Cut to the bytes that really arrived; a negative result counts as none.
            text.resize(static_cast<size_t>(std::max<int64_t>(0, Stream.Read(text.data(), size))));
        }
        // Whatever the stream holds beyond the size it reported.
        char buffer[65536];
        for (int64_t got; (got = Stream.Read(buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        // The old lines are cleared only here, so they survive when reading the stream raises.
        SetTextStr(text);
    });
}

void TAnsiStrings::SaveToFile(const std::string& FileName) const {
    TFileStream stream(FileName, fmCreate);
    SaveToStream(stream);
}

void TAnsiStrings::SaveToStream(TStream& Stream) const {
    // The line breaks follow the process-wide style at the time of saving, not those of a text
    // loaded earlier.
    const std::string text = GetTextStr();
    Stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

} // namespace corvane
