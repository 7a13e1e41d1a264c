#pragma once
// The value model of the expression evaluator: value kinds, the IValue
// interface every node offers, the TExpression base with its default reads,
// literals, and the unary, binary and relational operator nodes. The parser
// (ExprParser.h) builds trees of these nodes; ExprFunctions.h adds the nodes
// that take parameters.
//
// Reads evaluate the subtree anew each time; nothing is cached. The kinds
// are ordered ttObject < ttString < ttFloat < ttInteger < ttEnumerated <
// ttBoolean: a non-object value can be read as any kind at or before its
// own, and two operands combine in the earlier of their kinds. Errors of the
// evaluator are EExpression; arithmetic faults are the platform's arithmetic
// errors (EDivByZero for integer division by zero; EZeroDivide, EInvalidOp
// and EOverflow where a floating-point operation on finite operands would
// give an infinity or NaN). Integer arithmetic wraps at 32 bits.
//
// Ownership: nodes are shared through IValuePtr (std::shared_ptr); a node
// keeps its operands alive, and releasing the root releases the tree. Object
// values are not owned: their owner keeps them alive while a tree reads them.
// Thread-safety: a tree is read by one thread at a time; trees that are only
// read after construction may be shared. Reads recurse once per tree level,
// so deep trees need stack: the parser bounds their depth.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ExprTypeInfo.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"

