/*
 * Supplies the real clock, the switchable global pointer that GetClock reads, and the fake clock
 * that tests install. A null pointer means the system clock, so SetClock(nullptr) and a
 * ScopedClock whose previous clock was null both restore it. FakeClock moves its steady time and
 * its wall offset together in Sleep and Advance, so WallNow keeps pace with Now, while SetWall
 * rebases the wall time and clears the offset.
 */
#include "velk/clock.h"

#include <time.h>

#include <atomic>
#include <thread>

namespace velk {

namespace {

class SystemClock : public Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    // time() reads the coarse clock, which lags the one databases and peers stamp with by up to
    // a tick past each second: a pause reckoned from it could end a second early by theirs.
    std::time_t WallNow() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    }
    void Sleep(std::chrono::milliseconds duration) override {
        if (duration.count() > 0) std::this_thread::sleep_for(duration);
    }
};

SystemClock g_systemClock;
// Null stands for the system clock; the acquire and release orderings let a thread that loads an
// installed clock see it fully built.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& GetClock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : g_systemClock;
}

Clock* SetClock(Clock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

// Virtual steady time starts one hour past the steady epoch rather than at it.
FakeClock::FakeClock(std::time_t wall) : m_now(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), m_wall(wall) {}

std::chrono::steady_clock::time_point FakeClock::Now() {
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::time_t FakeClock::WallNow() {
    std::lock_guard lock(m_mutex);
    // The offset truncates to whole seconds: after sleeps of 600 ms and 500 ms, WallNow returns
    // wall + 1.
    return m_wall + std::chrono::duration_cast<std::chrono::seconds>(m_wallOffset).count();
}

void FakeClock::Sleep(std::chrono::milliseconds duration) {
    std::function<void(size_t)> hook;
    size_t index;
    {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(duration.count());
        index = m_sleeps.size() - 1;
        if (duration.count() > 0) {
            m_now += duration;
            m_wallOffset += duration;
        }
        hook = m_hook;
    }
    // The hook runs outside the lock, so it may call Sleeps, Advance or Sleep without deadlock.
    if (hook) hook(index);
}

std::vector<long long> FakeClock::Sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

long long FakeClock::TotalSleptMs() const {
    std::lock_guard lock(m_mutex);
    long long sum = 0;
    // Zero or negative requests are recorded but add 0, just as Sleep does not advance time for
    // them.
    for (long long s : m_sleeps) sum += s > 0 ? s : 0;
    return sum;
}

void FakeClock::ClearSleeps() {
    std::lock_guard lock(m_mutex);
    m_sleeps.clear();
}

void FakeClock::Advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(m_mutex);
    m_now += duration;
    m_wallOffset += duration;
}

void FakeClock::SetWall(std::time_t wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
    m_wallOffset = std::chrono::milliseconds(0);
}

void FakeClock::OnSleep(std::function<void(size_t)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

}  // namespace velk
