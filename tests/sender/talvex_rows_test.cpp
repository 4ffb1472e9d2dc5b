// Units that fail for themselves, with real talvex processes: their pause and their lines live
// in their rows, so two senders on one buffer (also with clocks apart), a restart after a kill
// or a stop, and single passes (-1) one after another try each unit once per pause and say it
// once per reason, and a success after a restart answers the failure wherever that was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "talvex_process.h"
#include "velktest/clock_shift.h"

namespace {

using velktest::DbBackend;
using velktest::DbRow;
using sendertest::TalvexProcess;

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Lines of `protocol` at `level` whose message begins with `text` ("E20080302140309 <text>...").
std::size_t LinesAt(const std::string& protocol, char level, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = 0, end; at < protocol.size(); at = end + 1) {
        end = protocol.find('\n', at);
        if (end == std::string::npos) end = protocol.size();
        if (protocol[at] == level && end - at > 16 && protocol.compare(at + 16, text.size(), text) == 0) ++n;
    }
    return n;
}

long long Number(const std::optional<std::string>& text) { return static_cast<long long>(std::stod(text.value())); }

class TalvexRows : public sendertest::TalvexE2E {
protected:
    // `n` new units numbered from `first`, UNK and NOS by turns, older than the good ones.
    void AddFailingUnits(int first, int n) {
        for (int i = 0; i < n; ++i)
            AddUnit(i % 2 == 0 ? "UNK" : "NOS", "01", first + i, "20080302130000", "ORDER", "S");
        m_failing.clear();
        for (int i = 0; i < n; ++i) m_failing.push_back(first + i);
    }
    // Every claim of a failing unit is recorded by the database itself, with the second it came
    // in and the end of the pause its row held then: tries(snummer, at, due).
    void RecordTries() {
        Exec("create table tries (snummer numeric, at numeric, due numeric)");
        const std::string due =
            "(select due from talvex_unit_tid t where t.snummer = cast(new.snummer as text) and t.sdatetime = "
            "new.sdatetime and t.sstation = new.sstation)";
        if (GetParam() == DbBackend::PostgreSQL) {
            Exec("create function tried() returns trigger language plpgsql as $$ begin if new.sstatus = '02' and "
                 "trim(new.stype) <> 'ORD' then insert into tries select new.snummer, "
                 "floor(extract(epoch from clock_timestamp())), " +
                 due + "; end if; return new; end $$");
            Exec("create trigger tried after update on talvbuffer for each row execute function tried()");
        } else {
            Exec("create trigger tried after update of sstatus on talvbuffer when new.sstatus = '02' and "
                 "trim(new.stype) <> 'ORD' begin insert into tries values (new.snummer, "
                 "cast(strftime('%s', 'now') as integer), " +
                 due + "); end");
        }
    }
    long Tries() { return static_cast<long>(Number(Query("select count(*) from tries").at(0).at(0))); }
    // Failing units tried at least `n` times.
    long UnitsTried(int n) {
        return static_cast<long>(Number(
            Query("select count(*) from (select snummer from tries group by snummer having count(*) >= " +
                  std::to_string(n) + ") x")
                .at(0)
                .at(0)));
    }
    // No unit was claimed before its pause was over, and the tries of each unit lie apart by
    // at least the pause its count of failures gives (5 s, 10 s, 20 s ...). A try whose row
    // holds no pause followed a failure outside the unit (SQLite busy with the other sender),
    // which the next poll tries again.
    void ExpectNoTryEarly() {
        std::map<long long, std::vector<long long>> times;
        for (const DbRow& r : Query("select snummer, at, due from tries order by snummer, at")) {
            const long long unit = Number(r.at(0)), at = Number(r.at(1));
            if (r.at(2)) {
                EXPECT_LE(Number(r.at(2)), at) << "unit " << unit << " claimed inside its pause";
                times[unit].push_back(at);
            } else {
                times[unit] = {at};
            }
        }
        for (const auto& [unit, at] : times)
            for (std::size_t k = 1; k < at.size(); ++k)
                EXPECT_GE(at[k] - at[k - 1], std::min(5LL << (k - 1), 600LL))
                    << "unit " << unit << ", try " << k + 1 << " came early";
    }
    // The failing units' own lines in `protocol`: each unit's problem once, its resumption at
    // most once (`resumed`: exactly once).
    void ExpectEachFailureSaidOnce(const std::string& protocol, bool resumed) {
        for (int unit : m_failing) {
            const std::string n = std::to_string(unit);
            EXPECT_EQ(Occurrences(protocol, "Problem with work unit " + n + ":"), 1u) << "unit " << n;
            EXPECT_EQ(Occurrences(protocol, "Resume work unit " + n + ","), resumed ? 1u : 0u) << "unit " << n;
        }
        EXPECT_EQ(LinesAt(protocol, 'E', "Type NOS, segment Z1VKNOPE"), m_failing.size() / 2)
            << "the E line of each NOS unit once";
    }
    std::string ProtocolFile(const std::string& name = "prot.txt") { return velktest::ReadFile(m_work.path() / name); }
    // The database refuses every update to 03 while the table refuse03 has a row.
    void RefuseStatus03() {
        Exec("create table refuse03 (x integer)");
        Exec("insert into refuse03 values (1)");
        if (GetParam() == DbBackend::PostgreSQL) {
            Exec("create function refuse03() returns trigger language plpgsql as $$ begin if new.sstatus = '03' and "
                 "exists (select 1 from refuse03) then raise exception 'status 03 refused'; end if; return new; end $$");
            Exec("create trigger refuse03 before update on talvbuffer for each row execute function refuse03()");
        } else {
            Exec("create trigger refuse03 before update of sstatus on talvbuffer when new.sstatus = '03' and exists "
                 "(select 1 from refuse03) begin select raise(abort, 'status 03 refused'); end");
        }
    }

