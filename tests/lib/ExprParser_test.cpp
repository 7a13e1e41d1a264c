/*
 * Tests the parser that turns an expression text into a tree of nodes: operator precedence,
 * literals, the wording of errors, names handed to a caller's function, properties of objects, and
 * the limits on size. The tests go through ParseExpression and read the root node, which in turn
 * reads the nodes below it. Names that are not built in go to an identifier function, in upper
 * case and with their parameters already parsed; it returns a node, or an empty pointer for an
 * unknown name. A parse may raise EExpression or, for numbers out of range, EConvertError.
 */
#include "lib/ExprParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ExprTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;

// Reads the root as text, so one table of strings can check results of different kinds.
std::string Eval(const std::string& text) { return ParseExpression(text)->AsString(); }

TEST(ExprParser, PrecedenceAndAssociativity) {
    // DIV, MOD and SHL rank with *, from left to right: 1 SHL 2 + 1 is 4 + 1 = 5 and not 1 SHL 3 =
    // 8, and 2 * 3 MOD 4 is 6 MOD 4 = 2 and not 2 * 3 = 6.
    const std::pair<const char*, const char*> cases[] = {
        {"TRUE  AND  FALSE  OR  TRUE", "TRUE"},
        {"TRUE OR FALSE AND FALSE", "TRUE"},     // AND binds tighter than OR
        {"FALSE AND FALSE OR TRUE", "TRUE"},
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"10 - 4 - 3", "3"},                     // left to right
        {"7 DIV 2 * 2", "6"},
        {"2 * 3 MOD 4", "2"},
        {"1 SHL 2 + 1", "5"},
        {"2 ^ 3 ^ 2", "64"},                     // (2 ^ 3) ^ 2
        {"-2 * 3", "-6"},
        {"NOT 1 = 2", "FALSE"},                  // (NOT 1) = 2: the complement of 1 is -2
        {"NOT 1 = -2", "TRUE"},
        {"1 < 2 = TRUE", "TRUE"},                // (1 < 2) = TRUE
        {"1 + 2 = 3", "TRUE"},
        {"'a' + 'b' = 'ab'", "TRUE"},
        {"1 <> 2", "TRUE"},
        {"2 >= 2", "TRUE"},
        {"2 <= 1", "FALSE"},
        {"2 > 1", "TRUE"},
        {"1.5 + 1", "2.5"},
        {"-(3)", "-3"},
        {"NOT NOT TRUE", "TRUE"},
        {"+ 4", "4"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Eval(text), expected) << text;
    EXPECT_EQ(ParseExpression("TRUE  AND  FALSE  OR  TRUE")->AsInteger(), 1);
    EXPECT_EQ(ParseExpression("TRUE  AND  FALSE")->AsInteger(), 0);
    // Unary minus binds tighter than "^", and a power goes through the
    // logarithm of its base.
    EXPECT_THROW(ParseExpression("- 2 ^ 2")->AsFloat(), EInvalidOp);
}

TEST(ExprParser, BlanksOperatorWordsAndTheEndOfText) {
    // Texts are std::string so that one can hold a zero byte, which needs an explicit length.
    // "\x01" "2 " is split because 2 is a hex digit and would join the escape.
    const std::pair<std::string, const char*> cases[] = {
        {"\t1\r\n+\x01" "2 ", "3"},                   // bytes 1 to 32 are blanks
        {std::string("1 + 2\0 + 4", 9), "3"},         // a zero byte ends the text
        {"true and false or not false", "TRUE"},      // names and words ignore case
        {"TRUE AN FALSE", "FALSE"},                   // two letters of a word
        {"TRUE O TRUE", "(error)"},                   // one letter is none
        {"6 XO 3", "5"},
        {"7 DI 2", "3"},
        {"7 mo 4", "3"},
        {"1 SH 3", "8"},                              // SHL comes before SHR
        {"NO TRUE", "FALSE"},
        {"6 AND(3)", "2"},
        {"TRUE ANDY FALSE", "(error)"},               // four letters: never an operator
        {"1 < = 2", "(error)"},                       // no blank inside "<="
    };
    for (const auto& [text, expected] : cases) {
        std::string got;
        try {
            got = Eval(text);
        } catch (const EExpression&) {
            got = "(error)";
        }
        EXPECT_EQ(got, expected) << text;
    }
    // ANDY is no operator, so the expression ends after TRUE and the leftover text is reported by
    // its first character.
    EXPECT_EQ(ErrorOf([] { ParseExpression("TRUE ANDY FALSE"); }), "A not appropriate");
    // The blank ends the operator at "<", so "=" stands where the right operand should begin.
    EXPECT_EQ(ErrorOf([] { ParseExpression("1 < = 2"); }), "opEq not allowed here");
}

