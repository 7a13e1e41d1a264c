/*
 * Pins down the behaviour of the string lists: sorted order and duplicates, index checks, objects
 * and their ownership, change events, name=value lines, and conversion to and from plain and
 * delimited text, files and streams. Most tests drive TAnsiStringList, which has its own storage;
 * one drives a minimal descendant, to show that the base class works through a few storage
 * operations alone. Many expectations come as tables of cases run in a loop. The line break used
 * for writing text is process-wide, so a test that changes it holds a guard.
 */
#include "lib/AnsiStrings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/TempFolder.h"
#include "platform/Collation.h"
#include "platform/FileStream.h"

using namespace corvane;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

std::vector<std::string> Lines(const TAnsiStrings& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// Goes through Add, so a sorted list places the lines itself and applies its duplicates rule while
// it is filled.
void Fill(TAnsiStrings& list, std::initializer_list<const char*> lines) {
    for (const char* s : lines) list.Add(s);
}

// Raises EStringListError with exactly Message.
template <typename F>
void ExpectListError(F&& f, const std::string& message) {
    // An exception of another type is not caught here and fails the test through the framework, so
    // a wrong kind of error cannot pass.
    try {
        f();
        ADD_FAILURE() << "no EStringListError, expected: " << message;
    } catch (const EStringListError& e) {
        EXPECT_EQ(e.Message(), message);
        EXPECT_STREQ(e.ClassName(), "EStringListError");
    }
}

// Counts live instances, to see which objects a list frees.
struct TCounted : TObject {
    // The counter is held by reference and must outlive each object, because the destructor still
    // writes to it.
    explicit TCounted(int& live) : Live(live) { ++Live; }
    ~TCounted() override { --Live; }
    int& Live;
};

// Restores the process-wide line break after a test that changes it.
struct LineBreakGuard {
    TTextLineBreakStyle Saved = GetDefaultTextLineBreakStyle();
    ~LineBreakGuard() { SetDefaultTextLineBreakStyle(Saved); }
};

} // namespace

// ---------------------------------------------------------------- sorted lists

