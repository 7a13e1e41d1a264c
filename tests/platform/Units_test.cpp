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
