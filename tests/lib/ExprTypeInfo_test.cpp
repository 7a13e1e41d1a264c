/*
 * Checks the two lookups over published type data: a property by its name, through a class and its
 * parents, and the text of an enumeration ordinal.
 */
#include "lib/ExprTypeInfo.h"

#include <gtest/gtest.h>

#include "ExprTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;

TEST(ExprTypeInfo, PropertiesAreFoundIgnoringCaseThroughTheParents) {
    TBox box;
    TShape shape;
    TObject plain;
    const TPropInfo* width = FindPublishedProperty(&box, "wIDTH");
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->Name, "Width");
    const TPropInfo* sides = FindPublishedProperty(&box, "sides");  // declared by the parent
    ASSERT_NE(sides, nullptr);
    EXPECT_EQ(sides->GetOrd(box), 3);
    // The search climbs from a class to its parent and does not go down, and each miss gives a
    // null pointer, also for a null object.
    EXPECT_EQ(FindPublishedProperty(&shape, "Width"), nullptr);  // the child's, not the parent's
    EXPECT_EQ(FindPublishedProperty(&box, "Depth"), nullptr);
    EXPECT_EQ(FindPublishedProperty(&plain, "Sides"), nullptr);
    EXPECT_EQ(FindPublishedProperty(nullptr, "Sides"), nullptr);
}

TEST(ExprTypeInfo, EnumValueNamesByOrdinal) {
    EXPECT_EQ(EnumValueName(ColourTypeInfo, 0), "clRed");
    EXPECT_EQ(EnumValueName(ColourTypeInfo, 2), "clBlue");
    // Three names cover the ordinals 0 to 2; an ordinal outside them reads as its number.
    EXPECT_EQ(EnumValueName(ColourTypeInfo, 3), "3");
    EXPECT_EQ(EnumValueName(ColourTypeInfo, -1), "-1");
    EXPECT_EQ(EnumValueName(BooleanTypeInfo, 1), "True");
    EXPECT_EQ(EnumValueName(IntegerTypeInfo, 0), "0");
}

} // namespace
} // namespace corvane