TEST(AnsiStringList, SortedAddHandlesDuplicatesByMode) {
    // No index can be -2, so that value is free to mark the mode that raises.
    struct Case {
        TDuplicates Mode;
        int32_t Index;  // result of adding "b" again (-2: raises)
        std::vector<std::string> After;
    };
    const Case cases[] = {
        {dupIgnore, 1, {"a", "B", "c"}},
        {dupAccept, 1, {"a", "b", "B", "c"}},
        {dupError, -2, {"a", "B", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        TAnsiStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.Mode);
        // Sorted without regard to case, the three lines become a, B, c. Adding "b" then meets the
        // equal "B" at index 1: ignoring returns 1 and changes nothing, accepting inserts before
        // it, refusing raises.
        Fill(list, {"c", "B", "a"});
        if (c.Index == -2)
            ExpectListError([&] { list.Add("b"); }, "String list does not allow duplicates");
        else
            EXPECT_EQ(list.Add("b"), c.Index);
        EXPECT_EQ(Lines(list), c.After);
    }
}

// Lines added in order go to the end without a search; one equal to the
// last line (in any case) still meets the duplicates rule.
TEST(AnsiStringList, SortedAddOfLinesInOrderKeepsTheDuplicatesRule) {
    struct Case {
        TDuplicates Mode;
        std::vector<std::string> After;
    };
    const Case cases[] = {
        {dupIgnore, {"a", "b", "c"}},
        {dupAccept, {"a", "b", "B", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        TAnsiStringList list;
        list.SetSorted(true);
        list.SetDuplicates(c.Mode);
        // With duplicates accepted, "B" equals the last line "b" and goes before it, giving a, B,
        // b. The next "b" goes before both, giving a, b, B, b, and "c" is simply appended.
        Fill(list, {"a", "b", "B", "b", "c"});
        EXPECT_EQ(Lines(list), c.After);
    }
    TAnsiStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupError);
    Fill(list, {"a", "b"});
    ExpectListError([&] { list.Add("B"); }, "String list does not allow duplicates");
    // Index 2 shows that the refused "B" left nothing behind.
    EXPECT_EQ(list.Add("c"), 2);
}

// Adding a whole list to a sorted one must leave it exactly as adding the
// lines one by one does: the same lines, order and objects, the same
// survivor of equal lines, the same refusal, capacity and events. Lines
// come unsorted with equals in other cases (Latin-1 ones too) and each
// with its own object, onto an empty list, a filled one holding equal
// lines, and one put out of order. Taking the lines (TakeStrings) must end
// the same.
TEST(AnsiStringList, AddingAListToASortedListEqualsAddingItsLinesOneByOne) {
    enum TStart { Empty, Filled, OutOfOrder };
    struct Case {
        TDuplicates Mode;
        bool CaseSensitive;
        TStart Start;
        bool SourceInOrder;  // the added lines come sorted, equal ones among them
    };
    // Three modes, two case rules, three starts and two source orders make 36 combinations, each
    // run for 20 rounds of random lines.
    std::vector<Case> cases;
    for (TDuplicates mode : {dupIgnore, dupAccept, dupError})
        for (bool caseSensitive : {false, true})
            for (TStart start : {Empty, Filled, OutOfOrder})
                for (bool inOrder : {false, true}) cases.push_back({mode, caseSensitive, start, inOrder});
    // Few letters and short lines make equal lines frequent. Without regard to case the seven
    // letters are only four, as the two Latin-1 bytes are one accented letter in both cases.
    const char* const letters[] = {"a", "A", "b", "B", "\xE9", "\xC9", "e"};
    // A fixed seed gives the same lines in each run, so a failing round named in the trace can be
    // repeated.
    std::mt19937 random(20261215);
    // Added lines use the objects from 0 up to at most 60, start lines those from 200 to 229. The
    // ranges do not meet, so the object tells which of two equal lines survived.
    std::vector<TObject> objects(400);
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(::testing::Message() << "mode " << c.Mode << " case " << c.CaseSensitive << " start "
                                            << c.Start << " in order " << c.SourceInOrder << " round " << round);
            auto text = [&] {
                std::string s;
                for (size_t n = 1 + random() % 3; n > 0; --n) s += letters[random() % std::size(letters)];
                return s;
            };
            // The same lines twice: TakeStrings empties the one it takes.
            TAnsiStringList source, given;
            for (TAnsiStringList* list : {&source, &given})
                if (c.SourceInOrder) {
                    // Sorting the source with duplicates accepted hands the lines over in order
                    // without losing the equal ones.
                    list->SetCaseSensitive(c.CaseSensitive);
                    list->SetSorted(true);
                    list->SetDuplicates(dupAccept);
                }
            const size_t count = 2 + random() % 60;
            for (size_t i = 0; i < count; ++i) {
                const std::string line = text();
                source.AddObject(line, &objects[i]);
                given.AddObject(line, &objects[i]);
            }
            std::vector<std::string> start(c.Start == Empty ? 0 : 30);
            for (std::string& line : start) line = text();
            std::string oneLog, wholeLog, takenLog;
            TAnsiStringList one, whole, taken;
            // All three targets are built alike. Duplicates are accepted while they are filled, as
            // the start lines may hold equal ones; the mode under test is set last and does not
            // remove them.
            for (TAnsiStringList* list : {&one, &whole, &taken}) {
                list->SetCaseSensitive(c.CaseSensitive);
                list->SetSorted(true);
                list->SetDuplicates(dupAccept);
                for (size_t i = 0; i < start.size(); ++i) list->AddObject(start[i], &objects[200 + i]);
                // Exchange is allowed on a sorted list and does not clear the sorted flag. This
                // gives a list that claims an order it does not have, which a merge of whole lists
                // must not rely on.
                if (c.Start == OutOfOrder) list->Exchange(0, list->Count() - 1);
                list->SetDuplicates(c.Mode);
            }
            // The handlers are attached after the filling, so the logs hold just the events of the
            // one operation compared.
            one.SetOnChanging([&](TObject*) { oneLog += '<'; });
            one.SetOnChange([&](TObject*) { oneLog += '>'; });
            whole.SetOnChanging([&](TObject*) { wholeLog += '<'; });
            whole.SetOnChange([&](TObject*) { wholeLog += '>'; });
            taken.SetOnChanging([&](TObject*) { takenLog += '<'; });
            taken.SetOnChange([&](TObject*) { takenLog += '>'; });
            auto raises = [](auto&& Add) {
                try {
                    Add();
                    return false;
                } catch (const EStringListError&) {
                    return true;
                }
            };
            // Naming the base class skips the override and runs the loop that adds one line at a
            // time. Its result is the reference for the two other lists.
            const bool oneRaised = raises([&] { one.TAnsiStrings::AddStrings(source); });  // line by line
            const bool wholeRaised = raises([&] { whole.AddStrings(source); });
            EXPECT_EQ(wholeRaised, oneRaised);
            EXPECT_EQ(Lines(whole), Lines(one));
            // The smaller count bounds the loop, so lists of different length fail in the check
            // above and do not raise an index error here.
            for (int32_t i = 0; i < std::min(one.Count(), whole.Count()); ++i)
                EXPECT_EQ(whole.Objects(i), one.Objects(i)) << "line " << i;
            EXPECT_EQ(whole.Capacity(), one.Capacity());
            EXPECT_EQ(wholeLog, oneLog);
            // The update must be closed even when a refused duplicate ended the operation
            // half-way; otherwise the list would stay silent from then on.
            EXPECT_EQ(whole.UpdateCount(), 0);
            // Taken instead of copied: the same outcome, and the given list
            // is left empty once nothing raised.
            const bool takenRaised = raises([&] { taken.TakeStrings(given); });
            EXPECT_EQ(takenRaised, oneRaised);
            EXPECT_EQ(Lines(taken), Lines(one));
            for (int32_t i = 0; i < std::min(one.Count(), taken.Count()); ++i)
                EXPECT_EQ(taken.Objects(i), one.Objects(i)) << "line " << i;
            EXPECT_EQ(takenLog, oneLog);
            EXPECT_EQ(taken.UpdateCount(), 0);
            if (!takenRaised) {
                EXPECT_EQ(given.Count(), 0);
            }
        }
    }
}

