#pragma once
// Type descriptors and published properties for the expression evaluator.
//
// A value's type is described by a TTypeInfo: its kind, its name and, for an
// enumeration, the names of its values by ordinal. A class that lets
// expressions read its properties derives from TPublishedObject and returns
// a TClassInfo: its class name, its parent's descriptor and a table of
// named, typed getters. Lookups walk from the class to its parents and
// ignore ASCII case. Objects that do not derive from TPublishedObject have
// no properties. Class names in messages are those of ObjectClassName
// (HashTable.h): the C++ class name, "nil" for a null object.
//
// Descriptors are constants (constexpr aggregates are the intended use): no
// registry, no start-up work. Nothing here owns an object; a getter reads
// the object it is given. All functions are safe on any thread as long as
// the getters are.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/SysUtils.h"

namespace corvane {

// The kinds of a type descriptor, in the platform's order.
enum TTypeKind : uint8_t {
    tkUnknown,
    tkInteger,
    tkChar,
    tkEnumeration,
    tkFloat,
    tkString,  // short string
    tkSet,
    tkClass,
    tkMethod,
    tkWChar,
    tkLString,  // 8-bit string
    tkWString,  // wide string
    tkVariant,
    tkInt64,
};

struct TClassInfo;

struct TTypeInfo {
    TTypeKind Kind = tkUnknown;
    std::string_view Name;
    // tkEnumeration: the value names, indexed by ordinal.
    std::span<const std::string_view> EnumNames = {};
    // tkClass: the declared class of the property (may be null).
    const TClassInfo* ClassType = nullptr;
};

// The name of an enumeration's value; an ordinal outside the type has no
// name, and its decimal number stands in.
std::string EnumValueName(const TTypeInfo& Type, int32_t Ordinal);

// Descriptors of the evaluator's plain kinds. A Boolean property must use
// BooleanTypeInfo to be read as a Boolean ("False", "True" by ordinal).
extern const TTypeInfo StringTypeInfo;   // "AnsiString", tkLString
extern const TTypeInfo FloatTypeInfo;    // "Double", tkFloat
extern const TTypeInfo IntegerTypeInfo;  // "Integer", tkInteger
extern const TTypeInfo BooleanTypeInfo;  // "Boolean", tkEnumeration
extern const TTypeInfo CharTypeInfo;     // "Char", tkChar
extern const TTypeInfo WideStringTypeInfo;  // "WideString", tkWString

// One published property. The getter that matches PropType->Kind must be
// set: GetOrd for integer, character and enumeration kinds, GetFloat for
// tkFloat, GetStr for tkString and tkLString, GetWideStr for tkWString,
// GetObject for tkClass. Each receives the object the property is read from.
struct TPropInfo {
    std::string_view Name;
    const TTypeInfo* PropType = nullptr;
    int32_t (*GetOrd)(const TObject&) = nullptr;
    double (*GetFloat)(const TObject&) = nullptr;
    std::string (*GetStr)(const TObject&) = nullptr;
    std::u16string (*GetWideStr)(const TObject&) = nullptr;
    TObject* (*GetObject)(const TObject&) = nullptr;
};

struct TClassInfo {
    const TClassInfo* Parent = nullptr;
    std::span<const TPropInfo> Properties = {};
};

// Base of the objects whose properties expressions may read. ClassInfo
// returns the descriptor of the object's most derived class.
class TPublishedObject : public TObject {
public:
    virtual const TClassInfo& ClassInfo() const = 0;
};

// The published property Name of Obj (ASCII case ignored, the class first,
// then its parents); null when there is none or Obj is null or unpublished.
const TPropInfo* FindPublishedProperty(const TObject* Obj, std::string_view Name);

} // namespace corvane
