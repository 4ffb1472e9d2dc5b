#pragma once
// The process-wide clock. Every fixed sleep and wait of the programs goes through it, so
// tests replace it with a FakeClock and run without waiting real seconds.
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

namespace velk {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Wall time, for timestamps.
    virtual std::time_t WallNow() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The clock in use: the system clock unless a test installed another one.
Clock& GetClock();
// Installs `clock` (not owned; must outlive its use) and returns the previous one;
// nullptr restores the system clock.
Clock* SetClock(Clock* clock);

inline void SleepMs(long long ms) { GetClock().Sleep(std::chrono::milliseconds(ms)); }
inline std::chrono::steady_clock::time_point SteadyNow() { return GetClock().Now(); }

// A clock for tests: Sleep records the request and advances virtual time at once.
// Thread-safe, so a test may sleep from several threads.
class FakeClock : public Clock {
public:
    explicit FakeClock(std::time_t wall = 1204466589 /* 2008-03-02 14:03:09 UTC */);
    std::chrono::steady_clock::time_point Now() override;
    std::time_t WallNow() override;
    void Sleep(std::chrono::milliseconds duration) override;

    // Requested sleeps in milliseconds, in order.
    std::vector<long long> Sleeps() const;
    long long TotalSleptMs() const;
    void ClearSleeps();
    void Advance(std::chrono::milliseconds duration);
    void SetWall(std::time_t wall);
    // Called after every recorded sleep (outside the lock) with the sleep's index from 0.
    void OnSleep(std::function<void(size_t)> hook);

private:
    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_now;
    std::chrono::milliseconds m_wallOffset{0};
    std::time_t m_wall;
    std::vector<long long> m_sleeps;
    std::function<void(size_t)> m_hook;
};

// Installs a clock for the life of a scope (a test) and restores the previous one.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) : m_previous(SetClock(&clock)) {}
    ~ScopedClock() { SetClock(m_previous); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

}  // namespace velk