TEST(AnsiStringList, FindGivesFirstOfEqualLinesOrInsertionPoint) {
    for (TDuplicates mode : {dupIgnore, dupAccept}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Unsorted lines with many equal ones, then sorted in place: equal
        // lines exist whatever the duplicates mode.
        TAnsiStringList list;
        // The mode acts on additions to a sorted list. These lines are added unsorted, so all ten
        // are kept in both modes.
        list.SetDuplicates(mode);
        for (const char* s : {"m", "a", "M", "z", "m", "b", "m", "M", "y", "m"}) list.Add(s);
        list.SetSorted(true);
        // Sorted, the lines are a, b, six times m in either case, y and z. The first m is at index
        // 2, which is also where the missing "c" would go; "zz" would go to 10, the count.
        int32_t index = -1;
        EXPECT_TRUE(list.Find("m", index));
        EXPECT_EQ(index, 2);
        EXPECT_EQ(list.IndexOf("M"), 2);
        EXPECT_FALSE(list.Find("c", index));
        EXPECT_EQ(index, 2);
        EXPECT_FALSE(list.Find("zz", index));
        EXPECT_EQ(index, list.Count());
        EXPECT_FALSE(list.Find("", index));
        EXPECT_EQ(index, 0);
        EXPECT_EQ(list.IndexOf("q"), -1);
    }
    TAnsiStringList empty;
    empty.SetSorted(true);
    int32_t index = -1;
    EXPECT_FALSE(empty.Find("a", index));
    EXPECT_EQ(index, 0);
}

TEST(AnsiStringList, SortedListRefusesPositionalChangesWithoutLosingLines) {
    TAnsiStringList list;
    list.SetSorted(true);
    Fill(list, {"a", "b", "c"});
    const std::string msg = "Operation not allowed on sorted list";
    ExpectListError([&] { list.Insert(0, "x"); }, msg);
    // Even a position at the end, where "x" would keep the order, is refused: the rule looks at
    // the sorted flag and not at the line.
    ExpectListError([&] { list.InsertObject(3, "x", nullptr); }, msg);
    ExpectListError([&] { list.Put(1, "x"); }, msg);
    ExpectListError([&] { list.Move(0, 2); }, msg);
    // The line to move is checked before the sorted flag, the new position after.
    ExpectListError([&] { list.Move(5, 0); }, "List index out of bounds (5)");
    // Position 7 does not exist either, but the sorted flag is checked before it and decides the
    // message.
    ExpectListError([&] { list.Move(0, 7); }, msg);
    EXPECT_THAT(Lines(list), ElementsAre("a", "b", "c"));
    // Setting the value of an existing name replaces the line: refused too.
    list.Add("k=1");
    // SetValue would have to overwrite the line "k=1" in place, which could break the order. A new
    // name, by contrast, is merely added.
    ExpectListError([&] { list.SetValue("k", "2"); }, msg);
    EXPECT_EQ(list.GetValue("k"), "1");
}

TEST(AnsiStringList, SortKeepsEveryItemInCollationOrder) {
    std::mt19937 rng(7);
    const std::string alphabet = "aAbBcC\xE9\xC9 -z0";
    TAnsiStringList list;
    std::vector<std::string> all;
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        for (int n = rng() % 6; n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
        all.push_back(s);
        // The object pointer is used as a number that remembers which text the line was added
        // with, and is never followed. Counting from 1 keeps the first one from being null.
        list.AddObject(s, reinterpret_cast<TObject*>(static_cast<uintptr_t>(i + 1)));
    }
    list.Sort();
    ASSERT_EQ(list.Count(), 2000);
    // Neighbours may be equal, so the check allows 0; the random texts are at most five bytes long
    // and repeat often.
    for (int32_t i = 1; i < list.Count(); ++i)
        ASSERT_LE(AnsiCompareText(list[i - 1], list[i]), 0) << i;
    // Each line still carries its own object.
    for (int32_t i = 0; i < list.Count(); ++i)
        ASSERT_EQ(list[i], all[reinterpret_cast<uintptr_t>(list.Objects(i)) - 1]);
    // Both sides are sorted by bytes and compared whole, which shows that no line was lost,
    // doubled or altered, whatever order the collation gave to equal ones.
    std::vector<std::string> sorted = Lines(list);
    std::sort(sorted.begin(), sorted.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(sorted, all);
}

TEST(AnsiStringList, SortAndCustomSortActOnlyOnUnsortedListsAndSignalOnce) {
    TAnsiStringList list;
    Fill(list, {"ccc", "a", "bb"});
    int changing = 0, changed = 0;
    list.SetOnChanging([&](TObject* sender) { EXPECT_EQ(sender, &list); ++changing; });
    list.SetOnChange([&](TObject* sender) { EXPECT_EQ(sender, &list); ++changed; });
    // The comparison is negative when the first line is longer, so long lines come first: for
    // "ccc" and "a" it gives 1 - 3 = -2.
    list.CustomSort([](TAnsiStringList& l, int32_t i1, int32_t i2) {
        return static_cast<int32_t>(l[i2].size()) - static_cast<int32_t>(l[i1].size());
    });
    EXPECT_THAT(Lines(list), ElementsAre("ccc", "bb", "a"));
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);
    list.Sort();
    EXPECT_THAT(Lines(list), ElementsAre("a", "bb", "ccc"));
    EXPECT_EQ(changed, 2);

    // A list marked sorted is left alone by both.
    list.SetSorted(true);
    // This comparison would rearrange the lines if it were used. The unchanged order shows that
    // the call does nothing on a sorted list.
    list.CustomSort([](TAnsiStringList&, int32_t i1, int32_t i2) { return i2 - i1; });
    EXPECT_THAT(Lines(list), ElementsAre("a", "bb", "ccc"));
}

