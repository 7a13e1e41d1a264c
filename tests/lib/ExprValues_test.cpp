/*
 * Builds small expression trees and reads them as text, float, integer, Boolean or object.
 * Building a node checks that the operator belongs to the node's class and that the operand kinds
 * go together; whether the operator suits the common kind shows only when a type or value is
 * asked. A read evaluates the operands again, so the order and number of reads matter where a
 * probe is used. Errors are mostly compared by message through ErrorOf, which lets any exception
 * other than the expected type escape and fail the test.
 */
#include "lib/ExprValues.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "ExprTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;

constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

TEST(ExprValues, EExpressionIsAnExceptionNamedForMessages) {
    // The catch takes the base Exception by reference, so ClassName has to report the derived
    // class through it.
    try {
        Str("a")->AsBoolean();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EExpression");
        EXPECT_EQ(e.Message(), "Cannot read String as boolean");
    }
}

TEST(ExprValues, CanReadAsFollowsTheKindOrder) {
    // Rows: the node's kind; columns: the asked kind, in TExprType order.
    const bool expected[6][6] = {
        /* Object     */ {true, false, false, false, false, false},
        /* String     */ {false, true, false, false, false, false},
        /* Float      */ {false, true, true, false, false, false},
        /* Integer    */ {false, true, true, true, false, false},
        /* Enumerated */ {false, true, true, true, true, false},
        /* Boolean    */ {false, true, true, true, true, true},
    };
    // The kinds index the table directly, so rows and columns must stay in TExprType order, from
    // ttObject at 0 without gaps. A kind reads as itself and as the earlier ones down to String,
    // while Object stands alone: Enumerated (row 4) reads as Integer (column 3) but not as Boolean
    // (column 5).
    for (int own = ttObject; own <= ttBoolean; ++own) {
        const TKindNode node(static_cast<TExprType>(own));
        for (int asked = ttObject; asked <= ttBoolean; ++asked)
            EXPECT_EQ(node.CanReadAs(static_cast<TExprType>(asked)), expected[own][asked])
                << ExprTypeName(static_cast<TExprType>(own)) << " as "
                << ExprTypeName(static_cast<TExprType>(asked));
    }
}

TEST(ExprValues, BaseReadsConvertOrNameTheKind) {
    EXPECT_EQ(Bool(true)->AsString(), "TRUE");
    EXPECT_EQ(Bool(false)->AsString(), "FALSE");
    EXPECT_EQ(Bool(true)->AsInteger(), 1);
    EXPECT_EQ(Bool(true)->AsFloat(), 1.0);
    EXPECT_EQ(Int(-7)->AsString(), "-7");
    EXPECT_EQ(Int(-7)->AsFloat(), -7.0);
    EXPECT_EQ(Flt(3.5)->AsString(), "3.5");
    // The text keeps 15 significant digits, so the digits of a double beyond those do not appear.
    EXPECT_EQ(Flt(1.0 / 3)->AsString(), "0.333333333333333");
    EXPECT_EQ(Flt(1E20)->AsString(), "1E20");

    // Conversion goes only towards earlier kinds, so a text is not parsed as a number and a float
    // is not cut to an integer. In the last case the node claims String without overriding
    // AsString, so even the read of its own kind ends in the base error.
    EXPECT_EQ(ErrorOf([] { Str("x")->AsFloat(); }), "Cannot read String as Float");
    EXPECT_EQ(ErrorOf([] { Flt(1.5)->AsInteger(); }), "Cannot read Float as Integer");
    EXPECT_EQ(ErrorOf([] { Int(1)->AsBoolean(); }), "Cannot read Integer as boolean");
    EXPECT_EQ(ErrorOf([] { Bool(true)->AsObject(); }), "Cannot read Boolean as object");
    EXPECT_EQ(ErrorOf([] { TKindNode(ttString).AsString(); }), "Cannot read String as String");
}

