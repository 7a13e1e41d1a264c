/*
 * Turns expression text into a tree of value nodes by recursive descent, without computing the
 * result. ParseExpression makes a TExprParser for the call and Parse starts at level 1; each level
 * asks the next tighter one for its operands, down to ParseFactor, which picks a reader by the
 * first character or recurses for signs and brackets. The readers share the position FPos and move
 * it past what they take, while ReadOperator just looks, so that an operator can be left to a
 * looser level. New nodes pass through Node, which limits the depth of the tree, and TNestingGuard
 * limits the recursion.
 */
#include "lib/ExprParser.h"

#include <algorithm>

#include "lib/HashTable.h"
#include "lib/NumberUnit.h"
#include "platform/Format.h"

namespace corvane {

namespace {

// Bytes from 128 up are not blanks whether char is signed or not: they are negative or above 32.
bool IsBlank(char C) { return C >= 1 && C <= 32; }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }
bool IsIdentChar(char C) { return IsLetter(C) || IsDigit(C) || C == '_'; }
char UpChar(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 32) : C; }

// The level that builds a binary node of Op: 1 relations, 2 adding,
// 3 terms, 4 power; 0 for NOT, which no level joins.
int LevelOf(TOperator Op) {
    // ParseLevel takes an operator when this number equals its own level, so moving an operator to
    // another case changes how it binds. 0 equals no level: in "1 NOT 2" each level stops at NOT
    // and Parse reports "N not appropriate".
    switch (Op) {
    case opEq: case opNEq: case opLT: case opGT: case opLTE: case opGTE: return 1;
    case opPlus: case opMinus: case opOr: case opXor: return 2;
    case opMult: case opDivide: case opDiv: case opMod: case opAnd: case opShl: case opShr: return 3;
    case opExp: return 4;
    default: return 0;
    }
}

// Name is in capitals because ReadOperator upper-cases the word before comparing. The first entry
// that fits wins: SH reads as SHL as long as SHL stands before SHR.
struct TWordOperator {
    std::string_view Name;
    TOperator Op;
};
// In the order a short word is matched against.
constexpr TWordOperator kWordOperators[] = {
    {"NOT", opNot}, {"DIV", opDiv}, {"MOD", opMod}, {"AND", opAnd},
    {"SHL", opShl}, {"SHR", opShr}, {"OR", opOr},   {"XOR", opXor},
};

// Value holds an enumerator of TExprType, TMF or TSF as a plain byte, so one table type and one
// FindName serve the three enums; ParseIdentifier casts it back.
struct TNamedKind {
    std::string_view Name;
    uint8_t Value;
};
constexpr TNamedKind kKindNames[] = {
    {"OBJECT", ttObject},   {"STRING", ttString},         {"FLOAT", ttFloat},
    {"INTEGER", ttInteger}, {"ENUMERATED", ttEnumerated}, {"BOOLEAN", ttBoolean},
};
constexpr TNamedKind kMathNames[] = {
    {"TRUNC", mfTrunc}, {"ROUND", mfRound}, {"ABS", mfAbs}, {"ARCTAN", mfArcTan}, {"COS", mfCos},
    {"EXP", mfExp},     {"FRAC", mfFrac},   {"INT", mfInt}, {"LN", mfLn},         {"PI", mfPi},
    {"SIN", mfSin},     {"SQR", mfSqr},     {"SQRT", mfSqrt}, {"POWER", mfPower},
};
constexpr TNamedKind kTextNames[] = {
    {"UPPER", sfUpper}, {"LOWER", sfLower}, {"COPY", sfCopy}, {"POS", sfPos}, {"LENGTH", sfLength},
};

// The match is exact, so table names stay in capitals like the names ParseIdentifier collects. The
// result points into a constant table and needs no release.
template <size_t N>
const TNamedKind* FindName(const TNamedKind (&Table)[N], std::string_view Name) {
    for (const TNamedKind& entry : Table)
        if (entry.Name == Name) return &entry;
    return nullptr;
}

constexpr size_t kMaxStringLiteral = 256;
// ParseHex raises when the count reaches this value, so it reads 255 digits at most, leading zeros
// included.
constexpr size_t kMaxHexDigits = 256;
constexpr size_t kMaxNumberLength = 28;

// Serves a single call of Parse, as FPos is not set back. It holds a view of the text and a
// reference to the resolver, so both must outlive it; ParseExpression uses it as a temporary
// within one statement.
class TExprParser {
public:
    TExprParser(std::string_view Text, const TIdentifierFunction& IdentifierFunction)
        : FText(Text.substr(0, Text.find('\0'))), FIdentifierFunction(IdentifierFunction) {}

