#pragma once
// The expression nodes that take parameters: typecasts to a value kind, the
// built-in numeric and text functions, the IF conditional, and the reading
// of a published property of an object value (ExprTypeInfo.h).
//
// A function node owns its parameter list; the list holds one counted
// reference per parameter node. A node made without a list (an identifier
// written without parentheses) has no parameters. Construction errors are
// EExpression and surface while parsing; conversion errors of typecasts
// surface when the value is read. The numeric functions raise the platform's
// arithmetic errors outside their domain (LN and POWER of a base of zero or
// less, SQRT of a negative number, results beyond the double's range, TRUNC
// and ROUND beyond 64 bits).
// Thread-safety and ownership as for the nodes of ExprValues.h; a property
// node reads its object, which its owner keeps alive, on every read.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ExprValues.h"

namespace corvane {

// The parameters of a function node, in order. Indexes outside the list
// raise EListError "List index out of bounds (<index>)".
class TParameterList {
public:
    void AddExpression(IValuePtr Node) { FItems.push_back(std::move(Node)); }
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    const IValuePtr& GetParam(int32_t Index) const;
    TObject* GetAsObject(int32_t Index) const { return GetParam(Index)->AsObject(); }
    std::string GetAsString(int32_t Index) const { return GetParam(Index)->AsString(); }
    double GetAsFloat(int32_t Index) const { return GetParam(Index)->AsFloat(); }
    int32_t GetAsInteger(int32_t Index) const { return GetParam(Index)->AsInteger(); }
    bool GetAsBoolean(int32_t Index) const { return GetParam(Index)->AsBoolean(); }
    TExprType GetExprType(int32_t Index) const { return GetParam(Index)->ExprType(); }

private:
    std::vector<IValuePtr> FItems;
};

class TFunction : public TExpression {
public:
    explicit TFunction(std::unique_ptr<TParameterList> ParameterList)
        : FParameterList(std::move(ParameterList)) {}
    // 0 when the node has no list.
    int32_t ParameterCount() const { return FParameterList ? FParameterList->Count() : 0; }
    // Raises EListError for an index outside the parameters.
    const IValuePtr& GetParam(int32_t Index) const;
    const char* ClassName() const override { return "TFunction"; }

protected:
    std::unique_ptr<TParameterList> FParameterList;
};

// STRING(x), INTEGER(x) and the other kind names. Creation raises "Cannot
// cast to enumerated", "Invalid parameters to typecast" unless there is
// exactly one parameter, and "Type <target> is incompatible with type
// <operand>" for an object cast from a non-object or a non-text cast of an
// object. Texts convert with "." as decimal separator whatever the locale
// ("Cannot convert <text> to float"), as 32-bit integers (blanks, sign,
// decimal digits or "$" and hex digits; "Cannot convert <text> to integer")
// and as "FALSE"/"TRUE" in any case ("Cannot convert <TEXT> to Boolean");
// a float becomes an integer truncated toward zero (its low 32 bits) and a
// Boolean when its magnitude exceeds 1E-30; an integer is true when not 0.
class TTypeCast : public TFunction {
public:
    TTypeCast(TExprType Target, std::unique_ptr<TParameterList> ParameterList);
    bool ParametersValid() const override { return ParameterCount() == 1; }
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TObject* AsObject() const override;
    TExprType ExprType() const override { return Operator; }
    const char* ClassName() const override { return "TTypeCast"; }

private:
    TExprType OperandType;
    TExprType Operator;  // the target kind
};

enum TMF : uint8_t {
    mfTrunc, mfRound, mfAbs, mfArcTan, mfCos, mfExp, mfFrac,
    mfInt, mfLn, mfPi, mfSin, mfSqr, mfSqrt, mfPower,
};

// TRUNC and ROUND are integers (the low 32 bits; ROUND takes halves to the
// even neighbour); the others floats. ABS read as an integer is the absolute
// value of its parameter's integer. Valid with one parameter readable as a
// float, two for POWER, any number for PI (which ignores them).
class TMathExpression : public TFunction {
public:
    TMathExpression(TMF Function, std::unique_ptr<TParameterList> ParameterList)
        : TFunction(std::move(ParameterList)), Operator(Function) {}
    bool ParametersValid() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    TExprType ExprType() const override;
    const char* ClassName() const override { return "TMathExpression"; }

private:
    TMF Operator;
};

enum TSF : uint8_t { sfUpper, sfLower, sfCopy, sfPos, sfLength };

// UPPER, LOWER (ASCII letters only) and COPY (text, 1-based start, count:
// a start below 1 counts from the first byte, a start past the end or a
// negative count gives "") are texts; POS (1-based byte position of the
// first text in the second, 0 when absent) and LENGTH (bytes) are integers.
// COPY wants two parameters of kind integer after the text.
class TStringExpression : public TFunction {
public:
    TStringExpression(TSF Function, std::unique_ptr<TParameterList> ParameterList)
        : TFunction(std::move(ParameterList)), Operator(Function) {}
    bool ParametersValid() const override;
    std::string AsString() const override;
    int32_t AsInteger() const override;
    TExprType ExprType() const override;
    const char* ClassName() const override { return "TStringExpression"; }

private:
    TSF Operator;
};

// IF(condition, then, else): its kind is the kind of the then-value; every
// read evaluates the condition and reads only the chosen value.
class TConditional : public TFunction {
public:
    explicit TConditional(std::unique_ptr<TParameterList> ParameterList);
    // Answers false for a wrong shape instead of raising; CheckParameters
    // raises with the reason.
    bool ParametersValid() const override;
    // Raises "IF must have 3 parameters", "First parameter to If must be
    // Boolean" or "IF options must be the same type".
    void CheckParameters() const;
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TExprType ExprType() const override { return CommonType; }
    const char* ClassName() const override { return "TConditional"; }

private:
    const IValuePtr& Chosen() const;
    TExprType CommonType = ttBoolean;
};

// Object.Property. Creation reads the object node's AsObject once and keeps
// that object; the property (ASCII case ignored) must be published by it
// ("<name> is not published property of <class name>"), and of an integer,
// character, enumeration, float, string or class type with its getter set
// ("Property <name> unsupported type"). Reads call the getter each time;
// an enumeration reads as text by its value names, a wide string as 8-bit
// text in the system code page.
class TObjectProperty : public TExpression {
public:
    TObjectProperty(const IValuePtr& Object, std::string_view PropName);
    const TTypeInfo& TypeInfo() const override { return *PropInfo->PropType; }
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TObject* AsObject() const override;
    TExprType ExprType() const override { return PropType; }
    const char* ClassName() const override { return "TObjectProperty"; }

private:
    TObject* Obj;
    const TPropInfo* PropInfo;
    TExprType PropType;
};

} // namespace corvane
