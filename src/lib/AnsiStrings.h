#pragma once
// Lists of 8-bit texts with an object per line.
//
// TAnsiStrings is the abstract list (text, delimited text, name=value access,
// files and streams); TAnsiStringList the implementation with its item array,
// sorting, binary search, duplicates handling and change events;
// TStringBufferList a list whose text is its lines run together;
// TAnsiStringObject one text boxed as an object; TAnsiStringsEnumerator a walk
// over a list.
//
// Ownership: a list never owns the objects stored with its lines. Clear,
// Delete and the destructor leave them alone; only ClearAndFree deletes them.
// Thread-safety: none. A list shared between threads is locked by its owner;
// const calls on an unchanging list may run concurrently.
//
// Comparisons go through the locale collation (AnsiCompareText, or
// AnsiCompareStr when a list is case-sensitive). Indexes are 0-based.
// Failures raise EStringListError with "List index out of bounds (%d)",
// "Operation not allowed on sorted list" or
// "String list does not allow duplicates".
#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace corvane {

class TStream;
class TAnsiStringsEnumerator;

// Event called with the object that changed.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// The process-wide line break that GetTextStr (and the text files written
// from lists) put after every line: CR LF unless the process switches to LF.
// Safe to read and set from any thread.
enum TTextLineBreakStyle : uint8_t { tlbsLF, tlbsCRLF };
TTextLineBreakStyle GetDefaultTextLineBreakStyle();
void SetDefaultTextLineBreakStyle(TTextLineBreakStyle Style);
// "\r\n" or "\n" for the current style.
std::string_view DefaultLineBreak();

// How a sorted list treats a line equal to one it holds.
enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// Which of the delimited-text characters have been set (bits of FDefined).
enum TStringsDefinedBit : uint8_t {
    sdDelimiter = 1,
    sdQuoteChar = 2,
    sdNameValueSeparator = 4,
};
using TStringsDefined = uint8_t;

class TAnsiStrings : public TObject {
public:
    TAnsiStrings() = default;
    TAnsiStrings(const TAnsiStrings&) = delete;
    TAnsiStrings& operator=(const TAnsiStrings&) = delete;
    ~TAnsiStrings() override = default;

    // Replaces this list by a copy of Source (lines, objects, FDefined and
    // the three delimited-text characters) inside one update. Assigning a
    // list to itself changes nothing.
    virtual void Assign(const TAnsiStrings& Source);

    // Line Index; an index outside 0..Count-1 raises. The reference lives
    // until the line is changed or the list altered.
    virtual const std::string& Get(int32_t Index) const = 0;
    virtual int32_t GetCapacity() const;
    virtual int32_t GetCount() const = 0;
    // Object of line Index (none in the base).
    virtual TObject* GetObject(int32_t Index) const;
    // All lines, each followed by DefaultLineBreak().
    virtual std::string GetTextStr() const;
    // Replaces line Index, keeping its object.
    virtual void Put(int32_t Index, std::string S);
    virtual void PutObject(int32_t Index, TObject* AObject);
    virtual void SetCapacity(int32_t NewCapacity);
    // Replaces all lines by the lines of Text, cut at CR, LF or CR LF; a break
    // at the very end adds no empty line; an empty text gives no lines.
    virtual void SetTextStr(std::string_view Text);
    // Locale comparison ignoring case: negative, 0 or positive.
    virtual int32_t CompareStrings(std::string_view S1, std::string_view S2) const;
    // Insert(Count, S); returns the index of the line.
    virtual int32_t Add(std::string S);
    virtual int32_t AddObject(std::string S, TObject* AObject);
    // Adds every line and object of Strings inside one update (a list may add
    // itself: its lines are then repeated once).
    virtual void AddStrings(const TAnsiStrings& Strings);
    virtual void Clear() = 0;
    virtual void Delete(int32_t Index) = 0;
    virtual void Exchange(int32_t Index1, int32_t Index2);
    // NUL-terminated copy of GetTextStr.
    virtual std::unique_ptr<char[]> GetText() const;
    // First line equal to S by CompareStrings, else -1.
    virtual int32_t IndexOf(std::string_view S) const;
    // First line holding the separator whose part before it compares equal
    // to Name, else -1.
    virtual int32_t IndexOfName(std::string_view Name) const;
    // First line carrying that very object, else -1.
    virtual int32_t IndexOfObject(const TObject* AObject) const;
    virtual void Insert(int32_t Index, std::string S) = 0;
    virtual void InsertObject(int32_t Index, std::string S, TObject* AObject);
    // Reads the whole file (opened for reading, others denied writing) as the
    // text of the list. Raises the platform's file errors.
    virtual void LoadFromFile(const std::string& FileName);
    // Reads the stream from its position to its end as the text of the list.
    virtual void LoadFromStream(TStream& Stream);
    // Moves line and object from CurIndex to NewIndex.
    virtual void Move(int32_t CurIndex, int32_t NewIndex);
    // Creates the file and writes the text, bytes as they are, no byte-order mark.
    virtual void SaveToFile(const std::string& FileName) const;
    virtual void SaveToStream(TStream& Stream) const;
    // SetTextStr of a NUL-terminated text (nullptr: no lines).
    virtual void SetText(const char* Text);

