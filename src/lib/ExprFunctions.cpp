/*
 * Evaluates the expression nodes that take parameters or read an object's property. Constructors
 * fix a node's kind and, for casts and properties, refuse impossible combinations; ParametersValid
 * lets a caller test the other shapes before reading. A value is computed on each As... call by
 * pulling from the parameter nodes, so nothing is cached and errors in an operand surface at the
 * read. A read in a kind that a node does not handle itself goes to the TExpression version. The
 * two text parsers at the top serve the typecasts, which turn a refused text into an expression
 * error.
 */
#include "lib/ExprFunctions.h"

#include <cmath>
#include <numbers>

#include "lib/HashTable.h"
#include "lib/NumberUnit.h"
#include "lib/StringUnit.h"
#include "platform/CodePage.h"
#include "platform/Format.h"

namespace corvane {

namespace {


// Leading blanks, an optional sign, then decimal digits that fit the signed
// range or "$" and hex digits that fit 32 bits (taken as signed).
bool TextToInt32(std::string_view S, int32_t& Value) {
    size_t i = 0;
    while (i < S.size() && S[i] == ' ') ++i;
    bool negative = false;
    if (i < S.size() && (S[i] == '-' || S[i] == '+')) negative = S[i++] == '-';
    if (i < S.size() && S[i] == '$') {
        // A "$" with no digit after it is refused.
        if (++i == S.size()) return false;
        uint64_t v = 0;
        for (; i < S.size(); ++i) {
            const int d = HexNibble(S[i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<uint64_t>(d);
            // Checked after each digit, so v stays within 32 bits before the next multiplication
            // and cannot overflow 64.
            if (v > 0xFFFFFFFFu) return false;
        }
        const uint32_t u = static_cast<uint32_t>(v);
        // Negation is done unsigned, where wrapping is defined: "$FFFFFFFF" gives -1, and so does
        // "-$1".
        Value = static_cast<int32_t>(negative ? 0u - u : u);
        return true;
    }
    if (i == S.size()) return false;
    int64_t v = 0;
    for (; i < S.size(); ++i) {
        if (S[i] < '0' || S[i] > '9') return false;
        v = v * 10 + (S[i] - '0');
        // The limit in the loop is one above the positive maximum so that "-2147483648" gets
        // through; the same digits without a minus are refused after the sign is applied.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return false;
    Value = static_cast<int32_t>(v);
    return true;
}

// Blanks around, an optional sign, digits with at most one ".", an optional
// exponent with its own sign; "." is the separator whatever the locale.
bool TextToDouble(std::string_view S, double& Value) {
    const size_t first = S.find_first_not_of(' ');
    if (first == std::string_view::npos) return false;
    // Trailing blanks are cut here, unlike in TextToInt32, which refuses "12 ". At least one
    // character remains, so S[0] can be read below.
    S = S.substr(first, S.find_last_not_of(' ') - first + 1);
    size_t i = 0;
    bool negative = false;
    if (S[i] == '-' || S[i] == '+') negative = S[i++] == '-';
    const size_t start = i;
    size_t digits = 0;
    while (i < S.size() && S[i] >= '0' && S[i] <= '9') ++i, ++digits;
    if (i < S.size() && S[i] == '.')
        for (++i; i < S.size() && S[i] >= '0' && S[i] <= '9'; ++i) ++digits;
    // Digits on both sides of the point are counted together: "5." and ".5" pass, "." does not.
    if (digits == 0) return false;
    if (i < S.size() && (S[i] == 'E' || S[i] == 'e')) {
        ++i;
        if (i < S.size() && (S[i] == '-' || S[i] == '+')) ++i;
        const size_t expStart = i;
        while (i < S.size() && S[i] >= '0' && S[i] <= '9') ++i;
        // An exponent mark needs at least one digit: "1E" and "1E+" are refused.
        if (i == expStart) return false;
    }
    if (i != S.size()) return false;
    double v = 0;
    // The converter gets the text without its sign: "-2.5E1" passes "2.5E1", and 25 is negated
    // afterwards. Value stays untouched on failure.
    if (!DecimalTextToFloat(S.substr(start), v)) return false;
    Value = negative ? -v : v;
    return true;
}

} // namespace

// ---- Parameter lists -----------------------------------------------------------

const IValuePtr& TParameterList::GetParam(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw EListError(Format("List index out of bounds (%d)", {Index}));
    return FItems[static_cast<size_t>(Index)];
}

const IValuePtr& TFunction::GetParam(int32_t Index) const {
    // A node without a list raises the same error as an index outside a list, so callers need not
    // tell the two apart.
    if (!FParameterList) throw EListError(Format("List index out of bounds (%d)", {Index}));
    return FParameterList->GetParam(Index);
}

// ---- TTypeCast ------------------------------------------------------------------

TTypeCast::TTypeCast(TExprType Target, std::unique_ptr<TParameterList> ParameterList)
    : TFunction(std::move(ParameterList)), Operator(Target) {
    if (Target == ttEnumerated) RaiseExpr("Cannot cast to enumerated", {});
    // The count must be checked before GetParam(0), which would otherwise raise EListError instead
    // of this message.
    if (ParameterCount() != 1) RaiseExpr("Invalid parameters to typecast", {});
    OperandType = GetParam(0)->ExprType();
    // Objects cast only to an object or to text, and nothing but an object casts to an object:
    // STRING(obj) is accepted, INTEGER(obj) is not.
    if ((Target == ttObject && OperandType != ttObject) ||
        (OperandType == ttObject && Target != ttObject && Target != ttString))
        RaiseExpr("Type %s is incompatible with type %s", {ExprTypeName(Target), ExprTypeName(OperandType)});
}

TObject* TTypeCast::AsObject() const {
    if (Operator == ttObject) return GetParam(0)->AsObject();
    return TExpression::AsObject();
}

std::string TTypeCast::AsString() const {
    if (Operator == ttString) return GetParam(0)->AsString();
    return TExpression::AsString();
}

double TTypeCast::AsFloat() const {
    // Only a read in the target kind converts the operand here.
    if (Operator != ttFloat) return TExpression::AsFloat();
    const IValuePtr& p = GetParam(0);
    if (OperandType != ttString) return p->AsFloat();
    const std::string text = p->AsString();
    double v = 0;
    if (!TextToDouble(text, v)) RaiseExpr("Cannot convert %s to float", {text});
    return v;
}

int32_t TTypeCast::AsInteger() const {
    if (Operator != ttInteger) return TExpression::AsInteger();
    const IValuePtr& p = GetParam(0);
    if (OperandType == ttString) {
        const std::string text = p->AsString();
        int32_t v = 0;
        if (!TextToInt32(text, v)) RaiseExpr("Cannot convert %s to integer", {text});
        return v;
    }
    // Going through unsigned 64 bits keeps the low 32 bits instead of failing on a large value:
    // -1.9 gives -1, 4294967297.0 gives 1.
    if (OperandType == ttFloat) return static_cast<int32_t>(static_cast<uint64_t>(FloatTrunc(p->AsFloat())));
    return p->AsInteger();
}

bool TTypeCast::AsBoolean() const {
    if (Operator != ttBoolean) return TExpression::AsBoolean();
    const IValuePtr& p = GetParam(0);
    switch (OperandType) {
    case ttString: {
        // The upper-cased text is also what the error shows, so "yes" is reported as YES. Blanks
        // are not trimmed: " TRUE" is refused.
        const std::string text = UpperCase(p->AsString());
        if (text == "TRUE") return true;
        if (text == "FALSE") return false;
        RaiseExpr("Cannot convert %s to Boolean", {text});
    }
    // A tiny magnitude such as 1E-31 counts as false, and so does a NaN, since the comparison
    // fails.
    case ttFloat: return std::fabs(p->AsFloat()) > 1E-30;
    case ttInteger: return p->AsInteger() != 0;
    default: return p->AsBoolean();
    }
}

// ---- TMathExpression -------------------------------------------------------------

bool TMathExpression::ParametersValid() const {
    if (Operator == mfPi) return true;
    const int32_t wanted = Operator == mfPower ? 2 : 1;
    // The exact count is settled first, so the loop never asks for a missing parameter.
    if (ParameterCount() != wanted) return false;
    for (int32_t i = 0; i < wanted; ++i)
        if (!GetParam(i)->CanReadAs(ttFloat)) return false;
    return true;
}

TExprType TMathExpression::ExprType() const {
    return Operator == mfTrunc || Operator == mfRound ? ttInteger : ttFloat;
}

double TMathExpression::AsFloat() const {
    if (Operator == mfPi) return std::numbers::pi;
    if (Operator == mfTrunc || Operator == mfRound) return TExpression::AsFloat();
    // PI has to be answered before this line, because it may have no parameter to read.
    const double x = GetParam(0)->AsFloat();
    switch (Operator) {
    case mfAbs: return std::fabs(x);
    case mfArcTan: return std::atan(x);
    case mfCos: return CheckFloat(std::cos(x), x);
    case mfExp: return CheckFloat(std::exp(x), x);
    // The fraction keeps the sign of x: -2.75 gives -0.75 here and -2 for mfInt.
    case mfFrac: return x - std::trunc(x);
    case mfInt: return std::trunc(x);
    case mfLn: return FloatLn(x);
    case mfSin: return CheckFloat(std::sin(x), x);
    case mfSqr: return CheckFloat(x * x, x);
    case mfSqrt:
        // Negative zero is not below 0 and goes on to std::sqrt.
        if (x < 0) throw EInvalidOp("Invalid floating point operation");
        return std::sqrt(x);
    case mfPower: return FloatPower(x, GetParam(1)->AsFloat());
    default: return TExpression::AsFloat();
    }
}

int32_t TMathExpression::AsInteger() const {
    switch (Operator) {
    // TRUNC and ROUND cut the 64-bit result to its low 32 bits: TRUNC of 4294967301.0 gives 5.
    case mfTrunc: return static_cast<int32_t>(static_cast<uint64_t>(FloatTrunc(GetParam(0)->AsFloat())));
    case mfRound: return static_cast<int32_t>(static_cast<uint64_t>(FloatRound(GetParam(0)->AsFloat())));
    // ExprType calls ABS a float, but an integer read takes the parameter's integer directly and
    // never passes through a double.
    case mfAbs: {
        const int32_t v = GetParam(0)->AsInteger();
        // The absolute value of the lowest integer wraps to itself.
        return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v;
    }
    default: return TExpression::AsInteger();
    }
}

// ---- TStringExpression -----------------------------------------------------------

bool TStringExpression::ParametersValid() const {
    switch (Operator) {
    case sfUpper:
    case sfLower:
    case sfLength: return ParameterCount() == 1 && GetParam(0)->CanReadAs(ttString);
    case sfPos:
        return ParameterCount() == 2 && GetParam(0)->CanReadAs(ttString) && GetParam(1)->CanReadAs(ttString);
    case sfCopy:
        // The text only has to be readable as text, while start and count must be of kind integer:
        // a float count of 2.0 makes the node invalid.
        return ParameterCount() == 3 && GetParam(0)->CanReadAs(ttString) && GetParam(1)->ExprType() == ttInteger &&
               GetParam(2)->ExprType() == ttInteger;
    }
    // Reached only for an operator value outside the enumeration.
    return false;
}

TExprType TStringExpression::ExprType() const {
    return Operator == sfPos || Operator == sfLength ? ttInteger : ttString;
}

std::string TStringExpression::AsString() const {
    switch (Operator) {
    case sfUpper: return UpperCase(GetParam(0)->AsString());
    case sfLower: return LowerCase(GetParam(0)->AsString());
    case sfCopy: {
        const std::string text = GetParam(0)->AsString();
        // Start is read into a local first, because the order in which call arguments are
        // evaluated is not fixed. Errors thus surface in the order text, start, count.
        const int32_t start = GetParam(1)->AsInteger();
        return CopyA(text, start, GetParam(2)->AsInteger());
    }
    default: return TExpression::AsString();
    }
}

int32_t TStringExpression::AsInteger() const {
    switch (Operator) {
    case sfPos: {
        const std::string sub = GetParam(0)->AsString();
        const std::string text = GetParam(1)->AsString();
        // find would locate an empty text at offset 0 and yield position 1; here it counts as
        // absent.
        if (sub.empty()) return 0;
        const size_t at = text.find(sub);
        // Offsets count from 0 and positions from 1: "lo" in "hello" is found at 3 and gives 4. An
        // offset whose position would not fit 32 bits gives 0.
        return at == std::string::npos || at >= INT32_MAX ? 0 : static_cast<int32_t>(at + 1);
    }
    case sfLength: {
        const size_t n = GetParam(0)->AsString().size();
        // Longer texts report the largest integer rather than wrapping to a negative length.
        return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    }
    default: return TExpression::AsInteger();
    }
}

// ---- TConditional ----------------------------------------------------------------

TConditional::TConditional(std::unique_ptr<TParameterList> ParameterList) : TFunction(std::move(ParameterList)) {
    // The shape is not checked yet, so the kind is taken only if a then-value exists; otherwise it
    // stays ttBoolean. Not raising here leaves the precise message to CheckParameters.
    if (ParameterCount() >= 2) CommonType = GetParam(1)->ExprType();
}

bool TConditional::ParametersValid() const {
    return ParameterCount() == 3 && GetParam(0)->ExprType() == ttBoolean &&
           GetParam(1)->ExprType() == GetParam(2)->ExprType();
}

void TConditional::CheckParameters() const {
    // The count comes first because the later checks read all three parameters.
    if (ParameterCount() != 3) RaiseExpr("IF must have 3 parameters", {});
    if (GetParam(0)->ExprType() != ttBoolean) RaiseExpr("First parameter to If must be Boolean", {});
    if (GetParam(1)->ExprType() != GetParam(2)->ExprType()) RaiseExpr("IF options must be the same type", {});
}

const IValuePtr& TConditional::Chosen() const {
    const bool condition = GetParam(0)->AsBoolean();
    // The other value is never evaluated, so IF(x > 0, LN(x), 0.0) does not reach LN for x = 0.
    // The reference points into the node's own parameter list.
    return GetParam(condition ? 1 : 2);
}

std::string TConditional::AsString() const { return Chosen()->AsString(); }
double TConditional::AsFloat() const { return Chosen()->AsFloat(); }
int32_t TConditional::AsInteger() const { return Chosen()->AsInteger(); }
bool TConditional::AsBoolean() const { return Chosen()->AsBoolean(); }

// ---- TObjectProperty -------------------------------------------------------------

namespace {

// These kinds share the GetOrd getter, so each of them can be read as an integer, Booleans and
// other enumerations included.
bool IsOrdinalKind(TTypeKind Kind) {
    return Kind == tkInteger || Kind == tkChar || Kind == tkWChar || Kind == tkEnumeration;
}

// The evaluator's kind of a property, or raises when the property cannot be
// read: an unsupported type, or no getter for its type.
TExprType PropertyKind(const TPropInfo& Prop, std::string_view Name) {
    const TTypeInfo* type = Prop.PropType;
    if (type) {
        switch (type->Kind) {
        case tkInteger:
        case tkChar:
        case tkWChar:
            // A missing getter leaves the switch and ends in the same error as an unsupported
            // kind. The read methods rely on this and call their getter without testing it.
            if (Prop.GetOrd) return ttInteger;
            break;
        case tkEnumeration:
            // Boolean is an enumeration recognised by the address of its type descriptor, not by
            // its name; one with another descriptor is ttEnumerated.
            if (Prop.GetOrd) return type == &BooleanTypeInfo ? ttBoolean : ttEnumerated;
            break;
        case tkFloat:
            if (Prop.GetFloat) return ttFloat;
            break;
        case tkString:
        case tkLString:
            if (Prop.GetStr) return ttString;
            break;
        case tkWString:
            if (Prop.GetWideStr) return ttString;
            break;
        case tkClass:
            if (Prop.GetObject) return ttObject;
            break;
        default: break;
        }
    }
    RaiseExpr("Property %s unsupported type", {std::string(Name)});
}

} // namespace

// PropInfo is looked up with Obj, so Obj must stay declared before it in the class: members are
// initialised in declaration order. The object node itself is not kept.
TObjectProperty::TObjectProperty(const IValuePtr& Object, std::string_view PropName)
    : Obj(Object->AsObject()), PropInfo(FindPublishedProperty(Obj, PropName)) {
    // Must precede PropertyKind, which gets the descriptor by reference.
    if (!PropInfo)
        RaiseExpr("%s is not published property of %s", {std::string(PropName), ObjectClassName(Obj)});
    PropType = PropertyKind(*PropInfo, PropName);
}

TObject* TObjectProperty::AsObject() const {
    if (PropType == ttObject) return PropInfo->GetObject(*Obj);
    return TExpression::AsObject();
}

std::string TObjectProperty::AsString() const {
    // Chosen by the type's own kind, because PropType is ttString for both 8-bit and wide strings,
    // which have different getters. PropertyKind has already refused a null type.
    switch (PropInfo->PropType->Kind) {
    case tkString:
    case tkLString: return PropInfo->GetStr(*Obj);
    case tkWString: return WideToAnsi(PropInfo->GetWideStr(*Obj));
    case tkEnumeration: return EnumValueName(*PropInfo->PropType, PropInfo->GetOrd(*Obj));  // "True" too
    default: return TExpression::AsString();
    }
}

double TObjectProperty::AsFloat() const {
    if (PropType == ttFloat) return PropInfo->GetFloat(*Obj);
    return TExpression::AsFloat();
}

int32_t TObjectProperty::AsInteger() const {
    // Tests the type's kind rather than PropType, so an enumeration yields its ordinal although
    // its PropType is not ttInteger.
    if (IsOrdinalKind(PropInfo->PropType->Kind)) return PropInfo->GetOrd(*Obj);
    return TExpression::AsInteger();
}

bool TObjectProperty::AsBoolean() const {
    // Any ordinal other than 0 is true; enumerations other than Boolean go to the base class.
    if (PropType == ttBoolean) return PropInfo->GetOrd(*Obj) != 0;
    return TExpression::AsBoolean();
}

} // namespace corvane
