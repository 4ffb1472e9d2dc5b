// Work units into IDocs at sapsim, on SQLite and PostgreSQL: what the IDocs carry, the order
// and status of the units, exactly once over failed, lost and interrupted transmissions, and
// values from other applications that must not change what the statements do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <nlohmann/json.hpp>

#include "crfcconn.h"
#include "idocglob.h"
#include "idocinbf.h"
#include "idoctid.h"
#include "protocol.h"
#include "sender_sap.h"
#include "velktest/await.h"
#include "service_shell.h"
#include "sapsim/gateway.h"
#include "velk/rfc/channel.h"

namespace {

using sendertest::OrderUnit;
using velktest::DbRow;

class Sender : public sendertest::SenderSap {
protected:
    void TearDown() override {
        unsetenv("VELK_REGISTRY_FILE");
        g_hStopEvent->Reset();
        m_clock.OnSleep(nullptr);
        sendertest::SenderSap::TearDown();
    }
    // How often the send function's interface was asked for: once for every link built.
    std::size_t InterfaceQueries() { return m_sap->LogLines("VALUE FUNCNAME \"IDOC_INBOUND_ASYNCHRONOUS").size(); }
    // The unit type UNK, whose IDoc type SAP does not know.
    void AddTypeUnknownToSap() {
        Exec("insert into talvburtype values ('UNK', 'ZVKNONE01', 'ZVKORD', 'DEMOCLNT')");
        Exec("insert into talvidocstr values ('ZVKNONE01', 'Z1VKHDR', 1)");
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
             "('UNK', 'Z1VKHDR', 'ORDERNO', 10, '1', NULL, NULL)");
    }
    // The key VELK of the registry store with ARGS `args`, and kesk_config with the demo user at
    // the SAPLOGIN of g_Settings, WAIT 1 and `config` besides: the settings of a worker run
    // in-process (RunWorker).
    void WorkerSettings(const std::string& args, const std::map<std::string, std::string>& config = {}) {
        const std::string registry = (m_dir->Dir().path() / "registry.reg").string();
        std::ofstream(registry) << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\""
                                << Dsn() << "\"\n\"USER\"=\"" << Db().User() << "\"\n\"PASSWORD\"=\"" << Db().Password()
                                << "\"\n\"ARGS\"=\"" << args << "\"\n";
        std::filesystem::permissions(registry,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        setenv("VELK_REGISTRY_FILE", registry.c_str(), 1);
        std::map<std::string, std::string> rows = {{"USER", "DEMO"},
                                                   {"PASSWORD", "demo-only-1"},
                                                   {"CLIENT", "100"},
                                                   {"SAPLOGIN", g_Settings.m_szSapLogin},
                                                   {"WAIT", "1"}};
        for (const auto& [key, value] : config) rows[key] = value;
        Exec("delete from kesk_config");
        for (const auto& [key, value] : rows)
            Exec("insert into kesk_config (key, value) values ('" + key + "', '" + value + "')");
    }
    // talvex's worker on this thread, as talvex runs it; its console output in `out`.
    int RunWorker(std::string& out) {
        char arg0[] = "talvex";
        char* argv[] = {arg0, nullptr};
        testing::internal::CaptureStdout();
        const int result = RunConverter(1, argv);
        out = testing::internal::GetCapturedStdout();
        g_pDbConnection = m_main.get();
        return result;
    }
};

// A unit of the demo type with this order number.
OrderUnit Order(std::string no) {
    OrderUnit u;
    u.orderNo = no.append(10 - no.size(), ' ');
    return u;
}

std::string Today() {
    char now[15];
    FormatTimestamp(now);
    return std::string(now, 8);
}

TEST_P(Sender, NewUnitsBecomeIDocsWithTheirFieldsAndControlFields) {
    OrderUnit second;
    second.orderNo = "ORDER00002";
    second.quantity = "0100";
    AddOrder("01", 1, "20080302140000", "NORTH");
    AddOrder("01", 2, "20080302140001", "SOUTH", second);
    AddOrder("01", 3, "20080302140002", "WEST");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:03 3:03");
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
    const auto received = Received();
    ASSERT_EQ(received.size(), 3u);
    const auto& r = received[1];
    EXPECT_EQ(Control(r, "IDOCTYP"), "ZVKORD01");
    EXPECT_EQ(Control(r, "MESTYP"), "ZVKORD");
    EXPECT_EQ(Control(r, "SNDPRN"), "DEMOCLNT");
    EXPECT_EQ(Control(r, "SNDPRT"), "LS");
    EXPECT_EQ(Control(r, "DOCNUM"), "0000000000000001");
    EXPECT_EQ(r.idoc.data.size(), 3u);
    struct F { const char* segment; const char* field; std::string value; } expected[] = {
        {"Z1VKHDR", "ORDERNO", "ORDER00002"}, {"Z1VKHDR", "CURRENCY", "EUR"},     {"Z1VKHDR", "CUSTOMER", "CUST0001"},
        {"Z1VKHDR", "ORDERDATE", Today()},    {"Z1VKHDR", "REMARK", "SOUTH"},     {"Z1VKITM", "ITEMNO", "000010"},
        {"Z1VKITM", "MATERIAL", "MAT-4711"},  {"Z1VKITM", "QUANTITY", "100"},     {"Z1VKITM", "UNIT", "PCE"},
        {"Z1VKITM", "PRICE", "0099.50"},      {"Z1VKSUB", "TEXTID", "ZT01"},      {"Z1VKSUB", "TEXTLINE", "first text line"},
    };
    for (const F& f : expected) EXPECT_EQ(Value(r, f.segment, f.field), f.value) << f.field;
    EXPECT_NE(received[0].tid, received[1].tid);
    EXPECT_EQ(Lines("Finished work unit"), 3u);
}

TEST_P(Sender, TheProtocolShowsEachFieldWithItsPosition) {
    CopySetting(g_Settings.m_szDebugLevel, "4");
    AddOrder("01", 1, "20080302140000", "NORTH");
    ASSERT_TRUE(ProcessWorkUnits());
    const std::string p = Protocol();
    // Numbered fields by their number (TEXTLINE at 10 comes after 8, though "10" sorts before "2"
    // as text), the constants after them.
    const std::vector<std::string> lines = {
        " 1 10 Field ORDERNO, Value ORDER00001\n",        " 2 15 Field CURRENCY, Value EUR\n",
        " 3 23 Field CUSTOMER, Value CUST0001\n",         " 9 76 Field TEXTLINE, Value first text line\n",
        " K Field ORDERDATE, Value " + Today() + "\n",    " K Field UNIT, Value PCE\n",
        " K Field REMARK, Value NORTH\n"};
    for (const std::string& line : lines)
        EXPECT_NE(p.find(line), std::string::npos) << line;
}

TEST_P(Sender, NewUnitsGoFirstThenFailedOnesByDateAndNumber) {
    AddOrder("07", 1, "20080302130000", "S", Order("FAILED"));
    AddOrder("01", 3, "20080302140000", "S", Order("NEW-3"));
    AddOrder("01", 2, "20080302140000", "S", Order("NEW-2"));
    AddOrder("01", 10, "20080302135959", "S", Order("NEW-10"));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Orders(), "NEW-10 NEW-2 NEW-3 FAILED");
    EXPECT_EQ(Lines("Resume work unit 1, type ORD, station S"), 1u);
}

TEST_P(Sender, IncompleteUnitsAreMarkedAndTheOthersSent) {
    AddOrder("01", 1, "20080302140000", "S");
    AddUnit("ORD", "01", 2, "20080302140001", OrderUnit{}.Data(), "NULL");
    AddUnit("ORD", "01", 3, "20080302140002", OrderUnit{}.Data(), "   ");
    AddUnit("NULL", "01", 4, "20080302140003", OrderUnit{}.Data(), "S");
    AddOrder("01", 5, "20080302140004", "S");
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03 2:55 3:55 4:55 5:03");
    EXPECT_EQ(Received().size(), 2u);
    EXPECT_GE(Lines("Station or datetime or string or type missing!"), 1u);
}