namespace corvane {

CORVANE_DECLARE_EXCEPTION(EExpression, Exception);

// Raises EExpression with Pattern formatted with Args.
[[noreturn]] void RaiseExpr(std::string_view Pattern, std::initializer_list<TVarRec> Args = {});

enum TExprType : uint8_t { ttObject, ttString, ttFloat, ttInteger, ttEnumerated, ttBoolean };

enum TOperator : uint8_t {
    opNot,
    opExp,
    opMult,
    opDivide,
    opDiv,
    opMod,
    opAnd,
    opShl,
    opShr,
    opPlus,
    opMinus,
    opOr,
    opXor,
    opEq,  // opEq to opGTE are the relational operators
    opNEq,
    opLT,
    opGT,
    opLTE,
    opGTE,
};

// "Object", "String", "Float", "Integer", "Enumerated", "Boolean".
const char* ExprTypeName(TExprType Kind);
// The operator's identifier as messages print it ("opMinus").
const char* OperatorName(TOperator Op);

class IValue {
public:
    virtual ~IValue() = default;
    // Whether a function node's parameters fit the function.
    virtual bool ParametersValid() const = 0;
    virtual bool CanReadAs(TExprType Kind) const = 0;
    virtual const TTypeInfo& TypeInfo() const = 0;
    virtual std::string AsString() const = 0;
    virtual double AsFloat() const = 0;
    virtual int32_t AsInteger() const = 0;
    virtual bool AsBoolean() const = 0;
    virtual TObject* AsObject() const = 0;
    virtual TExprType ExprType() const = 0;
    virtual std::string TypeName() const = 0;
};
using IValuePtr = std::shared_ptr<IValue>;

// Base of every node. The default reads:
//   AsString: an object's class name, the float text (15 significant
//     digits, "." separator), the decimal integer, an enumeration value's
//     name, "FALSE"/"TRUE"; a string node must override it.
//   AsFloat: integer, enumerated and Boolean kinds give AsInteger.
//   AsInteger: a Boolean kind gives 0 or 1.
//   Any other read raises "Cannot read <kind> as <kind>".
//   TypeInfo: the plain kinds' descriptors; others raise
//     "Cannot provide TypeInfo for <class name>".
class TExpression : public IValue {
public:
    bool ParametersValid() const override { return true; }
    bool CanReadAs(TExprType Kind) const override;
    const TTypeInfo& TypeInfo() const override;
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TObject* AsObject() const override;
    std::string TypeName() const override;
    // The node's class name, for messages.
    virtual const char* ClassName() const { return "TExpression"; }
};

class TStringLiteral : public TExpression {
public:
    explicit TStringLiteral(std::string Value) : FAsString(std::move(Value)) {}
    std::string AsString() const override { return FAsString; }
    TExprType ExprType() const override { return ttString; }
    const char* ClassName() const override { return "TStringLiteral"; }

private:
    std::string FAsString;
};

class TFloatLiteral : public TExpression {
public:
    explicit TFloatLiteral(double Value) : FAsFloat(Value) {}
    double AsFloat() const override { return FAsFloat; }
    TExprType ExprType() const override { return ttFloat; }
    const char* ClassName() const override { return "TFloatLiteral"; }

private:
    double FAsFloat;
};

class TIntegerLiteral : public TExpression {
public:
    explicit TIntegerLiteral(int32_t Value) : FAsInteger(Value) {}
    int32_t AsInteger() const override { return FAsInteger; }
    TExprType ExprType() const override { return ttInteger; }
    const char* ClassName() const override { return "TIntegerLiteral"; }

private:
    int32_t FAsInteger;
};

class TBooleanLiteral : public TExpression {
public:
    explicit TBooleanLiteral(bool Value) : FAsBoolean(Value) {}
    bool AsBoolean() const override { return FAsBoolean; }
    TExprType ExprType() const override { return ttBoolean; }
    const char* ClassName() const override { return "TBooleanLiteral"; }

private:
    bool FAsBoolean;
};

// The kind two operands combine in: the earlier of two non-object kinds;
// two objects give ttObject; an object with anything else raises
// "Type <first> is incompatible with type <second>".
TExprType CommonOperandType(TExprType First, TExprType Second);
// The kind of Op applied to OperandType; raises
// "Operator <op> incompatible with <kind>" for a pair the language lacks.
TExprType ResultType(TOperator Op, TExprType OperandType);

// NOT, unary plus and minus. Creation raises "<op> is not simple unary
// operator" for any other operator. Its kind is checked when asked.
class TUnaryOp : public TExpression {
public:
    TUnaryOp(TOperator Op, IValuePtr Operand);
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TExprType ExprType() const override { return ResultType(Operator, OperandType); }
    const char* ClassName() const override { return "TUnaryOp"; }

private:
    IValuePtr Operand;
    TExprType OperandType;
    TOperator Operator;
};

// Arithmetic, bitwise, logical and text operators. Creation computes the
// common operand type (raising for an object with a non-object) and raises
// "<op> is not a simple binary operator" for NOT and the relations. The
// result kind is checked by ExprType and at the start of the text, float
// and integer reads. AND and OR skip the second operand when the first
// decides a Boolean result.
class TBinaryOp : public TExpression {
public:
    TBinaryOp(TOperator Op, IValuePtr First, IValuePtr Second);
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TExprType ExprType() const override { return ResultType(Operator, OperandType); }
    const char* ClassName() const override { return "TBinaryOp"; }

private:
    IValuePtr Operand1;
    IValuePtr Operand2;
    TOperator Operator;
    TExprType OperandType;
};

// "=", "<>", "<", ">", "<=", ">=" in the common operand type: texts by byte
// value, floats, signed integers; Booleans allow only "=" and "<>" (others
// raise "cannot apply <op> to boolean operands"); objects and enumerated
// values compare false. Creation raises "<op> is not relational operator"
// for other operators.
class TRelationalOp : public TExpression {
public:
    TRelationalOp(TOperator Op, IValuePtr First, IValuePtr Second);
    std::string AsString() const override;
    double AsFloat() const override;
    int32_t AsInteger() const override;
    bool AsBoolean() const override;
    TExprType ExprType() const override { return ttBoolean; }
    const char* ClassName() const override { return "TRelationalOp"; }

private:
    IValuePtr Operand1;
    IValuePtr Operand2;
    TExprType OperandType;
    TOperator Operator;
};

// ---- Checked arithmetic, shared by the operator and function nodes --------
// Each raises the platform's arithmetic error where the processor would trap.

// X / Y: EZeroDivide for a non-zero X over zero, EInvalidOp for 0 / 0.
double FloatDivide(double X, double Y);
// Natural logarithm: EZeroDivide for 0, EInvalidOp below 0.
double FloatLn(double X);
// Exp(Ln(X) * Y), the evaluator's power.
double FloatPower(double X, double Y);
// R, the result of an operation on the finite operands X and Y; EOverflow
// when R is infinite, EInvalidOp when it is NaN. Non-finite operands pass.
double CheckFloat(double R, double X, double Y = 0);
// X truncated / rounded (halves to even) to 64 bits; EInvalidOp when X is
// NaN or outside the 64-bit range.
int64_t FloatTrunc(double X);
int64_t FloatRound(double X);

// Text of decimal digits with at most one "." and an optional exponent ("E"
// or "e", an optional sign, digits), read with "." as the separator
// whatever the locale. False when the text has another form or its value is
// beyond the double's range; a value below the range underflows to 0.
bool DecimalTextToFloat(std::string_view Text, double& Value);

} // namespace corvane
