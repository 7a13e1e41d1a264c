#pragma once
// Helpers of the expression tests: literal shorthands, nodes of any kind,
// object values and a node that counts its reads.
#include <memory>
#include <string>

#include "lib/ExprValues.h"

namespace corvane::testing {

inline IValuePtr Str(std::string v) { return std::make_shared<TStringLiteral>(std::move(v)); }
inline IValuePtr Flt(double v) { return std::make_shared<TFloatLiteral>(v); }
inline IValuePtr Int(int32_t v) { return std::make_shared<TIntegerLiteral>(v); }
inline IValuePtr Bool(bool v) { return std::make_shared<TBooleanLiteral>(v); }
inline IValuePtr Bin(TOperator op, IValuePtr a, IValuePtr b) {
    return std::make_shared<TBinaryOp>(op, std::move(a), std::move(b));
}
inline IValuePtr Rel(TOperator op, IValuePtr a, IValuePtr b) {
    return std::make_shared<TRelationalOp>(op, std::move(a), std::move(b));
}
inline IValuePtr Un(TOperator op, IValuePtr a) { return std::make_shared<TUnaryOp>(op, std::move(a)); }

// A node of a given kind that overrides no read, so every read follows the
// base rules; AsInteger can be given for enumerated and integer kinds.
class TKindNode : public TExpression {
public:
    explicit TKindNode(TExprType kind, int32_t ordinal = 0) : FKind(kind), FOrdinal(ordinal) {}
    TExprType ExprType() const override { return FKind; }
    int32_t AsInteger() const override {
        return FKind == ttInteger || FKind == ttEnumerated ? FOrdinal : TExpression::AsInteger();
    }
    const char* ClassName() const override { return "TKindNode"; }

private:
    TExprType FKind;
    int32_t FOrdinal;
};

// An object value (not owned).
class TObjectNode : public TExpression {
public:
    explicit TObjectNode(TObject* obj) : FObj(obj) {}
    TObject* AsObject() const override { return FObj; }
    TExprType ExprType() const override { return ttObject; }
    const char* ClassName() const override { return "TObjectNode"; }

private:
    TObject* FObj;
};

// A Boolean or integer value that counts how often it is read and can be
// changed between reads.
class TProbe : public TExpression {
public:
    explicit TProbe(TExprType kind, int32_t value = 0) : FKind(kind), Value(value) {}
    bool AsBoolean() const override {
        ++Reads;
        return Value != 0;
    }
    int32_t AsInteger() const override {
        ++Reads;
        return FKind == ttBoolean ? (Value != 0) : Value;
    }
    TExprType ExprType() const override { return FKind; }
    TExprType FKind;
    int32_t Value;
    mutable int Reads = 0;
};

// The message of the E that Call raises; "(no error)" when it raises none.
// Any other exception escapes and fails the test.
template <typename E = EExpression, typename F>
std::string ErrorOf(F&& Call) {
    try {
        Call();
    } catch (const E& e) {
        return e.Message();
    }
    return "(no error)";
}

} // namespace corvane::testing

// ---- Published test classes ---------------------------------------------------
#include <string_view>

#include "lib/ExprTypeInfo.h"

namespace corvane::testing {

enum TColour : uint8_t { clRed, clGreen, clBlue };
inline constexpr std::string_view kColourNames[] = {"clRed", "clGreen", "clBlue"};
inline constexpr TTypeInfo ColourTypeInfo{tkEnumeration, "TColour", kColourNames};
inline constexpr TTypeInfo FlagsTypeInfo{tkSet, "TFlags"};

class TShape : public TPublishedObject {
public:
    int32_t Sides = 3;
    std::string Name = "triangle";
    const TClassInfo& ClassInfo() const override;
};

// A shape with one property of every kind the evaluator reads, and two it
// cannot (a set, and an integer without getter).
class TBox : public TShape {
public:
    double Width = 2.5;
    bool Visible = true;
    TColour Colour = clBlue;
    std::u16string Label = u"caf\u00E9";
    char Initial = 'B';
    TObject* Inner = nullptr;
    const TClassInfo& ClassInfo() const override;
};

inline constexpr TPropInfo kShapeProps[] = {
    {.Name = "Sides", .PropType = &IntegerTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<const TShape&>(o).Sides; }},
    {.Name = "Name", .PropType = &StringTypeInfo,
     .GetStr = [](const TObject& o) { return static_cast<const TShape&>(o).Name; }},
};
inline constexpr TClassInfo ShapeClassInfo{nullptr, kShapeProps};
inline constexpr TTypeInfo ShapeTypeInfo{tkClass, "TShape", {}, &ShapeClassInfo};

inline constexpr TPropInfo kBoxProps[] = {
    {.Name = "Width", .PropType = &FloatTypeInfo,
     .GetFloat = [](const TObject& o) { return static_cast<const TBox&>(o).Width; }},
    {.Name = "Visible", .PropType = &BooleanTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<int32_t>(static_cast<const TBox&>(o).Visible); }},
    {.Name = "Colour", .PropType = &ColourTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<int32_t>(static_cast<const TBox&>(o).Colour); }},
    {.Name = "Label", .PropType = &WideStringTypeInfo,
     .GetWideStr = [](const TObject& o) { return static_cast<const TBox&>(o).Label; }},
    {.Name = "Initial", .PropType = &CharTypeInfo,
     .GetOrd = [](const TObject& o) { return static_cast<int32_t>(static_cast<const TBox&>(o).Initial); }},
    {.Name = "Inner", .PropType = &ShapeTypeInfo,
     .GetObject = [](const TObject& o) { return static_cast<const TBox&>(o).Inner; }},
    {.Name = "Flags", .PropType = &FlagsTypeInfo},
    {.Name = "Broken", .PropType = &IntegerTypeInfo},
};
inline constexpr TClassInfo BoxClassInfo{&ShapeClassInfo, kBoxProps};

inline const TClassInfo& TShape::ClassInfo() const { return ShapeClassInfo; }
inline const TClassInfo& TBox::ClassInfo() const { return BoxClassInfo; }

} // namespace corvane::testing
