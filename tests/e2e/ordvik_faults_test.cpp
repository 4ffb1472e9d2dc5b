// ordvik as a real process when something goes wrong: a statement refused for a while in
// every MODE, bad IDocs and a rule typo amid a stream, and a TID file that could not be read
// or locked. Each ends with every good IDoc stored once and the converter still registered.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "ordvik_fixture.h"

namespace e2e {
namespace {

using velktest::DemoOrder;
using velktest::SimpleOrder;

class OrdvikFaults : public OrdvikTest {
protected:
    void Stop(OrdvikProcess& ordvik) {
        ordvik.Signal(SIGTERM);
        EXPECT_EQ(ordvik.Wait(std::chrono::seconds(30)), 0) << ordvik.Output();
    }
    std::size_t Count(const std::string& sql) { return std::stoul(Rows(sql).at(0)); }
};

// A trigger refuses item 20 while refuse_item names it, as a database does for a few seconds
// (a lock, a full disk, a constraint being fixed). In every MODE the IDoc is one transaction:
// the failed attempt leaves nothing, the next stores it whole.
TEST_P(OrdvikFaults, AStatementRefusedForAWhileStoresTheIDocOnceInEveryMode) {
    Exec("create table refuse_item (itemno varchar(6))");
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        Exec("create function vk_item_refuse() returns trigger language plpgsql as $$ begin if exists (select 1 "
             "from refuse_item where itemno = new.itemno) then raise exception 'item refused'; end if; return new; "
             "end $$");
        Exec("create trigger vk_item_refuse before insert on vk_item for each row execute function vk_item_refuse()");
    } else {
        Exec("create trigger vk_item_refuse before insert on vk_item when exists (select 1 from refuse_item where "
             "itemno = new.itemno) begin select raise(abort, 'item refused'); end");
    }
    struct Mode {
        const char* name;
        std::string values, args;
        bool warned;
    } modes[] = {{"manual commit", "", "-D 2", false},
                 // Without ARGS, whose options would set MODE M back; DEBUGLEVEL 4 shows W lines.
                 {"MODE F", "\"MODE\"=\"F\"", "", true},
                 {"MODE M", "\"MODE\"=\"M\"", "", true},
                 {"-ms", "", "-D 2 -ms", true}};
    int n = 0;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        for (const char* table : {"vk_order", "vk_item", "ordvik_idoc_tid"}) Exec(std::string("delete from ") + table);
        Exec("insert into refuse_item (itemno) values ('20')");
        WriteRegistry(mode.values, mode.args);
        auto ordvik = Start(n++);
        ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
        const DemoOrder order = SimpleOrder(700 + n, 2);
        const auto first = SendOnce({order});
        EXPECT_FALSE(first.sent);
        EXPECT_NE(first.error.find("item refused"), std::string::npos) << first.error;
        // Nothing of the IDoc, and no record of it, outlives the failed attempt.
        EXPECT_EQ(Count("select count(*) from vk_order"), 0u);
        EXPECT_EQ(Count("select count(*) from vk_item"), 0u);
        EXPECT_EQ(Count("select count(*) from ordvik_idoc_tid"), 0u);

        Exec("delete from refuse_item");
        const auto second = SendOnce({order}, first.tid);
        EXPECT_TRUE(second.sent) << second.error;
        EXPECT_EQ(Rows("select orderno from vk_order"), (std::vector<std::string>{order.orderno}));
        EXPECT_EQ(Rows("select itemno from vk_item order by itemno"), (std::vector<std::string>{"10", "20"}));
        EXPECT_TRUE(ordvik->Running());
        Stop(*ordvik);
        const std::string out = ordvik->Output();
        EXPECT_EQ(out.find("do not apply to ordvik") != std::string::npos, mode.warned) << out;
    }
}