TEST(ExprValues, EnumeratedAndObjectKindsReadByName) {
    // These are static because a member function of the local class below cannot use automatic
    // variables of the test, and TypeInfo returns a reference to colour.
    static constexpr std::string_view names[] = {"clRed", "clGreen"};
    static constexpr TTypeInfo colour{tkEnumeration, "TColour", names};
    class TColourNode : public TKindNode {
    public:
        using TKindNode::TKindNode;
        const TTypeInfo& TypeInfo() const override { return colour; }
    };
    EXPECT_EQ(TColourNode(ttEnumerated, 1).AsString(), "clGreen");
    EXPECT_EQ(TColourNode(ttEnumerated, 1).AsFloat(), 1.0);
    // With two names only the ordinals 0 and 1 have a text; 7 and -1 fall back to their numbers.
    EXPECT_EQ(TColourNode(ttEnumerated, 7).AsString(), "7");
    EXPECT_EQ(TColourNode(ttEnumerated, -1).AsString(), "-1");

    TObject plain;
    TBox box;
    EXPECT_EQ(TObjectNode(&plain).AsString(), "TObject");
    EXPECT_EQ(TObjectNode(&box).AsString(), "TBox");
    EXPECT_EQ(TObjectNode(nullptr).AsString(), "nil");
}

TEST(ExprValues, TypeInfoOfThePlainKinds) {
    EXPECT_EQ(Str("a")->TypeName(), "AnsiString");
    EXPECT_EQ(Flt(1)->TypeName(), "Double");
    EXPECT_EQ(Int(1)->TypeName(), "Integer");
    EXPECT_EQ(Bool(true)->TypeName(), "Boolean");
    EXPECT_EQ(Bin(opAnd, Bool(true), Bool(false))->TypeInfo().Kind, tkEnumeration);
    // Neither node overrides TypeInfo, so the base raises and puts the node's own ClassName in the
    // message.
    EXPECT_EQ(ErrorOf([] { TObjectNode(nullptr).TypeInfo(); }), "Cannot provide TypeInfo for TObjectNode");
    EXPECT_EQ(ErrorOf([] { TKindNode(ttEnumerated).TypeName(); }), "Cannot provide TypeInfo for TKindNode");
}

TEST(ExprValues, OperandsCombineInTheEarlierKind) {
    EXPECT_EQ(Bin(opPlus, Str("ab"), Str("cd"))->AsString(), "abcd");
    EXPECT_EQ(Bin(opPlus, Str("ab"), Int(1))->AsString(), "ab1");
    EXPECT_EQ(Bin(opPlus, Flt(0.5), Str("x"))->AsString(), "0.5x");
    // The common kind is the earlier of the two in TExprType order. Boolean with Integer gives
    // Integer, so TRUE counts as 1 and the sum is 2; Integer with Float gives Float, 1.0 + 2.5 =
    // 3.5.
    const IValuePtr boolPlusInt = Bin(opPlus, Bool(true), Int(1));
    EXPECT_EQ(boolPlusInt->ExprType(), ttInteger);
    EXPECT_EQ(boolPlusInt->AsInteger(), 2);
    const IValuePtr intPlusFloat = Bin(opPlus, Int(1), Flt(2.5));
    EXPECT_EQ(intPlusFloat->ExprType(), ttFloat);
    EXPECT_EQ(intPlusFloat->AsFloat(), 3.5);
    EXPECT_EQ(intPlusFloat->AsString(), "3.5");

    TObject obj;
    const IValuePtr o = std::make_shared<TObjectNode>(&obj);
    // An object pairs with no other kind, and the first two errors come from building the node,
    // before any read. Two objects do share a kind, so there the complaint is about the operator
    // instead.
    EXPECT_EQ(ErrorOf([&] { Bin(opPlus, o, Int(1)); }), "Type Object is incompatible with type Integer");
    EXPECT_EQ(ErrorOf([&] { Rel(opEq, Str("a"), o); }), "Type String is incompatible with type Object");
    EXPECT_EQ(ErrorOf([&] { Bin(opPlus, o, o)->ExprType(); }), "Operator opPlus incompatible with Object");
}