    IValuePtr Parse() {
        TNode root = ParseLevel(1);
        // ParseLevel has skipped the blanks, so what is left is a character that no level could
        // use: "1 2" gives "2 not appropriate".
        if (FPos < FText.size()) RaiseExpr("%s not appropriate", {std::string(1, FText[FPos])});
        return std::move(root.Value);
    }

private:
    // A node with the depth of its tree, which bounds the recursion of reads.
    struct TNode {
        IValuePtr Value;
        int32_t Depth = 1;
    };

    // One level of bracket, unary operator or parameter list.
    class TNestingGuard {
    public:
        explicit TNestingGuard(int32_t& Nesting) : FNesting(Nesting) {
            if (++FNesting > MaxExpressionNesting) {
                // The destructor does not run for an object whose constructor throws, so the count
                // is taken back here.
                --FNesting;
                RaiseExpr("Expression too complex");
            }
        }
        ~TNestingGuard() { --FNesting; }
        TNestingGuard(const TNestingGuard&) = delete;
        TNestingGuard& operator=(const TNestingGuard&) = delete;

    private:
        int32_t& FNesting;
    };

    std::string_view FText;
    size_t FPos = 0;
    const TIdentifierFunction& FIdentifierFunction;
    int32_t FNesting = 0;

    // Past the end this gives '\0', which FText cannot contain, since the constructor cuts the
    // text at the first zero byte. Callers can look ahead without a bounds check.
    char Peek(size_t Ahead = 0) const { return FPos + Ahead < FText.size() ? FText[FPos + Ahead] : '\0'; }
    bool AtEnd() const { return FPos >= FText.size(); }
    void SkipBlanks() {
        while (FPos < FText.size() && IsBlank(FText[FPos])) ++FPos;
    }

    static TNode Node(IValuePtr Value, int32_t Depth) {
        // A chain such as 1+1+1 parses in a loop, yet each operator deepens the tree by one node,
        // so the nesting limit alone would not bound it. With a limit of 4096, 4095 chained
        // operators on plain literals pass and one more raises.
        if (Depth > MaxExpressionDepth) RaiseExpr("Expression too complex");
        return {std::move(Value), Depth};
    }

    // The operator at the current position, without consuming it.
    bool ReadOperator(TOperator& Op, size_t& Length) const {
        // On false, Op is not set and Length means nothing, so callers must test the result first.
        Length = 1;
        switch (Peek()) {
        case '*': Op = opMult; return true;
        case '+': Op = opPlus; return true;
        case '-': Op = opMinus; return true;
        case '/': Op = opDivide; return true;
        case '^': Op = opExp; return true;
        case '=': Op = opEq; return true;
        case '<':
            if (Peek(1) == '=' || Peek(1) == '>') {
                Op = Peek(1) == '=' ? opLTE : opNEq;
                Length = 2;
            } else {
                Op = opLT;
            }
            return true;
        case '>':
            if (Peek(1) == '=') {
                Op = opGTE;
                Length = 2;
            } else {
                Op = opGT;
            }
            return true;
        default: break;
        }
        const char first = UpChar(Peek());
        if (std::string_view("ADMNOSX").find(first) == std::string_view::npos || first == '\0') return false;
        char word[4];
        size_t n = 0;
        // A fourth character is read just to tell a short word from a longer one: "ORDER" gives n
        // = 4 and stays an identifier although it begins with OR.
        while (n < 4 && IsIdentChar(Peek(n))) {
            word[n] = UpChar(Peek(n));
            ++n;
        }
        if (n != 2 && n != 3) return false;
        const std::string_view w(word, n);
        for (const TWordOperator& entry : kWordOperators) {
            if (entry.Name.size() >= n && entry.Name.substr(0, n) == w) {
                Op = entry.Op;
                Length = n;
                return true;
            }
        }
        return false;
    }

    // Below level 4 stands the property chain, not a fifth operator level.
    TNode ParseTighter(int Level) { return Level == 4 ? ParsePropertyFactor() : ParseLevel(Level + 1); }