// One bad IDoc in a call fails that call (SAP keeps it), IDocs before it stay committed, and
// the converter serves the next calls: with exit on error as set by default.
TEST_P(OrdvikFaults, BadIDocsAndARuleTypoFailTheirCallAndTheConverterServesOn) {
    Exec("update ordvik_segment set presql = null");  // a second run of an IDoc would else hide itself
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    EXPECT_TRUE(SendOnce({SimpleOrder(801)}).sent);

    DemoOrder nul = SimpleOrder(803);
    nul.remark = std::string("bef\0ore", 7);
    DemoOrder unknownSegment = SimpleOrder(806);
    DemoOrder strayData = SimpleOrder(809);
    struct Case {
        const char* name;
        std::vector<DemoOrder> call;
        std::function<void(std::vector<sapsim::FlatIdoc>&)> spoil;
        std::vector<std::string> reasons;  // in SAP's failure text and in one E line
        std::vector<std::string> stored;   // orders of the call stored all the same
    };
    const std::vector<Case> cases = {
        {"a value holding a NUL byte",
         {SimpleOrder(802), nul, SimpleOrder(804)},
         nullptr,
         {"IDoc 0000000000000803 of the call of TID ", "segment Z2VKHDR000, table vk_order, rule lfdnr 5: field REMARK "
                                                       "holds a NUL byte"},
         {"4500000802"}},
        {"an unknown segment",
         {SimpleOrder(805), unknownSegment},
         [](std::vector<sapsim::FlatIdoc>& idocs) { idocs[1].data[1].replace(0, 10, "Z2VKNEW000"); },
         {"IDocs of the call of TID ", "Metadata does not exist for segment (segment type Z1VKNEW"},
         {}},
        {"a data record of no control record",
         {SimpleOrder(807), SimpleOrder(808)},
         [&](std::vector<sapsim::FlatIdoc>& idocs) {
             for (const std::string& row : Flat(strayData).data) idocs[1].data.push_back(row);
         },
         {"IDocs of the call of TID ", "more groups of data records than control records"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sapsim::FlatIdoc> idocs;
        for (const DemoOrder& o : c.call) idocs.push_back(Flat(o));
        if (c.spoil) c.spoil(idocs);
        const auto out = Sap().SendIdocs(kProgram, idocs, sapsim::kRecords40);
        EXPECT_FALSE(out.sent);
        EXPECT_NE(out.error.find("SYSTEM_FAILURE"), std::string::npos) << out.error;
        const std::string log = ordvik->Output();
        for (const std::string& reason : c.reasons) {
            EXPECT_NE(out.error.find(reason), std::string::npos) << out.error;
            // One protocol line at level E, on its own line.
            const std::size_t at = log.find(reason + (reason.back() == ' ' ? out.tid : ""));
            ASSERT_NE(at, std::string::npos) << log;
            EXPECT_EQ(log[log.rfind('\n', at) + 1], 'E') << log;
        }
        for (const std::string& orderno : c.stored)
            EXPECT_EQ(Count("select count(*) from vk_order where orderno = '" + orderno + "'"), 1u);
        EXPECT_TRUE(ordvik->Running()) << log;
    }
    // No partial IDoc: the NUL order and everything after it is missing.
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000801", "4500000802"}));

    // A rule naming a field the segment lacks fails every call until it is mended; SAP's
    // next attempt then stores the IDoc once.
    Exec("update ordvik_segment set field = 'CUSTOMERX' where dest_tab = 'vk_order' and field = 'CUSTOMER'");
    const auto typo = SendOnce({SimpleOrder(810)});
    EXPECT_FALSE(typo.sent);
    EXPECT_NE(typo.error.find("rule lfdnr 3: CIDocIterator::Field: no metadata available for desired field (field "
                              "CUSTOMERX, segment Z2VKHDR000)"),
              std::string::npos)
        << typo.error;
    Exec("update ordvik_segment set field = 'CUSTOMER' where field = 'CUSTOMERX'");
    EXPECT_TRUE(SendOnce({SimpleOrder(810)}, typo.tid).sent);
    EXPECT_EQ(Count("select count(*) from vk_order where orderno = '4500000810'"), 1u);
    EXPECT_EQ(Count("select count(*) from vk_item where orderno = '4500000810'"), 1u);

    EXPECT_TRUE(ordvik->Running());
    EXPECT_EQ(Sap().RegistrationCount(kProgram), 1u);
    Stop(*ordvik);
    // The refusals went to the protocol, not through the dispatch's console message, which
    // ends without a line end and glues the next line to it.
    const std::string log = ordvik->Output();
    EXPECT_EQ(log.find("Exception in CRfcServerApp::Dispatch"), std::string::npos) << log;
    EXPECT_EQ(log.find("Not Applicable"), std::string::npos) << log;
}

// SAP sends a poison IDoc again and again under its TID: its E line, and the Rollback before
// it, are written once; a call of another TID that fails is written at once.
TEST_P(OrdvikFaults, APoisonIDocSentAgainIsWrittenOnce) {
    WriteRegistry("", "-D 2");
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    DemoOrder poison = SimpleOrder(803);
    poison.remark = std::string("bef\0ore", 7);
    const auto first = SendOnce({poison});
    ASSERT_FALSE(first.sent);
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(SendOnce({poison}, first.tid).sent);
    DemoOrder other = SimpleOrder(804);
    other.remark = std::string("aft\0er", 7);
    const auto second = SendOnce({other});
    ASSERT_FALSE(second.sent);
    EXPECT_TRUE(SendOnce({SimpleOrder(805)}).sent) << "the converter serves on";
    Stop(*ordvik);
    // The protocol lines of the calls, before the stop (whose pass end rolls back too); the
    // IDoc trace echoes the reason on the console without a level.
    const std::string output = ordvik->Output();
    const std::string log = output.substr(0, output.find("Stopping ORDVIK."));
    auto count = [&](char level, const std::string& what) {
        std::size_t n = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] == level && line.find(what) != std::string::npos) ++n;
        return n;
    };
    EXPECT_EQ(count('E', "IDoc 0000000000000803 of the call of TID " + first.tid + " failed: "), 1u) << log;
    EXPECT_EQ(count('E', "IDoc 0000000000000804 of the call of TID " + second.tid + " failed: "), 1u) << log;
    EXPECT_EQ(count('W', " Rollback"), 2u) << log;
}