TEST(ExprValues, OperatorsOutsideTheirKindFailWhenTheKindIsAsked) {
    // The node is built outside ErrorOf, so an exception from the constructor would fail the test.
    const IValuePtr minus = Bin(opMinus, Str("ab"), Int(1));  // building it is allowed
    EXPECT_EQ(ErrorOf([&] { minus->ExprType(); }), "Operator opMinus incompatible with String");
    EXPECT_EQ(ErrorOf([&] { minus->AsString(); }), "Operator opMinus incompatible with String");
    EXPECT_EQ(ErrorOf([] { Bin(opDiv, Flt(2.5), Int(2))->AsFloat(); }), "Operator opDiv incompatible with Float");
    // Two Booleans keep the Boolean kind, which has no addition; they are not raised to Integer as
    // TRUE + 1 is.
    EXPECT_EQ(ErrorOf([] { Bin(opPlus, Bool(true), Bool(true))->AsInteger(); }),
              "Operator opPlus incompatible with Boolean");
    EXPECT_EQ(ErrorOf([] { Un(opMinus, Str("a"))->ExprType(); }), "Operator opMinus incompatible with String");
    EXPECT_EQ(ErrorOf([] { Un(opNot, Flt(1))->ExprType(); }), "Operator opNot incompatible with Float");
    EXPECT_EQ(ErrorOf([] { Un(opMinus, Bool(true))->ExprType(); }), "Operator opMinus incompatible with Boolean");
    // A unary read goes straight to the operator; on an enumerated operand
    // NOT has no integer form.
    EXPECT_EQ(ErrorOf([] { Un(opNot, std::make_shared<TKindNode>(ttEnumerated))->AsInteger(); }),
              "Internal parser error. Code 6");
}

TEST(ExprValues, NodesRefuseOperatorsOfAnotherClass) {
    // Nothing is read in these cases, so it is the constructors that must refuse the operator or
    // the null operand.
    EXPECT_EQ(ErrorOf([] { Un(opMult, Int(1)); }), "opMult is not simple unary operator");
    EXPECT_EQ(ErrorOf([] { Bin(opNot, Int(1), Int(2)); }), "opNot is not a simple binary operator");
    EXPECT_EQ(ErrorOf([] { Bin(opLTE, Int(1), Int(2)); }), "opLTE is not a simple binary operator");
    EXPECT_EQ(ErrorOf([] { Rel(opPlus, Int(1), Int(2)); }), "opPlus is not relational operator");
    EXPECT_THROW(Bin(opPlus, Int(1), nullptr), EArgumentError);
}

TEST(ExprValues, IntegerOperatorsWrapAt32Bits) {
    struct Case {
        int32_t a;
        TOperator op;
        int32_t b;
        int32_t expected;
    };
    // Division cuts towards zero and the remainder takes the sign of the left operand: -7 div 2 is
    // -3, which leaves -1. Shift counts use their low five bits, so 33 shifts by 1 and -1 by 31.
    // The right shift fills with zeros: -1 is 32 set bits, and 28 places leave four of them, 15.
    // Dividing kMin32 by -1 has no 32-bit result and wraps to kMin32, where plain C++ division
    // would be undefined.
    const Case cases[] = {
        {7, opDiv, 2, 3},           {-7, opDiv, 2, -3},         {-7, opMod, 2, -1},
        {7, opMod, -2, 1},          {1, opShl, 33, 2},          {-1, opShr, 28, 15},
        {1, opShl, 31, kMin32},     {kMin32, opShr, 31, 1},     {1, opShl, -1, kMin32},
        {6, opAnd, 3, 2},           {6, opOr, 3, 7},            {6, opXor, 3, 5},
        {kMax32, opPlus, 1, kMin32}, {kMin32, opMinus, 1, kMax32}, {kMax32, opMult, 2, -2},
        {kMin32, opDiv, -1, kMin32}, {kMin32, opMod, -1, 0},     {-6, opMult, 7, -42},
    };
    for (const Case& c : cases) {
        const IValuePtr node = Bin(c.op, Int(c.a), Int(c.b));
        EXPECT_EQ(node->AsInteger(), c.expected) << c.a << " " << OperatorName(c.op) << " " << c.b;
        // The other reads must start from the wrapped integer: kMax32 + 1 reads as -2147483648.0,
        // not as the true sum in floating point.
        EXPECT_EQ(node->AsFloat(), static_cast<double>(c.expected));
        EXPECT_EQ(node->AsString(), std::to_string(c.expected));
    }
}