    // Add without result.
    void Append(std::string S) { Add(std::move(S)); }
    // Update brackets: change events fire once around the bracketed changes.
    void BeginUpdate();
    void EndUpdate();
    int32_t UpdateCount() const { return FUpdateCount; }
    // Same count and every line byte-equal.
    bool Equals(const TAnsiStrings& Strings) const;

    int32_t Count() const { return GetCount(); }
    const std::string& Strings(int32_t Index) const { return Get(Index); }
    const std::string& operator[](int32_t Index) const { return Get(Index); }
    TObject* Objects(int32_t Index) const { return GetObject(Index); }
    std::string Text() const { return GetTextStr(); }
    void SetText(std::string_view Text) { SetTextStr(Text); }
    int32_t Capacity() const { return GetCapacity(); }

    // Name=value access through the name-value separator ("=" until set).
    // GetName: the part before the first separator; empty when it has none.
    std::string GetName(int32_t Index) const;
    std::string Names(int32_t Index) const { return GetName(Index); }
    // The value after the separator of the line found by IndexOfName; empty
    // when no line has that name.
    std::string GetValue(std::string_view Name) const;
    std::string Values(std::string_view Name) const { return GetValue(Name); }
    // A non-empty Value sets the line to Name + separator + Value (adding a
    // line when none has that name); an empty Value deletes the line.
    void SetValue(std::string_view Name, std::string_view Value);
    // The bytes after the first length(GetName(Index)) + 1 bytes of line
    // Index (a line without separator loses its first byte); empty for a
    // negative Index.
    std::string GetValueFromIndex(int32_t Index) const;
    // A non-empty Value sets line Index (a new line when Index < 0) to its
    // name + separator + Value; an empty Value deletes line Index (if >= 0).
    void SetValueFromIndex(int32_t Index, std::string_view Value);

    // The three delimited-text characters; a getter that finds its character
    // unset sets the default ("," / '"' / "=") and marks it defined.
    char Delimiter() const;
    void SetDelimiter(char Value);
    char QuoteChar() const;
    void SetQuoteChar(char Value);
    char NameValueSeparator() const;
    char GetNameValueSeparator() const { return NameValueSeparator(); }
    void SetNameValueSeparator(char Value);
    TStringsDefined Defined() const;

    // Delimited text: lines joined by the delimiter, a line quoted (quote
    // characters doubled) when it holds a byte of 32 or less, the quote
    // character or the delimiter; a list of one empty line gives two quote
    // characters.
    std::string DelimitedText() const;
    // Replaces the lines from a delimited text: blanks (bytes 1 to 32)
    // separate items like the delimiter, quoted items keep them; a
    // delimiter that ends the text adds an empty item. The text ends at its
    // first NUL byte.
    void SetDelimitedText(std::string_view Value);
    // The delimited text with "," and the double quote, whatever the list's
    // own settings (which stay unchanged).
    std::string CommaText() const;
    // Sets the delimiter to "," and the quote character to the double quote
    // (they stay so), then reads Value as delimited text.
    void SetCommaText(std::string_view Value);

