/*
 * Checks that VELK_ASSERT returns whether its expression holds and, when it fails, writes the
 * expression's text to standard error and goes on, while a true one prints nothing.
 */
#include "velk/assert.h"

#include <gtest/gtest.h>

TEST(Assert, ReportsExpressionAndGoesOn) {
    int* p = nullptr;
    testing::internal::CaptureStderr();
    bool ok = VELK_ASSERT(p != nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("Assertion failed: p != nullptr"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    EXPECT_TRUE(VELK_ASSERT(1 + 1 == 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
