/*
 * Defines the descriptors of the plain kinds and the two lookups on descriptors, enumeration names
 * by ordinal and published properties by name.
 */
#include "lib/ExprTypeInfo.h"

namespace corvane {

namespace {
// Indexed by ordinal, so "False" must stay first.
constexpr std::string_view kBooleanNames[] = {"False", "True"};
} // namespace

constinit const TTypeInfo StringTypeInfo{tkLString, "AnsiString"};
constinit const TTypeInfo FloatTypeInfo{tkFloat, "Double"};
constinit const TTypeInfo IntegerTypeInfo{tkInteger, "Integer"};
constinit const TTypeInfo BooleanTypeInfo{tkEnumeration, "Boolean", kBooleanNames};
constinit const TTypeInfo CharTypeInfo{tkChar, "Char"};
constinit const TTypeInfo WideStringTypeInfo{tkWString, "WideString"};

std::string EnumValueName(const TTypeInfo& Type, int32_t Ordinal) {
    if (Ordinal >= 0 && static_cast<size_t>(Ordinal) < Type.EnumNames.size())
        return std::string(Type.EnumNames[static_cast<size_t>(Ordinal)]);
    return std::to_string(Ordinal);
}

const TPropInfo* FindPublishedProperty(const TObject* Obj, std::string_view Name) {
    // The cast gives null for a null Obj too, so one test covers both cases.
    const auto* published = dynamic_cast<const TPublishedObject*>(Obj);
    if (!published) return nullptr;
    // The first match ends the walk, so a class's property hides a parent's of the same name.
    for (const TClassInfo* info = &published->ClassInfo(); info; info = info->Parent)
        for (const TPropInfo& prop : info->Properties)
            if (SameText(prop.Name, Name)) return &prop;
    return nullptr;
}

} // namespace corvane