// A unit whose call SAP refused fails alone: the poll goes on, and the unit goes last in the
// first poll after its pause of 5 seconds, under its TID. SAP gone (a wrong password: the
// logon fails) ends the poll.
TEST_P(Sender, AUnitSapRefusedFailsAloneAndGoesLastUnderItsTid) {
    AddOrder("01", 1, "20080302140000", "S", Order("FIRST"));
    AddOrder("01", 2, "20080302140001", "S", Order("SECOND"));
    AddOrder("01", 3, "20080302140002", "S", Order("THIRD"));
    m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS", 1);
    EXPECT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(LastPassFailure().rfind("work unit 2 failed: RFC Error! ", 0), 0u) << LastPassFailure();
    EXPECT_EQ(Statuses(), "1:03 2:07 3:03");
    // The unit's W line and its Problem line, each with SAP's reason.
    EXPECT_EQ(Lines("RFC Error! "), 2u);
    EXPECT_EQ(Lines("Problem with work unit 2: RFC Error! "), 1u);
    EXPECT_LT(m_clock.TotalSleptMs(), kFailurePauseMs) << "a unit's own failure holds back no other";
    const std::string tid = RecordedTid(2);
    ASSERT_TRUE(IsValidTid(tid.c_str())) << tid;
    EXPECT_TRUE(std::filesystem::exists(tid + ".mms")) << "the failed transmission is saved";

    const std::size_t calls = m_sap->LogLines("CALL IN").size();
    m_clock.Advance(std::chrono::seconds(4));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03 2:07 3:03") << "within its pause";
    EXPECT_EQ(m_sap->LogLines("CALL IN").size(), calls) << "SAP is not asked";
    m_clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03 2:03 3:03");
    EXPECT_EQ(Orders(), "FIRST THIRD SECOND");
    EXPECT_EQ(Received().back().tid, tid) << "the retry goes out under the recorded TID";

    CopySetting(g_Settings.m_szSapPassword, "Wrong-Secret-0815");
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    AddOrder("01", 4, "20080302140003", "S", Order("FOURTH"));
    AddOrder("01", 5, "20080302140004", "S", Order("FIFTH"));
    EXPECT_FALSE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03 2:03 3:03 4:07 5:01");
}

TEST_P(Sender, KeysWithBlanksAndQuotesChangeOnlyTheirOwnRow) {
    const std::string injection = "x' OR 'a'='a";
    AddOrder("01", 1, "20080302140000", "S1 ");
    AddOrder("55", 1, "20080302140000", "S1");
    AddOrder("01", 2, "20080302140000", injection);
    AddOrder("55", 2, "20080302140000", "x");
    AddOrder("55", 3, "20080302140000", "y");
    ASSERT_TRUE(ProcessWorkUnits());
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Received().size(), 2u) << "each unit is sent once, not on every poll";
    EXPECT_EQ(Query("select sstatus from talvbuffer where sstation = 'S1 '"), (std::vector<DbRow>{{"03"}}));
    EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '55'"), (std::vector<DbRow>{{"3"}}));
    EXPECT_EQ(Value(Received()[1], "Z1VKHDR", "REMARK"), injection);
}

TEST_P(Sender, LeadingBlanksOfTheDataKeepEveryOffset) {
    OrderUnit u;
    u.orderNo = "   ORD0001";
    AddOrder("01", 1, "20080302140000", "S", u);
    ASSERT_TRUE(ProcessWorkUnits());
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Value(Received()[0], "Z1VKHDR", "ORDERNO"), "ORD0001");
    EXPECT_EQ(Value(Received()[0], "Z1VKHDR", "CURRENCY"), "EUR");
    EXPECT_EQ(Value(Received()[0], "Z1VKSUB", "TEXTLINE"), "first text line");
}

// The database holds UTF-8, SAP reads its code page (1100 from sapsim): every value, constant
// and control field reaches SAP as its letters in that code page, positions and widths counted
// in characters, so a field full of umlauts stays whole and the fields behind it keep their
// place. A character the code page cannot hold is never sent as something else: its unit
// becomes 55 with one line naming the unit, the field and the character.
TEST_P(Sender, LettersReachSapInItsCodePageAtTheirPositions) {
    Exec("update talvburtype set sndprn = 'D\xC3\x89MO'");
    OrderUnit letters;
    letters.orderNo = "M\xC3\xBCller\xC3\x84\xC3\x96\xC3\x9F\xC3\xA9";  // 10 characters, 14 bytes
    letters.customer = "Stra\xC3\x9F" "e  ";
    letters.textLine = "\xC3\x87\xC3\xA0" + std::string(18, ' ');
    AddOrder("01", 1, "20080302140000", "S\xC3\xBC" "d", letters);
    OrderUnit polish;
    polish.textLine = "\xC5\x81\xC3\xB3" "d\xC5\xBA" + std::string(16, ' ');
    AddOrder("01", 2, "20080302140001", "S", polish);
    OrderUnit euro;
    euro.customer = "5 \xE2\x82\xAC     ";
    AddOrder("01", 3, "20080302140002", "S", euro);
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:55 3:55");
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(Value(r, "Z1VKHDR", "ORDERNO"), "M\xFCller\xC4\xD6\xDF\xE9");
    EXPECT_EQ(Value(r, "Z1VKHDR", "CURRENCY"), "EUR");
    EXPECT_EQ(Value(r, "Z1VKHDR", "CUSTOMER"), "Stra\xDF" "e");
    EXPECT_EQ(Value(r, "Z1VKHDR", "REMARK"), "S\xFC" "d");
    EXPECT_EQ(Value(r, "Z1VKITM", "ITEMNO"), "000010");
    EXPECT_EQ(Value(r, "Z1VKSUB", "TEXTLINE"), "\xC7\xE0");
    EXPECT_EQ(Control(r, "SNDPRN"), "D\xC9MO");
    EXPECT_EQ(Lines("Work unit 2 (type ORD, station S, date 20080302140001): Segment Z1VKSUB, field TEXTLINE holds "
                    "the character '\xC5\x81' (U+0141), which SAP's code page 1100 cannot hold; it is not sent "
                    "(status 55)"),
              1u);
    EXPECT_EQ(Lines("Work unit 3 (type ORD, station S, date 20080302140002): Segment Z1VKHDR, field CUSTOMER holds "
                    "the character '\xE2\x82\xAC' (U+20AC), which SAP's code page 1100 cannot hold; it is not sent "
                    "(status 55)"),
              1u);
}

// The limits of 255 of a unit's data and key count characters, not bytes of UTF-8: 185
// characters, 100 of them umlauts (285 bytes), are sent, and so is a unit whose date holds 200
// umlauts; 256 characters are refused with the line that says so.
TEST_P(Sender, TheLimitsOfAUnitCountCharacters) {
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        Exec("alter table talvbuffer alter column sstring type varchar(400)");
        Exec("alter table talvbuffer alter column sdatetime type varchar(400)");
    }
    std::string umlauts100, umlauts200;
    for (int i = 0; i < 100; ++i) umlauts100 += "\xC3\xA4";
    umlauts200 = umlauts100 + umlauts100;
    const std::string data = OrderUnit{}.Data();  // 76 characters the structure rows take
    AddUnit("ORD", "01", 1, "20080302140000", data + std::string(9, 'x') + umlauts100, "S");
    AddUnit("ORD", "01", 2, "20080302140000" + umlauts200, data, "S");
    AddUnit("ORD", "01", 3, "20080302140000", data + std::string(80, 'x') + umlauts100, "S");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:03 3:55");
    EXPECT_EQ(Received().size(), 2u);
    EXPECT_EQ(Lines("Work unit 3 (type ORD, station S, date 20080302140000): its data (sstring) is longer than 255 "
                    "characters; it is not sent (status 55)"),
              1u);
}

// A unit value longer than the buffer it is read through (255 characters of 4 bytes, 1,020
// bytes) is seen as cut: 256 characters of 4 bytes are refused like any value longer than 255
// characters (55), never taken as the 255 that fit the buffer; 255 of them are sent. Here the
// unit type takes nothing from the data, so a cut value would be sent as it came.
TEST_P(Sender, AValueLongerThanItsReadBufferIsRefusedNotSentCut) {
    if (GetParam() == velktest::DbBackend::PostgreSQL)
        for (const char* column : {"sstring", "sdatetime", "sstation"})
            Exec(std::string("alter table talvbuffer alter column ") + column + " type varchar(400)");
    Exec("insert into talvburtype values ('EMO', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
    Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
         "('EMO', 'Z1VKHDR', 'ORDERNO', 0, 'K', 'EMOJI', NULL)");
    auto emoji = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
        return out;
    };
    AddUnit("EMO", "01", 1, "20080302140000", emoji(255), "S");
    AddUnit("EMO", "01", 2, "20080302140000", emoji(256), "S");
    AddUnit("EMO", "01", 3, emoji(256), "data", "S");
    AddUnit("EMO", "01", 4, "20080302140000", "data", emoji(256));
    AddUnit("EMO", "01", 5, emoji(255), "data", emoji(255));
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:55 3:55 4:55 5:03");
    EXPECT_EQ(Received().size(), 2u);
    EXPECT_EQ(Lines("Work unit 2 (type EMO, station S, date 20080302140000): its data (sstring) is longer than 255 "
                    "characters; it is not sent (status 55)"),
              1u);
    // Each unit refused for its key is named: the one taken up counts the others.
    const std::vector<std::string> keys = Warnings();
    ASSERT_EQ(keys.size(), 3u) << Protocol();
    // A key is shown as far as it is read: 255 characters of 4 bytes.
    EXPECT_TRUE(keys[1] == "EWork unit 4 (type EMO, station " + emoji(255) +
                               ", date 20080302140000): its key is longer than 255 characters; it is not sent, nor "
                               "the 1 other such unit (status 55)");
    EXPECT_TRUE(keys[2] == "EWork unit 3 (type EMO, station S, date " + emoji(255) +
                               "): its key is longer than 255 characters; it is not sent (status 55)");
}

