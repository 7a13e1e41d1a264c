// Parses arbitrary bytes as an expression, with a resolver that offers an
// object with published properties, and reads every form of the result:
// nothing may escape but the system's own exceptions. The same bytes, read
// as bits, also make a content-filter rule ("TRUE  AND  FALSE  OR  ...")
// whose value must equal the plain Boolean evaluation of the same terms.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ExprParser.h"

using namespace corvane;

namespace {

// Offers one property of each kind the getters below cover: integer, float, string, boolean and
// object. Next is a plain pointer that is not owned.
class TItem : public TPublishedObject {
public:
    int32_t Count = 7;
    double Size = 1.5;
    std::string Name = "item";
    bool Flag = true;
    TItem* Next = nullptr;
    const TClassInfo& ClassInfo() const override;
};

constexpr TTypeInfo ItemTypeInfo{tkClass, "TItem"};
// Each entry fills only the getter that fits its type; Flag goes through GetOrd as 0 or 1. The
// casts are unchecked, so this table may only serve objects that really are TItem.
constexpr TPropInfo kItemProps[] = {
    {.Name = "Count", .PropType = &IntegerTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<const TItem&>(o).Count; }},
    {.Name = "Size", .PropType = &FloatTypeInfo,
     .GetFloat = [](const TObject& o) { return static_cast<const TItem&>(o).Size; }},
    {.Name = "Name", .PropType = &StringTypeInfo,
     .GetStr = [](const TObject& o) { return static_cast<const TItem&>(o).Name; }},
    {.Name = "Flag", .PropType = &BooleanTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<int32_t>(static_cast<const TItem&>(o).Flag); }},
    {.Name = "Next", .PropType = &ItemTypeInfo,
     .GetObject = [](const TObject& o) -> TObject* { return static_cast<const TItem&>(o).Next; }},
};
constexpr TClassInfo ItemClassInfo{nullptr, kItemProps};
// Defined after the class because the property getters need TItem to be complete.
const TClassInfo& TItem::ClassInfo() const { return ItemClassInfo; }

// Wraps an object it does not own, which must outlive the value. The pointer may be null, as it is
// for NOTHING.
class TObjectValue : public TExpression {
public:
    explicit TObjectValue(TObject* obj) : FObj(obj) {}
    TObject* AsObject() const override { return FObj; }
    TExprType ExprType() const override { return ttObject; }

private:
    TObject* FObj;
};

// Each read has its own guard, so an Exception from one conversion does not keep the others from
// running. Anything not derived from Exception still escapes and ends the run.
void ReadAll(const IValue& v) {
    const auto guarded = [](auto&& read) {
        try {
            read();
        } catch (const Exception&) {
        }
    };
    guarded([&] { v.AsString(); });
    guarded([&] { v.AsFloat(); });
    guarded([&] { v.AsInteger(); });
    guarded([&] { v.AsBoolean(); });
    guarded([&] { v.AsObject(); });
    guarded([&] { v.TypeName(); });
    guarded([&] {
        if (v.ExprType() == ttBoolean) {
            const int32_t i = v.AsInteger();
            if (i != 0 && i != 1) abort();
        }
    });
}

// Byte 0 gives 1 to 64 terms. Two bit blocks of equal length follow, first the term values, then
// the operators. With data[0] = 9 there are 10 terms, 2 bytes per block, and at least 5 bytes are
// needed; shorter input is skipped.
void CheckRule(const uint8_t* data, size_t size) {
    if (size == 0) return;
    const size_t terms = data[0] % 64 + 1;
    if (size < 1 + (terms + 7) / 8 * 2) return;
    const auto bit = [&](size_t block, size_t i) { return (data[1 + block * ((terms + 7) / 8) + i / 8] >> (i % 8)) & 1; };
    std::string rule;
    bool any = false;    // OR of the finished AND groups
    bool group = true;   // the AND group being read
    for (size_t i = 0; i < terms; ++i) {
        const bool value = bit(0, i);
        if (i > 0) {
            // The operator stands before term i, so bit 0 of the second block is never used.
            const bool isOr = bit(1, i);
            rule += isOr ? "  OR  " : "  AND  ";
            // AND binds tighter than OR, so an OR closes the current group. For TRUE OR FALSE AND
            // FALSE, any becomes true at the OR and the result is true; plain left-to-right
            // reading would give false.
            if (isOr) {
                any = any || group;
                group = true;
            }
        }
        rule += value ? "TRUE" : "FALSE";
        group = group && value;
    }
    // No OR follows the last group, so it is added here; without this a lone TRUE would count as
    // false.
    any = any || group;
    if ((ParseExpression(rule)->AsInteger() > 0) != any) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Both items are declared outside the try block, so they outlive the parsed tree that points
    // to them. The chain ends at second, whose Next is null.
    TItem second;
    TItem first;
    first.Next = &second;
    // Names are matched exactly as written here. SEVEN is refused when it comes with parameters,
    // and an unknown name gets an empty pointer.
    const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>& params) {
        if (name == "ITEM") return IValuePtr(std::make_shared<TObjectValue>(&first));
        if (name == "NOTHING") return IValuePtr(std::make_shared<TObjectValue>(nullptr));
        if (name == "SEVEN" && !params) return IValuePtr(std::make_shared<TIntegerLiteral>(7));
        return IValuePtr();
    };
    try {
        const IValuePtr root = ParseExpression(text, resolve);
        if (!root) abort();
        ReadAll(*root);
    } catch (const Exception&) {
    }
    // Runs even when the parse above threw, so the same bytes are used both ways.
    CheckRule(data, size);
    return 0;
}