TEST(ExprParser, Literals) {
    // Hex literals cover all 32 bits, so $80000000 is the lowest integer. A point or an exponent
    // makes a Float even if the value is whole, as in 1E5 and "1.".
    const std::pair<std::string, std::string> cases[] = {
        {"'it''s'", "it's"},
        {"''", ""},
        {"''''", "'"},
        {"'" + std::string(256, 'x') + "'", std::string(256, 'x')},
        {"$FF", "255"},
        {"$ff", "255"},
        {"$FFFFFFFF", "-1"},
        {"$80000000", "-2147483648"},
        {"$000000000001", "1"},                        // leading zeros do not count
        {"12", "12"},
        {"2147483647", "2147483647"},
        {"0007", "7"},
        {"1E5", "100000"},
        {"1.5e-3", "0.0015"},
        {"1.", "1"},
        {"2.5E2", "250"},
        {"1E-999", "0"},                               // underflows to zero
        {"1234567890123456789012345.0", "1.23456789012346E24"},  // 28 characters
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Eval(text), expected) << text;
    EXPECT_EQ(ParseExpression("12")->ExprType(), ttInteger);
    EXPECT_EQ(ParseExpression("1E5")->ExprType(), ttFloat);
    EXPECT_EQ(ParseExpression("1.")->ExprType(), ttFloat);
    EXPECT_EQ(ParseExpression("'1'")->ExprType(), ttString);
    EXPECT_EQ(ParseExpression("false")->ExprType(), ttBoolean);
}