// With SAP's code page 4110 a field's width counts bytes: a value that fits it in characters
// but not in bytes can never be sent, so its unit is 55 with the reason, not retried for ever.
TEST_P(Sender, AValueTooLongInBytesForItsFieldAtCodePage4110IsRefused) {
    OrderUnit fits, tooLong;
    fits.orderNo = "M\xC3\xBCller    ";                                 // 7 bytes
    tooLong.orderNo = "M\xC3\xBCller\xC3\x84\xC3\x96\xC3\x9F\xC3\xA9";  // 10 characters, 15 bytes
    AddOrder("01", 1, "20080302140000", "S", fits);
    AddOrder("01", 2, "20080302140001", "S", tooLong);
    g_RfcConnection.SetCodePage("4110");
    struct Reset {
        ~Reset() { g_RfcConnection.SetCodePage(nullptr); }
    } reset;
    for (int poll = 0; poll < 2; ++poll) ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:55");
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Value(received[0], "Z1VKHDR", "ORDERNO"), "M\xC3\xBCller");
    EXPECT_EQ(Lines("Work unit 2 (type ORD, station S, date 20080302140001): Segment Z1VKHDR, field ORDERNO: the value "
                    "takes 15 bytes in SAP's code page 4110, more than the 10 bytes of the field; it is not sent "
                    "(status 55)"),
              1u)
        << Protocol();

    // A literal constant too long in bytes is the structure row's fault: the unit is retried.
    std::string umlauts;
    for (int i = 0; i < 21; ++i) umlauts += "\xC3\xA4";
    Exec("update talvbustr set Const = '" + umlauts + "' where seg_field = 'REMARK'");
    AddOrder("01", 3, "20080302140002", "S", fits);
    EXPECT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03 2:55 3:07");
}

TEST_P(Sender, AUnitTypeWithoutStructureRowsWaitsAsNewAndIsNamedOnce) {
    Exec("insert into talvburtype values ('NEW', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
    AddUnit("NEW", "01", 1, "20080302140000", "data", "S");
    AddUnit("NEW", "01", 2, "20080302140000", "data", "S");
    AddOrder("01", 3, "20080302140001", "S");
    for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:01 2:01 3:03");
    EXPECT_EQ(Lines("No meta data for NEW"), 1u) << "once for the type, not per unit and poll";
    EXPECT_EQ(Lines("New work unit 1, type NEW"), 1u);
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
    m_clock.Advance(std::chrono::hours(1));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Lines("No meta data for NEW (6 times more since "), 1u) << "an hour later, a count";
}

// A poll reads its units in batches and takes up every one that was pending, whether a unit
// left waiting (a type without structure rows) lies inside the first batch, right at its end,
// or nowhere; so does a single pass (-1), run as talvex runs it. Batches of 3 rows here.
TEST_P(Sender, APollAndASinglePassGoOnAcrossBatchBoundaries) {
    constexpr int kBatch = 3, kUnits = 8;
    struct Case { const char* what; int waiting; } cases[] = {
        {"a waiting unit inside the first batch", 2},
        {"the first batch ends at the waiting unit", kBatch},
        {"no waiting unit", 0},
    };
    Exec("insert into talvburtype values ('NEW', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
    WorkerSettings("-1");
    SetPollBatchRows(kBatch);
    for (const Case& c : cases) {
        std::string expected;
        auto fill = [&] {
            Exec("delete from talvbuffer");
            expected.clear();
            for (int n = 1; n <= kUnits; ++n) {
                const std::string datetime = "200803021400" + std::string(n < 10 ? "0" : "") + std::to_string(n);
                if (n == c.waiting) AddUnit("NEW", "01", n, datetime, "data", "S");
                else AddOrder("01", n, datetime, "S");
                expected += (n == 1 ? "" : " ") + std::to_string(n) + (n == c.waiting ? ":01" : ":03");
            }
        };
        SCOPED_TRACE(c.what);
        fill();
        EXPECT_TRUE(ProcessWorkUnits()) << Protocol();
        EXPECT_EQ(Statuses(), expected) << "after one poll";

        fill();
        std::string out;
        EXPECT_EQ(RunWorker(out), 1) << out;
        EXPECT_EQ(Statuses(), expected) << "after one single pass";
    }
    SetPollBatchRows(0);
}

// Structure rows the unit cannot be built from: the unit becomes 07 with a line that names
// the row, and SAP receives nothing (never an IDoc with blank segments).
TEST_P(Sender, UnitsThatCannotBeBuiltFailWithAReasonAndSendNothing) {
    const bool pg = GetParam() == velktest::DbBackend::PostgreSQL;
    struct Case { const char* what; std::vector<std::string> statements; const char* reason; } cases[] = {
        {"no segments for the IDoc type", {"delete from talvidocstr"}, "has no segments in talvidocstr"},
        {"a value longer than its field", {"update talvbustr set Const = 'PIECES' where seg_field = 'UNIT'"},
         "String too long for field"},
        {"a segment the IDoc type does not have", {"insert into talvidocstr values ('ZVKORD01', 'Z1VKXXX', 4)"},
         "No such segment type found in metadata table"},
        {"a structure row whose segment is not in talvidocstr", {"delete from talvidocstr where idoc_seg = 'Z1VKSUB'"},
         "Type ORD, segment Z1VKSUB, field TEXTID (pos 8): IDoc type ZVKORD01 has no such segment in talvidocstr"},
        {"a field the segment does not have", {"update talvbustr set seg_field = 'NOFIELD' where seg_field = 'UNIT'"},
         "no metadata available for desired field"},
        {"a length that is no number", {"update talvbustr set length = -4 where seg_field = 'PRICE'"},
         "is no number of characters"},
        {"a NULL length", {"update talvbustr set length = NULL where seg_field = 'PRICE'"},
         "Type ORD, segment Z1VKITM, field PRICE (pos 7): the structure row has no length"},
        {"a NULL pos", {"update talvbustr set pos = NULL where seg_field = 'PRICE'"},
         "Type ORD, segment Z1VKITM, field PRICE: the structure row has no pos"},
        {"a sender partner number wider than its control field",
         {pg ? "alter table talvburtype alter column sndprn type varchar(20)" : "select 1",
          "update talvburtype set sndprn = 'PARTNER4711'"},
         "input string value length too long, SNDPRN, PARTNER4711"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& s : c.statements) Exec(s);
        AddOrder("01", ++number, "20080302140000", "S");
        const std::size_t received = Received().size();
        EXPECT_TRUE(ProcessWorkUnits()) << "the unit fails alone";
        EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(number)),
                  (std::vector<DbRow>{{"07"}}));
        EXPECT_EQ(Lines(c.reason), 2u) << "the unit's line and its Problem line";
        EXPECT_EQ(Received().size(), received) << "nothing sent";
        Exec("update talvbuffer set sstatus = '55'");
        InsertStructure();
    }
}

// Units whose own values make them unsendable reach 55 at once, each with one line that names
// it and the reason, and nothing more on later polls; the good units around them are sent.
TEST_P(Sender, EachUnsendableUnitIsRefusedOnceWithOneLine) {
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        Exec("alter table talvbuffer alter column sstring type varchar(400)");
        Exec("alter table talvbuffer alter column sstation type varchar(400)");
    }
    AddOrder("01", 1, "20080302140000", "S");
    AddUnit("ORD", "01", 2, "20080302140000", std::string(300, 'x'), "S");
    AddOrder("01", 3, "20080302140000", "S");
    AddOrder("07", 3, "20080302140000", "S");
    AddUnit("ORD", "07", 4, "20080302140000", OrderUnit{}.Data(), "NULL");
    AddUnit(" ", "01", 5, "20080302140000", OrderUnit{}.Data(), "S");
    AddUnit("XX", "01", 6, "20080302140000", OrderUnit{}.Data(), "S");
    AddUnit("ORD", "01", 7, "20080302140000", OrderUnit{}.Data(), std::string(300, 'S'));
    AddOrder("01", 8, "20080302140000", "S");
    for (int poll = 0; poll < 3; ++poll) ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:55 3:55 3:55 4:55 5:55 6:55 7:55 8:03");
    EXPECT_EQ(Orders(), "ORDER00001 ORDER00001");
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
    const std::vector<std::string> expected = {
        "EWork unit 2 (type ORD, station S, date 20080302140000): its data (sstring) is longer than 255 characters; "
        "it is not sent (status 55)",
        "EWork unit 3 (type ORD, station S, date 20080302140000): other units that are new, failed or in work have its "
        "number, date and station; it is not sent, nor the 1 other new or failed ones (status 55)",
        "EStation or datetime or string or type missing! Work unit 5 (type , station S, date 20080302140000) is not "
        "sent (status 55)",
        "EWork unit 6 (type XX, station S, date 20080302140000): its type XX has no row in talvburtype; it is not sent "
        "(status 55)",
        "EWork unit 7 (type ORD, station " + std::string(300, 'S') +
            ", date 20080302140000): its key is longer than 255 characters; it is not sent (status 55)",
        "EStation or datetime or string or type missing! Work unit 4 (type ORD, station NULL, date 20080302140000) is "
        "not sent (status 55)",
    };
    EXPECT_EQ(Warnings(), expected);
}