    std::vector<int> m_failing;
};

// Two senders on one buffer: each failing unit is tried once per pause, whichever of them
// takes it up (neither takes a unit up again that the other failed a moment ago), its lines
// are written once in the two protocols together, and the good units go meanwhile, each once.
TEST_P(TalvexRows, TwoSendersTryAFailingUnitOncePerPauseAndSayItOnce) {
    const std::filesystem::path prot0 = m_work.path() / "b0.prot", prot1 = m_work.path() / "b1.prot";
    WriteRegistryKeys({{"TALVEX-B0", "-P \"" + prot0.string() + "\""}, {"TALVEX-B1", "-P \"" + prot1.string() + "\""}});
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    AddFailingTypes();
    constexpr int kFailing = 60, kGood = 20;
    AddFailingUnits(101, kFailing);
    for (int i = 1; i <= kGood; ++i) AddOrder(i);
    RecordTries();
    auto b0 = Start("TALVEX-B0", "b0.txt");
    auto b1 = Start("TALVEX-B1", "b1.txt");
    // Past the first pause of every failing unit.
    ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return UnitsTried(2) == kFailing && CountStatus("03") == kGood; },
                                         std::chrono::seconds(60), "the failing units were never tried twice"));
    for (int i = kGood + 1; i <= kGood + 10; ++i) AddOrder(i);
    ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return CountStatus("03") == kGood + 10; }, std::chrono::seconds(60),
                                         "the good units added later were never sent"));
    b0->Signal(SIGTERM);
    b1->Signal(SIGTERM);
    EXPECT_EQ(b0->Exit(), 0) << b0->Output();
    EXPECT_EQ(b1->Exit(), 0) << b1->Output();
    ExpectNoTryEarly();
    const std::string p0 = velktest::ReadFile(prot0), p1 = velktest::ReadFile(prot1);
    EXPECT_GT(Occurrences(p0, "Finished work unit "), 0u) << "both senders worked";
    EXPECT_GT(Occurrences(p1, "Finished work unit "), 0u) << "both senders worked";
    ExpectEachFailureSaidOnce(p0 + p1, true);
    // The senders race for most units: each names the first unit it lost, then counts.
    for (const std::string* p : {&p0, &p1})
        EXPECT_LE(Occurrences(*p, " is taken by another sender"), 1u) << *p;
    ExpectEachOrderOnce(kGood + 10);
    EXPECT_EQ(CountStatus("07"), static_cast<std::size_t>(kFailing));
}