TEST(ExprParser, SyntaxErrors) {
    // A string may hold 256 characters and fails at 257. $123456789 has nine significant hex
    // digits, one more than 32 bits hold. An exponent takes a minus but no plus sign here,
    // although FLOAT('1e+2') accepts one.
    const std::pair<std::string, std::string> cases[] = {
        {"1 2", "2 not appropriate"},
        {"1)", ") not appropriate"},
        {"1 NOT 2", "N not appropriate"},
        {"TRUE(1)", "( not appropriate"},
        {"", "Unexpected end of factor"},
        {"   ", "Unexpected end of factor"},
        {")", "Unexpected end of factor"},
        {"1 +", "Unexpected end of factor"},
        {"F()", "Unexpected end of factor"},
        {"PI()", "Unexpected end of factor"},
        {"SQRT(4,)", "Unexpected end of factor"},
        {"(1", " ) expected"},
        {"(1, 2)", " ) expected"},
        {"SQRT(4", "Incorrectly formed parameters"},
        {"SQRT(4 5)", "Incorrectly formed parameters"},
        {"* 2", "opMult not allowed here"},
        {"1 + DIV", "opDiv not allowed here"},
        {"1 + #", "Syntax error"},
        {"1 + .5", "Syntax error"},
        {"'abc", "Unterminated string"},
        {"'" + std::string(257, 'x') + "'", "String too long"},
        {"$", "Invalid char in hex number"},
        {"$G", "Invalid char in hex number"},
        {"$123456789", "Invalid char in hex number"},
        {"$" + std::string(256, '0'), "Hex string too long"},
        {"1E+5", "Bad numeric format"},
        {"1.2.3", "Bad numeric format"},
        {"1E", "Bad numeric format"},
        {"1E5E2", "Bad numeric format"},
        {"1E5.2", "Bad numeric format"},
        {"1e-x", "Bad numeric format"},
        {std::string(29, '1'), "Bad numeric format"},
        {"abc", "Unknown Identifier ABC"},
        {"TRUEX", "Unknown Identifier TRUEX"},
        {"_x1", "Unknown Identifier _X1"},
        {"SQRT(4, 5)", "Invalid parameters to SQRT"},
        {"SQRT", "Invalid parameters to SQRT"},
        {"STRING", "Invalid parameters to typecast"},
        {"IF", "IF must have 3 parameters"},
        {"-'a'", "Operator opMinus incompatible with String"},  // a factor's kind is checked
        {"NOT 1.5 + 1", "Operator opNot incompatible with Float"},
        {"1 + 'a' * 2", "Operator opMult incompatible with String"},  // an operand's kind is checked
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(ErrorOf([&] { ParseExpression(text); }), message) << text;
    // This text is well formed but one above the largest integer, so the failure is a conversion
    // error and not a syntax error.
    EXPECT_THROW(ParseExpression("2147483648"), EConvertError);
    EXPECT_EQ(ErrorOf<EConvertError>([] { ParseExpression("99999999999"); }),
              "'99999999999' is not a valid integer value");
    EXPECT_EQ(ErrorOf<EConvertError>([] { ParseExpression("1E999"); }), "'1E999' is not a valid floating point value");
    // The root's own kind is not asked while parsing; a read finds the fault.
    const IValuePtr root = ParseExpression("'ab' - 1");
    EXPECT_EQ(ErrorOf([&] { root->AsString(); }), "Operator opMinus incompatible with String");
}

TEST(ExprParser, IdentifierFunctionResolvesOtherNames) {
    std::vector<std::string> seen;
    bool sawList = false;
    // -1 stands for no list at all, as opposed to a list with no items.
    int32_t lastCount = -1;
    const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>& params) {
        seen.push_back(name);
        sawList = params != nullptr;
        lastCount = params ? params->Count() : -1;
        if (name == "ANSWER") return Int(41);
        if (name == "SUM") {
            // A node of the caller's own, taking the list over.
            class TSum : public TFunction {
            public:
                using TFunction::TFunction;
                // The parser asks this after the function has returned the node; that is why SUM
                // without a list ends in "Invalid parameters to SUM" below.
                bool ParametersValid() const override { return ParameterCount() > 0; }
                int32_t AsInteger() const override {
                    int32_t s = 0;
                    for (int32_t i = 0; i < ParameterCount(); ++i) s += GetParam(i)->AsInteger();
                    return s;
                }
                TExprType ExprType() const override { return ttInteger; }
            };
            // Moving from params hands the list to the node, which then keeps the parameters
            // alive.
            return IValuePtr(std::make_shared<TSum>(std::move(params)));
        }
        // An empty pointer makes the parser raise "Unknown Identifier" with the name.
        return IValuePtr();
    };
    EXPECT_EQ(ParseExpression("answer + 1", resolve)->AsInteger(), 42);
    EXPECT_EQ(seen.back(), "ANSWER");
    EXPECT_FALSE(sawList);
    // The parameters are parsed before the call is resolved, so ANSWER is seen first and SUM last:
    // 1 + 2 + 41 = 44.
    EXPECT_EQ(ParseExpression("Sum(1, 2, answer)", resolve)->AsInteger(), 44);
    EXPECT_EQ(seen.back(), "SUM");
    EXPECT_TRUE(sawList);
    EXPECT_EQ(lastCount, 3);
    EXPECT_EQ(ErrorOf([&] { ParseExpression("SUM", resolve); }), "Invalid parameters to SUM");
    EXPECT_EQ(ErrorOf([&] { ParseExpression("other(1)", resolve); }), "Unknown Identifier OTHER");
    // Built-in names never reach the resolver.
    seen.clear();
    EXPECT_EQ(ParseExpression("SQRT(4) + PI * 0", resolve)->AsFloat(), 2.0);
    EXPECT_TRUE(seen.empty());
}

TEST(ExprParser, PropertiesOfObjectValues) {
    TBox box;
    TShape inner;
    inner.Name = "inner";
    box.Inner = &inner;
    const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>&) {
        if (name == "BOX") return IValuePtr(std::make_shared<TObjectNode>(&box));
        // A node that holds no object is not an empty pointer: the name is known and its value is
        // nil.
        if (name == "THING") return IValuePtr(std::make_shared<TObjectNode>(nullptr));
        return IValuePtr();
    };
    EXPECT_EQ(ParseExpression("box.Width * 2", resolve)->AsFloat(), 5.0);
    EXPECT_EQ(ParseExpression("box . sides + 1", resolve)->AsInteger(), 4);
    EXPECT_EQ(ParseExpression("box.Inner.Name", resolve)->AsString(), "inner");
    EXPECT_EQ(ParseExpression("BOX.Visible AND TRUE", resolve)->AsInteger(), 1);
    EXPECT_EQ(ParseExpression("box", resolve)->AsString(), "TBox");
    EXPECT_EQ(ErrorOf([&] { ParseExpression("box.", resolve); }), "Invalid property of object TBox");
    EXPECT_EQ(ErrorOf([&] { ParseExpression("box.Depth", resolve); }), "Depth is not published property of TBox");
    // Sides is an Integer, so the second point starts no property and is left over as unexpected
    // text.
    EXPECT_EQ(ErrorOf([&] { ParseExpression("box.Sides.Name", resolve); }), ". not appropriate");
    EXPECT_EQ(ErrorOf([&] { ParseExpression("thing.Name", resolve); }), "Name is not published property of nil");
    EXPECT_EQ(ErrorOf([&] { ParseExpression("-box", resolve); }), "Operator opMinus incompatible with Object");
}