    // Levels 1 to 4: the left operand, then operators of this level with
    // their right operands, joined left to right.
    TNode ParseLevel(int Level) {
        TNode left = ParseTighter(Level);
        for (;;) {
            SkipBlanks();
            if (AtEnd() || Peek() == ')' || Peek() == ',') break;
            TOperator op;
            size_t length;
            // The operator is not consumed on a break, so the looser level reads it again: in
            // 2*3+4, level 3 joins 2*3, stops at "+", and level 2 takes it.
            if (!ReadOperator(op, length) || LevelOf(op) != Level) break;
            FPos += length;
            // The right operand comes from the tighter level, which leaves a second operator of
            // this level to the loop: 8-3-2 becomes (8-3)-2 = 3.
            TNode right = ParseTighter(Level);
            const int32_t depth = 1 + std::max(left.Depth, right.Depth);
            IValuePtr joined;
            if (Level == 1)
                joined = std::make_shared<TRelationalOp>(op, std::move(left.Value), std::move(right.Value));
            else
                joined = std::make_shared<TBinaryOp>(op, std::move(left.Value), std::move(right.Value));
            left = Node(std::move(joined), depth);
        }
        return left;
    }

    // The recursive procedures keep their frames small: the token readers are
    // out of line.
    TNode ParsePropertyFactor() {
        TNode factor = ParseFactor();
        for (;;) {
            SkipBlanks();
            // Asking the kind checks the operator types of the factor.
            if (factor.Value->ExprType() != ttObject || Peek() != '.') break;
            ++FPos;
            SkipBlanks();
            const size_t start = FPos;
            while (IsIdentChar(Peek())) ++FPos;
            if (FPos == start)
                RaiseExpr("Invalid property of object %s", {ObjectClassName(factor.Value->AsObject())});
            const std::string_view name = FText.substr(start, FPos - start);
            // Each name wraps the chain so far: a.b.c reads c from the object of a.b and has depth
            // 3 when a is a plain identifier.
            factor = Node(std::make_shared<TObjectProperty>(factor.Value, name), factor.Depth + 1);
        }
        return factor;
    }

    TNode ParseFactor() {
        SkipBlanks();
        TOperator op;
        size_t length;
        // Operators are tried before identifiers, so a name that reads as an operator word never
        // reaches ParseIdentifier: AN at the start of a factor raises "opAnd not allowed here".
        if (ReadOperator(op, length)) {
            if (op != opNot && op != opPlus && op != opMinus) RaiseExpr("%s not allowed here", {OperatorName(op)});
            FPos += length;
            TNestingGuard guard(FNesting);
            // The operand is a factor and not a level, so a sign or NOT binds tighter than the
            // binary operators: -2 ^ 2 is (-2) ^ 2.
            TNode operand = ParseFactor();
            return Node(std::make_shared<TUnaryOp>(op, std::move(operand.Value)), operand.Depth + 1);
        }
        const char c = Peek();
        if (c == '\'') return ParseString();
        if (c == '$') return ParseHex();
        if (IsDigit(c)) return ParseNumber();
        if (c == '(') {
            ++FPos;
            TNestingGuard guard(FNesting);
            // A bracket starts again at the loosest level. The inner node is returned as it is, so
            // brackets count as nesting but add no depth.
            TNode inner = ParseLevel(1);
            SkipBlanks();
            if (Peek() != ')') RaiseExpr(" ) expected");
            ++FPos;
            return inner;
        }
        if (IsLetter(c) || c == '_') return ParseIdentifier();
        if (AtEnd() || c == ')' || c == ',') RaiseExpr("Unexpected end of factor");
        RaiseExpr("Syntax error");
    }

    // Two quotes in a row stand for one, a single quote ends the text: 'it''s' gives it's. The
    // size is tested before a byte is added, so the 256th is accepted and the 257th raises.
    [[gnu::noinline]] TNode ParseString() {
        ++FPos;
        std::string value;
        for (;;) {
            if (AtEnd()) RaiseExpr("Unterminated string");
            const char c = FText[FPos++];
            if (c == '\'') {
                if (Peek() != '\'') break;
                ++FPos;
            }
            if (value.size() == kMaxStringLiteral) RaiseExpr("String too long");
            value += c;
        }
        return Node(std::make_shared<TStringLiteral>(std::move(value)), 1);
    }

    // Leading zeros go before the digits are counted, so $000000001 is 1 while $100000000 raises.
    // "none" is noted before that, since $0 also ends with no digits left but is valid. Eight
    // digits fill all 32 bits: $FFFFFFFF is -1.
    [[gnu::noinline]] TNode ParseHex() {
        ++FPos;
        const size_t start = FPos;
        while (HexNibble(Peek()) >= 0) {
            ++FPos;
            if (FPos - start == kMaxHexDigits) RaiseExpr("Hex string too long");
        }
        std::string_view digits = FText.substr(start, FPos - start);
        const bool none = digits.empty();
        while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
        if (none || digits.size() > 8) RaiseExpr("Invalid char in hex number");
        uint32_t value = 0;
        for (const char d : digits) value = value * 16 + static_cast<uint32_t>(HexNibble(d));
        return Node(std::make_shared<TIntegerLiteral>(static_cast<int32_t>(value)), 1);
    }

