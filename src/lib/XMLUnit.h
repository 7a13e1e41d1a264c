#pragma once
// TXMLObject: the system's XML element tree. Configuration files, protocol
// payloads and address books are parsed into it, read through child,
// attribute and path lookups, built with AddChild/AddAttribute and written
// back as text. A small, forgiving model: no validation, no namespaces beyond
// a prefix test, no document type. Text and attribute values are stored in
// their escaped form (as in the source) and unescaped on reading; the content
// of a character data section is stored exactly as written.
//
// Ownership: a node owns its children (and frees them with itself); a node
// handed to AddChild(std::unique_ptr) belongs to the parent from then on.
// Thread-safety: none; a tree shared between threads is locked by its owner.
// Parsing, writing, copying and freeing use no recursion, so the depth of a
// tree is limited only by memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/XMLText.h"
#include "platform/SysUtils.h"

namespace corvane {

enum TXMLObjectType : uint8_t {
    xtNone,            // a normal element
    xtEndTag,          // written as a lone end tag
    xtPartTag,         // written as an opening tag without end tag when empty
    xtXMLDeclaration,  // "<?name ...?>"
};

enum TXMLDataType : uint8_t {
    xdtPCDATA,  // plain text, stored escaped
    xdtCDATA,   // written inside "<![CDATA[" "]]>", stored raw
};

class TXMLObject;
using TXMLChildren =
    std::vector<std::unique_ptr<TXMLObject>, TXMLArrayAllocator<std::unique_ptr<TXMLObject>>>;
using PXMLObject = TXMLObject**;

class TXMLObject : public TObject {
public:
    // Child nodes in document order. A node with an empty tag name is the
    // document node (its children are the top-level elements) or a text node
    // (only XMLValue). Text of only TAB/LF/CR/blanks between tags is not kept.
    TXMLChildren Children;
    // Attributes in order of appearance; values stored escaped unless added raw.
    TXMLAttributes Attributes;
    // The node's text: escaped as in the source for xdtPCDATA, raw for
    // xdtCDATA (a text node of character data is written as a section).
    std::string XMLValue;
    // Element name with its prefix; empty for the document node and text nodes.
    std::string XMLTagName;
    bool XMLNSTag = false;  // the tag name contains ":"
    TXMLObjectType XMLType = xtNone;
    TXMLDataType XMLDataType = xdtPCDATA;

    TXMLObject() = default;
    // Nodes made by a parse or a copy share blocks of memory with their
    // child and attribute arrays; a block is released when the last node or
    // array in it is freed (from any thread), so one node kept from a large
    // tree holds its whole block. Other nodes come from the heap one by one.
    // Both are freed by delete.
    static void* operator new(size_t size);
    static void operator delete(void* p) noexcept;
    // Deep copy: own attributes, copies of the children, same value, name,
    // prefix flag, kind and data type.
    TXMLObject(const TXMLObject& XML);
    TXMLObject& operator=(const TXMLObject&) = delete;
    ~TXMLObject() override;

    // Frees all children, empties attributes, value and tag name.
    void Reset();

    // Appends a new child named TagName with data type ValueDataType; a
    // non-empty Value is set through SetValue. Returns the child.
    TXMLObject* AddChild(std::string_view TagName, std::string_view Value = {},
                         TXMLEncodeType Encode = xetXML,
                         TXMLDataType ValueDataType = xdtPCDATA);
    TXMLObject* AddChild(std::string_view TagName, const char* Value,
                         TXMLEncodeType Encode = xetXML,
                         TXMLDataType ValueDataType = xdtPCDATA);
    // The decimal text of Value.
    TXMLObject* AddChild(std::string_view TagName, int32_t Value);
    // "1" or "0".
    TXMLObject* AddChild(std::string_view TagName, bool Value);
    // Appends an existing node, which this node then owns. Returns it.
    TXMLObject* AddChild(std::unique_ptr<TXMLObject> Value);
    // AddChild only for a non-empty Value; else nullptr.
    TXMLObject* AddChildIfNotEmpty(std::string_view TagName, std::string_view Value,
                                   TXMLEncodeType Encode = xetXML);
    // One child per non-empty trimmed item of the ";;"-separated Value.
    void AddChilds(std::string_view TagName, std::string_view Value,
                   TXMLEncodeType Encode = xetXML, TXMLDataType ValueDataType = xdtPCDATA);
    // The first child found by Child(TagName), or a new appended one: sets its
    // name, prefix flag, value (also an empty one) and data type. Returns it.
    TXMLObject* SetChild(std::string_view TagName, std::string_view Value,
                         TXMLEncodeType Encode = xetXML,
                         TXMLDataType ValueDataType = xdtPCDATA);
    // XMLValue := Value, escaped unless Encode is xetNone; a xdtCDATA value is
    // stored raw whatever Encode says. XMLDataType := ValueDataType.
    void SetValue(std::string_view Value, TXMLEncodeType Encode = xetXML,
                  TXMLDataType ValueDataType = xdtPCDATA);
    // XMLValue unescaped (unless Decode is xetNone); character data as stored.
    std::string Value(TXMLEncodeType Decode = xetXML) const;
    // The number that Value reads as (0 when none) / that number is not 0.
    int32_t AsInteger() const;
    bool AsBoolean() const;

