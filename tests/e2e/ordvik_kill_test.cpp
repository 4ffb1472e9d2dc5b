// Exactly once under faults: converters killed with SIGKILL at random moments and started
// again while sapsim sends 200 IDocs in calls of four; one converter on either database, and
// two converters registered under one program ID on one PostgreSQL database.
#include <signal.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "ordvik_fixture.h"

namespace e2e {
namespace {

constexpr int kOrders = 200;
constexpr int kPerCall = 4;
constexpr int kItems = 2;
constexpr int kMaxKills = 12;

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
        std::atomic<bool> done{false};
        std::atomic<int> kills{0};
        std::atomic<int> unsent{0};
        std::mutex processes;
        std::thread killer([&] {
            std::mt19937 random(seed);
            while (!done && kills < kMaxKills) {
                // A random moment of a converter's life once all are registered.
                if (!WaitForRegistrations(static_cast<std::size_t>(converters))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
                if (done) return;
                std::lock_guard lock(processes);
                const int victim = static_cast<int>(random() % static_cast<unsigned>(converters));
                running[victim]->Signal(SIGKILL);
                running[victim]->Wait(std::chrono::seconds(30));
                running[victim] = Start(victim);
                ++kills;
            }
        });
        std::vector<std::thread> senderThreads;
        for (int s = 0; s < senders; ++s)
            senderThreads.emplace_back([&, s] {
                for (std::size_t c = static_cast<std::size_t>(s); c < calls.size(); c += static_cast<std::size_t>(senders))
                    if (!SendUntilSent(calls[c], std::chrono::seconds(180)).sent) ++unsent;
            });
        for (auto& t : senderThreads) t.join();
        done = true;
        killer.join();

        EXPECT_EQ(unsent, 0);
        EXPECT_GE(kills, 1);
        // Every IDoc's rows exist, each once.
        EXPECT_EQ(Rows("select count(*), count(distinct orderno) from vk_order"),
                  (std::vector<std::string>{std::to_string(kOrders) + "|" + std::to_string(kOrders)}));
        EXPECT_EQ(Rows("select count(*) from vk_item"), (std::vector<std::string>{std::to_string(kOrders * kItems)}));
        EXPECT_TRUE(Rows("select orderno, itemno from vk_item group by orderno, itemno having count(*) > 1").empty());
        std::lock_guard lock(processes);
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