// A unit that fails the same way on every poll (SAP refuses the logon) is written once, then
// as a count once an hour; a new reason is written again, and so is its end.
TEST_P(Sender, TheSameFailureOfAUnitIsWrittenOnceThenCountedHourly) {
    CopySetting(g_Settings.m_szSapPassword, "Wrong-Secret-0815");
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    AddOrder("01", 1, "20080302140000", "S");
    for (int poll = 0; poll < 4; ++poll) EXPECT_FALSE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_GE(m_clock.TotalSleptMs(), 4 * 5000) << "every attempt keeps its pause";
    // The unit's W line and its Problem line, both with the reason.
    EXPECT_EQ(Lines(" RFC Error! RFC_ERROR_LOGON_FAILURE: Name or password is incorrect"), 2u) << Protocol();
    EXPECT_EQ(Lines("Problem with work unit 1: "), 1u);
    EXPECT_EQ(Lines("Resume work unit 1,"), 1u);
    EXPECT_EQ(Lines("times more since"), 0u);

    m_clock.Advance(std::chrono::hours(1));
    EXPECT_FALSE(ProcessWorkUnits());
    EXPECT_EQ(Lines(" RFC Error! "), 3u);
    EXPECT_EQ(Lines("(4 times more since 20080302"), 1u) << Protocol();
    // The time of that count line: its timestamp, behind its level letter.
    const std::string protocol = Protocol();
    const std::size_t counted = protocol.rfind('\n', protocol.find("(4 times more since 20080302")) + 1;
    const std::string firstCount = protocol.substr(counted + 1, 14);

    // The next hour counts its own repeats, since the last count.
    for (int poll = 0; poll < 2; ++poll) EXPECT_FALSE(ProcessWorkUnits());
    m_clock.Advance(std::chrono::hours(1));
    EXPECT_FALSE(ProcessWorkUnits());
    const std::string since = " (3 times more since " + firstCount + ")\n";
    EXPECT_EQ(Lines("Name or password is incorrect" + since), 1u) << Protocol();
    EXPECT_EQ(Lines("Resume work unit 1, type ORD, station S" + since), 1u) << Protocol();

    CopySetting(g_Settings.m_szSapPassword, "demo-only-1");
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_TRUE(ProcessWorkUnits()) << "SAP refused the unit's call: it fails alone";
    // The first reason, its Problem line and its two hourly counts; the second reason and its
    // Problem line.
    EXPECT_EQ(Lines(" RFC Error! "), 6u) << "another reason";
    EXPECT_EQ(Lines("Problem with work unit 1: "), 2u);
    m_clock.Advance(CUnitBackoff::kFirstPause);
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03");
    EXPECT_EQ(Lines("Finished work unit 1"), 1u);
    EXPECT_EQ(g_UnitLines.Size(), 0u) << "a sent unit leaves nothing behind";
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}})) << "nor a pause";
}

// A unit that goes through after a failure is said finished wherever its failure was written:
// at DEBUGLEVEL 1 after a failure of level E (a structure row in error), at 2 after one of W
// (SAP refused the call), so that the protocol's last word on it is never a problem that is over.
TEST_P(Sender, AUnitSentAfterItsFailureIsSaidFinishedWhereverTheFailureWasWritten) {
    struct Case { const char* level; bool sapRefuses; bool failureWritten; } cases[] = {
        {"0", false, false}, {"1", false, true}, {"1", true, false}, {"2", true, true}, {"3", false, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DEBUGLEVEL ") + c.level + (c.sapRefuses ? ", SAP refuses" : ", a structure row"));
        CopySetting(g_Settings.m_szDebugLevel, c.level);
        ++number;
        const std::string unit = "work unit " + std::to_string(number);
        AddOrder("01", number, "20080302140000", "S");
        if (c.sapRefuses)
            m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
        else
            Exec("update talvbustr set pos = NULL where seg_field = 'CURRENCY'");
        ASSERT_TRUE(ProcessWorkUnits());
        Exec("update talvbustr set pos = '2' where seg_field = 'CURRENCY'");
        m_clock.Advance(CUnitBackoff::kFirstPause);
        ASSERT_TRUE(ProcessWorkUnits());
        EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(number)),
                  (std::vector<DbRow>{{"03"}}));
        const bool failureWritten = Lines(c.sapRefuses ? "RFC Error! " : "the structure row has no pos") > 0;
        EXPECT_EQ(failureWritten, c.failureWritten);
        EXPECT_EQ(Lines("Finished " + unit + "\n"), c.failureWritten ? 1u : 0u) << Protocol();
        std::filesystem::remove(Db().Dir() / "prot.txt");
    }
}

// Units SAP refuses (an IDoc type it does not know) fail alone and hold the poll for no
// moment: the good units of a stream pass three polls with the same waits whether none, one
// or twelve such units fail at every poll.
TEST_P(Sender, RefusedUnitsDoNotSlowTheGoodOnes) {
    AddTypeUnknownToSap();
    // Logged on before the first count.
    AddOrder("01", 99, "20080302120000", "S");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    std::map<int, long long> slept;
    for (int refused : {0, 1, 12}) {
        SCOPED_TRACE(std::to_string(refused) + " refused units");
        Exec("delete from talvbuffer");
        for (int i = 1; i <= refused; ++i) AddUnit("UNK", "01", 100 + i, "20080302130000", "ORDER", "S");
        const long long before = m_clock.TotalSleptMs();
        for (int poll = 1; poll <= 3; ++poll) {
            AddOrder("01", poll, "2008030214000" + std::to_string(poll), "S", Order("GOOD-" + std::to_string(poll)));
            EXPECT_TRUE(ProcessWorkUnits()) << "the refused units fail alone";
            EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(poll)),
                      (std::vector<DbRow>{{"03"}}));
        }
        EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '07'"),
                  (std::vector<DbRow>{{std::to_string(refused)}}));
        slept[refused] = m_clock.TotalSleptMs() - before;
    }
    EXPECT_EQ(slept[1], slept[0]);
    EXPECT_EQ(slept[12], slept[0]);
}

// Units SAP refuses (an IDoc type it does not know) fail for themselves: each is tried again
// after a pause of 5 seconds that doubles with each failure up to 10 minutes; units that failed
// at one moment are tried together, and SAP is asked for their IDoc type once in such a poll.
// Over half an hour of polls (one a second for five and a half minutes, then one every 10
// seconds) SAP hears of twelve such units only in the polls that try them, however many polls
// there are; a good unit is sent by the first poll that finds it.
TEST_P(Sender, RefusedUnitsAreTriedAgainAfterPausesThatDoubleUpToTenMinutes) {
    AddTypeUnknownToSap();
    // Logged on, and the good units' IDoc type known, before the first count.
    AddOrder("01", 99, "20080302120000", "S");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    for (int i = 1; i <= 12; ++i) AddUnit("UNK", "01", 100 + i, "20080302130000", "ORDER", "S");
    // The calls SAP received, and of them the queries of an IDoc type.
    auto count = [&](std::size_t& calls, std::size_t& queries) {
        calls = queries = 0;
        for (const std::string& line : m_sap->Server().Log().Lines()) {
            if (line.find(" CALL IN ") == std::string::npos) continue;
            ++calls;
            if (line.find(" CALL IN IDOCTYPE_READ_COMPLETE ") != std::string::npos) ++queries;
        }
    };
    std::vector<long long> tries;  // seconds from the start of the polls that asked for the type
    std::size_t calls = 0, queries = 0, callsOfTries = 0, callsOfOtherPolls = 0;
    count(calls, queries);
    int good = 0;
    for (long long t = 0; t <= 1900; t += t < 330 ? 1 : 10) {
        const bool addGood = t % 60 == 30;
        if (addGood) {
            ++good;
            AddOrder("01", 1000 + good, "20080302140000", "S", Order("GOOD-" + std::to_string(good)));
        }
        ASSERT_TRUE(ProcessWorkUnits()) << "the refused units fail alone: " << Protocol();
        if (addGood) {
            EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(1000 + good)),
                      (std::vector<DbRow>{{"03"}}))
                << t;
        }
        std::size_t nowCalls = 0, nowQueries = 0;
        count(nowCalls, nowQueries);
        if (nowQueries != queries) {
            tries.push_back(t);
            EXPECT_EQ(nowQueries, queries + 1) << "the type once for the twelve units, at " << t;
            callsOfTries += nowCalls - calls;
        } else if (!addGood) {
            callsOfOtherPolls += nowCalls - calls;
        }
        queries = nowQueries;
        calls = nowCalls;
        m_clock.Advance(std::chrono::seconds(t < 330 ? 1 : 10));
    }
    EXPECT_EQ(tries, (std::vector<long long>{0, 5, 15, 35, 75, 155, 315, 640, 1240, 1840}));
    // A try: the logon's check, the link's interfaces and structures, the type.
    EXPECT_LE(callsOfTries, 12 * tries.size());
    EXPECT_EQ(callsOfOtherPolls, 0u);
    EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '07'"), (std::vector<DbRow>{{"12"}}));
    EXPECT_EQ(Received().size(), static_cast<std::size_t>(good) + 1);
    // Each unit's failure is written once, not at each of its ten tries.
    EXPECT_EQ(Lines("Problem with work unit 101: IDOC Error! Error when calling IDOCTYPE_READ_COMPLETE:OBJECT_UNKNOWN"),
              1u);
}