// Senders on several machines, the clock of one some seconds behind the other's (moved by a
// preloaded library; the programs themselves unchanged). Units at their 8th failure get the longest
// pause from whichever sender fails them, and the other, reading that pause by its own clock,
// keeps to it: no unit is tried again inside its pause, and the good units go. The sender whose
// clock is ahead reads the other's pauses as ending that much earlier, as documented; within
// this test no pause ends either way.
TEST_P(TalvexRows, SendersWhoseClocksLieApartKeepToTheLongestPauseEachOtherSet) {
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    AddFailingTypes();
    RecordTries();
    constexpr int kFailing = 200, kGood = 10;
    int good = 0;
    for (const long long behind : {1, 30, 59}) {
        SCOPED_TRACE("TALVEX-B1 " + std::to_string(behind) + " s behind");
        const std::string run = std::to_string(behind);
        const std::filesystem::path prot0 = m_work.path() / ("b0-" + run + ".prot"),
                                    prot1 = m_work.path() / ("b1-" + run + ".prot");
        WriteRegistryKeys(
            {{"TALVEX-B0", "-P \"" + prot0.string() + "\""}, {"TALVEX-B1", "-P \"" + prot1.string() + "\""}});
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        Exec("delete from tries");
        // Failed 7 times, so that the next failure sets the longest pause; held in a pause of 5
        // minutes until both senders poll, so that both take part.
        const long long t0 = std::time(nullptr);
        AddFailingUnits(101, kFailing);
        Exec("update talvbuffer set sstatus = '07'");
        Exec("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded, failures, due) "
             "select cast(snummer as text), sdatetime, sstation, NULL, 'elsewhere/TALVEX', '20080302130000', 7, " +
             std::to_string(t0 + 300) + " from talvbuffer");
        auto b0 = Start("TALVEX-B0", "b0-" + run + ".txt");
        auto b1 = Start("TALVEX-B1", "b1-" + run + ".txt", velktest::ShiftedClockEnvironment(-behind));
        auto polls = [](TalvexProcess& p) { return Occurrences(p.Output(), " Wait\n"); };
        ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return polls(*b0) >= 1 && polls(*b1) >= 1; },
                                             std::chrono::seconds(60), "the senders never polled"));
        Exec("update talvex_unit_tid set due = " + std::to_string(t0 - 3600));
        ASSERT_TRUE(TalvexProcess::WaitUntil(
            [&] { return UnitsTried(1) == kFailing && CountStatus("07") == kFailing; }, std::chrono::seconds(90),
            "the failing units were never all tried"));
        // Polls that read every pause the other sender set.
        const std::size_t polls0 = polls(*b0), polls1 = polls(*b1);
        ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return polls(*b0) >= polls0 + 3 && polls(*b1) >= polls1 + 3; },
                                             std::chrono::seconds(60), "the senders never polled again"));
        for (int i = 0; i < kGood; ++i) AddOrder(++good);
        ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return CountStatus("03") == kGood; }, std::chrono::seconds(60),
                                             "the good units were never sent"));
        b0->Signal(SIGTERM);
        b1->Signal(SIGTERM);
        EXPECT_EQ(b0->Exit(), 0) << b0->Output();
        EXPECT_EQ(b1->Exit(), 0) << b1->Output();
        const long long t1 = std::time(nullptr);
        // A pause set in this run lasts 600 s by either clock: a claim of a unit whose row held
        // one came inside it. (A try after a failure outside the unit, such as SQLite busy with
        // the other sender, finds no pause in the row and is the next poll's to make.)
        const std::string insidePause = " from tries where due > " + std::to_string(t0 - 1800);
        EXPECT_EQ(Query("select count(*)" + insidePause), (std::vector<DbRow>{{"0"}}))
            << "units tried again inside the longest pause the other sender set: "
            << Query("select count(distinct snummer)" + insidePause).at(0).at(0).value() << " of " << kFailing;
        EXPECT_EQ(CountStatus("07"), static_cast<std::size_t>(kFailing));
        // The shim moved B1's clock: each pause ends 600 s after its failure by the clock of the
        // sender that failed the unit.
        std::size_t byB1 = 0;
        for (const DbRow& r : Query("select instance, due from talvex_unit_tid")) {
            if (!r.at(1)) {
                ADD_FAILURE() << "a unit without pause: " << r.at(0).value();
                continue;
            }
            const bool b1Failed = r.at(0).value().ends_with("/TALVEX-B1");
            const long long failedAt = Number(r.at(1)) - 600 + (b1Failed ? behind : 0);
            byB1 += b1Failed;
            EXPECT_GE(failedAt, t0) << r.at(0).value();
            EXPECT_LE(failedAt, t1) << r.at(0).value();
        }
        EXPECT_GT(byB1, 0u) << "both senders failed units";
    }
    ExpectEachOrderOnce(good);
}