TEST(ExprValues, FloatOperators) {
    // opDivide gives Float even for two integers, unlike opDiv, which makes 3 of 7 and 2.
    EXPECT_EQ(Bin(opDivide, Int(7), Int(2))->AsFloat(), 3.5);
    EXPECT_EQ(Bin(opDivide, Int(7), Int(2))->ExprType(), ttFloat);
    // The power is worked out through the logarithm of the base, so the result may miss 8 in its
    // last bits and needs a tolerance. The other values here are exact in binary and can be
    // compared with EXPECT_EQ.
    EXPECT_NEAR(Bin(opExp, Int(2), Int(3))->AsFloat(), 8.0, 1E-12);
    EXPECT_EQ(Bin(opMult, Flt(1.5), Int(2))->AsFloat(), 3.0);
    EXPECT_EQ(Bin(opMinus, Flt(1.5), Int(2))->AsFloat(), -0.5);
    EXPECT_EQ(Bin(opPlus, Flt(0.25), Flt(0.5))->AsString(), "0.75");
    // A float result has no integer form of its own.
    EXPECT_EQ(Bin(opDivide, Int(7), Int(2))->AsInteger(), 0);
}

TEST(ExprValues, ArithmeticFaultsRaiseThePlatformErrors) {
    // Naming the exception type makes ErrorOf check the class as well as the message, since
    // another type would escape.
    EXPECT_EQ(ErrorOf<EDivByZero>([] { Bin(opDiv, Int(1), Int(0))->AsInteger(); }), "Division by zero");
    EXPECT_THROW(Bin(opMod, Int(1), Int(0))->AsInteger(), EDivByZero);
    // A nonzero number over zero raises EZeroDivide, whatever its sign, while zero over zero is an
    // invalid operation. No infinity or NaN comes back as a value.
    EXPECT_EQ(ErrorOf<EZeroDivide>([] { Bin(opDivide, Int(1), Int(0))->AsFloat(); }),
              "Floating point division by zero");
    EXPECT_THROW(Bin(opDivide, Flt(-1), Flt(0))->AsFloat(), EZeroDivide);
    EXPECT_EQ(ErrorOf<EInvalidOp>([] { Bin(opDivide, Int(0), Int(0))->AsFloat(); }),
              "Invalid floating point operation");
    EXPECT_THROW(Bin(opExp, Int(0), Int(2))->AsFloat(), EZeroDivide);   // Ln(0)
    EXPECT_THROW(Bin(opExp, Int(-2), Int(2))->AsFloat(), EInvalidOp);   // Ln(-2)
    // The product would be 1E309, above the largest double of about 1.8E308.
    EXPECT_EQ(ErrorOf<EOverflow>([] { Bin(opMult, Flt(1E308), Int(10))->AsFloat(); }), "Floating point overflow");
    EXPECT_THROW(Bin(opPlus, Flt(1E308), Flt(1E308))->AsFloat(), EOverflow);
    EXPECT_THROW(Bin(opExp, Int(10), Int(400))->AsFloat(), EOverflow);
    // The text read goes through the same checked operation.
    EXPECT_THROW(Bin(opDivide, Int(1), Int(0))->AsString(), EZeroDivide);
}

