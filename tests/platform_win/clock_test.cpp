/*
 * Tests the swappable clock. FakeClock records each sleep and advances its steady and wall time by
 * it, ScopedClock installs a clock for one scope and restores the previous one, and the real wall
 * clock keeps pace with gettimeofday.
 */
#include "velk/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

TEST(WinClock, FakeRecordsSleepsAndAdvancesVirtualTime) {
    velk::FakeClock fake;
    velk::Clock* before = &velk::GetClock();
    {
        velk::ScopedClock scope(fake);
        EXPECT_EQ(&velk::GetClock(), &fake);
        auto t0 = velk::SteadyNow();
        std::time_t w0 = velk::GetClock().WallNow();
        velk::SleepMs(1000);
        velk::SleepMs(0);
        velk::SleepMs(2500);
        EXPECT_EQ(fake.Sleeps(), (std::vector<long long>{1000, 0, 2500}));
        EXPECT_EQ(velk::SteadyNow() - t0, std::chrono::milliseconds(3500));
        // Wall time moves in whole seconds: 3500 ms of sleeps advance it by 3.
        EXPECT_EQ(velk::GetClock().WallNow() - w0, 3);
    }
    EXPECT_EQ(&velk::GetClock(), before);
}

TEST(WinClock, HookSeesEachSleep) {
    velk::FakeClock fake;
    std::vector<size_t> seen;
    fake.OnSleep([&](size_t i) { seen.push_back(i); });
    fake.Sleep(std::chrono::milliseconds(5));
    fake.Sleep(std::chrono::milliseconds(7));
    // The hook gets the index of each sleep, counting from 0.
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
}

// The wall clock's second is never behind the one gettimeofday (which databases stamp rows
// with) gave a moment before: watched across three turns of the second.
TEST(WinClock, TheWallClockIsNeverASecondBehindTheDatabases) {
    timeval first{};
    gettimeofday(&first, nullptr);
    // Spins until gettimeofday's second has moved on three times, checking the clock after every
    // reading.
    for (timeval tv = first; tv.tv_sec < first.tv_sec + 3;) {
        gettimeofday(&tv, nullptr);
        const std::time_t wall = velk::GetClock().WallNow();
        ASSERT_GE(wall, tv.tv_sec) << "at " << tv.tv_sec << "." << tv.tv_usec;
    }
}