// A start after a kill and after a stop takes up no failing unit inside its pause and writes
// none of their lines again; the good units go.
TEST_P(TalvexRows, ARestartNeitherTriesAFailingUnitInItsPauseNorSaysItAgain) {
    WriteRegistry({"TALVEX-a"}, "");
    SetConfig("WAIT", "20");
    SetConfig("NOEXITONERROR", "1");
    AddFailingTypes();
    constexpr int kFailing = 40;
    AddFailingUnits(101, kFailing);
    AddOrder(1);
    RecordTries();
    auto polled = [](TalvexProcess& p) { return Occurrences(p.Output(), " Wait\n") >= 2; };
    auto talvex = Start("TALVEX-a", "run0.txt");
    ASSERT_TRUE(TalvexProcess::WaitUntil(
        [&] { return UnitsTried(1) == kFailing && CountStatus("03") == 1 && polled(*talvex); },
        std::chrono::seconds(60), "talvex never tried every unit"));
    talvex->Signal(SIGKILL);
    talvex->Exit();
    // The pauses end well after this test: a try from now on would be one inside its pause.
    Exec("update talvex_unit_tid set due = due + 60");
    const long tries = Tries();
    int good = 1;
    for (int sig : {SIGKILL, SIGTERM, SIGTERM}) {
        SCOPED_TRACE(good);
        AddOrder(++good);
        talvex = Start("TALVEX-a", "run" + std::to_string(good) + ".txt");
        ASSERT_TRUE(TalvexProcess::WaitUntil([&] { return CountStatus("03") == static_cast<std::size_t>(good) && polled(*talvex); },
                                             std::chrono::seconds(60), "the good unit was never sent"));
        talvex->Signal(sig);
        const int code = talvex->Exit();
        if (sig == SIGTERM) {
            EXPECT_EQ(code, 0) << talvex->Output();
        }
    }
    EXPECT_EQ(Tries(), tries) << "no unit tried inside its pause";
    ExpectNoTryEarly();
    ExpectEachFailureSaidOnce(ProtocolFile(), false);
    ExpectEachOrderOnce(good);
}

