/*
 * Checks that an exception caught by its base class still reports its own class name, and that a
 * list of units starts in order, stops in reverse and undoes a start that fails. The hooks append
 * marks to one shared string, which thus records the order of calls and has to be cleared by each
 * test that reads it.
 */
#include <gtest/gtest.h>

#include "platform/Exceptions.h"

using namespace corvane;

TEST(Exceptions, ClassNameIsTheDeclaredName) {
    try {
        throw EFOpenError("cannot open");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "EFOpenError");
        EXPECT_EQ(e.Message(), "cannot open");
    }
    EInOutError io(101, "Disk full");
    EXPECT_EQ(io.ErrorCode, 101);
    EXPECT_STREQ(io.ClassName(), "EInOutError");
}

#include <string>

#include "platform/Units.h"

namespace {
std::string Trace;
void BelowInit() { Trace += "b+"; }
void BelowFini() { Trace += "b-"; }
void AInit() { Trace += "a+"; }
void AFini() { Trace += "a-"; }
void BInit() { Trace += "B+"; }
bool FailC = true;
void CInit() {
    if (FailC) throw EInOutError(5, "refused");
    Trace += "C+";
}
} // namespace

TEST(Units, ListStartsOnceInOrderAndStopsInReverse) {
    // A unit may have no stop hook: B leaves no mark when the list stops.
    const TUnitEntry entries[] = {{AInit, AFini}, {BInit, nullptr}};
    TUnitList list(entries, std::size(entries), BelowInit, BelowFini);
    Trace.clear();
    list.Fini();  // not started: nothing to stop
    list.Init();
    list.Init();  // counted, no second start
    EXPECT_EQ(Trace, "b+a+B+");
    // Two starts need two stops; this one only lowers the count from 2 to 1.
    list.Fini();
    EXPECT_EQ(Trace, "b+a+B+");
    list.Fini();
    EXPECT_EQ(Trace, "b+a+B+a-b-");
    list.Init();  // a stopped list starts again
    EXPECT_EQ(Trace, "b+a+B+a-b-b+a+B+");
}

TEST(Units, AFailedStartStopsWhatStartedAndCanBeRetried) {
    const TUnitEntry entries[] = {{AInit, AFini}, {CInit, nullptr}};
    TUnitList list(entries, std::size(entries), BelowInit, BelowFini);
    Trace.clear();
    FailC = true;
    EXPECT_THROW(list.Init(), EInOutError);
    // CInit throws before it leaves a mark, and Init stops A and the part below before the
    // exception gets out.
    EXPECT_EQ(Trace, "b+a+a-b-");
    list.Fini();  // still stopped: nothing more to stop
    EXPECT_EQ(Trace, "b+a+a-b-");
    FailC = false;
    list.Init();
    EXPECT_EQ(Trace, "b+a+a-b-b+a+C+");
    list.Fini();
    EXPECT_EQ(Trace, "b+a+a-b-b+a+C+a-b-");
}