// SAP retries a poison IDoc many times (at every retry interval, for hours): only its first
// attempt writes the IDoc's lines (I, N, D and the IDoc trace) to the protocol file and the
// console; the retries add no line of their own, and the next IDoc is written as ever.
TEST_P(OrdvikFaults, APoisonIDocRetriedManyTimesCostsItsLinesOnce) {
    WriteRegistry("", "-D 4");
    const std::filesystem::path prot = WorkDir() / "prot.txt";
    Setting("PROTFILE", prot.string());
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    DemoOrder poison = SimpleOrder(806);
    poison.remark = std::string("bef\0ore", 7);
    const auto first = SendOnce({poison});
    ASSERT_FALSE(first.sent);
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // The second attempt is the first that repeats a failure said before.
    EXPECT_FALSE(SendOnce({poison}, first.tid).sent);
    const auto fileBefore = lines(velktest::ReadFile(prot));
    const auto consoleBefore = lines(ordvik->Output());
    constexpr int kRetries = 20;
    for (int attempt = 0; attempt < kRetries; ++attempt) EXPECT_FALSE(SendOnce({poison}, first.tid).sent);
    const std::string file = velktest::ReadFile(prot);
    const std::string console = ordvik->Output();
    EXPECT_LT(lines(file) - fileBefore, kRetries) << file;
    EXPECT_LT(lines(console) - consoleBefore, kRetries) << console;
    EXPECT_NE(file.find("IDoc number:  0000000000000806"), std::string::npos) << file;

    EXPECT_TRUE(SendOnce({SimpleOrder(807)}).sent) << "the converter serves on";
    EXPECT_NE(velktest::ReadFile(prot).find("IDoc number:  0000000000000807"), std::string::npos);
    Stop(*ordvik);
}

// The converter's TID file is not its record of exactly once: a TID file that claims the TID
// is done and a lock that can never be taken change nothing, and neither file is touched.
TEST_P(OrdvikFaults, ATidFileThatCannotBeLockedOrIsHugeDoesNotStopReceiving) {
    const std::string tid = "0123456789ABCDEF01234567";
    const std::filesystem::path work = WorkDir();
    {
        std::ofstream tids(work / "ordvik.tid");
        for (int i = 0; i < 200000; ++i)
            tids << "Sun Mar  2 14:03:09 2008  " << velktest::Zeros(i, 24) << "  CONFIRMED\n";
        tids << "Sun Mar  2 14:03:09 2008  " << tid << "  CONFIRMED\n";
    }
    std::filesystem::create_directory(work / "ordvik.lck");  // no lock file can be opened there
    const std::string before = velktest::ReadFile(work / "ordvik.tid");
    auto ordvik = Start();
    ASSERT_TRUE(WaitForRegistrations(1)) << ordvik->Output();
    const auto out = SendOnce({SimpleOrder(901), SimpleOrder(902)}, tid);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(Rows("select orderno from vk_order order by orderno"),
              (std::vector<std::string>{"4500000901", "4500000902"}));
    Stop(*ordvik);
    EXPECT_TRUE(velktest::ReadFile(work / "ordvik.tid") == before) << "the TID file was changed";
    EXPECT_TRUE(std::filesystem::is_empty(work / "ordvik.lck"));
}

VELK_INSTANTIATE_DB_TEST(OrdvikFaults);

}  // namespace
}  // namespace e2e
