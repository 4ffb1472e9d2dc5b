/*
 * Checks that the last error is kept per thread. A failing ItCreate records it, RfcLastErrorEx and
 * RfcLastError report the same key and message, and reading one form leaves the other readable. A
 * thread with no error gets RFC_FAILURE.
 */
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rfcapi.h"

namespace {

TEST(LastError, IsKeptPerThreadAndReadingOneFormKeepsTheOther) {
    ASSERT_EQ(ItCreate("Z", 0, 0, 0), ITAB_NULL);  // records an error on this thread
    RFC_ERROR_INFO_EX ex{};
    ASSERT_EQ(RfcLastErrorEx(&ex), RFC_OK);
    EXPECT_EQ(ex.group, RFC_ERROR_PROGRAM);
    EXPECT_NE(std::string(ex.message).find("ItCreate"), std::string::npos);

    RFC_ERROR_INFO info{};
    ASSERT_EQ(RfcLastError(&info), RFC_OK);
    EXPECT_STREQ(info.key, ex.key);
    EXPECT_STREQ(info.status, "Error in RFC program");
    EXPECT_STREQ(info.message, ex.message);
    RFC_ERROR_INFO_EX again{};
    RfcLastErrorEx(&again);
    EXPECT_EQ(again.group, ex.group);

    std::thread other([] {
        RFC_ERROR_INFO_EX e{};
        // Presetting 42 lets the check below prove that the call zeroed the struct rather than
        // leaving it untouched.
        e.group = 42;
        EXPECT_EQ(RfcLastErrorEx(&e), RFC_FAILURE);  // nothing happened on this thread
        EXPECT_EQ(e.group, 0);
    });
    other.join();
}

}  // namespace