TEST(ExprValues, LogicalOperatorsAndShortCircuit) {
    struct Case {
        TOperator op;
        bool a, b, expected;
        // Reads of the right operand during one Boolean read: 0 where the left one already
        // decides, FALSE for AND and TRUE for OR. XOR needs both sides, so it has 1 throughout.
        int secondReads;
    };
    const Case cases[] = {
        {opAnd, false, true, false, 0}, {opAnd, true, false, false, 1}, {opAnd, true, true, true, 1},
        {opOr, true, false, true, 0},   {opOr, false, false, false, 1}, {opOr, false, true, true, 1},
        {opXor, true, true, false, 1},  {opXor, false, true, true, 1},  {opXor, true, false, true, 1},
    };
    for (const Case& c : cases) {
        // Kept as a TProbe pointer so that Reads stays reachable; the node shares the same object.
        auto second = std::make_shared<TProbe>(ttBoolean, c.b);
        const IValuePtr node = Bin(c.op, Bool(c.a), second);
        EXPECT_EQ(node->AsBoolean(), c.expected) << OperatorName(c.op) << " " << c.a << " " << c.b;
        // This must come before the integer and text reads below, which evaluate the node again
        // and can raise the count.
        EXPECT_EQ(second->Reads, c.secondReads) << OperatorName(c.op) << " " << c.a;
        EXPECT_EQ(node->AsInteger(), c.expected ? 1 : 0);
        EXPECT_EQ(node->AsString(), c.expected ? "TRUE" : "FALSE");
    }
    // TRUE AND FALSE OR TRUE
    const IValuePtr rule = Bin(opOr, Bin(opAnd, Bool(true), Bool(false)), Bool(true));
    // TRUE AND FALSE gives FALSE, and FALSE OR TRUE gives TRUE. The outer node stays Boolean, so
    // its text is TRUE and not 1.
    EXPECT_EQ(rule->AsInteger(), 1);
    EXPECT_EQ(rule->AsString(), "TRUE");
    // Integer AND is bitwise; a Boolean read of it is refused by its operands.
    EXPECT_EQ(ErrorOf([] { Bin(opAnd, Int(6), Int(3))->AsBoolean(); }), "Cannot read Integer as boolean");
    // opPlus has no Boolean form at all, so the node itself raises here instead of passing the
    // read on to its operands.
    EXPECT_EQ(ErrorOf([] { Bin(opPlus, Int(6), Int(3))->AsBoolean(); }), "Internal parser error. Code 13");
}

TEST(ExprValues, UnaryOperators) {
    // On an integer NOT flips every bit, which turns 1 into -2. On a Boolean it is logical, so NOT
    // FALSE reads as 1 and not as -1.
    EXPECT_EQ(Un(opNot, Int(1))->AsInteger(), -2);
    EXPECT_EQ(Un(opNot, Int(1))->AsString(), "-2");
    EXPECT_EQ(Un(opNot, Bool(true))->AsBoolean(), false);
    EXPECT_EQ(Un(opNot, Bool(false))->AsInteger(), 1);
    EXPECT_EQ(Un(opNot, Bool(false))->AsString(), "TRUE");
    EXPECT_EQ(Un(opMinus, Int(5))->AsInteger(), -5);
    // The positive counterpart of kMin32 does not fit in 32 bits, so the negation wraps back to
    // kMin32.
    EXPECT_EQ(Un(opMinus, Int(kMin32))->AsInteger(), kMin32);
    EXPECT_EQ(Un(opMinus, Flt(2.5))->AsFloat(), -2.5);
    EXPECT_EQ(Un(opMinus, Flt(2.5))->AsString(), "-2.5");
    EXPECT_EQ(Un(opPlus, Int(5))->AsFloat(), 5.0);
    EXPECT_EQ(ErrorOf([] { Un(opNot, Int(1))->AsBoolean(); }), "Cannot read Integer as boolean");
}