TEST(AnsiStringList, SwitchingCaseSensitivityResortsASortedList) {
    TAnsiStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupAccept);
    // While case does not count, A and a are equal, and their order among themselves depends on
    // how they were added. The switch below must therefore sort again, or later searches would
    // miss lines.
    Fill(list, {"B", "a", "b", "A", "c", "C"});
    list.SetCaseSensitive(true);
    // Lower case before upper case once case counts.
    EXPECT_THAT(Lines(list), ElementsAre("a", "A", "b", "B", "c", "C"));
    int32_t index = -1;
    EXPECT_TRUE(list.Find("B", index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(list.Find("\xE1", index));  // a-acute: between "A" and "b"
    EXPECT_EQ(index, 2);
    // The first line equal to "b" is at index 2, behind a and A, and a new equal line goes before
    // it.
    EXPECT_EQ(list.Add("b"), 2);
}

TEST(AnsiStringList, SetSortedSortsFirstThenKeepsOrderOnAdd) {
    TAnsiStringList list;
    Fill(list, {"pear", "apple", "fig"});
    list.SetSorted(true);
    EXPECT_THAT(Lines(list), ElementsAre("apple", "fig", "pear"));
    EXPECT_EQ(list.Add("grape"), 2);
    // Clearing the flag leaves the lines where they are; it just makes the next Add append, here
    // at index 4.
    list.SetSorted(false);
    EXPECT_EQ(list.Add("banana"), 4);
    EXPECT_THAT(Lines(list), ElementsAre("apple", "fig", "grape", "pear", "banana"));
}

// ---------------------------------------------------------------- index checks

TEST(AnsiStringList, IndexOutsideTheListRaisesWithThatIndex) {
    TAnsiStringList list;
    Fill(list, {"a", "b", "c"});
    // Index is the number the message must name. When both positions of Exchange are wrong, that
    // is the first one.
    struct Case {
        const char* What;
        std::function<void()> Call;
        int32_t Index;
    };
    const Case cases[] = {
        {"Get -1", [&] { (void)list.Get(-1); }, -1},
        {"Get Count", [&] { (void)list.Get(3); }, 3},
        {"GetObject", [&] { (void)list.GetObject(7); }, 7},
        {"Put", [&] { list.Put(3, "x"); }, 3},
        {"PutObject", [&] { list.PutObject(-2, nullptr); }, -2},
        {"Delete Count", [&] { list.Delete(3); }, 3},
        {"Insert past Count", [&] { list.Insert(4, "x"); }, 4},
        {"Insert -1", [&] { list.Insert(-1, "x"); }, -1},
        {"Exchange second", [&] { list.Exchange(0, 5); }, 5},
        {"Exchange first of two", [&] { list.Exchange(-1, 9); }, -1},
        {"Move to Count", [&] { list.Move(0, 3); }, 3},
        {"Move from -1", [&] { list.Move(-1, 1); }, -1},
        {"GetName", [&] { (void)list.GetName(3); }, 3},
        {"GetValueFromIndex", [&] { (void)list.GetValueFromIndex(3); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        ExpectListError(c.Call, "List index out of bounds (" + std::to_string(c.Index) + ")");
        // The check comes before any change, so a refused call leaves the list as it was.
        EXPECT_THAT(Lines(list), ElementsAre("a", "b", "c"));
    }
    list.Insert(3, "d");  // Count itself is a valid insertion point
    list.Insert(0, "0");
    EXPECT_THAT(Lines(list), ElementsAre("0", "a", "b", "c", "d"));
}

TEST(AnsiStringList, CapacityGrowsInStepsAndRefusesToShrinkBelowCount) {
    TAnsiStringList list;
    std::vector<int32_t> steps;
    for (int i = 0; i < 100; ++i) {
        list.Add("x");
        if (steps.empty() || steps.back() != list.Capacity()) steps.push_back(list.Capacity());
    }
    // The array grows by 4 up to 12, then by 16 up to 76, and after that by a quarter, rounded
    // down: 76 + 19 = 95 and 95 + 23 = 118.
    EXPECT_THAT(steps, ElementsAre(4, 8, 12, 28, 44, 60, 76, 95, 118));
    // A capacity below the count would cut off lines. The refusal names the wanted capacity as if
    // it were an index.
    ExpectListError([&] { list.SetCapacity(99); }, "List index out of bounds (99)");
    list.SetCapacity(100);
    EXPECT_EQ(list.Capacity(), 100);
    EXPECT_EQ(list.Count(), 100);
    list.Clear();
    EXPECT_EQ(list.Capacity(), 0);
}

// ------------------------------------------------------------ moving lines

TEST(AnsiStringList, ExchangeAndMoveCarryTheirObjects) {
    // The objects live on the stack, which works because the list never frees them unless
    // ClearAndFree is called.
    TObject o0, o1, o2, o3;
    TAnsiStringList list;
    list.AddObject("0", &o0);
    list.AddObject("1", &o1);
    list.AddObject("2", &o2);
    list.AddObject("3", &o3);
    list.Exchange(0, 3);
    EXPECT_THAT(Lines(list), ElementsAre("3", "1", "2", "0"));
    EXPECT_EQ(list.Objects(0), &o3);
    EXPECT_EQ(list.Objects(3), &o0);
    // The new position counts after the line has been taken out: "3" leaves index 0 and ends at
    // index 2, with 1 and 2 moving up.
    list.Move(0, 2);  // forward
    EXPECT_THAT(Lines(list), ElementsAre("1", "2", "3", "0"));
    EXPECT_EQ(list.Objects(2), &o3);
    list.Move(3, 0);  // backward
    EXPECT_THAT(Lines(list), ElementsAre("0", "1", "2", "3"));
    EXPECT_EQ(list.Objects(0), &o0);
    EXPECT_EQ(list.IndexOfObject(&o2), 2);
    // Each line has an object here, so searching for null finds none.
    EXPECT_EQ(list.IndexOfObject(nullptr), -1);
}

// ------------------------------------------------------- objects, ownership

TEST(AnsiStringList, ClearLeavesObjectsAliveClearAndFreeFreesEachOnce) {
    int live = 0;
    auto* shared = new TCounted(live);
    auto* own = new TCounted(live);
    {
        TAnsiStringList list;
        list.AddObject("a", shared);
        list.AddObject("b", own);
        list.Clear();
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(live, 2);
        list.AddObject("a", shared);
        list.AddObject("b", own);
        // Deleting a line drops the pointer alone; the object remains the caller's.
        list.Delete(0);
        EXPECT_EQ(live, 2);
    }  // the destructor frees nothing either
    EXPECT_EQ(live, 2);

    TAnsiStringList list;
    list.AddObject("a", shared);
    list.AddObject("b", own);
    list.AddObject("c", shared);  // same object on two lines
    list.Add("d");                // no object
    // The shared object stands on two lines and must still be freed once, since a second delete
    // would touch freed memory. The line without an object is passed over.
    list.ClearAndFree();
    EXPECT_EQ(live, 0);
    EXPECT_EQ(list.Count(), 0);
}

TEST(AnsiStringObject, FullCreateBoxesText) {
    // The caller owns the object that FullCreate returns, so the test puts it into a unique_ptr.
    std::unique_ptr<TAnsiStringObject> obj(TAnsiStringObject::FullCreate("value"));
    EXPECT_EQ(obj->Val, "value");
}

// ---------------------------------------------------------------- events

TEST(AnsiStringList, ChangeEventsFireAroundChangesAndOnceAroundUpdates) {
    std::string log;
    // Held by pointer so that the list can be destroyed inside the test and its events checked
    // afterwards. The log is declared first because the handlers refer to it.
    auto list = std::make_unique<TAnsiStringList>();
    list->SetOnChanging([&](TObject*) { log += '<'; });
    list->SetOnChange([&](TObject*) { log += '>'; });
    list->Add("a");
    list->PutObject(0, nullptr);
    list->Delete(0);
    list->Clear();  // already empty: no events
    EXPECT_EQ(log, "<><><>");
    log.clear();

    list->BeginUpdate();
    list->BeginUpdate();
    list->Add("a");
    list->Add("b");
    // Updates nest. The first BeginUpdate gave the "<", and this EndUpdate closes only the inner
    // one, so the ">" waits for the last, and the Exchange between them adds nothing.
    list->EndUpdate();
    EXPECT_EQ(log, "<");
    list->Exchange(0, 1);
    list->EndUpdate();
    EXPECT_EQ(log, "<>");
    log.clear();

    list->SetText("x\ny\nz");  // Clear and three adds: one pair
    list->SetCommaText("p,q");
    list->Move(0, 1);
    EXPECT_EQ(log, "<><><>");
    log.clear();

    // A sorted list that ignores a duplicate does not change.
    list->SetSorted(true);
    // Switching to sorted may itself signal a change, which is not what the next check is about.
    log.clear();
    list->Add("p");
    EXPECT_EQ(log, "");
    list.reset();
    EXPECT_EQ(log, "");
}

TEST(AnsiStringList, FailingUpdateStillClosesTheUpdate) {
    TAnsiStringList list;
    list.SetSorted(true);
    list.SetDuplicates(dupError);
    TAnsiStringList source;
    // The first "a" is added and the second refused. The line already added stays, as nothing is
    // rolled back, but the update that was opened must be closed by the time the exception
    // arrives.
    Fill(source, {"a", "a"});
    EXPECT_THROW(list.AddStrings(source), EStringListError);
    EXPECT_EQ(list.UpdateCount(), 0);
    EXPECT_THAT(Lines(list), ElementsAre("a"));
}

// ------------------------------------------------------- whole-list copies

TEST(AnsiStrings, AssignCopiesLinesObjectsAndCharactersButNotOntoItself) {
    TObject obj;
    TAnsiStringList source;
    source.AddObject("x;y", &obj);
    source.Add("z");
    source.SetDelimiter(';');
    source.SetNameValueSeparator(':');
    TAnsiStringList target;
    Fill(target, {"old"});
    // Besides lines and objects, Assign takes over the source's delimiter and separator. That is
    // why the first line is quoted in the delimited text: it contains the ";" which is now the
    // delimiter.
    target.Assign(source);
    EXPECT_THAT(Lines(target), ElementsAre("x;y", "z"));
    EXPECT_EQ(target.Objects(0), &obj);
    EXPECT_EQ(target.Delimiter(), ';');
    EXPECT_EQ(target.NameValueSeparator(), ':');
    EXPECT_EQ(target.QuoteChar(), '"');
    EXPECT_EQ(target.DelimitedText(), "\"x;y\";z");
    EXPECT_TRUE(target.Equals(source));

    // Assign clears the target before it copies, so without a check for the same list this call
    // would lose the lines.
    target.Assign(target);
    EXPECT_THAT(Lines(target), ElementsAre("x;y", "z"));

    target.Put(1, "Z");
    EXPECT_FALSE(target.Equals(source));  // byte-equal, not locale-equal
    // Now the target begins with other lines and is also longer; Equals must be false from either
    // side.
    target.Add("w");
    EXPECT_FALSE(source.Equals(target));
}

TEST(AnsiStrings, AddingAListToItselfOrItsOwnLineRepeatsIt) {
    TAnsiStringList list;
    Fill(list, {"a", "b", "c", "d"});  // full: the next add grows the array
    // The argument refers to a line inside the list, and growing moves the array. The text must be
    // taken before that happens, or it would be read from freed memory.
    list.Add(list[0]);
    // Here the line inserted lies behind the insertion point and is shifted by the insertion
    // itself. The list is then a, a, b, c, d, a.
    list.Insert(1, list[4]);
    // The number of lines to add has to be fixed at the start: the list grows from 6 to 12 while
    // it is its own source, and a loop up to the current count would not end.
    list.AddStrings(list);
    EXPECT_THAT(Lines(list),
                ElementsAre("a", "a", "b", "c", "d", "a", "a", "a", "b", "c", "d", "a"));
    // Taking its own lines would empty it: refused, the lines kept.
    EXPECT_THROW(list.TakeStrings(list), EStringListError);
    EXPECT_EQ(list.Count(), 12);
}

// -------------------------------------------------------------- name=value

TEST(AnsiStrings, NameValueAccess) {
    TAnsiStringList list;
    Fill(list, {"Host=mail.example", "plain", "=empty name", "Port=25=x", "Empty="});
    EXPECT_EQ(list.GetName(0), "Host");
    EXPECT_EQ(list.GetName(1), "");
    EXPECT_EQ(list.GetValue("host"), "mail.example");  // names ignore case
    EXPECT_EQ(list.GetValue("Port"), "25=x");          // first separator splits
    EXPECT_EQ(list.GetValue("Empty"), "");
    // A missing name, an empty value and a line without a separator all read as "", so a caller
    // who must tell them apart needs IndexOfName.
    EXPECT_EQ(list.GetValue("missing"), "");
    EXPECT_EQ(list.GetValue("plain"), "");
    EXPECT_EQ(list.GetValueFromIndex(0), "mail.example");
    EXPECT_EQ(list.GetValueFromIndex(1), "lain");  // no separator: loses one byte
    EXPECT_EQ(list.GetValueFromIndex(2), "empty name");
    // Index -1 is accepted and reads as empty, so the result of a failed IndexOfName can be passed
    // straight on. Other indexes outside the list raise.
    EXPECT_EQ(list.GetValueFromIndex(-1), "");
    EXPECT_EQ(list.IndexOfName("PORT"), 3);
    EXPECT_EQ(list.IndexOfName("plain"), -1);
    EXPECT_EQ(list.IndexOfName(""), 2);

    list.SetValue("HOST", "other");  // replaces, written with the given name
    EXPECT_EQ(list[0], "HOST=other");
    list.SetValue("New", "1");  // appended
    EXPECT_EQ(list[5], "New=1");
    // Setting an empty value deletes the line, so "name=" cannot be stored this way. For a name
    // that is not there, nothing happens.
    list.SetValue("Port", "");  // deleted
    list.SetValue("absent", "");
    EXPECT_THAT(Lines(list), ElementsAre("HOST=other", "plain", "=empty name", "Empty=", "New=1"));

    list.SetValueFromIndex(1, "v");
    list.SetValueFromIndex(-1, "w");
    list.SetValueFromIndex(2, "");
    list.SetValueFromIndex(-1, "");
    EXPECT_THAT(Lines(list), ElementsAre("HOST=other", "=v", "Empty=", "New=1", "=w"));
}

TEST(AnsiStrings, OwnNameValueSeparator) {
    TAnsiStringList list;
    EXPECT_EQ(list.GetNameValueSeparator(), '=');
    // The separator counts as defined although no setter was called, as the default was read just
    // before.
    EXPECT_EQ(list.Defined() & sdNameValueSeparator, sdNameValueSeparator);
    list.SetNameValueSeparator(':');
    Fill(list, {"a=1", "b:2"});
    EXPECT_EQ(list.GetValue("b"), "2");
    // With ":" as the separator, "a=1" is a line without a name, so its value is not found.
    EXPECT_EQ(list.GetValue("a"), "");
    list.SetValue("c", "3");
    EXPECT_EQ(list[2], "c:3");
}

// ------------------------------------------------------------------- text

TEST(AnsiStrings, SetTextCutsAtEveryLineBreakKind) {
    // CRLF counts as one break, while LF followed by CR counts as two and leaves an empty line
    // between them. A break at the very end closes the last line and starts no new one.
    struct Case {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\n\r\nb\n", {"a", "", "b"}},
        {"\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TAnsiStringList list;
        Fill(list, {"old"});
        // This form takes the length from the text, so a NUL byte is an ordinary character of a
        // line. The old line must be gone in each case, also for the empty text.
        list.SetText(std::string_view(c.Text));
        EXPECT_EQ(Lines(list), c.Lines);
    }
    TAnsiStringList list;
    list.SetText("x\r\ny\0ignored");  // NUL-terminated form
    EXPECT_THAT(Lines(list), ElementsAre("x", "y"));
    // A null pointer is treated like an empty text and clears the list.
    list.SetText(nullptr);
    EXPECT_THAT(Lines(list), IsEmpty());
}

TEST(AnsiStrings, TextEndsEveryLineWithTheProcessLineBreak) {
    LineBreakGuard guard;
    TAnsiStringList list;
    // No lines give no text at all, not a single line break.
    EXPECT_EQ(list.Text(), "");
    Fill(list, {"a", "", "b"});
    SetDefaultTextLineBreakStyle(tlbsCRLF);
    EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
    // GetText gives the same text as a NUL-terminated buffer owned by the returned pointer, so it
    // is freed at the end of this statement.
    EXPECT_STREQ(list.GetText().get(), "a\r\n\r\nb\r\n");
    SetDefaultTextLineBreakStyle(tlbsLF);
    EXPECT_EQ(DefaultLineBreak(), "\n");
    EXPECT_EQ(list.Text(), "a\n\nb\n");

    // This list writes its lines without any break between them, whatever the process setting.
    // Reading still cuts at breaks, so "x", CRLF, "y" comes back as "xy".
    TStringBufferList buffer;
    Fill(buffer, {"a", "b"});
    EXPECT_EQ(buffer.Text(), "ab");
    buffer.SetText("x\r\ny");
    EXPECT_EQ(buffer.Text(), "xy");
}

TEST(AnsiStrings, ReadingDelimitedText) {
    // Blanks and control characters separate items like the delimiter does, unless quoted. A
    // delimiter as the last character adds an empty item, but not when a blank follows it. After a
    // closing quote the next item may begin at once.
    struct Case {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a,b", {"a", "b"}},
        {"a,\"b c\",d", {"a", "b c", "d"}},  // quoted blank stays
        {"a,b c", {"a", "b", "c"}},          // unquoted blank splits
        {"  a ,  b  ", {"a", "b"}},
        {"a,", {"a", ""}},                    // delimiter at the end
        {"a, ", {"a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
        {"\"\"", {""}},
        {"\"x\"\"y\",z", {"x\"y", "z"}},
        {"\"open", {"open"}},                 // unclosed quote runs to the end
        {"\"a\"b", {"a", "b"}},
        {"\"a,b\"", {"a,b"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {std::string("a,b\0,c", 6), {"a", "b"}},  // the text ends at NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TAnsiStringList list;
        Fill(list, {"old"});
        list.SetCommaText(c.Text);
        EXPECT_EQ(Lines(list), c.Lines);
    }
}

TEST(AnsiStrings, WritingDelimitedText) {
    // A single empty line is written as two quotes, because an empty text would read back as no
    // lines. Two empty lines need none: the delimiter between them is enough.
    struct Case {
        std::vector<std::string> Lines;
        std::string Text;
        bool ReadsBack;  // reading Text gives Lines again
    };
    const Case cases[] = {
        {{}, "", true},
        {{""}, "\"\"", true},
        {{"", ""}, ",", true},
        {{"a", ""}, "a,", true},
        {{"", "a"}, ",a", true},
        {{"a", "b c", "d,e", "q\"q", "t\tt"}, "a,\"b c\",\"d,e\",\"q\"\"q\",\"t\tt\"", true},
        // A NUL byte is quoted, but reading stops there.
        {{std::string("n\0n", 3)}, std::string("\"n\0n\"", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        TAnsiStringList list;
        for (const auto& s : c.Lines) list.Add(s);
        EXPECT_EQ(list.CommaText(), c.Text);
        // A new list has comma and double quote as its own characters, so both forms agree.
        EXPECT_EQ(list.DelimitedText(), c.Text);
        if (c.ReadsBack) {
            TAnsiStringList back;
            back.SetCommaText(c.Text);
            EXPECT_EQ(Lines(back), c.Lines);
        }
    }
}

TEST(AnsiStrings, OwnDelimiterAndQuoteAgainstCommaText) {
    TAnsiStringList list;
    list.SetDelimiter(';');
    list.SetQuoteChar('\'');
    // The blank after the closing quote ends that item just as a ";" would, so "d" is a line of
    // its own. Doubled quotes stand for one.
    list.SetDelimitedText("a;'b;c' d;'it''s'");
    EXPECT_THAT(Lines(list), ElementsAre("a", "b;c", "d", "it's"));
    EXPECT_EQ(list.DelimitedText(), "a;'b;c';d;'it''s'");
    // Reading the comma text leaves the list's own characters alone.
    EXPECT_EQ(list.CommaText(), "a,b;c,d,it's");
    EXPECT_EQ(list.Delimiter(), ';');
    EXPECT_EQ(list.QuoteChar(), '\'');
    // Setting it switches them to comma and double quote for good.
    list.SetCommaText("x,\"y z\"");
    EXPECT_EQ(list.Delimiter(), ',');
    EXPECT_EQ(list.QuoteChar(), '"');
    EXPECT_THAT(Lines(list), ElementsAre("x", "y z"));
}

// ------------------------------------------------------------ files, streams

TEST(AnsiStrings, SaveAndLoadFilesAsRawBytes) {
    LineBreakGuard guard;
    // The style is fixed because the number of bytes depends on it: 4 + 2 for the first line, 2
    // for the empty one and 3 + 2 for the last make 13.
    SetDefaultTextLineBreakStyle(tlbsCRLF);
    corvane::testing::TTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string name = folder.Path() + "/list.txt";
    TAnsiStringList list;
    Fill(list, {"caf\xE9", "", "b=2"});
    list.SaveToFile(name);
    {
        // The block closes the file again before it is loaded. The buffer is larger than the
        // expected text, so extra bytes in the file would show in the count read.
        TFileStream in(name, fmOpenRead);
        char bytes[32] = {};
        ASSERT_EQ(in.Read(bytes, sizeof(bytes)), 13);
        EXPECT_EQ(std::string(bytes, 13), "caf\xE9\r\n\r\nb=2\r\n");
    }
    TAnsiStringList back;
    Fill(back, {"old"});
    back.LoadFromFile(name);
    EXPECT_THAT(Lines(back), ElementsAre("caf\xE9", "", "b=2"));

    // Any line-break kind is read; a missing file raises and changes nothing.
    const std::string mixed = folder.AddFile("mixed.txt", "a\nb\rc\r\nd");
    back.LoadFromFile(mixed);
    EXPECT_THAT(Lines(back), ElementsAre("a", "b", "c", "d"));
    // The file is opened before the list is touched, so the four lines from the load before
    // survive the error.
    EXPECT_THROW(back.LoadFromFile(folder.Path() + "/missing.txt"), EFOpenError);
    EXPECT_EQ(back.Count(), 4);
}

TEST(AnsiStrings, StreamsAreReadFromTheirPositionAndWrittenAtIt) {
    LineBreakGuard guard;
    SetDefaultTextLineBreakStyle(tlbsLF);
    TStringStream in("skipx\ny\n");
    // Position 4 lies just behind "skip", so the first line read is "x" and not "skipx".
    in.SetPosition(4);
    TAnsiStringList list;
    int changes = 0;
    list.SetOnChange([&](TObject*) { ++changes; });
    list.LoadFromStream(in);
    EXPECT_THAT(Lines(list), ElementsAre("x", "y"));
    // The clearing and both additions are joined in one update, so a handler sees a single change.
    EXPECT_EQ(changes, 1);

    TStringStream out("head:");
    // The stream already holds text; moving to its end makes the list append to it and not
    // overwrite "head:".
    out.Seek(0, soEnd);
    list.SaveToStream(out);
    EXPECT_EQ(out.DataString(), "head:x\ny\n");
}

// ------------------------------------------------ a list with its own storage

namespace {
// The least a descendant provides: lines only, no objects, no events.
class TPlainLines : public TAnsiStrings {
public:
    const std::string& Get(int32_t Index) const override {
        // This relies on IndexError raising and not returning, since the next line would otherwise
        // read outside the vector.
        if (Index < 0 || Index >= GetCount()) IndexError(Index);
        return FLines[Index];
    }
    int32_t GetCount() const override { return static_cast<int32_t>(FLines.size()); }
    void Clear() override { FLines.clear(); }
    // Get is called for its range check alone. Erasing at the count or at a negative index would
    // be undefined behaviour in the vector.
    void Delete(int32_t Index) override {
        (void)Get(Index);
        FLines.erase(FLines.begin() + Index);
    }
    // The count itself is allowed here, unlike in Get, as it means appending. The text comes by
    // value, so passing one of the list's own lines is fine: it is copied before the vector
    // shifts.
    void Insert(int32_t Index, std::string S) override {
        if (Index < 0 || Index > GetCount()) IndexError(Index);
        FLines.insert(FLines.begin() + Index, std::move(S));
    }

private:
    std::vector<std::string> FLines;
};
} // namespace

TEST(AnsiStrings, BaseOperationsWorkThroughTheStorageOperations) {
    TPlainLines lines;
    TObject obj;
    // Add is not overridden in this class, so the base must build it from Insert at the end and
    // return the new index.
    EXPECT_EQ(lines.Add("a"), 0);
    EXPECT_EQ(lines.AddObject("B", &obj), 1);  // objects are not kept
    lines.Append("c");
    lines.InsertObject(0, "start", &obj);
    // The base has nowhere to store objects: those given are dropped without an error, and reading
    // one gives null.
    EXPECT_EQ(lines.Objects(1), nullptr);
    // Without storage of its own to report, the base gives the count as the capacity: start, a, B
    // and c make 4.
    EXPECT_EQ(lines.Capacity(), 4);
    EXPECT_EQ(lines.IndexOf("b"), 2);
    EXPECT_EQ(lines.IndexOf("x"), -1);
    lines.Put(1, "A");
    // Put, Exchange and Move are composed of the storage operations too. From start, A, B, c the
    // exchange gives c, A, B, start, and the move then takes "start" to index 1.
    lines.Exchange(0, 3);
    EXPECT_THAT(Lines(lines), ElementsAre("c", "A", "B", "start"));
    lines.Move(3, 1);
    EXPECT_THAT(Lines(lines), ElementsAre("c", "start", "A", "B"));
    lines.SetValue("k", "v");
    EXPECT_EQ(lines.GetValue("K"), "v");

    TAnsiStringList copy;
    // Copying works in both directions between lists with different storage, since each reads the
    // other through the base class.
    copy.Assign(lines);
    EXPECT_TRUE(copy.Equals(lines));
    lines.Assign(copy);
    EXPECT_TRUE(lines.Equals(copy));
}

// ------------------------------------------------------------ enumeration

TEST(AnsiStrings, EnumeratorWalksEveryLineOnce) {
    TAnsiStringList list;
    // An enumerator begins before the first line, so MoveNext has to return true before GetCurrent
    // may be called. On an empty list it never does.
    auto empty = list.GetEnumerator();
    EXPECT_FALSE(empty.MoveNext());
    Fill(list, {"a", "b"});
    auto e = list.GetEnumerator();
    std::vector<std::string> seen;
    while (e.MoveNext()) seen.push_back(e.GetCurrent());
    EXPECT_THAT(seen, ElementsAre("a", "b"));
    // Once past the end the enumerator stays there, and asking again is allowed.
    EXPECT_FALSE(e.MoveNext());
}
