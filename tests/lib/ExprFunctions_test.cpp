/*
 * Tests the built-in functions, typecasts, IF and object properties of the expression language.
 * Many cases parse a text and then read the resulting node as a number, text, Boolean or object.
 * The two stages fail differently, and the tests keep them apart: wrong parameter counts and kinds
 * raise while the tree is built, while arithmetic errors and bad conversions raise only when a
 * value is read. Some nodes are also built directly, without the parser, to show what they do with
 * lists the parser would refuse.
 */
#include "lib/ExprFunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "ExprTestSupport.h"
#include "lib/ExprParser.h"

namespace corvane {
namespace {

using namespace corvane::testing;

IValuePtr P(const std::string& text) { return ParseExpression(text); }

// Builds a parameter list without the parser, for nodes that are constructed directly and take the
// list over.
std::unique_ptr<TParameterList> List(std::initializer_list<IValuePtr> items) {
    auto list = std::make_unique<TParameterList>();
    for (const IValuePtr& item : items) list->AddExpression(item);
    return list;
}

TEST(ExprFunctions, NumericFunctions) {
    struct Case {
        const char* text;
        double expected;
    };
    // Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4. TRUNC and INT cut toward
    // zero, so -2.7 gives -2. 1E10 does not fit 32 bits and keeps 1E10 - 2 * 2^32 = 1410065408.
    const Case cases[] = {
        {"ROUND(2.5)", 2},   {"ROUND(3.5)", 4},       {"ROUND(-2.5)", -2},   {"ROUND(-3.5)", -4},
        {"ROUND(2.49)", 2},  {"ROUND(-2.51)", -3},    {"TRUNC(-2.7)", -2},   {"TRUNC(2.7)", 2},
        {"FRAC(-2.5)", -0.5}, {"INT(-2.7)", -2},      {"ABS(-2.5)", 2.5},    {"ABS(-3)", 3},
        {"SQR(3)", 9},       {"SQRT(4)", 2},          {"sqrt(4)", 2},        {"SQRT(TRUE)", 1},
        {"EXP(0)", 1},       {"LN(1)", 0},            {"COS(0)", 1},         {"SIN(0)", 0},
        {"ARCTAN(1)", std::numbers::pi / 4},          {"PI", std::numbers::pi}, {"PI(1, 'a')", std::numbers::pi},
        {"TRUNC(1E10)", 1410065408},                  {"ROUND(-1E10)", -1410065408},  // the low 32 bits
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(P(c.text)->AsFloat(), c.expected) << c.text;
    // A power is worked out through the logarithm of its base, so the result need not be exactly
    // 1024.
    EXPECT_NEAR(P("POWER(2, 10)")->AsFloat(), 1024, 1E-9);
    EXPECT_NEAR(P("EXP(1)")->AsFloat(), std::numbers::e, 1E-15);

    EXPECT_EQ(P("ROUND(2.5)")->ExprType(), ttInteger);
    EXPECT_EQ(P("ROUND(2.5)")->AsInteger(), 2);
    EXPECT_EQ(P("TRUNC(-2.7)")->AsString(), "-2");
    EXPECT_EQ(P("ABS(-3)")->AsInteger(), 3);
    // The lowest integer is written as a subtraction because 2147483648 alone does not parse. It
    // has no positive counterpart in 32 bits, so ABS gives it back unchanged.
    EXPECT_EQ(P("ABS(-2147483647 - 1)")->AsInteger(), -2147483647 - 1);
    EXPECT_EQ(P("SQRT(4)")->ExprType(), ttFloat);
    // Fifteen significant digits would be 1.41421356237310; the closing zero is dropped.
    EXPECT_EQ(P("SQRT(2)")->AsString(), "1.4142135623731");
    // SQRT stays Float even when its value is whole, while ABS takes the kind of its parameter.
    EXPECT_EQ(ErrorOf([] { P("SQRT(4)")->AsInteger(); }), "Cannot read Float as Integer");
    EXPECT_EQ(ErrorOf([] { P("ABS(-2.5)")->AsInteger(); }), "Cannot read Float as Integer");
}

TEST(ExprFunctions, NumericFunctionsRefuseWrongParameters) {
    for (const char* text : {"SQRT('4')", "SQRT(1, 2)", "POWER(2)", "POWER(2, 'a')", "LN", "TRUNC()"}) {
        // The function name is the text before the bracket. For LN there is none: find gives npos
        // and substr keeps the whole text.
        const std::string name = std::string(text).substr(0, std::string(text).find('('));
        const std::string message = ErrorOf([&] { P(text); });
        // TRUNC() fails earlier than the others: the empty brackets hold no factor, so the parser
        // raises before parameters are checked.
        EXPECT_TRUE(message == "Invalid parameters to " + name || message == "Unexpected end of factor")
            << text << ": " << message;
    }
    EXPECT_EQ(ErrorOf([] { P("SQRT('4')"); }), "Invalid parameters to SQRT");
    // Built directly, the node answers false and reads nothing it lacks.
    const TMathExpression noList(mfSqrt, nullptr);
    EXPECT_FALSE(noList.ParametersValid());
    EXPECT_EQ(noList.ParameterCount(), 0);
    EXPECT_THROW(noList.AsFloat(), EListError);
}

TEST(ExprFunctions, NumericFunctionsRaiseArithmeticErrorsOutsideTheirDomain) {
    // Zero and negative arguments raise different errors: the logarithm of 0 counts as a division
    // by zero, that of -1 as an invalid operation. POWER(0, 2) and POWER(-2, 2) follow suit
    // because they take the logarithm of the base.
    EXPECT_THROW(P("LN(0)")->AsFloat(), EZeroDivide);
    EXPECT_THROW(P("LN(-1)")->AsFloat(), EInvalidOp);
    EXPECT_THROW(P("SQRT(-1)")->AsFloat(), EInvalidOp);
    EXPECT_THROW(P("POWER(0, 2)")->AsFloat(), EZeroDivide);
    EXPECT_THROW(P("POWER(-2, 2)")->AsFloat(), EInvalidOp);
    // 1E400 is past the largest double, about 1.8E308, so this raises instead of giving infinity;
    // the next two overflow likewise.
    EXPECT_THROW(P("POWER(10, 400)")->AsFloat(), EOverflow);
    EXPECT_THROW(P("EXP(1000)")->AsFloat(), EOverflow);
    EXPECT_THROW(P("SQR(1E200)")->AsFloat(), EOverflow);
    // Unlike 1E10, which is cut to 32 bits, 1E19 is also beyond a signed 64-bit integer and
    // raises.
    EXPECT_THROW(P("TRUNC(1E19)")->AsInteger(), EInvalidOp);
    EXPECT_THROW(P("ROUND(-1E300)")->AsInteger(), EInvalidOp);
    EXPECT_THROW(P("TRUNC(SQRT(-1))")->AsInteger(), EInvalidOp);
}

TEST(ExprFunctions, TextFunctions) {
    // COPY counts from 1 and takes a start below 1 as 1 without shortening the count: (0, 2) and
    // (-5, 2) both give "ab". A count of 2147483647 from start 2 would overflow if the two were
    // added in 32 bits. POS gives the first match, or 0.
    const std::pair<const char*, const char*> cases[] = {
        {"UPPER('abc\xE9')", "ABC\xE9"},  // ASCII letters only
        {"LOWER('AbC\xC9')", "abc\xC9"},
        {"UPPER(1.5)", "1.5"},
        {"COPY('abcdef', 2, 3)", "bcd"},
        {"COPY('abc', 0, 2)", "ab"},
        {"COPY('abc', -5, 2)", "ab"},
        {"COPY('abc', 4, 1)", ""},
        {"COPY('abc', 2, -1)", ""},
        {"COPY('abc', 2, 100)", "bc"},
        {"COPY('abc', 2, 2147483647)", "bc"},
        {"POS('cd', 'abcdef')", "3"},
        {"POS('x', 'abc')", "0"},
        {"POS('', 'abc')", "0"},
        {"POS('c', 'abcabc')", "3"},
        {"LENGTH('')", "0"},
        {"LENGTH('abc')", "3"},
        {"LENGTH(12345)", "5"},
        {"LENGTH(TRUE)", "4"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(P(text)->AsString(), expected) << text;
    EXPECT_EQ(P("POS('cd', 'abcdef')")->AsInteger(), 3);
    EXPECT_EQ(P("LENGTH('abc')")->ExprType(), ttInteger);
    EXPECT_EQ(P("UPPER('a')")->ExprType(), ttString);
    EXPECT_EQ(ErrorOf([] { P("UPPER('a')")->AsInteger(); }), "Cannot read String as Integer");

    // COPY wants Integer kinds for start and count: neither 1.5 nor TRUE is converted, although
    // INTEGER(TRUE) would be.
    for (const char* text : {"COPY('abc', 1.5, 1)", "COPY('abc', TRUE, 1)", "COPY('abc', 1)", "POS('a')",
                             "UPPER('a', 'b')", "LENGTH"}) {
        const std::string name = std::string(text).substr(0, std::string(text).find('('));
        EXPECT_EQ(ErrorOf([&] { P(text); }), "Invalid parameters to " + name) << text;
    }
}

TEST(ExprFunctions, TypecastsConvert) {
    EXPECT_EQ(P("STRING(12)")->AsString(), "12");
    EXPECT_EQ(P("STRING(TRUE)")->AsString(), "TRUE");
    EXPECT_EQ(P("INTEGER(TRUE)")->AsInteger(), 1);
    EXPECT_EQ(P("FLOAT(2)")->AsString(), "2");
    EXPECT_EQ(P("INTEGER('7')")->AsFloat(), 7.0);
    EXPECT_EQ(P("BOOLEAN(1)")->AsInteger(), 1);

    const std::pair<const char*, double> floats[] = {
        {"FLOAT('1E3')", 1000}, {"FLOAT('1.5')", 1.5},   {"FLOAT(' -2.5 ')", -2.5}, {"FLOAT('+.5')", 0.5},
        {"FLOAT('3')", 3},      {"FLOAT('1e+2')", 100}, {"FLOAT('1E-999')", 0},     {"FLOAT(7)", 7},
    };
    for (const auto& [text, expected] : floats) EXPECT_DOUBLE_EQ(P(text)->AsFloat(), expected) << text;

    // A hex text fills all 32 bits, so $FFFFFFFF is -1, and a sign may stand before the $. Float
    // parameters are cut toward zero and to the low 32 bits.
    const std::pair<const char*, int32_t> integers[] = {
        {"INTEGER(' -12')", -12},          {"INTEGER('+12')", 12},     {"INTEGER('$FF')", 255},
        {"INTEGER('-$10')", -16},          {"INTEGER('$FFFFFFFF')", -1}, {"INTEGER('2147483647')", 2147483647},
        {"INTEGER('-2147483648')", -2147483647 - 1},                   {"INTEGER(2.9)", 2},
        {"INTEGER(-2.9)", -2},             {"INTEGER(1E10)", 1410065408},
    };
    for (const auto& [text, expected] : integers) EXPECT_EQ(P(text)->AsInteger(), expected) << text;

    // Numbers very close to zero count as false: 1E-31 does, while -1E-29 is already far enough
    // away to be true.
    const std::pair<const char*, bool> booleans[] = {
        {"BOOLEAN('true')", true}, {"BOOLEAN('False')", false}, {"BOOLEAN(0.5)", true},
        {"BOOLEAN(1E-31)", false}, {"BOOLEAN(-1E-29)", true},   {"BOOLEAN(0)", false},
        {"BOOLEAN(2)", true},      {"BOOLEAN(TRUE)", true},
    };
    for (const auto& [text, expected] : booleans) EXPECT_EQ(P(text)->AsBoolean(), expected) << text;
}

TEST(ExprFunctions, TypecastErrors) {
    // Conversions fail when read, not when parsed.
    const std::pair<const char*, const char*> reads[] = {
        {"FLOAT('1,5')", "Cannot convert 1,5 to float"},
        {"FLOAT('')", "Cannot convert  to float"},
        {"FLOAT('1e')", "Cannot convert 1e to float"},
        {"FLOAT('INF')", "Cannot convert INF to float"},
        {"FLOAT('1E999')", "Cannot convert 1E999 to float"},
        {"INTEGER('12x')", "Cannot convert 12x to integer"},
        {"INTEGER('12 ')", "Cannot convert 12  to integer"},
        {"INTEGER('2147483648')", "Cannot convert 2147483648 to integer"},
        {"INTEGER('$100000000')", "Cannot convert $100000000 to integer"},
        {"INTEGER('$')", "Cannot convert $ to integer"},
        {"INTEGER('-')", "Cannot convert - to integer"},
        {"BOOLEAN('yes')", "Cannot convert YES to Boolean"},
        {"BOOLEAN('')", "Cannot convert  to Boolean"},
    };
    for (const auto& [text, message] : reads) {
        // Parsed outside ErrorOf, so a conversion that failed this early would end the test
        // instead of matching.
        const IValuePtr node = P(text);
        const std::string got = ErrorOf([&] {
            // Each node is read as its own kind, so the message comes from the conversion and not
            // from a refused read such as Float as Integer.
            switch (node->ExprType()) {
            case ttFloat: node->AsFloat(); break;
            case ttInteger: node->AsInteger(); break;
            default: node->AsBoolean(); break;
            }
        });
        EXPECT_EQ(got, message) << text;
    }
    EXPECT_THROW(P("INTEGER(1E20)")->AsInteger(), EInvalidOp);
    EXPECT_EQ(ErrorOf([] { P("STRING(12)")->AsInteger(); }), "Cannot read String as Integer");

    const std::pair<const char*, const char*> builds[] = {
        {"ENUMERATED(1)", "Cannot cast to enumerated"},
        {"ENUMERATED", "Cannot cast to enumerated"},
        {"STRING", "Invalid parameters to typecast"},
        {"STRING(1, 2)", "Invalid parameters to typecast"},
        {"OBJECT(1)", "Type Object is incompatible with type Integer"},
    };
    for (const auto& [text, message] : builds) EXPECT_EQ(ErrorOf([&] { P(text); }), message) << text;
}

TEST(ExprFunctions, TypecastsOfObjects) {
    // The nodes hold the address of this local object, so it must outlive the trees built below.
    TBox box;
    const TIdentifierFunction resolve = [&](const std::string& name, std::unique_ptr<TParameterList>&) {
        return name == "BOX" ? IValuePtr(std::make_shared<TObjectNode>(&box)) : IValuePtr();
    };
    EXPECT_EQ(ParseExpression("STRING(box)", resolve)->AsString(), "TBox");
    EXPECT_EQ(ParseExpression("OBJECT(box)", resolve)->AsObject(), &box);
    EXPECT_EQ(ParseExpression("OBJECT(box).Width", resolve)->AsFloat(), 2.5);
    EXPECT_EQ(ErrorOf([&] { ParseExpression("INTEGER(box)", resolve); }),
              "Type Integer is incompatible with type Object");
}

TEST(ExprFunctions, Conditional) {
    EXPECT_EQ(P("IF(TRUE, 1, 2)")->AsInteger(), 1);
    EXPECT_EQ(P("IF(FALSE, 1 DIV 0, 2)")->AsInteger(), 2);  // the other branch is not read
    EXPECT_EQ(P("IF(1 < 2, 'a', 'b')")->AsString(), "a");
    EXPECT_EQ(P("IF(FALSE, 1.5, 2.5)")->AsFloat(), 2.5);
    EXPECT_EQ(P("IF(FALSE, 1.5, 2.5)")->ExprType(), ttFloat);
    EXPECT_EQ(P("IF(TRUE, FALSE, TRUE)")->AsBoolean(), false);
    EXPECT_EQ(P("IF(TRUE, 2, 3) * 2")->AsInteger(), 4);

    // Integer and Float do not mix either: no option is widened to match the other.
    const std::pair<const char*, const char*> errors[] = {
        {"IF(TRUE, 1, 'a')", "IF options must be the same type"},
        {"IF(TRUE, 1, 1.5)", "IF options must be the same type"},
        {"IF(1, 2, 3)", "First parameter to If must be Boolean"},
        {"IF(TRUE, 1)", "IF must have 3 parameters"},
        {"IF(TRUE)", "IF must have 3 parameters"},
        {"IF(TRUE, 1, 2, 3)", "IF must have 3 parameters"},
        {"IF", "IF must have 3 parameters"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(ErrorOf([&] { P(text); }), message) << text;

    // Asked directly, the check answers false rather than raising.
    EXPECT_FALSE(TConditional(List({Bool(true), Int(1)})).ParametersValid());
    EXPECT_FALSE(TConditional(List({Int(1), Int(1), Int(2)})).ParametersValid());
    EXPECT_FALSE(TConditional(nullptr).ParametersValid());
    EXPECT_TRUE(TConditional(List({Bool(true), Int(1), Int(2)})).ParametersValid());
    // FALSE selects the third parameter, which this list lacks.
    EXPECT_THROW(TConditional(List({Bool(false), Int(1)})).AsInteger(), EListError);
}

TEST(ExprFunctions, PropertiesReadTheirKinds) {
    TBox box;
    TShape inner;
    box.Inner = &inner;
    const IValuePtr o = std::make_shared<TObjectNode>(&box);
    auto prop = [&](const char* name) { return std::make_shared<TObjectProperty>(o, name); };

    EXPECT_EQ(prop("Sides")->ExprType(), ttInteger);
    EXPECT_EQ(prop("Sides")->AsString(), "3");
    // Property names are matched without regard to case, and an Integer property can be read as
    // Float.
    EXPECT_EQ(prop("SIDES")->AsFloat(), 3.0);
    EXPECT_EQ(prop("Width")->ExprType(), ttFloat);
    EXPECT_EQ(prop("Width")->AsString(), "2.5");
    EXPECT_EQ(prop("Width")->TypeName(), "Double");
    EXPECT_EQ(prop("Name")->ExprType(), ttString);
    EXPECT_EQ(prop("Name")->AsString(), "triangle");
    EXPECT_EQ(prop("Label")->ExprType(), ttString);
    EXPECT_EQ(prop("Label")->AsString(), "caf\xE9");  // system code page
    EXPECT_EQ(prop("Initial")->ExprType(), ttInteger);
    EXPECT_EQ(prop("Initial")->AsInteger(), 'B');
    EXPECT_EQ(prop("Visible")->ExprType(), ttBoolean);
    EXPECT_TRUE(prop("Visible")->AsBoolean());
    EXPECT_EQ(prop("Visible")->AsInteger(), 1);
    EXPECT_EQ(prop("Visible")->AsString(), "True");  // the Boolean type's value name
    EXPECT_EQ(prop("Colour")->ExprType(), ttEnumerated);
    EXPECT_EQ(prop("Colour")->AsString(), "clBlue");
    EXPECT_EQ(prop("Colour")->AsInteger(), 2);
    EXPECT_EQ(prop("Colour")->TypeName(), "TColour");
    EXPECT_EQ(ErrorOf([&] { prop("Colour")->AsBoolean(); }), "Cannot read Enumerated as boolean");
    EXPECT_EQ(prop("Inner")->ExprType(), ttObject);
    EXPECT_EQ(prop("Inner")->AsObject(), &inner);
    EXPECT_EQ(prop("Inner")->AsString(), "TShape");
    EXPECT_EQ(ErrorOf([&] { prop("Name")->AsObject(); }), "Cannot read String as object");

    // Reads fetch the current value.
    const IValuePtr width = prop("Width");
    // The node was made while Width was 2.5; reading 4 shows that it keeps no copy.
    box.Width = 4;
    EXPECT_EQ(width->AsFloat(), 4.0);
    box.Colour = clRed;
    EXPECT_EQ(prop("Colour")->AsString(), "clRed");
    // 9 has no name in TColour, so the text falls back to the number.
    box.Colour = static_cast<TColour>(9);
    EXPECT_EQ(prop("Colour")->AsString(), "9");
}

TEST(ExprFunctions, PropertiesThatCannotBeRead) {
    TBox box;
    TObject plain;
    const IValuePtr o = std::make_shared<TObjectNode>(&box);
    // The constructor raises, so no read is needed. Flags and Broken are found but have a type
    // that cannot be read; Depth is not found among the published properties.
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(o, "Flags"); }), "Property Flags unsupported type");
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(o, "Broken"); }), "Property Broken unsupported type");
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(o, "Depth"); }), "Depth is not published property of TBox");
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(std::make_shared<TObjectNode>(&plain), "Sides"); }),
              "Sides is not published property of TObject");
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(Int(1), "Sides"); }), "Cannot read Integer as object");
    // An object property whose value is nil reads as nil and has no properties.
    const IValuePtr inner = std::make_shared<TObjectProperty>(o, "Inner");
    EXPECT_EQ(inner->AsString(), "nil");
    EXPECT_EQ(ErrorOf([&] { TObjectProperty(inner, "Sides"); }), "Sides is not published property of nil");
}

} // namespace
} // namespace corvane