std::string Repeat(const std::string& piece, int32_t n) {
    std::string s;
    s.reserve(piece.size() * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(ExprParser, NestingAndDepthAreBounded) {
    const int32_t nest = MaxExpressionNesting;
    // The limit itself still parses; one bracket more does not.
    EXPECT_EQ(Eval(Repeat("(", nest) + "1" + Repeat(")", nest)), "1");
    EXPECT_EQ(ErrorOf([&] { ParseExpression(Repeat("(", nest + 1) + "1" + Repeat(")", nest + 1)); }),
              "Expression too complex");
    // The brackets are never closed, so this message shows that parsing stops at the limit instead
    // of running on to the missing bracket. Signs and calls count as nesting in the same way.
    EXPECT_EQ(ErrorOf([&] { ParseExpression(Repeat("(", 1000000)); }), "Expression too complex");
    EXPECT_EQ(ErrorOf([&] { ParseExpression(Repeat("-", 1000000) + "1"); }), "Expression too complex");
    EXPECT_EQ(ErrorOf([&] { ParseExpression(Repeat("ABS(", 100000)); }), "Expression too complex");

    // A chain of N terms is a tree N nodes deep.
    const int32_t depth = MaxExpressionDepth;
    // depth - 1 repeats after the first TRUE make depth terms, the largest tree allowed; the OR
    // chain below has one term more.
    const IValuePtr chain = ParseExpression("TRUE" + Repeat("  AND  TRUE", depth - 1));
    EXPECT_EQ(chain->AsInteger(), 1);
    EXPECT_EQ(ErrorOf([&] { ParseExpression("TRUE" + Repeat("  OR  FALSE", depth)); }), "Expression too complex");
    EXPECT_EQ(ParseExpression("'a'" + Repeat("+'a'", depth - 1))->AsString(), std::string(depth, 'a'));
    // No bracket is open here, so it is the depth of the tree and not the nesting that is refused.
    EXPECT_EQ(ErrorOf([&] { ParseExpression("1" + Repeat("+1", 1000000)); }), "Expression too complex");

    // Long texts that stay shallow parse.
    EXPECT_EQ(Eval(Repeat(" ", 1000000) + "1"), "1");
    // The length of a name is not cut: all 100000 letters come back in the message.
    const std::string name(100000, 'Q');
    EXPECT_EQ(ErrorOf([&] { ParseExpression(name); }), "Unknown Identifier " + name);
}

// An object-valued call that keeps its parameters in the tree.
class TObjectCall : public TObjectNode {
public:
    TObjectCall(TObject* obj, std::unique_ptr<TParameterList> params) : TObjectNode(obj), FParams(std::move(params)) {}

private:
    // Owned here, so the parameter nodes live as long as the call node.
    std::unique_ptr<TParameterList> FParams;
};

// A property node stands on its object's tree: what lies below it counts.
TEST(ExprParser, DepthCountsThroughProperties) {
    TBox box;
    TShape inner;
    box.Inner = &inner;
    const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>& params) {
        if (name == "OBJ") return IValuePtr(std::make_shared<TObjectCall>(&box, std::move(params)));
        return IValuePtr();
    };
    const int32_t depth = MaxExpressionDepth;
    // obj(chain) is one node above a chain of N - 1 terms.
    const auto call = [&](int32_t terms) { return "obj(1" + Repeat("+1", terms - 1) + ")"; };
    // depth - 1 terms and the call make depth, which is just allowed.
    EXPECT_EQ(ParseExpression(call(depth - 1), resolve)->AsObject(), &box);
    // One term fewer leaves room for the property node: depth - 2, plus the call, plus Sides, is
    // depth.
    EXPECT_EQ(ParseExpression(call(depth - 2) + ".Sides", resolve)->AsInteger(), 3);
    EXPECT_EQ(ErrorOf([&] { ParseExpression(call(depth - 1) + ".Sides", resolve); }), "Expression too complex");
    // The shorter chain does not help here, since Inner and Sides are two nodes: depth - 2 + 1 + 2
    // is depth + 1.
    EXPECT_EQ(ErrorOf([&] { ParseExpression(call(depth - 2) + ".Inner.Sides", resolve); }), "Expression too complex");
}

} // namespace
} // namespace corvane
