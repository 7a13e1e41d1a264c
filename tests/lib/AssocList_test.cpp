/*
 * Checks a keyed list that keeps its items in the order they were added, allows a key to repeat,
 * and can hold strings or further lists, so that lists form a tree. Lookups by key answer with the
 * first exact match. Where a lookup can't reach an item, such as the second one under a key, the
 * tests go through Items() and a cast.
 */
#include <gtest/gtest.h>

#include <memory>

#include "lib/AssocList.h"
#include "platform/Exceptions.h"

using namespace corvane;

TEST(TAssocList, KeysRepeatAndLookupsSeeTheFirstExactMatch) {
    TAssocList list;
    // Add answers with the index of the new item, so a repeated key still gets a new slot.
    EXPECT_EQ(list.Add("Content-Type", "text/plain"), 0);
    EXPECT_EQ(list.Add("content-type", "lower"), 1);
    EXPECT_EQ(list.Add("Content-Type", "second"), 2);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetS("Content-Type"), "text/plain");
    EXPECT_EQ(list.GetS("content-type"), "lower");
    EXPECT_EQ(list.GetS("CONTENT-TYPE"), "");
    EXPECT_TRUE(list.IsMember("Content-Type"));
    EXPECT_FALSE(list.IsMember("Subject"));
    EXPECT_EQ(list.GetGet("Subject"), nullptr);
    // The pointer is the stored item itself, which the list goes on owning.
    EXPECT_EQ(list.GetGet("Content-Type"), list.Items()[0].get());
}

TEST(TAssocList, SetSReplacesTheFirstOrAppends) {
    TAssocList list;
    list.Add("a", "1");
    list.Add("a", "2");
    list.SetS("a", "x");
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(static_cast<TAssocAnsiStringItem*>(list.Items()[0].get())->Value(), "x");
    EXPECT_EQ(static_cast<TAssocAnsiStringItem*>(list.Items()[1].get())->Value(), "2");
    list.SetS("b", "y");
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Items()[2]->Key(), "b");
    EXPECT_EQ(list.GetS("b"), "y");
}

TEST(TAssocList, ListsNestAndForeignItemsRefuseStringAccess) {
    TAssocList root;
    auto child = std::make_unique<TAssocList>();
    child->Add("inner", "v");
    // Taken before the move, which leaves child null. The list keeps the same object, so the
    // pointer stays good until Clear, and it shows that Add wrote the key into the item.
    TAssocList* raw = child.get();
    EXPECT_EQ(root.Add("part", std::move(child)), 0);
    EXPECT_EQ(raw->Key(), "part");
    auto* found = dynamic_cast<TAssocList*>(root.GetGet("part"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetS("inner"), "v");
    EXPECT_THROW(root.GetS("part"), EInvalidCast);
    EXPECT_THROW(root.SetS("part", "v"), EInvalidCast);
    // A null item is refused before the list changes, hence the count of 1 below.
    EXPECT_THROW(root.Add("nil", std::unique_ptr<TAssocItem>()), EAssertionFailed);
    EXPECT_EQ(root.Count(), 1);
    root.Clear();
    EXPECT_EQ(root.Count(), 0);
}

// A subclass's SetValue is the one SetS goes through.
TEST(TAssocList, SetSGoesThroughTheItemsSetValue) {
    // The brackets appear just when SetValue runs on the stored item; writing the field directly
    // or swapping in a new item would give a plain "w".
    struct Upper : TAssocAnsiStringItem {
        using TAssocAnsiStringItem::TAssocAnsiStringItem;
        void SetValue(const std::string& v) override { FValue = "[" + v + "]"; }
    };
    TAssocList list;
    list.AddItem(std::make_unique<Upper>("k", "v"));
    list.SetS("k", "w");
    EXPECT_EQ(list.GetS("k"), "[w]");
}
