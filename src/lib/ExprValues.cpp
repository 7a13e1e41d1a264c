/*
 * Computes the values of expression trees. The operator nodes check their operands and fix the
 * common kind when they are built; the value is worked out anew at each read, when a node asks its
 * operands through the As... methods. TExpression supplies conversions between kinds, which rest
 * on the reader of the node's own kind, so a derived node must override that one. Type faults
 * raise EExpression through RaiseExpr, while the checked functions raise arithmetic errors such as
 * EOverflow.
 */
#include "lib/ExprValues.h"

#include <charconv>
#include <cmath>

#include "lib/HashTable.h"
#include "lib/StringUnit.h"
#include "platform/Format.h"

namespace corvane {

// Must not return: callers such as the default branch of TExpression::AsString have no return
// statement after it.
void RaiseExpr(std::string_view Pattern, std::initializer_list<TVarRec> Args) {
    throw EExpression(Format(Pattern, Args));
}

namespace {

// Indexed by the enumerator, as is kOperatorNames below, so the order of both must follow their
// enums.
const char* const kExprTypeNames[] = {"Object", "String", "Float", "Integer", "Enumerated", "Boolean"};
const char* const kOperatorNames[] = {"opNot",  "opExp",   "opMult", "opDivide", "opDiv", "opMod", "opAnd",
                                      "opShl",  "opShr",   "opPlus", "opMinus",  "opOr",  "opXor", "opEq",
                                      "opNEq",  "opLT",    "opGT",   "opLTE",    "opGTE"};

// The code tells which reader met an operator or kind it has no case for: 6 is
// TUnaryOp::AsInteger; 10 to 13 are the String, Float, Integer and Boolean readers of TBinaryOp.
[[noreturn]] void RaiseInternal(int32_t Code) {
    RaiseExpr("Internal parser error. Code %d", {Code});
}

// Target becomes part of the pattern and the kind fills its %s, so Target must hold no % itself.
// ttFloat with "boolean" gives "Cannot read Float as boolean".
[[noreturn]] void RaiseCannotRead(TExprType Kind, const char* Target) {
    const std::string pattern = std::string("Cannot read %s as ") + Target;
    RaiseExpr(pattern, {ExprTypeName(Kind)});
}

const char* BoolText(bool B) { return B ? "TRUE" : "FALSE"; }

bool IsDecimalDigit(char C) { return C >= '0' && C <= '9'; }

// Counts on the six relations standing together in the enum, from opEq to opGTE.
bool IsRelational(TOperator Op) { return Op >= opEq && Op <= opGTE; }

// Runs in the constructors' initializer lists, so a null operand raises before the constructor
// body asks it for its kind.
IValuePtr Required(IValuePtr Node) {
    if (!Node) throw EArgumentError("Missing operand");
    return Node;
}

// 32-bit wrapping arithmetic through unsigned values.
int32_t Wrap(uint32_t V) { return static_cast<int32_t>(V); }

// When an operand is NaN, opNEq is true and the other relations are false.
template <typename T>
bool Compare(TOperator Op, const T& A, const T& B) {
    switch (Op) {
    case opEq: return A == B;
    case opNEq: return A != B;
    case opLT: return A < B;
    case opGT: return A > B;
    case opLTE: return A <= B;
    case opGTE: return A >= B;
    default: return false;
    }
}

} // namespace

const char* ExprTypeName(TExprType Kind) {
    return Kind <= ttBoolean ? kExprTypeNames[Kind] : "Unknown";
}

const char* OperatorName(TOperator Op) {
    return Op <= opGTE ? kOperatorNames[Op] : "opUnknown";
}

// ---- Checked arithmetic -----------------------------------------------------

double CheckFloat(double R, double X, double Y) {
    // A result that is not finite is an error just when both operands were finite: 1E308 * 10
    // raises EOverflow, but an infinity or NaN that came in with an operand passes through.
    if (std::isfinite(R) || !std::isfinite(X) || !std::isfinite(Y)) return R;
    if (std::isnan(R)) throw EInvalidOp("Invalid floating point operation");
    throw EOverflow("Floating point overflow");
}

double FloatDivide(double X, double Y) {
    // 0 / 0 raises EInvalidOp and 5 / 0 raises EZeroDivide. An infinite or NaN X skips this and
    // CheckFloat lets its quotient pass.
    if (Y == 0 && std::isfinite(X)) {
        if (X == 0) throw EInvalidOp("Invalid floating point operation");
        throw EZeroDivide("Floating point division by zero");
    }
    return CheckFloat(X / Y, X, Y);
}

// A NaN fails both tests and comes back as NaN; -0.0 counts as zero.
double FloatLn(double X) {
    if (X == 0) throw EZeroDivide("Floating point division by zero");
    if (X < 0) throw EInvalidOp("Invalid floating point operation");
    return std::log(X);
}

// Works as exp(Y * ln X), so X must be above 0: zero raises EZeroDivide and a negative X raises
// EInvalidOp, whatever Y is. The result may differ from the exact power in the last digits.
double FloatPower(double X, double Y) {
    const double l = FloatLn(X);
    // The product needs its own check: an infinite p would count as an infinite operand in the
    // next line, and the overflow would pass unnoticed.
    const double p = CheckFloat(l * Y, l, Y);
    return CheckFloat(std::exp(p), p);
}

// The range test is negated so that a NaN, for which both comparisons are false, raises as well.
// The cast drops the fraction: -2.7 gives -2.
int64_t FloatTrunc(double X) {
    // -2^63 and 2^63 are exact doubles; every double between them fits.
    if (!(X >= -9223372036854775808.0 && X < 9223372036854775808.0))
        throw EInvalidOp("Invalid floating point operation");
    return static_cast<int64_t>(X);
}

int64_t FloatRound(double X) {
    double r = std::round(X);  // halves away from zero
    // Turns halves to the even neighbour: 2.5 first gives 3, which is odd, so 1 is taken off and 2
    // remains; 3.5 gives 4 and stays. copysign does the same below zero, where -2.5 gives -2.
    if (std::fabs(X - std::trunc(X)) == 0.5 && std::fmod(r, 2.0) != 0) r -= std::copysign(1.0, X);
    return FloatTrunc(r);
}

// Value is set when the result is true and left alone otherwise. Too small a number counts as
// success with 0; too large a number fails.
bool DecimalTextToFloat(std::string_view Text, double& Value) {
    double v = 0;
    const char* const last = Text.data() + Text.size();
    const auto [end, ec] = std::from_chars(Text.data(), last, v);
    // The whole text must be used up. The test of the first character refuses a leading minus and
    // the words "inf" and "nan", which from_chars would accept.
    if (end != last || Text.empty() || !(IsDecimalDigit(Text.front()) || Text.front() == '.')) return false;
    if (ec == std::errc()) {
        Value = v;
        return true;
    }
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range: overflow when the first significant digit stands at or
    // above the units, underflow otherwise.
    const size_t e = Text.find_first_of("eE");
    const std::string_view mantissa = Text.substr(0, e);
    int64_t magnitude = 0;
    if (e != std::string_view::npos) {
        std::string_view exp = Text.substr(e + 1);
        const bool negative = !exp.empty() && exp.front() == '-';
        if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
        // The cap keeps a long exponent from overflowing the 64-bit sum.
        for (const char d : exp) magnitude = std::min<int64_t>(magnitude * 10 + (d - '0'), 1000000);
        if (negative) magnitude = -magnitude;
    }
    // Without a dot the point is taken to stand after the last digit.
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // Adds the place of the first significant digit to the exponent. "1E999" gives 999 + 1 = 1000,
    // an overflow; "0.001E-400" gives -400 - 2 = -402, an underflow.
    if (first != std::string_view::npos)
        magnitude += first < dot ? static_cast<int64_t>(dot - first) : -static_cast<int64_t>(first - dot - 1);
    if (first != std::string_view::npos && magnitude > 0) return false;
    Value = 0;
    return true;
}

// ---- TExpression --------------------------------------------------------------

bool TExpression::CanReadAs(TExprType Kind) const {
    // Relies on the order of the kinds: a later kind can be read as an earlier one, so Integer
    // reads as Float or String but not as Boolean. Objects stand outside this order.
    const TExprType own = ExprType();
    if (own == ttObject || Kind == ttObject) return own == Kind;
    return own >= Kind;
}

const TTypeInfo& TExpression::TypeInfo() const {
    // Enumerated and Object have no general descriptor, so nodes of these kinds must override this
    // method. AsString depends on it for the name of an enumerated value.
    switch (ExprType()) {
    case ttString: return StringTypeInfo;
    case ttFloat: return FloatTypeInfo;
    case ttInteger: return IntegerTypeInfo;
    case ttBoolean: return BooleanTypeInfo;
    default: RaiseExpr("Cannot provide TypeInfo for %s", {ClassName()});
    }
}

std::string TExpression::AsString() const {
    const TExprType kind = ExprType();
    switch (kind) {
    case ttObject: return ObjectClassName(AsObject());
    case ttFloat: return FloatToStr(AsFloat());
    case ttInteger: return IntToStrA(AsInteger());
    case ttEnumerated: return EnumValueName(TypeInfo(), AsInteger());
    case ttBoolean: return BoolText(AsBoolean());
    default: RaiseCannotRead(kind, "String");
    }
}

// Kinds step down one reader at a time: a Boolean TRUE goes through AsInteger, which calls
// AsBoolean and gives 1, and ends as 1.0.
double TExpression::AsFloat() const {
    const TExprType kind = ExprType();
    if (kind == ttInteger || kind == ttEnumerated || kind == ttBoolean) return AsInteger();
    RaiseCannotRead(kind, "Float");
}

// Converts just Booleans. An Integer or Enumerated node that did not override this would raise
// here.
int32_t TExpression::AsInteger() const {
    const TExprType kind = ExprType();
    if (kind == ttBoolean) return AsBoolean() ? 1 : 0;
    RaiseCannotRead(kind, "Integer");
}

bool TExpression::AsBoolean() const { RaiseCannotRead(ExprType(), "boolean"); }

TObject* TExpression::AsObject() const { RaiseCannotRead(ExprType(), "object"); }

std::string TExpression::TypeName() const { return std::string(TypeInfo().Name); }

// ---- Typing rules -------------------------------------------------------------

TExprType CommonOperandType(TExprType First, TExprType Second) {
    if (First == ttObject || Second == ttObject) {
        if (First == Second) return ttObject;
        RaiseExpr("Type %s is incompatible with type %s", {ExprTypeName(First), ExprTypeName(Second)});
    }
    // The earlier kind is the one both sides can be read as: Integer with Float gives Float,
    // Boolean with Integer gives Integer, and String with any of these gives String.
    return First < Second ? First : Second;
}

// Raises for each pair not listed, relations included. Integers divided with "/" give Float, so 7
// / 2 is 3.5, while 7 DIV 2 stays Integer and is 3.
TExprType ResultType(TOperator Op, TExprType OperandType) {
    switch (OperandType) {
    case ttString:
        if (Op == opPlus) return ttString;
        break;
    case ttFloat:
        if (Op == opExp || Op == opMult || Op == opDivide || Op == opPlus || Op == opMinus) return ttFloat;
        break;
    case ttInteger:
        switch (Op) {
        case opNot: case opMult: case opDiv: case opMod: case opAnd: case opShl:
        case opShr: case opPlus: case opMinus: case opOr: case opXor:
            return ttInteger;
        case opExp: case opDivide:
            return ttFloat;
        default: break;
        }
        break;
    case ttBoolean:
        if (Op == opNot || Op == opAnd || Op == opOr || Op == opXor) return ttBoolean;
        break;
    default: break;
    }
    RaiseExpr("Operator %s incompatible with %s", {OperatorName(Op), ExprTypeName(OperandType)});
}

// ---- TUnaryOp -----------------------------------------------------------------

TUnaryOp::TUnaryOp(TOperator Op, IValuePtr Node) : Operand(Required(std::move(Node))), Operator(Op) {
    if (Op != opNot && Op != opPlus && Op != opMinus)
        RaiseExpr("%s is not simple unary operator", {OperatorName(Op)});
    OperandType = Operand->ExprType();
}

double TUnaryOp::AsFloat() const {
    switch (Operator) {
    case opPlus: return Operand->AsFloat();
    case opMinus: return -Operand->AsFloat();
    // NOT has no Float form of its own; the base method converts what AsInteger below returns.
    default: return TExpression::AsFloat();
    }
}

// Minus wraps, so the lowest integer stays itself. NOT flips all bits of an Integer, so NOT 5 is
// -6, but turns a Boolean into 0 or 1.
int32_t TUnaryOp::AsInteger() const {
    switch (Operator) {
    case opPlus: return Operand->AsInteger();
    case opMinus: return Wrap(0u - static_cast<uint32_t>(Operand->AsInteger()));
    default:
        if (OperandType == ttInteger) return ~Operand->AsInteger();
        if (OperandType == ttBoolean) return Operand->AsBoolean() ? 0 : 1;
        RaiseInternal(6);
    }
}

bool TUnaryOp::AsBoolean() const {
    if (Operator == opNot && OperandType == ttBoolean) return !Operand->AsBoolean();
    return TExpression::AsBoolean();
}

// ---- TBinaryOp ----------------------------------------------------------------

TBinaryOp::TBinaryOp(TOperator Op, IValuePtr First, IValuePtr Second)
    : Operand1(Required(std::move(First))), Operand2(Required(std::move(Second))), Operator(Op) {
    // Raises when an object is paired with a plain value, so such a pair fails when the node is
    // built and not at a read.
    OperandType = CommonOperandType(Operand1->ExprType(), Operand2->ExprType());
    if (Op == opNot || IsRelational(Op)) RaiseExpr("%s is not a simple binary operator", {OperatorName(Op)});
}

std::string TBinaryOp::AsString() const {
    switch (ExprType()) {
    case ttString:
        // Both sides are read as text whatever their own kind: '1' + 2 gives "12".
        if (Operator == opPlus) return Operand1->AsString() + Operand2->AsString();
        RaiseInternal(10);
    case ttFloat: return FloatToStr(AsFloat());
    case ttInteger: return IntToStrA(AsInteger());
    case ttBoolean: return BoolText(AsBoolean());
    default: RaiseInternal(10);
    }
}

double TBinaryOp::AsFloat() const {
    switch (ExprType()) {
    case ttFloat: {
        // Reading into locals fixes the order: if both operands raise, the left one's error comes
        // out.
        const double x = Operand1->AsFloat();
        const double y = Operand2->AsFloat();
        switch (Operator) {
        case opExp: return FloatPower(x, y);
        case opMult: return CheckFloat(x * y, x, y);
        case opDivide: return FloatDivide(x, y);
        case opPlus: return CheckFloat(x + y, x, y);
        case opMinus: return CheckFloat(x - y, x, y);
        default: RaiseInternal(11);
        }
    }
    case ttInteger: return AsInteger();
    case ttBoolean: return AsBoolean() ? 1 : 0;
    default: return 0;
    }
}

int32_t TBinaryOp::AsInteger() const {
    switch (ExprType()) {
    case ttInteger: {
        const int32_t a = Operand1->AsInteger();
        const int32_t b = Operand2->AsInteger();
        const uint32_t ua = static_cast<uint32_t>(a);
        const uint32_t ub = static_cast<uint32_t>(b);
        switch (Operator) {
        case opMult: return Wrap(ua * ub);
        case opDiv:
            if (b == 0) throw EDivByZero("Division by zero");
            if (b == -1) return Wrap(0u - ua);  // INT32_MIN DIV -1 wraps to itself
            // Division cuts toward zero and the remainder takes the sign of a: -7 DIV 2 is -3 and
            // -7 MOD 2 is -1.
            return a / b;
        case opMod:
            if (b == 0) throw EDivByZero("Division by zero");
            // INT32_MIN % -1 is undefined in C++, and a remainder by -1 is 0 in any case.
            if (b == -1) return 0;
            return a % b;
        case opAnd: return a & b;
        case opOr: return a | b;
        case opXor: return a ^ b;
        // The mask keeps the count in 0 to 31, since a shift by 32 or more is undefined in C++: 1
        // SHL 33 is 2.
        case opShl: return Wrap(ua << (ub & 31));
        // Shifts the unsigned value, so zeros come in at the top: -1 SHR 28 is 15.
        case opShr: return Wrap(ua >> (ub & 31));
        case opPlus: return Wrap(ua + ub);
        case opMinus: return Wrap(ua - ub);
        default: RaiseInternal(12);
        }
    }
    case ttBoolean: return AsBoolean() ? 1 : 0;
    default: return 0;
    }
}

// AND and OR skip the right operand when the left one decides, so FALSE AND (1 DIV 0 = 1) is FALSE
// and raises nothing. This holds for Boolean reads; AsInteger reads both operands of an Integer
// AND.
bool TBinaryOp::AsBoolean() const {
    switch (Operator) {
    case opAnd: return Operand1->AsBoolean() && Operand2->AsBoolean();
    case opOr: return Operand1->AsBoolean() || Operand2->AsBoolean();
    case opXor: {
        const bool a = Operand1->AsBoolean();
        return a != Operand2->AsBoolean();
    }
    default: RaiseInternal(13);
    }
}

// ---- TRelationalOp ------------------------------------------------------------

TRelationalOp::TRelationalOp(TOperator Op, IValuePtr First, IValuePtr Second)
    : Operand1(Required(std::move(First))), Operand2(Required(std::move(Second))), Operator(Op) {
    // The common kind decides how the sides are compared: 10 < '9' compares as text and is TRUE,
    // because "1" comes before "9".
    OperandType = CommonOperandType(Operand1->ExprType(), Operand2->ExprType());
    if (!IsRelational(Op)) RaiseExpr("%s is not relational operator", {OperatorName(Op)});
}

bool TRelationalOp::AsBoolean() const {
    switch (OperandType) {
    case ttString: {
        const std::string a = Operand1->AsString();
        const std::string b = Operand2->AsString();
        // CompareStr gives a negative, zero or positive number, so comparing it with 0 applies the
        // operator to the strings.
        const int c = CompareStr(a, b);
        return Compare(Operator, c, 0);
    }
    case ttFloat: {
        const double x = Operand1->AsFloat();
        return Compare(Operator, x, Operand2->AsFloat());
    }
    case ttInteger: {
        const int32_t a = Operand1->AsInteger();
        return Compare(Operator, a, Operand2->AsInteger());
    }
    case ttBoolean: {
        // Raised at the read and not when the node is built, so TRUE < FALSE parses without an
        // error.
        if (Operator != opEq && Operator != opNEq)
            RaiseExpr("cannot apply %s to boolean operands", {OperatorName(Operator)});
        const bool a = Operand1->AsBoolean();
        return Compare(Operator, a, Operand2->AsBoolean());
    }
    default: return false;
    }
}

// The other readers all derive from AsBoolean, so each of them runs the comparison again.
std::string TRelationalOp::AsString() const { return BoolText(AsBoolean()); }
double TRelationalOp::AsFloat() const { return AsBoolean() ? 1 : 0; }
int32_t TRelationalOp::AsInteger() const { return AsBoolean() ? 1 : 0; }

} // namespace corvane