// A unit set back to new (its cause mended) is tried at the next poll, its pause forgotten;
// however often a unit has failed (a count its row holds from a long outage, or from another
// sender), its pause stays at 10 minutes; and a pause that ends further off is over.
TEST_P(Sender, APauseEndsWhenTheUnitIsSetBackToNewAndStaysAtTenMinutesHoweverOftenItFails) {
    AddTypeUnknownToSap();
    AddUnit("UNK", "01", 1, "20080302130000", "ORDER", "S");
    for (int poll = 0; poll < 4; ++poll) {  // pauses of 5, 10, 20 and 40 seconds
        ASSERT_TRUE(ProcessWorkUnits());
        m_clock.Advance(std::chrono::seconds(5 << poll));
    }
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 4u);
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 5u);
    m_clock.Advance(std::chrono::seconds(79));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 5u) << "within a pause of 80 seconds";
    Exec("update talvbuffer set sstatus = '01'");
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 6u) << "set back to new: tried at once";
    m_clock.Advance(CUnitBackoff::kFirstPause);
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 7u) << "and its count begun again";


    // 70 failures: the doubling would long have overflowed.
    Exec("update talvex_unit_tid set failures = 70");
    m_clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 8u);
    EXPECT_EQ(Query("select failures from talvex_unit_tid"), (std::vector<DbRow>{{"8"}})) << "its count at the cap";
    for (int minutes : {9, 1}) {
        m_clock.Advance(std::chrono::minutes(minutes));
        ASSERT_TRUE(ProcessWorkUnits());
    }
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 9u) << "after 10 minutes, not before";
    // A pause that ends further off than the longest was set before the clock went back: over.
    Exec("update talvex_unit_tid set due = due + 3600");
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 10u);
    for (int failures = 0; failures <= 200; ++failures) {
        const CUnitBackoff::Next next = CUnitBackoff::Failed(failures);
        EXPECT_EQ(next.failures, std::min(failures + 1, CUnitBackoff::kMaxFailures)) << failures;
        EXPECT_EQ(next.pause.count(), std::min(5LL << std::min(failures, 7), 600LL)) << failures;
    }
}

// Senders on one buffer whose clocks lie up to a minute apart: a pause written by the one whose
// clock is ahead ends up to a minute past the longest pause by the other's clock. The poll
// keeps to it, and takes only a pause that ends further off still for one set before the clock
// was turned back.
TEST_P(Sender, APauseWrittenByASenderWhoseClockIsAheadIsKept) {
    AddTypeUnknownToSap();
    const long long now = m_clock.WallNow();
    const long long ahead[] = {1, 30, 60, 61};
    for (int unit = 1; unit <= 4; ++unit) {
        AddUnit("UNK", "07", unit, "20080302130000", "ORDER", "S");
        Exec("insert into talvex_unit_tid (snummer, sdatetime, sstation, instance, recorded, failures, due) values ('" +
             std::to_string(unit) + "', '20080302130000', 'S', 'ahead/TALVEX', '20080302130000', 8, " +
             std::to_string(now + 600 + ahead[unit - 1]) + ")");
    }
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 1u) << Protocol();
    EXPECT_EQ(Lines("Resume work unit 4, "), 1u) << "the pause set before the clock went back is over";
    for (int unit = 1; unit <= 3; ++unit) EXPECT_EQ(Lines("Resume work unit " + std::to_string(unit) + ", "), 0u) << unit;
    EXPECT_EQ(Statuses(), "1:07 2:07 3:07 4:07");
}

// A start keeps what the rows say of the failed units, whichever sender wrote it: a single pass
// tries no unit inside its pause and writes none of their lines again, and still ends with 33
// and one line, as the work is not done; once the pause is over the next start tries them and
// does not say them again. A database whose talvex_unit_tid lacks the columns of that memory is
// a setting to mend: the worker ends with 1 before it asks SAP for anything.
TEST_P(Sender, AStartKeepsTheMemoriesOfTheUnitsAndNeedsTheirColumns) {
    // The name the worker below claims under: the host and the program.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    SetSenderInstance(std::string(host) + "/talvex");
    AddTypeUnknownToSap();
    AddUnit("UNK", "01", 1, "20080302130000", "ORDER", "S");
    AddUnit("UNK", "01", 2, "20080302130000", "ORDER", "T");
    ASSERT_TRUE(ProcessWorkUnits());
    ASSERT_EQ(Statuses(), "1:07 2:07");
    Exec("update talvex_unit_tid set instance = 'otherhost/TALVEX' where sstation = 'T'");
    const std::string rows = "select snummer, failures, due, lines, instance from talvex_unit_tid order by snummer";
    const std::vector<DbRow> memories = Query(rows);
    const std::size_t queries = m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size();
    WorkerSettings("-1");
    std::string out;
    EXPECT_EQ(RunWorker(out), 33) << out;
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), queries) << "neither unit inside its pause";
    EXPECT_EQ(Query(rows), memories) << "the rows keep their memories";
    EXPECT_EQ(Lines("talvex ends with exit code 33: the single pass did not finish: 2 failed work units wait for "
                    "their pause (status 07)"),
              1u)
        << Protocol();

    m_clock.Advance(CUnitBackoff::kFirstPause);
    EXPECT_EQ(RunWorker(out), 33) << out;
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), queries + 1) << "both, once their pause is over";
    EXPECT_EQ(Query("select failures from talvex_unit_tid order by snummer"), (std::vector<DbRow>{{"2"}, {"2"}}));
    for (const char* unit : {"1", "2"}) {
        EXPECT_EQ(Lines(std::string("Problem with work unit ") + unit + ": "), 1u) << "said once";
        EXPECT_EQ(Lines(std::string("Resume work unit ") + unit + ", "), 1u);
    }

    // A table made before the digest, and one made before all four columns.
    const std::vector<std::vector<const char*>> dropped = {{"digest"}, {"failures", "due", "lines"}};
    for (std::size_t k = 0; k < dropped.size(); ++k) {
        for (const char* column : dropped[k]) Exec(std::string("alter table talvex_unit_tid drop column ") + column);
        const std::size_t calls = m_sap->LogLines(" CALL IN ").size();
        EXPECT_EQ(RunWorker(out), 0) << out;
        EXPECT_EQ(Lines("talvex ends with exit code 1: the units' records in talvex_unit_tid cannot be written (a "
                        "table made before the columns failures, due, lines and digest"),
                  k + 1)
            << Protocol();
        EXPECT_EQ(m_sap->LogLines(" CALL IN ").size(), calls);
        EXPECT_EQ(Statuses(), "1:07 2:07");
    }
}

// A unit that passes between senders is said once: the lines its row keeps are restored by
// whichever sender tries it next, which does not write them again.
TEST_P(Sender, TheLinesARowKeepsAreNotWrittenAgainByAnotherSender) {
    AddTypeUnknownToSap();
    AddUnit("UNK", "01", 1, "20080302130000", "ORDER", "S");
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each sender with a memory of its own.
        SetSenderInstance(attempt % 2 == 0 ? "hosta/TALVEX" : "hostb/TALVEX");
        g_UnitLines.Clear();
        ASSERT_TRUE(ProcessWorkUnits()) << LastPassFailure();
        m_clock.Advance(std::chrono::seconds(5 << attempt));
    }
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 5u) << "tried by each in turn";
    EXPECT_EQ(Lines("IDOC Error! Error when calling IDOCTYPE_READ_COMPLETE"), 2u) << "its E line and its problem, once";
    EXPECT_EQ(Lines("Problem with work unit 1: "), 1u);
    EXPECT_EQ(Lines("Resume work unit 1, "), 1u);
}