    // ParseFactor calls this at a digit, so a literal cannot begin with a dot. A dot or an
    // exponent makes it a Float even when the value is whole: 1E3 is Float, 1000 is Integer.
    [[gnu::noinline]] TNode ParseNumber() {
        const size_t start = FPos;
        bool dot = false;
        bool exponent = false;
        for (;;) {
            const char c = Peek();
            if (IsDigit(c)) {
                ++FPos;
            } else if (c == '.') {
                if (dot || exponent) RaiseExpr("Bad numeric format");
                dot = true;
                ++FPos;
            } else if (c == 'E' || c == 'e') {
                if (exponent) RaiseExpr("Bad numeric format");
                exponent = true;
                ++FPos;
                if (Peek() == '-') ++FPos;
                // At least one digit must follow the E or E-, so "2E" and "1E+3" raise here.
                if (!IsDigit(Peek())) RaiseExpr("Bad numeric format");
            } else {
                break;
            }
            if (FPos - start > kMaxNumberLength) RaiseExpr("Bad numeric format");
        }
        const std::string text(FText.substr(start, FPos - start));
        if (!dot && !exponent) {
            int64_t value = 0;
            for (const char d : text) {
                value = value * 10 + (d - '0');
                // Tested after each digit, so the 64-bit value cannot overflow. The sign is not
                // part of the literal: -2147483648 raises because 2147483648 is already too large,
                // while $80000000 gives that value.
                if (value > INT32_MAX) throw EConvertError(Format("'%s' is not a valid integer value", {text}));
            }
            return Node(std::make_shared<TIntegerLiteral>(static_cast<int32_t>(value)), 1);
        }
        double value = 0;
        if (!DecimalTextToFloat(text, value))
            throw EConvertError(Format("'%s' is not a valid floating point value", {text}));
        return Node(std::make_shared<TFloatLiteral>(value), 1);
    }

    // Names are tried in a fixed order: TRUE and FALSE, IF, the three tables, then the resolver. A
    // resolver therefore cannot replace a built-in name.
    [[gnu::noinline]] TNode ParseIdentifier() {
        std::string name;
        while (IsIdentChar(Peek())) name += UpChar(FText[FPos++]);
        if (name == "TRUE" || name == "FALSE") return Node(std::make_shared<TBooleanLiteral>(name == "TRUE"), 1);
        SkipBlanks();
        std::unique_ptr<TParameterList> params;
        int32_t depth = 1;
        if (Peek() == '(') {
            TNestingGuard guard(FNesting);
            params = std::make_unique<TParameterList>();
            do {
                ++FPos;  // the "(" or ","
                // Empty parentheses raise, because ParseLevel needs a factor and finds ")". A list
                // that exists thus has at least one parameter.
                TNode param = ParseLevel(1);
                depth = std::max(depth, param.Depth + 1);
                params->AddExpression(std::move(param.Value));
                SkipBlanks();
            } while (Peek() == ',');
            if (Peek() != ')') RaiseExpr("Incorrectly formed parameters");
            ++FPos;
        }
        IValuePtr node;
        if (name == "IF") {
            auto conditional = std::make_shared<TConditional>(std::move(params));
            conditional->CheckParameters();
            node = std::move(conditional);
        } else if (const TNamedKind* kind = FindName(kKindNames, name)) {
            node = std::make_shared<TTypeCast>(static_cast<TExprType>(kind->Value), std::move(params));
        } else if (const TNamedKind* math = FindName(kMathNames, name)) {
            node = std::make_shared<TMathExpression>(static_cast<TMF>(math->Value), std::move(params));
        } else if (const TNamedKind* text = FindName(kTextNames, name)) {
            node = std::make_shared<TStringExpression>(static_cast<TSF>(text->Value), std::move(params));
        } else if (FIdentifierFunction) {
            node = FIdentifierFunction(name, params);
        }
        if (!node) RaiseExpr("Unknown Identifier %s", {name});
        // Applies to the resolver's nodes as well as the built-in ones, so a wrong parameter list
        // is refused while parsing and not at the first read.
        if (!node->ParametersValid()) RaiseExpr("Invalid parameters to %s", {name});
        return Node(std::move(node), depth);
    }
};

} // namespace

IValuePtr ParseExpression(std::string_view Text, const TIdentifierFunction& IdentifierFunction) {
    return TExprParser(Text, IdentifierFunction).Parse();
}

} // namespace corvane