// Single passes one after another: a pass that finds every failed unit inside its pause tries
// none and writes none of their lines, sends the new unit, and still ends with 33 and one
// line, so that a scheduler sees the work is not done.
TEST_P(TalvexRows, SinglePassesInARowTryNoUnitInsideItsPauseAndEndWith33) {
    WriteRegistry({"TALVEX-a"}, "-1");
    AddFailingTypes();
    constexpr int kFailing = 20;
    AddFailingUnits(101, kFailing);
    AddOrder(1);
    RecordTries();
    auto first = Start("TALVEX-a", "run1.txt");
    EXPECT_EQ(first->Exit(), 33) << first->Output();
    ASSERT_EQ(UnitsTried(1), kFailing);
    Exec("update talvex_unit_tid set due = due + 60");
    for (int good = 2; good <= 3; ++good) {
        SCOPED_TRACE(good);
        const std::size_t before = ProtocolFile().size();
        AddOrder(good);
        auto run = Start("TALVEX-a", "run" + std::to_string(good) + ".txt");
        EXPECT_EQ(run->Exit(), 33) << run->Output();
        EXPECT_EQ(Tries(), kFailing) << "no unit tried inside its pause";
        EXPECT_EQ(CountStatus("03"), static_cast<std::size_t>(good));
        const std::string lines = ProtocolFile().substr(before);
        EXPECT_EQ(Occurrences(lines, "work unit 1"), 0u) << lines;
        EXPECT_EQ(LinesAt(lines, 'E', ""), 1u) << "one E line, the end line:\n" << lines;
        EXPECT_EQ(Occurrences(lines, "talvex ends with exit code 33: the single pass did not finish: 20 failed work "
                                     "units wait for their pause (status 07)"),
                  1u)
            << lines;
    }
    ExpectEachFailureSaidOnce(ProtocolFile(), false);
}

// A unit this sender had in work when it ended (02: killed between its claim and its end) is
// taken up by the next start with what its row keeps: its count goes on, and its failure is
// not said again.
TEST_P(TalvexRows, AUnitLeftInWorkKeepsItsMemoryOverAStart) {
    WriteRegistry({"TALVEX-a"}, "-1");
    AddFailingTypes();
    AddUnit("UNK", "01", 1, "20080302130000", "ORDER", "S");
    auto first = Start("TALVEX-a", "first.txt");
    EXPECT_EQ(first->Exit(), 33) << first->Output();
    Exec("update talvbuffer set sstatus = '02'");
    auto again = Start("TALVEX-a", "again.txt");
    EXPECT_EQ(again->Exit(), 33) << again->Output();
    EXPECT_EQ(CountStatus("07"), 1u);
    EXPECT_EQ(Number(Query("select failures from talvex_unit_tid").at(0).at(0)), 2) << "its count goes on";
    const std::string protocol = ProtocolFile();
    EXPECT_EQ(Occurrences(protocol, "Problem with work unit 1: "), 1u) << protocol;
    EXPECT_EQ(LinesAt(protocol, 'E', "IDOC Error! Error when calling IDOCTYPE_READ_COMPLETE"), 1u) << protocol;
    EXPECT_EQ(Occurrences(protocol, "Work unit 1 was in work"), 1u) << protocol;
}