// A gateway that turns the logon away as busy or for want of resources, or a SAPLOGIN that
// cannot be read, turns every unit away alike before SAP saw any of them: the poll ends at the
// first unit and leaves every unit as it was (01 stays 01, 07 stays 07), without a pause (the
// worker that goes on pauses; one that ends does not). The console's block counts an item as
// SAPLOGIN holds it.
TEST_P(Sender, AUnitIsLeftAsItWasWhenSapWasNeverReached) {
    struct NoModules : sapsim::ModuleHandler {
        velk::rfc::Reply Handle(const velk::rfc::Call&, const sapsim::CallerInfo&) override { return {}; }
    } modules;
    enum class Sap { Busy, NoResources, SapLoginUnreadable };
    struct Case { const char* what; Sap sap; const char* status; const char* key; const char* message; } cases[] = {
        {"a busy gateway", Sap::Busy, "01", "RFC_ERROR_BUSY", nullptr},
        {"a busy gateway, a failed unit", Sap::Busy, "07", "RFC_ERROR_BUSY", nullptr},
        {"a gateway short of resources", Sap::NoResources, "01", "RFC_ERROR_RESOURCE", nullptr},
        {"an item of SAPLOGIN that is no KEY=VALUE", Sap::SapLoginUnreadable, "01", "RFC_ERROR_INVALID_PARAMETER",
         "item 2 of SAPLOGIN is not KEY=VALUE"},
        {"the same, a failed unit", Sap::SapLoginUnreadable, "07", "RFC_ERROR_INVALID_PARAMETER",
         "item 2 of SAPLOGIN is not KEY=VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_UnitLines.Clear();
        std::filesystem::remove(Db().Dir() / "prot.txt");
        sapsim::GatewayOptions o;
        o.check_logon = [](const sapsim::LogonInfo&, std::string&) { return true; };
        o.max_sessions = 1;
        // The silent connection keeps the one place however slowly a loaded machine runs.
        o.greeting_timeout_ms = 600000;
        if (c.sap == Sap::NoResources)
            o.start_thread = [](std::function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
        sapsim::Gateway gateway(o, modules);
        const std::uint16_t port = gateway.Start();
        std::optional<velk::rfc::Channel> place;
        if (c.sap == Sap::Busy) place = velk::rfc::Channel::Connect("127.0.0.1", port);
        const std::string sapLogin = c.sap == Sap::SapLoginUnreadable
                                         ? "ASHOST=127.0.0.1 oops GWSERV=" + std::to_string(m_sap->Port())
                                         : "ASHOST=127.0.0.1 GWSERV=" + std::to_string(port);
        CopySetting(g_Settings.m_szSapLogin, sapLogin.c_str());
        ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
        Exec("delete from talvbuffer");
        Exec("delete from talvex_unit_tid");
        AddOrder(c.status, 1, "20080302140000", "S");
        std::string before = std::string("1:") + c.status;
        if (std::string(c.status) == "01") {
            AddOrder("01", 2, "20080302140001", "S");
            before += " 2:01";
        }
        const long long slept = m_clock.TotalSleptMs();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ProcessWorkUnits()) << Protocol();
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(LastPassFailure().rfind(std::string("work unit 1 was not sent: RFC Error! ") + c.key, 0), 0u)
            << LastPassFailure();
        EXPECT_EQ(Statuses(), before);
        EXPECT_LT(m_clock.TotalSleptMs() - slept, kFailurePauseMs) << "no pause";
        const std::string notSent = std::string("WWork unit 1 was not sent, it stays ") + c.status + ": RFC Error! " + c.key;
        const auto warnings = Warnings();
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& w) { return w.rfind(notSent, 0) == 0; }),
                  1)
            << Protocol();
        EXPECT_EQ(Lines("Problem with work unit"), 0u);
        if (std::string(c.status) == "01") {
            EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
        }
        EXPECT_NE(console.find(std::string("RFC Error:\nKey:      ") + c.key + "\n"), std::string::npos) << console;
        if (c.message) {
            EXPECT_NE(console.find(std::string("\nMessage:  ") + c.message + "\n"), std::string::npos) << console;
            EXPECT_EQ(Lines(c.message), 2u) << "the unit's line and its not-sent line";
            EXPECT_EQ(console.find("of the connect string"), std::string::npos) << console;
        }
    }
}

// A worker that goes on after a failed pass (NOEXITONERROR) asks a gateway that turned its
// logon away again only after a pause of 5 seconds besides WAIT; the unit stays new all along.
TEST_P(Sender, AWorkerThatGoesOnAsksABusyGatewayAgainAfterAPause) {
    struct NoModules : sapsim::ModuleHandler {
        velk::rfc::Reply Handle(const velk::rfc::Call&, const sapsim::CallerInfo&) override { return {}; }
    } modules;
    sapsim::GatewayOptions o;
    o.check_logon = [](const sapsim::LogonInfo&, std::string&) { return true; };
    o.max_sessions = 1;
    o.greeting_timeout_ms = 600000;
    sapsim::Gateway gateway(o, modules);
    const std::uint16_t port = gateway.Start();
    velk::rfc::Channel place = velk::rfc::Channel::Connect("127.0.0.1", port);
    CopySetting(g_Settings.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(port)).c_str());
    WorkerSettings("", {{"NOEXITONERROR", "X"}, {"WAIT", "100"}});
    AddOrder("01", 1, "20080302140000", "S");
    // The waits of the worker, not the class library's short pause at each logon.
    auto waits = [&] {
        std::vector<long long> out;
        for (long long ms : m_clock.Sleeps())
            if (ms >= 100) out.push_back(ms);
        return out;
    };
    // Three polls, then a stop.
    m_clock.OnSleep([&](std::size_t) {
        if (waits().size() == 18) g_hStopEvent->Set();
    });
    std::string out;
    EXPECT_EQ(RunWorker(out), 32) << out;
    // Each poll ends with WAIT, then the pause comes in steps of a second.
    std::vector<long long> expected;
    for (int poll = 0; poll < 3; ++poll)
        for (long long ms : {100, 1000, 1000, 1000, 1000, 1000}) expected.push_back(ms);
    EXPECT_EQ(waits(), expected) << out;
    EXPECT_EQ(Statuses(), "1:01");
}

// SAP gone when the transaction's check runs on a link built for the unit (its logon went
// through, then SAP closed the connection): no unit can go, so the poll ends there.
TEST_P(Sender, AConnectionGoneBeforeTheCallEndsThePoll) {
    AddOrder("01", 1, "20080302140000", "S");
    AddOrder("01", 2, "20080302140001", "S");
    // The logon's own check passes; the transaction's check finds the connection closed.
    m_sap->Server().FaultSwitches().Arm(sapsim::Fault::CloseMidCall, 1, "RFCPING", 1);
    EXPECT_FALSE(ProcessWorkUnits()) << Protocol();
    EXPECT_NE(LastPassFailure().find("Connection invalid"), std::string::npos) << LastPassFailure();
    EXPECT_EQ(Statuses(), "1:07 2:01");
    EXPECT_TRUE(Received().empty());
}

// snummer beyond the integers (30 digits; SQLite keeps it as a float) is matched as stored.
TEST_P(Sender, AThirtyDigitNumberIsClaimedAndSent) {
    if (GetParam() == velktest::DbBackend::PostgreSQL)
        Exec("alter table talvbuffer alter column snummer type numeric(30)");
    Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values ('ORD', '01', "
         "123456789012345678901234567890, '20080302140000', '" +
         Order("LONG").Data() + "', 'S')");
    AddOrder("01", 2, "20080302140001", "S", Order("SHORT"));
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Query("select count(*) from talvbuffer where sstatus = '03'"), (std::vector<DbRow>{{"2"}}));
    EXPECT_EQ(Orders(), "LONG SHORT");
    EXPECT_EQ(Lines("is taken by another sender"), 0u);
    EXPECT_EQ(Query("select count(*) from talvex_unit_tid"), (std::vector<DbRow>{{"0"}}));
}

TEST_P(Sender, ATextErrorOfTheClassLibrariesFailsTheUnit) {
    // A SAP without IDOC_INBOUND_ASYNCHRONOUS: the link's interface query ends in a text.
    nlohmann::json repo =
        nlohmann::json::parse(velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json"));
    repo["functions"].erase("IDOC_INBOUND_ASYNCHRONOUS");
    m_sap = std::make_unique<saptest::Sapsim>(sapsim::Repository::Parse(repo.dump(), "test repository"));
    CopySetting(g_Settings.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())).c_str());
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    AddOrder("01", 1, "20080302140000", "S");
    EXPECT_TRUE(ProcessWorkUnits()) << "the unit fails alone";
    EXPECT_EQ(Statuses(), "1:07") << "not left in work";
    EXPECT_EQ(Lines("FU_NOT_FOUND"), 2u) << "the unit's line and its Problem line: " << Protocol();
}

// The link numbers the records it sends (DOCNUM, SEGNUM): a number too wide for its field
// refuses the unit, never goes out cut. Here SAP's data record has a SEGNUM of one digit
// (SDATA takes the room, so the record keeps its length) and the IDoc has eleven segments.
TEST_P(Sender, ASendNumberTooWideForItsFieldIsRefusedNotCut) {
    nlohmann::json repo =
        nlohmann::json::parse(velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json"));
    for (auto& field : repo["structures"]["EDI_DD40"]) {
        if (field["name"] == "SEGNUM") field["length"] = 1;
        if (field["name"] == "SDATA") field["length"] = 1005;
    }
    m_sap = std::make_unique<saptest::Sapsim>(sapsim::Repository::Parse(repo.dump(), "test repository"));
    CopySetting(g_Settings.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())).c_str());
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    struct Case { int segments; bool sent; } cases[] = {{9, true}, {11, false}};
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segments);
        Exec("delete from talvidocstr");
        Exec("insert into talvidocstr values ('ZVKORD01', 'Z1VKHDR', 1)");
        for (int pos = 2; pos <= c.segments; ++pos)
            Exec("insert into talvidocstr values ('ZVKORD01', '" + std::string(pos % 2 ? "Z1VKSUB" : "Z1VKITM") +
                 "', " + std::to_string(pos) + ")");
        AddOrder("01", ++number, "20080302140000", "S");
        const std::size_t received = Received().size();
        EXPECT_TRUE(ProcessWorkUnits()) << "a unit that is refused fails alone";
        EXPECT_EQ(Query("select sstatus from talvbuffer where snummer = " + std::to_string(number)),
                  (std::vector<DbRow>{{c.sent ? "03" : "07"}}));
        EXPECT_EQ(Received().size(), received + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(Received().back().idoc.data.size(), static_cast<std::size_t>(c.segments));
        }
        Exec("update talvbuffer set sstatus = '55' where sstatus = '07'");
    }
    EXPECT_EQ(Lines("CIDocLink::SendIDocsToR3: a number does not fit its field"), 2u)
        << "the unit's line and its Problem line: " << Protocol();
}