    // Adds, replaces or removes an attribute. An empty Value without Find does
    // nothing. With Find the attribute is looked up by name (ASCII case-
    // insensitive with CaseInsensitive): an empty Value removes it (the last
    // attribute moves into its place), another value replaces it. Otherwise
    // it is appended, with Find also with an empty Value. The value is
    // escaped unless Encode is xetNone.
    void AddAttribute(std::string_view Attribute, std::string_view Value,
                      TXMLEncodeType Encode = xetXML, bool Find = true,
                      bool CaseInsensitive = false);
    // The attribute's stored value, or nullptr. The pointer is valid until
    // the attributes change.
    std::string* GetAttribute(std::string_view Attribute, bool CaseInsensitive = false);
    const std::string* GetAttribute(std::string_view Attribute,
                                    bool CaseInsensitive = false) const;
    // The value, unescaped unless Decode is xetNone; empty when absent.
    std::string Attribute(std::string_view Attribute, TXMLEncodeType Decode = xetXML,
                          bool CaseInsensitive = false) const;

    // The first child named TagName (exactly, or with a prefix whose local
    // part is TagName) that meets XPathCond: "[child][@attr]=value", value
    // with double quotes removed. Without an attribute the stored XMLValue of
    // the node tested must equal the value, with one its unescaped attribute
    // (case-sensitive name). nullptr when none.
    TXMLObject* Child(std::string_view TagName, std::string_view XPathCond = {}) const;
    // The child's Value, or Default when the child is missing (and with
    // DefaultIfEmpty also when its value is empty).
    std::string ChildValue(std::string_view TagName, TXMLEncodeType Decode = xetXML,
                           std::string_view Default = {}, bool DefaultIfEmpty = false) const;
    // The same on a node that may be nullptr (then Default).
    static std::string ChildValueOf(const TXMLObject* XML, std::string_view TagName,
                                    TXMLEncodeType Decode = xetXML,
                                    std::string_view Default = {},
                                    bool DefaultIfEmpty = false);
    // Walks a "/"-separated path of steps "name[cond]@attr" by Child. Returns
    // the last node's Value(Decode), or its attribute when the last step
    // names one; PXML (when given) receives the node (nullptr when the walk
    // stopped). With Create_ missing steps are appended, a condition turned
    // into content (a child with the value, or the attribute).
    std::string XPath(std::string_view Path, TXMLEncodeType Decode = xetXML,
                      PXMLObject PXML = nullptr, bool Create_ = false);
    // XPath with Create_, then SetValue(Val) on the node. Returns the node
    // (nullptr only for an empty path).
    TXMLObject* SetXPath(std::string_view Path, std::string_view Val);

    // The text of the tree. ID: "<?xml version="1.0" encoding="UTF-8"?>" and
    // CR LF first. Format: each element on its own line ended by CR LF,
    // indented by 2 x (level - 1) blanks. Attribute values are written inside
    // double quotes (single quotes when the stored value holds a double quote
    // and no single quote; otherwise a double quote is written as "&quot;").
    std::string XML(bool Format = false, bool ID = false, int32_t level = 0) const;
    // XML(Format, ID, 0) written to FileName (through a temporary file and a
    // rename when Safe; name in UTF-8 when UTF8). False when the text is
    // empty or the write fails.
    bool SaveToFile(const std::string& FileName, bool Format = false, bool ID = false,
                    bool Safe = false, bool UTF8 = false) const;

    // Parses the text and appends the nodes found as children of this node.
    // Never fails: an unterminated tag ends the parse, an end tag ends the
    // current element whatever its name, the end of the text ends every open
    // element; see Complete(). A quoted attribute value may hold ">"; a
    // comment or document type declaration has no attributes and ends at its
    // first ">" (a comment not closed there at its "-->"). Comments, document
    // type declarations and instructions are dropped; ParseXMLDeclaration
    // keeps top-level "<?...?>" nodes as xtXMLDeclaration. A declaration naming an encoding other than
    // UTF-8 converts the rest of the text to UTF-8 (once per parse; it and
    // every later kept declaration naming a charset then say "UTF-8"). Text
    // of only blanks between tags is not kept; text after the last tag of
    // the text is not kept either. Entity
    // declarations are not read or expanded.
    void ParseXML(std::string_view XML, bool ParseXMLDeclaration = false);
    // Loads the file (a leading UTF-8 byte-order mark removed; the name in
    // UTF-8 when UTF8) and parses it. False for an empty or unreadable file.
    bool ParseXMLFile(const std::string& FileName, bool ParseXMLDeclaration = false,
                      bool UTF8 = false);
    // True when the last ParseXML/ParseXMLFile on this node read its whole
    // text and every element it opened was closed by an end tag of its own
    // name (no truncated tag, comment or character data section, no stray end
    // tag). False before any parse.
    bool Complete() const { return FComplete; }

    // Tests tag and attribute names (IsValidXMLName) and that attribute values
    // are not empty. An invalid node gives False at once; an invalid child
    // gives False, or with bFix is freed and removed.
    bool Sanitize(bool bFix);

private:
    bool FComplete = false;
};

} // namespace corvane
