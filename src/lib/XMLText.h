#pragma once
// XML and HTML as plain text, without a tree: escaping and unescaping, a
// light scanner that finds elements of one name, the first tag name or one
// attribute of a tag, stripping of HTML tags, and the boolean texts used in
// XML documents. All routines are pure functions of their arguments (the
// scanner works on the caller's record) and safe on any thread.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// xetXML: text is escaped on the way in and unescaped on the way out;
// xetNone: text is taken raw.
enum TXMLEncodeType : uint8_t { xetXML, xetNone };

// XML white space: blank, TAB, LF and CR.
inline bool IsXMLBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Memory of the XML tree's arrays. While a tree is parsed or copied on this
// thread the arrays come from the blocks its nodes live in (no heap call,
// next to their node); otherwise from the heap. Either is released by
// FreeXMLArray with the size it was allocated with, from any thread.
void* AllocXMLArray(size_t bytes);
void FreeXMLArray(void* p, size_t bytes) noexcept;

template <typename T>
struct TXMLArrayAllocator {
    static_assert(alignof(T) <= alignof(void*));
    using value_type = T;
    TXMLArrayAllocator() noexcept = default;
    template <typename U>
    TXMLArrayAllocator(const TXMLArrayAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(AllocXMLArray(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { FreeXMLArray(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const TXMLArrayAllocator<U>&) const noexcept { return true; }
};

struct TXMLAttribute {
    TXMLAttribute() = default;
    TXMLAttribute(std::string_view item, std::string_view value) : Item(item), Value(value) {}

    std::string Item;   // attribute name
    std::string Value;  // its value, as stored (escaped unless added raw)
};
using TXMLAttributes = std::vector<TXMLAttribute, TXMLArrayAllocator<TXMLAttribute>>;

// Scanner over an XML text. Pos is 0 at the start, else the 1-based position
// of the last ">" consumed.
struct TXMLType {
    std::string Source;
    std::string Item;
    int64_t Pos = 0;
};

// Escapes Text for XML (xetNone: unchanged): the double quote, "&", "'"
// (unless KeepApostrophe), "<" and ">" become entities; TAB, LF and CR become
// "&#9;", "&#10;", "&#13;"; any other byte below 32 becomes a blank.
std::string EncodeXMLText(std::string_view Text, TXMLEncodeType Encode = xetXML,
                          bool KeepApostrophe = false);
// EncodeXMLText's text appended to Out; Text must not view Out.
void AppendXMLText(std::string& Out, std::string_view Text, TXMLEncodeType Encode = xetXML,
                   bool KeepApostrophe = false);
// Text unchanged with xetNone or when it holds no "&"; else DecodeXMLEntities.
std::string DecodeXMLText(std::string_view Text, TXMLEncodeType Decode = xetXML);
// Replaces every known entity: "&#" numbers (decimal, or hexadecimal after
// "x", "X", "$" or "0x"), amp/quot/apos/lt/gt in any ASCII case, nbsp in any
// case (a blank, byte 32) and the HTML 4 Latin-1 names iexcl..yuml (exact
// case, written in UTF-8). An entity name must end with ";" within 8 bytes of
// its "&". Numeric references give the whole code point in UTF-8; one to a
// character XML forbids (NUL, other C0 controls but TAB/LF/CR, surrogates,
// U+FFFE/U+FFFF, beyond U+10FFFF) gives U+FFFD instead. Unknown names stay as
// they are. The text is walked from its end, so the output of a replacement
// is never decoded again. Linear in the length of Text.
std::string DecodeXMLEntities(std::string_view Text);

void XMLTypeInit(TXMLType& Scanner, std::string_view Source, std::string_view Item);
void XMLTypeSetItem(TXMLType& Scanner, std::string_view Item);
// Clears the scanner and reads the file whole into Source; True when the file
// could be opened (the name is in the system code page).
bool XMLTypeLoadFile(TXMLType& Scanner, const std::string& FileName);
void XMLTypeClear(TXMLType& Scanner);
// Pos := 0, Item := empty, then XMLTypeNextTag.
bool XMLTypeFirstTag(TXMLType& Scanner, std::string& Tag);
// The name of the next tag after Pos (empty for an end tag); False when no
// "<" is left.
bool XMLTypeNextTag(TXMLType& Scanner, std::string& Tag);
// Pos := 0, Item := Name, then XMLTypeNextItem.
bool XMLTypeFindItem(TXMLType& Scanner, std::string_view Name, std::string& Value,
                     bool WholeElement = false, TXMLEncodeType Decode = xetXML);
// The next element named Item (exact; nested elements of the same name are
// not tracked): its content, or the whole element with WholeElement. An empty
// element gives True and an empty content. False without a start tag or
// without its end tag.
bool XMLTypeNextItem(TXMLType& Scanner, std::string& Value, bool WholeElement = false,
                     TXMLEncodeType Decode = xetXML);
// The first element of that name, through a private scanner.
std::string GetXMLItem(std::string_view XMLText, std::string_view Name,
                       bool WholeElement = false, TXMLEncodeType Decode = xetXML);
// Every element of that name, each followed by ";;" (WithoutLast: the last
// ";;" cut off).
std::string GetXMLItems(std::string_view XMLText, std::string_view Name,
                        bool WholeElement = false, TXMLEncodeType Decode = xetXML,
                        bool WithoutLast = false);
// The bytes after the first "<" up to the first blank, "/" or ">".
std::string GetFirstTagName(std::string_view Text);
// Fills Attributes from a tag text that holds its "<" (a text of 2 bytes or
// less leaves Attributes untouched; else it is emptied first). Only quoted
// values are read; the name ends at blank, TAB, CR or LF. With a non-empty
// OnlyName only that attribute (exact name) is added. Values go through
// DecodeXMLText with Decode. Always True.
bool ParseTagAttributes(std::string_view TagText, TXMLAttributes& Attributes,
                        TXMLEncodeType Decode = xetXML, std::string_view OnlyName = {});
// The value of attribute Name of a tag text; empty when absent.
std::string GetTagAttribute(std::string_view TagText, std::string_view Name,
                            TXMLEncodeType Decode = xetXML);
// Text without its tags. AppendLinks: a blank and the first "http://" URL are
// appended first. BrAsBlank: a br tag leaves a blank. DecodeEntities: entities
// are decoded at the end.
std::string StripHTMLTags(std::string_view Text, bool AppendLinks = false,
                          bool BrAsBlank = false, bool DecodeEntities = false);
// True when Name is a valid XML name; the empty name is valid. A name that is
// valid UTF-8 is tested by code point against the XML name characters; any
// other name byte by byte as Latin-1 (":", letters, "_", bytes of 192 or more
// but 215 and 247; after the first also "-", ".", digits and 183).
bool IsValidXMLName(std::string_view Name);
// "1" or "0".
std::string BoolToStrA(bool Value);
// True for "true" or "yes" in any ASCII case, or a text that reads as a
// non-zero number.
bool StrToBoolean(std::string_view Text);

} // namespace corvane