TEST_P(Sender, MoreThanAHundredStructureRowsAreRefused) {
    for (int i = 0; i < 90; ++i)
        Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values ('ORD', "
             "'Z1VKSUB', 'TEXTID', 0, 'K', 'X', NULL)");
    AddOrder("01", 1, "20080302140000", "S");
    EXPECT_TRUE(ProcessWorkUnits()) << "the unit fails alone";
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_EQ(Lines("has more than 100 structure rows"), 2u) << "the unit's line and its Problem line";
    EXPECT_TRUE(Received().empty());
}

TEST_P(Sender, TheSwitchFileFailsTheUnitAndItsRetryKeepsTheTid) {
    std::ofstream(kSimulateFailureFile) << kSimulateFailureText << "\n";
    AddOrder("01", 1, "20080302140000", "S");
    EXPECT_TRUE(ProcessWorkUnits()) << "the unit fails alone";
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_TRUE(Received().empty());
    const std::string tid = RecordedTid(1);
    EXPECT_TRUE(std::filesystem::exists(tid + ".mms"));
    std::filesystem::remove(kSimulateFailureFile);
    m_clock.Advance(CUnitBackoff::kFirstPause);
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03");
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Received()[0].tid, tid);
}

// A stop request during a pass over many units that fail for themselves ends the pass at the
// next unit, not after the last one: the units not yet taken up stay as they were, none is
// left in work.
TEST_P(Sender, AStopRequestEndsAPassBetweenTwoUnits) {
    constexpr int kUnits = 150;
    std::ofstream(kSimulateFailureFile) << kSimulateFailureText << "\n";
    for (int i = 1; i <= kUnits; ++i) AddOrder("01", i, "20080302140000", "S");
    // Each failed transmission leaves its records: the stop comes once a few units failed.
    auto failed = [] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
            n += entry.path().extension() == ".mms";
        return n;
    };
    std::thread stopper([&] {
        velktest::WaitUntil([&] { return failed() >= 3; });
        g_hStopEvent->Set();
    });
    const bool pass = ProcessWorkUnits();
    stopper.join();
    EXPECT_TRUE(pass) << "a stop is no failed pass";
    const auto count = [&](const char* status) {
        return std::stol(*Query(std::string("select count(*) from talvbuffer where sstatus = '") + status + "'")[0][0]);
    };
    EXPECT_GE(count("07"), 3);
    EXPECT_LT(count("07"), kUnits / 2) << "the pass went on after the stop";
    EXPECT_EQ(count("02"), 0);
    EXPECT_EQ(count("07") + count("01"), kUnits);
}

TEST_P(Sender, AFailedConfirmationCountsTheUnitAsSent) {
    AddOrder("01", 1, "20080302140000", "S");
    m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailConfirm);
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:03");
    EXPECT_EQ(Received().size(), 1u);
    EXPECT_EQ(Lines("but the confirmation failed"), 1u);
}

TEST_P(Sender, ALostAnswerIsRetriedUnderTheSameTidAndStoredOnce) {
    AddOrder("01", 1, "20080302140000", "S");
    m_sap->Server().FaultSwitches().Arm(sapsim::Fault::DropReply, 1, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_FALSE(ProcessWorkUnits());
    EXPECT_EQ(Statuses(), "1:07");
    ASSERT_EQ(Received().size(), 1u) << "SAP stored it; only the answer was lost";
    const std::string tid = Received()[0].tid;
    EXPECT_EQ(RecordedTid(1), tid);
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03");
    EXPECT_EQ(Received().size(), 1u) << "SAP drops the TID it has";
    EXPECT_TRUE(m_sap->Server().Received().WasConfirmed(tid));
}

TEST_P(Sender, AtStartTheUnitsThisSenderHadInWorkAreFinished) {
    // A former run sent unit 1 and stopped before its 03.
    AddOrder("01", 1, "20080302140000", "S");
    CWorkUnit sent{"1", "20080302140000", "S", {}};
    ASSERT_EQ(ClaimUnit(sent), ClaimResult::Claimed);
    ASSERT_EQ(BuildAndSendIDoc("ORD", OrderUnit{}.Data(), "1", "S", &sent), UNIT_SENT);
    ASSERT_EQ(Received().size(), 1u);
    // Unit 2 was claimed but stopped before its TID; 3 is another sender's; 4 nobody's.
    AddOrder("01", 2, "20080302140001", "S");
    CWorkUnit claimed{"2", "20080302140001", "S", {}};
    ASSERT_EQ(ClaimUnit(claimed), ClaimResult::Claimed);
    AddOrder("02", 3, "20080302140002", "S");
    Exec("insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values ('3', "
         "'20080302140002', 'S', '0A0B0C0D0E0F101112131415', "
         "'otherhost/TALVEX', '20080302140002')");
    AddOrder("02", 4, "20080302140003", "S");

    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:03 3:02 4:02");
    EXPECT_EQ(Received().size(), 2u) << "unit 1 once, unit 2 once";
    EXPECT_EQ(Lines("Work unit 1 was in work: it is sent again under TID " + Received()[0].tid), 1u);
    EXPECT_EQ(Lines("Work unit 2 was in work without a TID, so it never reached SAP"), 1u);
    EXPECT_EQ(Lines("1 work units are in work (02) without a sender's claim"), 1u);
}

// The database refuses a unit's end for a while (a trigger, as during an outage): the unit
// stays in work, and the next poll of the same process finishes it under its TID.
TEST_P(Sender, AUnitWhoseEndCouldNotBeWrittenIsFinishedByTheNextPoll) {
    struct Case { const char* status; bool sapFails; const char* line; } cases[] = {
        {"03", false, "Work unit 1 was sent but its status 03 could not be recorded"},
        {"07", true, "Status 07 of work unit 1 could not be recorded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Exec("delete from talvbuffer");
        m_sap = std::make_unique<saptest::Sapsim>();
        CopySetting(g_Settings.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())).c_str());
        ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
        const std::string status = c.status;
        if (GetParam() == velktest::DbBackend::SQLite) {
            Exec("create trigger refuse before update of sstatus on talvbuffer when new.sstatus = '" + status +
                 "' begin select raise(abort, 'not now'); end");
        } else {
            Exec("create or replace function refuse() returns trigger language plpgsql as $$ begin if new.sstatus = '" +
                 status + "' then raise exception 'not now'; end if; return new; end $$");
            Exec("create trigger refuse before update on talvbuffer for each row execute function refuse()");
        }
        if (c.sapFails)
            m_sap->Server().FaultSwitches().Arm(sapsim::Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
        AddOrder("01", 1, "20080302140000", "S");
        AddOrder("01", 2, "20080302140001", "S");
        EXPECT_FALSE(ProcessWorkUnits());
        EXPECT_EQ(Statuses(), "1:02 2:01") << "the poll ends with the unit in work";
        EXPECT_EQ(Lines(c.line), 1u);
        EXPECT_EQ(Lines(std::string(c.line) + " (SQLSTATE="), 1u) << "with the driver's reason";
        const std::string tid = RecordedTid(1);
        ASSERT_TRUE(IsValidTid(tid.c_str())) << tid;

        Exec(GetParam() == velktest::DbBackend::SQLite ? "drop trigger refuse" : "drop trigger refuse on talvbuffer");
        ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
        EXPECT_EQ(Statuses(), "1:03 2:03");
        EXPECT_EQ(Lines("Work unit 1 was in work: it is sent again under TID " + tid), 1u);
        const auto received = Received();
        ASSERT_EQ(received.size(), 2u) << "SAP holds unit 1 once";
        EXPECT_EQ(received[0].tid, tid);
        EXPECT_EQ(m_sap->LogLines("CALL IN IDOC_INBOUND_ASYNCHRONOUS").size(), 3u) << "unit 1 twice under its TID";
    }
}

TEST_P(Sender, AWrongPasswordFailsTheUnitAndIsWrittenNowhere) {
    const char* secret = "Wrong-Secret-4711";
    CopySetting(g_Settings.m_szSapPassword, secret);
    CopySetting(g_Settings.m_szDebugLevel, "9");  // every line, and the IDoc trace
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    AddOrder("01", 1, "20080302140000", "S");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ProcessWorkUnits());
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Statuses(), "1:07");
    EXPECT_EQ(Lines("RFC Error! "), 2u) << "the unit's line and its Problem line";
    EXPECT_EQ(console.find(secret), std::string::npos);
    EXPECT_NE(console.find("PASSWD=********"), std::string::npos);
    EXPECT_EQ(Protocol().find(secret), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
        EXPECT_EQ(velktest::ReadFile(entry.path()).find(secret), std::string::npos) << entry.path();
}

