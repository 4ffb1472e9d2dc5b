// A backlog of units that fail for themselves, on SQLite and PostgreSQL against sapsim: however
// many there are, each is tried once per pause and said once, good units beside them go at the
// poll that finds them, and the sender's memory does not grow with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "protocol.h"
#include "sender_sap.h"

namespace {

using velktest::DbRow;

// A positive number from the environment, else `otherwise`.
long FromEnvironment(const char* name, long otherwise) {
    const char* text = std::getenv(name);
    const long n = text ? std::atol(text) : 0;
    return n > 0 ? n : otherwise;
}
// Units in the backlog: VELK_BACKLOG_UNITS, else on SQLite enough to pass every bound the sender
// once had (10,000 memories of pauses and of lines, two lines' memories a unit, batches of 500),
// and on PostgreSQL, whose round trips make each try dearer, more than four batches.
int BacklogUnits(velktest::DbBackend backend) {
    return static_cast<int>(
        FromEnvironment("VELK_BACKLOG_UNITS", backend == velktest::DbBackend::SQLite ? 10400 : 2100));
}
// Seconds of injected time the polls go on: VELK_BACKLOG_SECONDS (3600 for an hour), else the
// first three tries of each unit.
long BacklogSeconds() { return FromEnvironment("VELK_BACKLOG_SECONDS", 20); }

class Backlog : public sendertest::SenderSap {
protected:
    // `n` new units numbered from `first`, UNK and NOS by turns, by one statement.
    void AddFailingUnits(int first, int n, const std::string& datetime) {
        Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) with recursive "
             "seq(i) as (select 0 union all select i + 1 from seq where i + 1 < " +
             std::to_string(n) + ") select case when i % 2 = 0 then 'UNK' else 'NOS' end, '01', " +
             std::to_string(first) + " + i, '" + datetime + "', 'ORDER', 'S' from seq");
    }
    // Units claimed at this moment: a claim writes the time into the unit's row.
    long TriedNow() {
        char now[15];
        FormatTimestamp(now);
        return std::atol(Query(std::string("select count(*) from talvex_unit_tid where recorded = '") + now + "'")
                             .at(0)
                             .at(0)
                             .value_or("0")
                             .c_str());
    }
    // Protocol lines of each kind: the text after the timestamp, up to the unit's number.
    std::map<std::string, long> LineKinds() {
        std::map<std::string, long> kinds;
        const std::string p = Protocol();
        for (std::size_t at = 0, end; at < p.size(); at = end + 1) {
            end = p.find('\n', at);
            if (end == std::string::npos) end = p.size();
            const std::string line = p.substr(at, end - at);
            if (line.size() < 17) continue;
            std::string kind = line.substr(0, 1) + line.substr(16);
            for (const char* cut : {"work unit ", "Work unit "}) {
                const std::size_t w = kind.find(cut);
                if (w != std::string::npos) kind.erase(w + std::strlen(cut), kind.find_first_not_of("0123456789", w + std::strlen(cut)) - w - std::strlen(cut));
            }
            // An hourly count is a kind of its own.
            const bool counted = kind.find(" times more since ") != std::string::npos;
            ++kinds[(counted ? "#" : "") + kind.substr(0, 60)];
        }
        return kinds;
    }
};

// Polls every second, after 40 seconds every 5, with a good unit every 5 minutes and one at 3
// seconds: every failing unit is tried when its pause ends (at 0, 5, 15, 35 ... seconds, then
// every 10 minutes) and at no other poll, its lines are written once, the good units go at the
// poll that finds them, and the sender's memory of lines holds nothing of the backlog between
// polls. In CI for 20 seconds; for an hour and more units by the environment.
TEST_P(Backlog, UnitsThatFailForThemselvesAreTriedOncePerPauseAndSaidOnceAtAnyScale) {
    const int n = BacklogUnits(GetParam());
    const long seconds = BacklogSeconds();
    AddFailingTypes();
    AddFailingUnits(100000, n, "20080302130000");
    std::vector<long> schedule;
    for (long due : {0, 5, 15, 35, 75, 155, 315, 635, 1235, 1835, 2435, 3035})
        if (due < seconds) schedule.push_back(due);
    for (long due = 3635; due < seconds; due += 600) schedule.push_back(due);
    std::vector<long> tries;
    std::size_t biggestMemory = 0;
    int good = 0;
    for (long t = 0; t < seconds; t += t < 40 ? 1 : 5) {
        const bool addGood = t % 300 == 150 || t == 3;
        if (addGood) AddOrder("01", ++good, "20080302140000", "S", {});
        ASSERT_TRUE(ProcessWorkUnits()) << LastPassFailure();
        const long tried = TriedNow();
        if (tried > (addGood ? 1 : 0)) {
            tries.push_back(t);
            EXPECT_EQ(tried, n + (addGood ? 1 : 0)) << "every unit of the backlog at " << t;
        }
        if (addGood) {
            EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(good)),
                      (std::vector<DbRow>{{"03"}}))
                << "the good unit at " << t;
        }
        biggestMemory = std::max(biggestMemory, g_UnitLines.Size());
        m_clock.Advance(std::chrono::seconds(t < 40 ? 1 : 5));
    }
    EXPECT_EQ(tries, schedule);
    EXPECT_LE(biggestMemory, 2u) << "at most the types' lines";
    EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '07'"), (std::vector<DbRow>{{std::to_string(n)}}));
    EXPECT_EQ(Received().size(), static_cast<std::size_t>(good));
    // Each unit's lines once: its announcement as new and as resumed (another text), its
    // failure and its end; then, from the second hour, its failure and its announcement counted
    // once an hour (the count lines are their own kinds).
    const std::map<std::string, long> kinds = LineKinds();
    long failures = 0, counts = 0;
    for (const auto& [kind, count] : kinds) {
        const bool failure = kind.rfind("EIDOC Error! Error when calling IDOCTYPE_READ_COMPLETE", 0) == 0 ||
                             kind.rfind("EType NOS, segment Z1VKNOPE", 0) == 0;
        if (kind[0] == '#')
            counts += count;
        else if (failure)
            failures += count;
    }
    EXPECT_EQ(failures, n);
    const long hours = seconds <= 3635 ? 0 : (seconds - 3635 + 3599) / 3600;
    EXPECT_EQ(counts, 2 * n * hours);
    long problems = 0, resumed = 0, fresh = 0;
    for (const auto& [kind, count] : kinds) {
        if (kind.rfind("WProblem with work unit ", 0) == 0) problems += count;
        if (kind.rfind("WResume work unit ", 0) == 0) resumed += count;
        if (kind.rfind("INew work unit ", 0) == 0) fresh += count;
    }
    EXPECT_EQ(problems, n);
    EXPECT_EQ(resumed, n);
    EXPECT_EQ(fresh, n + good);
}

// Units that fail leave the selection of the poll for their pause: a new unit behind 600 that
// fail, beyond the first batch, is sent by the same poll.
TEST_P(Backlog, AGoodUnitBehindABatchOfFailingOnesIsSentByThatPoll) {
    AddFailingTypes();
    AddFailingUnits(1000, 600, "20080302130000");
    AddOrder("01", 1, "20080302140000", "S", {});
    ASSERT_TRUE(ProcessWorkUnits()) << LastPassFailure();
    EXPECT_EQ(Query("select sstatus, count(*) from talvbuffer group by sstatus order by sstatus"),
              (std::vector<DbRow>{{"03", "1"}, {"07", "600"}}));
    EXPECT_EQ(Received().size(), 1u);
}

VELK_INSTANTIATE_DB_TEST(Backlog);

}  // namespace