// A unit that failed with an E line, mended, and sent by the next start of talvex: its
// "Finished" line is written wherever the failure was, at DEBUGLEVEL 1 and 2, when the unit
// was set back to 01 and when it waited out its pause.
TEST_P(TalvexRows, ASuccessAfterARestartAnswersTheFailureWhereverItWasWritten) {
    AddFailingTypes();
    struct Case { const char* args; bool setBackToNew; } cases[] = {
        {"-1 -D 1", true}, {"-1 -D 2", true}, {"-1 -D 1", false}, {"-1 -D 2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + (c.setBackToNew ? ", set back to 01" : ", its pause over"));
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        std::filesystem::remove(m_work.path() / "prot.txt");
        WriteRegistry({"TALVEX-a"}, c.args);
        AddUnit("NOS", "01", 1, "20080302130000", "ORDER00001", "S");
        auto failing = Start("TALVEX-a", "failing.txt");
        EXPECT_EQ(failing->Exit(), 33) << failing->Output();
        ASSERT_NE(ProtocolFile().find("Z1VKNOPE"), std::string::npos) << ProtocolFile();
        Exec("update talvbuffer set stype = 'ORD'");
        if (c.setBackToNew)
            Exec("update talvbuffer set sstatus = '01'");
        else
            Exec("update talvex_unit_tid set due = due - 60");
        auto mended = Start("TALVEX-a", "mended.txt");
        EXPECT_EQ(mended->Exit(), 0) << mended->Output();
        EXPECT_EQ(CountStatus("03"), 1u);
        EXPECT_EQ(Occurrences(ProtocolFile(), "Finished work unit 1\n"), 1u) << ProtocolFile();
    }
}

// A unit that SAP stored but whose 03 could not be recorded stays in work with its TID; the
// operator deletes it and inserts a corrected unit under the same number, date and station.
// That unit is another one: it goes to SAP under a TID of its own and SAP stores it, with one
// W line naming it; the same unit inserted again would keep the TID, so SAP would drop it.
TEST_P(TalvexRows, AUnitInsertedUnderTheKeyOfADeletedOneIsSentUnderATidOfItsOwn) {
    WriteRegistry({"TALVEX-a"}, "-1");
    RefuseStatus03();
    AddUnit("ORD", "01", 500, "20080302140000", "ORDER00500", "S");
    auto first = Start("TALVEX-a", "first.txt");
    EXPECT_EQ(first->Exit(), 33) << first->Output();
    ASSERT_EQ(CountStatus("02"), 1u) << "sent, its 03 refused";
    ASSERT_EQ(Received().size(), 1u);
    Exec("delete from refuse03");
    Exec("delete from talvbuffer");
    AddUnit("ORD", "01", 500, "20080302140000", "ORDER00501", "S");
    auto mended = Start("TALVEX-a", "mended.txt");
    EXPECT_EQ(mended->Exit(), 0) << mended->Output();
    EXPECT_EQ(CountStatus("03"), 1u);
    const auto received = Received();
    ASSERT_EQ(received.size(), 2u) << "SAP stored the corrected unit";
    EXPECT_NE(received[1].tid, received[0].tid);
    EXPECT_EQ(received[1].idoc.data.at(0).substr(63, 10), "ORDER00501");
    const std::string protocol = ProtocolFile();
    EXPECT_EQ(LinesAt(protocol, 'W', "Work unit 500 (type ORD, station S, date 20080302140000): its type or data "
                                     "differ from the unit its record in talvex_unit_tid was made for"),
              1u)
        << protocol;
    EXPECT_EQ(Occurrences(protocol, "Finished work unit 500\n"), 1u) << protocol;
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
}

// A unit that failed for itself, deleted, and another one inserted under its key that fails
// the same way: the new unit's failure is said, not muted by what was said of the old one; once
// mended in place and set back to new, it goes, and its Finished line answers both.
TEST_P(TalvexRows, AUnitUnderAReusedKeyHasItsFailuresSaidAfresh) {
    WriteRegistry({"TALVEX-a"}, "-1 -D 1");
    AddFailingTypes();
    AddUnit("NOS", "01", 7, "20080302130000", "ORDER00007", "S");
    auto first = Start("TALVEX-a", "first.txt");
    EXPECT_EQ(first->Exit(), 33) << first->Output();
    Exec("delete from talvbuffer");
    AddUnit("NOS", "01", 7, "20080302130000", "ORDER00008", "S");
    auto second = Start("TALVEX-a", "second.txt");
    EXPECT_EQ(second->Exit(), 33) << second->Output();
    std::string protocol = ProtocolFile();
    EXPECT_EQ(LinesAt(protocol, 'E', "Type NOS, segment Z1VKNOPE"), 2u) << "each unit's failure said:\n" << protocol;
    EXPECT_EQ(LinesAt(protocol, 'W', "Work unit 7 (type NOS, station S, date 20080302130000): its type or data differ"),
              0u)
        << "at DEBUGLEVEL 1 no W line:\n"
        << protocol;
    // Mended in place (its type) and set back to new: the unit as it is now is sent.
    Exec("update talvbuffer set stype = 'ORD', sstatus = '01'");
    auto mended = Start("TALVEX-a", "mended.txt");
    EXPECT_EQ(mended->Exit(), 0) << mended->Output();
    EXPECT_EQ(CountStatus("03"), 1u);
    protocol = ProtocolFile();
    EXPECT_EQ(Occurrences(protocol, "Finished work unit 7\n"), 1u) << "the success answers the E lines:\n" << protocol;
}

VELK_INSTANTIATE_DB_TEST(TalvexRows);

}  // namespace