TEST_P(Sender, TheDatabaseIsReconnectedAfterTheGivenNumberOfUnits) {
    g_Settings.m_nDbReconnect = 3;
    g_nUnitCount = 0;
    AddOrder("01", 1, "20080302140000", "S");
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(g_nUnitCount, 1);
    AddOrder("01", 2, "20080302140001", "S");
    ASSERT_TRUE(ProcessWorkUnits());
    EXPECT_EQ(g_nUnitCount, 0) << "1 + 1 units, plus 1, reach 3";
    AddOrder("01", 3, "20080302140002", "S");
    ASSERT_TRUE(ProcessWorkUnits()) << "the reconnected database serves the next poll";
    EXPECT_EQ(Statuses(), "1:03 2:03 3:03");
}

// ---- The link kept for a poll ----

// Units of two IDoc types, alternating, in one poll: one link, asked for its interfaces
// once, and each IDoc built from its own type's metadata.
TEST_P(Sender, UnitsOfTwoIDocTypesInOnePollShareOneLink) {
    nlohmann::json repo =
        nlohmann::json::parse(velktest::ReadFile(velktest::SourceDir() / "demo" / "sapsim-repo.json"));
    repo["idoc_types"]["ZVKNOT01"] = {
        {"description", "Note"},
        {"released", "46C"},
        {"segments",
         {{{"type", "Z1VKNOT"},
           {"definition", "Z2VKNOT000"},
           {"text", "Note"},
           {"mandatory", true},
           {"min", 1},
           {"max", 1},
           {"fields", {{{"name", "NOTEID"}, {"length", 4}}, {{"name", "NOTETEXT"}, {"length", 40}}}}}}}};
    m_sap = std::make_unique<saptest::Sapsim>(sapsim::Repository::Parse(repo.dump(), "test repository"));
    CopySetting(g_Settings.m_szSapLogin, ("ASHOST=127.0.0.1 GWSERV=" + std::to_string(m_sap->Port())).c_str());
    ASSERT_TRUE(PrepareSapLogon(g_RfcConnection));
    Exec("insert into talvburtype values ('NOT', 'ZVKNOT01', 'ZVKNOTE', 'NOTECLNT')");
    Exec("insert into talvidocstr values ('ZVKNOT01', 'Z1VKNOT', 1)");
    Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
         "('NOT', 'Z1VKNOT', 'NOTEID', 4, '1', NULL, NULL), ('NOT', 'Z1VKNOT', 'NOTETEXT', 20, '2', NULL, NULL)");
    AddOrder("01", 1, "20080302140000", "S", Order("FIRST"));
    AddUnit("NOT", "01", 2, "20080302140001", "N001note number two  ", "S");
    AddOrder("01", 3, "20080302140002", "S", Order("THIRD"));
    AddUnit("NOT", "01", 4, "20080302140003", "N002note number four ", "S");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:03 3:03 4:03");
    const auto received = Received();
    ASSERT_EQ(received.size(), 4u);
    const char* types[] = {"ZVKORD01", "ZVKNOT01", "ZVKORD01", "ZVKNOT01"};
    const char* messages[] = {"ZVKORD", "ZVKNOTE", "ZVKORD", "ZVKNOTE"};
    const std::size_t records[] = {3, 1, 3, 1};
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(Control(received[i], "IDOCTYP"), types[i]);
        EXPECT_EQ(Control(received[i], "MESTYP"), messages[i]);
        EXPECT_EQ(received[i].idoc.data.size(), records[i]);
    }
    EXPECT_EQ(Value(received[2], "Z1VKHDR", "ORDERNO"), "THIRD");
    EXPECT_EQ(Value(received[2], "Z1VKITM", "QUANTITY"), "12");
    // The note's record: its segment, then NOTEID and NOTETEXT at the start of SDATA.
    const std::string& note = received[3].idoc.data.at(0);
    EXPECT_EQ(TrimmedTrailingBlanks(note.substr(0, 30)), "Z2VKNOT000");
    EXPECT_EQ(TrimmedTrailingBlanks(note.substr(63, 44)), "N002note number four");
    EXPECT_EQ(InterfaceQueries(), 1u) << "the link was built once";
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 2u) << "each type's metadata once";
}

// SAP restarts between two units of a poll: the kept link's connection is gone. The next
// unit finds it at the check before its call, is built again on a new link and goes out
// once, under the TID recorded for it; until then the link and its metadata were kept.
TEST_P(Sender, AKeptLinkIsBuiltAgainWhenSapRestartsWithinAPoll) {
    CopySetting(g_Settings.m_szDebugLevel, "5");  // the IDoc trace too
    const CPassSendLink poll;
    auto send = [&](int number) {
        const std::string datetime = "2008030214000" + std::to_string(number);
        AddOrder("01", number, datetime, "S", Order("ORDER-" + std::to_string(number)));
        CWorkUnit unit{std::to_string(number), datetime, "S", {}};
        EXPECT_EQ(ClaimUnit(unit), ClaimResult::Claimed);
        return BuildAndSendIDoc("ORD", Order("ORDER-" + std::to_string(number)).Data(), unit.snummer, "S", &unit);
    };
    ASSERT_EQ(send(1), UNIT_SENT);
    // The metadata stays with the link: a cache file removed meanwhile is not missed.
    std::filesystem::remove("ZVKORD01__46C.ido");
    ASSERT_EQ(send(2), UNIT_SENT);
    EXPECT_EQ(InterfaceQueries(), 1u);
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists("ZVKORD01__46C.ido"));

    m_sap->Restart();
    ASSERT_EQ(send(3), UNIT_SENT) << Protocol();
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOC_INBOUND_ASYNCHRONOUS").size(), 1u) << "unit 3 once, nothing before";
    EXPECT_EQ(InterfaceQueries(), 1u) << "the link was built again";
    EXPECT_EQ(m_sap->LogLines("CALL IN IDOCTYPE_READ_COMPLETE").size(), 1u) << "and its metadata fetched";
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Value(received[0], "Z1VKHDR", "ORDERNO"), "ORDER-3");
    EXPECT_EQ(received[0].tid, RecordedTid(3));
    EXPECT_EQ(Warnings(), std::vector<std::string>{}) << "no failure";
    EXPECT_LT(m_clock.TotalSleptMs(), kFailurePauseMs) << "no failed unit's pause";
}

// The link of a poll is not kept for the next: metadata that changed in between (here its
// cache file, on the same connection) is what the next poll builds its IDocs from.
TEST_P(Sender, MetadataChangedBetweenPollsIsUsedByTheNextPoll) {
    AddOrder("01", 1, "20080302140000", "NORTH");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    // The header's field REMARK is called REMARQ from now on: same place, same length.
    std::string cache = velktest::ReadFile("ZVKORD01__46C.ido");
    const std::string field = "\nREMARK" + std::string(24, ' ') + "\n";
    const std::size_t at = cache.find(field);
    ASSERT_NE(at, std::string::npos) << cache.substr(0, 2000);
    cache.replace(at, field.size(), "\nREMARQ" + std::string(24, ' ') + "\n");
    std::ofstream("ZVKORD01__46C.ido", std::ios::binary | std::ios::trunc) << cache;
    Exec("update talvbustr set seg_field = 'REMARQ' where seg_field = 'REMARK'");

    AddOrder("01", 2, "20080302140001", "SOUTH");
    ASSERT_TRUE(ProcessWorkUnits()) << Protocol();
    EXPECT_EQ(Statuses(), "1:03 2:03");
    ASSERT_EQ(Received().size(), 2u);
    EXPECT_EQ(Value(Received()[1], "Z1VKHDR", "REMARK"), "SOUTH") << "sapsim knows the field by its old name";
}

// The converter prepares the same logon (its test holds the rest), but without SAPLOGIN and
// with the IDoc trace on above 2.
TEST_P(Sender, PrepareSapLogonCopiesSaploginAndTracesAboveLevel3) {
    CopySetting(g_Settings.m_szSapLogin, "ASHOST=elsewhere GWSERV=3300");
    for (const auto& [level, traced] : {std::pair{"4", true}, std::pair{"3", false}}) {
        SCOPED_TRACE(level);
        CopySetting(g_Settings.m_szDebugLevel, level);
        CRfcConnection connection;
        EXPECT_TRUE(PrepareSapLogon(connection));
        EXPECT_STREQ(connection.GetConnectData().m_rstrOptions, "ASHOST=elsewhere GWSERV=3300");
        EXPECT_STREQ(connection.GetLogonData().m_rstrUser, "DEMO");
        EXPECT_EQ(g_IDocTrace.IsOn(), traced);
    }
    g_IDocTrace.SetTrace(false);
}

VELK_INSTANTIATE_DB_TEST(Sender);

}  // namespace