TEST(ExprValues, RelationsCompareInTheCommonKind) {
    struct Case {
        IValuePtr a;
        TOperator op;
        IValuePtr b;
        bool expected;
    };
    // Both sides are read in the earlier of their kinds before they are compared. "10" with 9
    // therefore compares "10" with "9", and as the character 1 sorts before 9 the result is true,
    // although 10 is not below 9 as a number.
    const Case cases[] = {
        {Str("a"), opLT, Str("B"), false},           // by byte value, case counts
        {Str("abc"), opLT, Str("abd"), true},
        {Str(""), opLT, Str("a"), true},
        {Str("\xE9"), opGT, Str("z"), true},         // bytes above 127 sort last
        {Str("a"), opEq, Str("A"), false},
        {Str("10"), opLT, Int(9), true},             // a text with a number compares texts
        {Int(-1), opLT, Int(1), true},
        {Int(kMin32), opLTE, Int(kMax32), true},
        {Flt(1.5), opLT, Int(2), true},
        {Int(2), opGTE, Flt(2.0), true},
        {Flt(0.1), opNEq, Flt(0.2), true},
        {Bool(true), opEq, Int(1), true},            // integer comparison
        {Bool(true), opNEq, Bool(false), true},
        {Bool(false), opEq, Bool(false), true},
    };
    for (const Case& c : cases) {
        const IValuePtr node = Rel(c.op, c.a, c.b);
        EXPECT_EQ(node->AsBoolean(), c.expected) << c.a->AsString() << " " << OperatorName(c.op) << " "
                                                 << c.b->AsString();
        // Whatever kind was compared, the result is a Boolean and converts like one.
        EXPECT_EQ(node->AsInteger(), c.expected ? 1 : 0);
        EXPECT_EQ(node->AsFloat(), c.expected ? 1.0 : 0.0);
        EXPECT_EQ(node->AsString(), c.expected ? "TRUE" : "FALSE");
        EXPECT_EQ(node->ExprType(), ttBoolean);
    }
    // Two Booleans can be tested for equality, as the table shows, but they have no order.
    EXPECT_EQ(ErrorOf([] { Rel(opLT, Bool(true), Bool(false))->AsBoolean(); }),
              "cannot apply opLT to boolean operands");

    // Objects and enumerated values never compare true, not even to themselves.
    TObject obj;
    const IValuePtr o = std::make_shared<TObjectNode>(&obj);
    const IValuePtr e = std::make_shared<TKindNode>(ttEnumerated, 1);
    // opNEq is in the list on purpose for the rule: with these kinds it is not the opposite of
    // opEq, as both give false.
    for (TOperator op : {opEq, opNEq, opLT, opGTE}) {
        EXPECT_FALSE(Rel(op, o, o)->AsBoolean()) << OperatorName(op);
        EXPECT_FALSE(Rel(op, e, e)->AsBoolean()) << OperatorName(op);
    }
}

TEST(ExprValues, EveryReadEvaluatesAnew) {
    auto probe = std::make_shared<TProbe>(ttInteger, 3);
    // The tree shares the probe with the test, so the later change of Value reaches it: 3 + 1 = 4,
    // then 10 + 1 = 11.
    const IValuePtr sum = Bin(opPlus, probe, Int(1));
    EXPECT_EQ(sum->AsInteger(), 4);
    probe->Value = 10;
    EXPECT_EQ(sum->AsInteger(), 11);
    // One read of the probe for each read of the sum; a stored result would leave the count at 1
    // and the second sum at 4.
    EXPECT_EQ(probe->Reads, 2);
}

} // namespace
} // namespace corvane