    // A new enumerator, before the first line; it reads the list live and
    // must not outlive it.
    TAnsiStringsEnumerator GetEnumerator() const;

    // Range-for support over the lines (reads the list live).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;
        const_iterator() = default;
        const_iterator(const TAnsiStrings* Strings, int32_t Index)
            : FStrings(Strings), FIndex(Index) {}
        const std::string& operator*() const { return FStrings->Get(FIndex); }
        const_iterator& operator++() { ++FIndex; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++FIndex; return old; }
        bool operator!=(const const_iterator& Other) const { return FIndex != Other.FIndex; }
        bool operator==(const const_iterator& Other) const { return FIndex == Other.FIndex; }

    private:
        const TAnsiStrings* FStrings = nullptr;
        int32_t FIndex = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, GetCount()); }

protected:
    // Called with True when the outermost update begins, False when it ends.
    virtual void SetUpdateState(bool Updating);
    // Raises EStringListError "List index out of bounds (<Index>)".
    [[noreturn]] static void IndexError(int32_t Index);

private:
    std::string GetDelimitedText(char Delim, char Quote) const;
    // Sets Bit in FDefined; safe against concurrent const callers.
    void MarkDefined(TStringsDefined Bit) const;

    // Read and marked atomically (the getters mark it from const calls).
    // A character whose bit is clear always holds its default.
    mutable TStringsDefined FDefined = 0;
    char FDelimiter = ',';
    char FQuoteChar = '"';
    char FNameValueSeparator = '=';
    int32_t FUpdateCount = 0;
};

// One line of a TAnsiStringList.
struct TAnsiStringItem {
    std::string FString;
    TObject* FObject = nullptr;
};

class TAnsiStringList;
// Comparison of the items at Index1 and Index2 of List: negative, 0 or
// positive. Must be a consistent order (a < b and b < c imply a < c).
using TAnsiStringListSortCompare =
    std::function<int32_t(TAnsiStringList& List, int32_t Index1, int32_t Index2)>;

class TAnsiStringList : public TAnsiStrings {
public:
    TAnsiStringList() = default;
    // Detaches both events, drops the lines; the objects stay alive.
    ~TAnsiStringList() override;

    const std::string& Get(int32_t Index) const override;
    int32_t GetCapacity() const override { return FCapacity; }
    int32_t GetCount() const override { return FCount; }
    TObject* GetObject(int32_t Index) const override;
    // Replaces line Index; not allowed in a sorted list.
    void Put(int32_t Index, std::string S) override;
    void PutObject(int32_t Index, TObject* AObject) override;
    // Resizes the item array to NewCapacity items; below Count raises
    // "List index out of bounds (<NewCapacity>)".
    void SetCapacity(int32_t NewCapacity) override;
    // Locale comparison, ignoring case unless CaseSensitive.
    int32_t CompareStrings(std::string_view S1, std::string_view S2) const override;
    int32_t Add(std::string S) override;
    // Unsorted: appends. Sorted: an equal line is ignored (dupIgnore: the
    // existing index is returned), refused (dupError) or inserted before the
    // equal lines (dupAccept). Returns the index of the line.
    int32_t AddObject(std::string S, TObject* AObject) override;
    // As AddObject of every line of Strings in turn (a duplicate refused by
    // dupError raises after the lines before it are in), but a sorted list
    // takes them in one sort and merge rather than one shift per line.
    void AddStrings(const TAnsiStrings& Strings) override;
    // As AddStrings(Source), then Source cleared (its objects stay alive);
    // a sorted list moves the lines in instead of copying them. Source may
    // not be this list; a raise leaves its lines unspecified.
    void TakeStrings(TAnsiStringList& Source);
    // Drops every line and frees the array; the objects stay alive.
    void Clear() override;
    void Delete(int32_t Index) override;
    // Swaps two items; both indexes must lie in 0..Count-1 (the first bad
    // one is reported). Allowed on a sorted list, which it may unsort.
    void Exchange(int32_t Index1, int32_t Index2) override;
    // Sorted: Find, else -1. Unsorted: the first equal line.
    int32_t IndexOf(std::string_view S) const override;
    // Index from 0 to Count; not allowed in a sorted list.
    void Insert(int32_t Index, std::string S) override;
    void InsertObject(int32_t Index, std::string S, TObject* AObject) override;
    // Moves an item; both indexes must lie in 0..Count-1 and the list must
    // not be sorted (checked in that order: CurIndex, sorted, NewIndex).
    // Checked before anything changes, so a refused move loses no line.
    void Move(int32_t CurIndex, int32_t NewIndex) override;

