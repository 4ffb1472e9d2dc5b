// Exactly once under faults: converters killed with SIGKILL at random moments and started
// again while sapsim sends 200 IDocs in calls of four; one converter on either database, and
// two converters registered under one program ID on one PostgreSQL database.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "ordvik_fixture.h"

namespace e2e {
namespace {

constexpr int kOrders = 200;
constexpr int kPerCall = 4;
constexpr int kItems = 2;
constexpr int kKills = 6;
constexpr auto kGateLimit = std::chrono::seconds(180);

class OrdvikKilled : public OrdvikTest {
protected:
    void RunUnderKills(int converters, int senders) {
        // Without it a second run of an IDoc would replace its rows and hide itself.
        Exec("update ordvik_segment set presql = null");
        std::vector<std::unique_ptr<OrdvikProcess>> running;
        for (int i = 0; i < converters; ++i) running.push_back(Start(i));
        ASSERT_TRUE(WaitForRegistrations(static_cast<std::size_t>(converters))) << running[0]->Output();

        std::vector<std::vector<velktest::DemoOrder>> calls(kOrders / kPerCall);
        for (int i = 0; i < kOrders; ++i) calls[i / kPerCall].push_back(velktest::SimpleOrder(1000 + i, kItems));

        const unsigned seed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // The kills are tied to the stream, not to the clock: kill j is set off when call
        // killAt[j] is sent and must be done before any later call goes, so every kill
        // happens while IDocs are still to come, however fast or slow the machine is.
        std::vector<std::size_t> killAt(calls.size() - 1);
        std::iota(killAt.begin(), killAt.end(), std::size_t{0});
        std::shuffle(killAt.begin(), killAt.end(), random);
        killAt.resize(kKills);
        std::sort(killAt.begin(), killAt.end());
        // Each kill comes at a random part of a call's time after its call was sent, as this
        // machine takes it now (the median of the calls so far): mostly inside the call,
        // sometimes just after it.
        std::vector<double> moments;
        std::vector<unsigned> victims;
        for (int j = 0; j < kKills; ++j) {
            moments.push_back(std::uniform_real_distribution<double>(0.0, 1.2)(random));
            victims.push_back(static_cast<unsigned>(random() % static_cast<unsigned>(converters)));
        }

        std::mutex mutex;  // guards armed, kills, failure, done and the processes
        std::condition_variable changed;
        int armed = 0;  // kills set off by the stream
        int kills = 0;  // kills done
        std::vector<std::chrono::steady_clock::time_point> armedAt;
        std::vector<std::chrono::microseconds> callTimes{std::chrono::milliseconds(20)};
        bool done = false;
        std::string failure;
        std::atomic<std::size_t> nextCall{0};
        std::atomic<int> unsent{0};
        auto fail = [&](const std::string& why) {
            if (failure.empty()) failure = why;
            changed.notify_all();
        };

        std::thread killer([&] {
            for (int j = 0; j < kKills; ++j) {
                std::chrono::steady_clock::time_point killTime;
                {
                    std::unique_lock lock(mutex);
                    if (!changed.wait_for(lock, kGateLimit, [&] { return armed > j || done || !failure.empty(); }))
                        return fail("kill " + std::to_string(j) + " was never set off");
                    if (armed <= j) return;
                    std::vector<std::chrono::microseconds> times = callTimes;
                    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
                    killTime = armedAt[j] + std::chrono::duration_cast<std::chrono::microseconds>(
                                                times[times.size() / 2] * moments[j]);
                }
                // A converter started again after the previous kill is killed once it runs.
                if (!WaitForRegistrations(static_cast<std::size_t>(converters))) {
                    std::lock_guard lock(mutex);
                    return fail("the converters did not register before kill " + std::to_string(j));
                }
                std::this_thread::sleep_until(killTime);
                std::lock_guard lock(mutex);
                auto& victim = running[victims[j]];
                victim->Signal(SIGKILL);
                const int status = victim->Wait(std::chrono::seconds(30));
                if (status != -1)
                    return fail("kill " + std::to_string(j) + " did not end a running converter (" +
                                std::to_string(status) + "):\n" + victim->Output());
                victim = Start(static_cast<int>(victims[j]));
                ++kills;
                changed.notify_all();
            }
        });

        // Before a call is sent every kill set off by an earlier call must be done. Yields the
        // kills done when no kill is under way, else -1.
        auto gate = [&](std::size_t call) {
            const int before = static_cast<int>(std::lower_bound(killAt.begin(), killAt.end(), call) - killAt.begin());
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, kGateLimit, [&] { return kills >= before || !failure.empty(); }))
                fail("kill " + std::to_string(before - 1) + " was not done in time");
            if (std::binary_search(killAt.begin(), killAt.end(), call)) {
                armedAt.push_back(std::chrono::steady_clock::now());
                ++armed;
                changed.notify_all();
            }
            return armed == kills ? kills : -1;
        };
        std::vector<std::thread> senderThreads;
        for (int s = 0; s < senders; ++s)
            senderThreads.emplace_back([&] {
                for (std::size_t c = nextCall++; c < calls.size(); c = nextCall++) {
                    const int killsBefore = gate(c);
                    const auto start = std::chrono::steady_clock::now();
                    if (!SendUntilSent(calls[c], std::chrono::seconds(180)).sent) ++unsent;
                    std::lock_guard lock(mutex);
                    // A call that met a kill took a restart too: it says nothing of a call's time.
                    if (killsBefore >= 0 && armed == kills && kills == killsBefore)
                        callTimes.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start));
                }
            });
        for (auto& t : senderThreads) t.join();
        {
            std::lock_guard lock(mutex);
            done = true;
            changed.notify_all();
        }
        killer.join();

        EXPECT_EQ(failure, "");
        EXPECT_EQ(unsent, 0);
        EXPECT_EQ(kills, kKills);
        // Every IDoc's rows exist, each once.
        EXPECT_EQ(Rows("select count(*), count(distinct orderno) from vk_order"),
                  (std::vector<std::string>{std::to_string(kOrders) + "|" + std::to_string(kOrders)}));
        EXPECT_EQ(Rows("select count(*) from vk_item"), (std::vector<std::string>{std::to_string(kOrders * kItems)}));
        EXPECT_TRUE(Rows("select orderno, itemno from vk_item group by orderno, itemno having count(*) > 1").empty());
        // With two converters the last one started again may not have got as far as its stop
        // handling while the other served the last calls; a SIGTERM before that ends a process
        // by the signal, as it would any program.
        EXPECT_TRUE(WaitForRegistrations(static_cast<std::size_t>(converters)));
        for (auto& ordvik : running) {
            ordvik->Signal(SIGTERM);
            EXPECT_EQ(ordvik->Wait(std::chrono::seconds(30)), 0) << ordvik->Output();
        }
    }
};

TEST_P(OrdvikKilled, EveryIDocIsStoredOnce) { RunUnderKills(1, 1); }

TEST_P(OrdvikKilled, TwoConvertersOnOneDatabaseStoreEveryIDocOnce) {
    if (GetParam() != velktest::DbBackend::PostgreSQL) GTEST_SKIP() << "converters scale out on a database server";
    RunUnderKills(2, 4);
}

VELK_INSTANTIATE_DB_TEST(OrdvikKilled);

}  // namespace
}  // namespace e2e