    // As Clear, but deletes every stored object first.
    void ClearAndFree();
    // Binary search of a sorted list by CompareStrings. True when found;
    // Index is then the first equal line, else where S belongs.
    bool Find(std::string_view S, int32_t& Index) const;
    // Sorts by CompareStrings; only when the list is not marked sorted and
    // holds at least 2 items. Not stable.
    virtual void Sort();
    // Sorts by Compare under the same conditions as Sort. Not stable.
    virtual void CustomSort(const TAnsiStringListSortCompare& Compare);

    bool Sorted() const { return FSorted; }
    // Switching on sorts first, then marks the list sorted.
    void SetSorted(bool Value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
    bool CaseSensitive() const { return FCaseSensitive; }
    // A sorted list is sorted again by the new comparison.
    void SetCaseSensitive(bool Value);

    // Called after / before every change, with the list, while no update
    // is open.
    const TNotifyEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TNotifyEvent Event) { FOnChange = std::move(Event); }
    const TNotifyEvent& OnChanging() const { return FOnChanging; }
    void SetOnChanging(TNotifyEvent Event) { FOnChanging = std::move(Event); }

protected:
    void SetUpdateState(bool Updating) override;
    virtual void Changed();
    virtual void Changing();
    // Stores an item at Index (0..Count) between Changing and Changed.
    void InsertItem(int32_t Index, std::string S, TObject* AObject);

private:
    void Grow();
    void CheckIndex(int32_t Index) const;
    void SortItems();
    bool IsInOrder() const;
    void MergeSorted(std::vector<TAnsiStringItem> Items);

    std::vector<TAnsiStringItem> FList; // size() == FCount
    int32_t FCount = 0;
    int32_t FCapacity = 0;
    bool FSorted = false;
    TDuplicates FDuplicates = dupIgnore;
    bool FCaseSensitive = false;
    TNotifyEvent FOnChange;
    TNotifyEvent FOnChanging;
};

// A TAnsiStringList whose text is its lines joined without line breaks.
class TStringBufferList : public TAnsiStringList {
public:
    std::string GetTextStr() const override;
};

// One 8-bit text boxed as an object (payload of lists and hash tables).
class TAnsiStringObject : public TObject {
public:
    TAnsiStringObject() = default;
    explicit TAnsiStringObject(std::string Value) : Val(std::move(Value)) {}
    // A new object holding Val_; the caller owns it.
    static TAnsiStringObject* FullCreate(std::string Val_) {
        return new TAnsiStringObject(std::move(Val_));
    }
    std::string Val;
};

// Walks a list: MoveNext advances (False after the last line), GetCurrent is
// the current line. Reads the list live; must not outlive it.
class TAnsiStringsEnumerator : public TObject {
public:
    explicit TAnsiStringsEnumerator(const TAnsiStrings& AAnsiStrings)
        : FStrings(&AAnsiStrings) {}
    bool MoveNext();
    const std::string& GetCurrent() const { return FStrings->Get(FIndex); }
    const std::string& Current() const { return GetCurrent(); }

private:
    int32_t FIndex = -1;
    const TAnsiStrings* FStrings;
};

} // namespace corvane
