// The conversion of an IDoc by the rules of ordvik_segment, on SQLite and PostgreSQL: a table
// of rule sets with the rows each must give. The IDocs are built by hand (the demo type's
// segments, metadata made here), as the receive path hands them over; the IDoc's transaction
// ends by ProcessIDoc's result, as there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "colvalue.h"
#include "converter.h"
#include "idocfixture.h"
#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/idocrecords.h"
#include "velktest/odbc.h"

namespace {

using velktest::DemoOrder;

// One row of ordvik_segment as AddRules writes it. The cases fill it by brace order (seg, table,
// lfdnr, field, dest, action, format, presql, postsql, firstsql, messtyp), so {"Z2VKHDR000",
// "t_head", 1, "CURRENCY", "currency", "=", "USD", "INSERT ..."} gives action "=", format "USD"
// and that presql. Members left out stay "", and messtyp stays "*", which the message-type test
// shows applies to every IDoc.
struct Rule {
    std::string seg, table;
    int lfdnr = 0;
    std::string field = "", dest = "", action = "", format = "", presql = "", postsql = "", firstsql = "";
    std::string messtyp = "*";
};

// Makes an SQL string literal by doubling each single quote, so O'Neil becomes 'O''Neil'. Rule
// texts that hold '#VALUE' therefore reach ordvik_segment unchanged.
std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The demo type's segments as the demo repository describes them.
std::vector<idoctest::Seg> DemoSegments() {
    // The header's field lengths add up to 73 (10+8+10+5+40). A field appended to the header, as
    // the 255-character test does, therefore starts 73 characters into the header's data.
    return {{"Z1VKHDR", 2, "", false, 1, {{"ORDERNO", 10}, {"ORDERDATE", 8}, {"CUSTOMER", 10}, {"CURRENCY", 5}, {"REMARK", 40}}},
            {"Z1VKITM", 2, "", true, 99, {{"ITEMNO", 6}, {"MATERIAL", 18}, {"QUANTITY", 15}, {"UNIT", 3}, {"PRICE", 15}}},
            {"Z1VKSUB", 3, "Z1VKITM", false, 9, {{"TEXTID", 4}, {"TEXTLINE", 70}}}};
}

// The fixture runs once for each backend that GetParam reports. SetUp loads the demo schema and
// three all-varchar tables, so every value is compared as text. It points the converter's settings
// at the test database and publishes its own connection in g_pDbConnection for ProcessIDoc.
class Convert : public velktest::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A skipped backend leaves the database untouched, so none of the remaining setup runs.
        if (IsSkipped()) return;
        // Keeps the fake clock installed for the whole test. TearDown resets it before the base
        // class tears down.
        m_clock = std::make_unique<velk::ScopedClock>(m_fakeClock);
        ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "schema.sql"));
        Exec("create table t_head (orderno varchar(20), orderdate varchar(20), customer varchar(20), "
             "currency varchar(10), remark varchar(60), extra varchar(60))");
        Exec("create table t_item (orderno varchar(20), itemno varchar(20), material varchar(30), "
             "quantity varchar(20), unit varchar(10), price varchar(20), text varchar(80), n varchar(20))");
        Exec("create table t_log (entry varchar(120))");
        // The converter's connection takes the same DSN and credentials as the test's own, so both
        // see the same tables.
        CopySetting(g_Settings.m_szDsn, Db().Dsn().c_str());
        CopySetting(g_Settings.m_szDbUser, Db().User().c_str());
        CopySetting(g_Settings.m_szDbPassword, Db().Password().c_str());
        CopySetting(g_Settings.m_szDebugLevel, "1");
        // A quote in a value is replaced by '#', which is why the expected rows read O#Neil.
        CopySetting(g_Settings.m_szAscii39, "#");
        // Under manual commit Run decides each IDoc's outcome. A failed IDoc must leave no rows,
        // and the cases check exactly that.
        g_Settings.m_bManualCommit = true;
        // The failure mode is set before the connection is made, so database failures are raised
        // rather than only counted.
        CDbConnection::SetFailureMode(DbFailureMode::Throw);
        m_db = std::make_unique<CDbConnection>();
        ASSERT_TRUE(m_db->Connect());
        // This global is cleared first in TearDown, so nothing can reach m_db after it is
        // destroyed.
        g_pDbConnection = m_db.get();
    }
    // Undoes SetUp in reverse order: the global pointer, then the connection, then the clock, then
    // the base fixture.
    void TearDown() override {
        g_pDbConnection = nullptr;
        m_db.reset();
        m_clock.reset();
        DbTest::TearDown();
    }

    // Each rule is stored for IDoc type ZVKORD01, the type Build gives every IDoc. Empty members
    // are stored as '' rather than NULL.
    void AddRules(const std::vector<Rule>& rules) {
        for (const Rule& r : rules)
            Exec("insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, dest_field, action, "
                 "format, presql, postsql, firstsql) values ('ZVKORD01', " +
                 Quoted(r.seg) + ", " + Quoted(r.table) + ", " + Quoted(r.messtyp) + ", " + std::to_string(r.lfdnr) +
                 ", " + Quoted(r.field) + ", " + Quoted(r.dest) + ", " + Quoted(r.action) + ", " + Quoted(r.format) +
                 ", " + Quoted(r.presql) + ", " + Quoted(r.postsql) + ", " + Quoted(r.firstsql) + ")");
    }

    // Uses the fixture's host and the order's own data rows.
    std::unique_ptr<CIDoc> Build(const DemoOrder& order) { return Build(order, m_host, order.Data()); }
    // Copies the order's control row and each data row into freshly appended rows, sets the IDoc
    // number, and only then builds the segment access table. Building it last is what lets segment
    // lookup see every row. The overload taking a host and data lets a test add fields to the
    // segment metadata and patch the raw rows.
    std::unique_ptr<CIDoc> Build(const DemoOrder& order, CIDocHost& host, const std::vector<std::string>& data) {
        auto idoc = std::make_unique<CIDoc>("ZVKORD01", "", "46C", host);
        const std::string control = order.Control();
        std::memcpy(idoc->GetControlTable()->AppendEmptyRow(), control.data(), control.size());
        for (const std::string& row : data)
            std::memcpy(idoc->GetDataTable()->AppendEmptyRow(), row.data(), row.size());
        idoc->SetIDocNumber(order.control.docnum);
        idoc->BuildSegmentAccessTable();
        return idoc;
    }

    // Converts the IDoc and ends its transaction as the receive path does; "" or the error.
    std::string Run(const DemoOrder& order, int* pResult = nullptr) { return Run(Build(order), pResult); }
    // A positive result commits and anything else rolls back, so a result of 0, such as an IDoc
    // type without rules, writes nothing. A ConversionError rolls back and returns its message. In
    // that case *pResult keeps its old value, like the -99 in the table test.
    std::string Run(std::unique_ptr<CIDoc> idoc, int* pResult = nullptr) {
        try {
            const int r = ProcessIDoc(idoc.get());
            if (pResult) *pResult = r;
            m_db->EndTransaction(r > 0);
        } catch (const ConversionError& e) {
            m_db->EndTransaction(false);
            return e.what();
        }
        return "";
    }

    // As the expected strings show, a row's columns are joined by '|' and an SQL NULL reads
    // <null>.
    std::vector<std::string> Rows(const std::string& sql) {
        return velktest::JoinRows(Query(sql));
    }

    velk::FakeClock m_fakeClock;
    std::unique_ptr<velk::ScopedClock> m_clock;
    // Each test that needs extra fields builds its own host instead of changing this one.
    idoctest::TestHost m_host{2, DemoSegments()};
    std::unique_ptr<CDbConnection> m_db;
};

// SimpleOrder(4711, n) gives order number 4500004711 and items 000010, 000020 and so on. texts[i]
// become the text segments under item i, and entries beyond the number of items are dropped.
DemoOrder Order(int items, std::vector<std::vector<std::string>> texts = {}) {
    DemoOrder o = velktest::SimpleOrder(4711, items);
    for (std::size_t i = 0; i < texts.size() && i < o.items.size(); ++i) o.items[i].texts = texts[i];
    return o;
}

// Each case clears the rules and the three target tables, so no row or rule carries over into the
// next case. result starts at -99, so a case that throws fails the commit check as well as the
// error check.
TEST_P(Convert, RuleSetsGiveTheirRows) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        DemoOrder order;
        bool commits;
        std::map<std::string, std::vector<std::string>> rows;  // query -> rows
    };
    const std::string items =
        "select orderno, itemno, material, text, n from t_item order by itemno, n, coalesce(text, '')";
    const std::string heads = "select orderno, customer, remark from t_head order by orderno";
    const std::string log = "select entry from t_log order by entry";
    // In the filter cases, action "=" compares CURRENCY with the format text. The demo order's
    // currency is EUR, so "USD" stops the only segment and its presql's t_log row rolls back with
    // the IDoc, while "EUR" lets it log EUR. In the counter case the text row under item 000010
    // inherits that item's itemno and n and carries price 3, and the second item's n of 4 shows
    // that the child was counted before it.
    const std::vector<Case> cases = {
        {"header columns are handed to every item row",
         {{"Z2VKHDR000", "t_item", 1, "ORDERNO", "orderno"},
          {"Z2VKITM000", "t_item", 1, "ITEMNO", "itemno"},
          {"Z2VKITM000", "t_item", 2, "MATERIAL", "material", "X"}},
         Order(2),
         true,
         {{items, {"4500004711|000010|VK-PART-1|<null>|<null>", "4500004711|000020|VK-PART-2|<null>|<null>"}}}},
        {"N keeps an item's columns to itself and its children",
         {{"Z2VKHDR000", "t_item", 1, "ORDERNO", "orderno"},
          {"Z2VKITM000", "t_item", 1, "ITEMNO", "itemno", "n"},
          {"Z2VKSUB000", "t_item", 1, "TEXTLINE", "text", "x"}},
         Order(2, {{"bolts"}, {"nuts", "more nuts"}}),
         true,
         {{items,
           {"4500004711|000010|<null>|bolts|<null>", "4500004711|000020|<null>|more nuts|<null>",
            "4500004711|000020|<null>|nuts|<null>"}}}},
        {"a filter that stops the only segment rolls back its presql too",
         {{"Z2VKHDR000", "t_head", 1, "CURRENCY", "currency", "=", "USD", "INSERT INTO t_log (entry) VALUES ('#VALUE')"},
          {"Z2VKHDR000", "t_head", 2, "ORDERNO", "orderno", "X"}},
         Order(0),
         false,
         {{heads, {}}, {log, {}}}},
        {"a filter that passes lets the rules go on",
         {{"Z2VKHDR000", "t_head", 1, "CURRENCY", "currency", "=", "EUR", "INSERT INTO t_log (entry) VALUES ('#VALUE')"},
          {"Z2VKHDR000", "t_head", 2, "ORDERNO", "orderno", "X"}},
         Order(0),
         true,
         {{heads, {"4500004711|<null>|<null>"}}, {log, {"EUR"}}}},
        {"a rule without a field puts the text NULL into its column",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno"}, {"Z2VKHDR000", "t_head", 2, "", "remark", "X"}},
         Order(0),
         true,
         {{heads, {"4500004711|<null>|NULL"}}}},
        {"a table whose rules all filter out does not roll back another table's rows",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"},
          {"Z2VKHDR000", "t_item", 1, "CURRENCY", "", "=", "USD"}},
         Order(0),
         true,
         {{heads, {"4500004711|<null>|<null>"}}, {items, {}}}},
        {"firstsql runs once per rule row of the first segment",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "", "", "", "", "INSERT INTO t_log (entry) VALUES ('first #VALUE')"},
          {"Z2VKHDR000", "t_head", 2, "CUSTOMER", "customer", "", "", "", "", "INSERT INTO t_log (entry) VALUES ('first #VALUE')"},
          {"Z2VKHDR000", "t_head", 3, "", "", "X"},
          {"Z2VKITM000", "t_head", 1, "ITEMNO", "", "", "", "", "", "INSERT INTO t_log (entry) VALUES ('item #VALUE')"}},
         Order(2),
         true,
         {{log, {"first 4500004711", "first C-100"}}}},
        {"children count in the segment counter",
         {{"Z2VKITM000", "t_item", 1, "ITEMNO", "itemno"},
          {"Z2VKITM000", "t_item", 2, "", "n", "X", "#IDOCSEGMENT"},
          {"Z2VKSUB000", "t_item", 1, "TEXTLINE", "text"},
          {"Z2VKSUB000", "t_item", 2, "", "price", "X", "#IDOCSEGMENT"}},
         Order(2, {{"bolts"}}),
         true,
         {{"select itemno, n, text, price from t_item order by itemno, n, coalesce(text, '')",
           {"000010|1|<null>|<null>", "000010|1|bolts|3", "000020|4|<null>|<null>"}}}},
        {"a postsql takes the value as its format made it",
         {{"Z2VKITM000", "t_item", 1, "ITEMNO", "itemno", "X", "NONULL", "", "INSERT INTO t_log (entry) VALUES ('#VALUE')"},
          {"Z2VKITM000", "t_item", 2, "PRICE", "", "", "COMMA", "", "INSERT INTO t_log (entry) VALUES ('p #VALUE')"}},
         Order(1),
         true,
         {{log, {"10", "p 1,50"}}}},
        {"rules of another message type do not apply",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X", "", "", "", "", "ZOTHER"}},
         Order(0),
         true,
         {{heads, {}}}},
    };
    // Each case runs one IDoc and checks three things: no error, whether it committed, and the
    // rows each listed query returns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* table : {"ordvik_segment", "t_head", "t_item", "t_log"}) Exec(std::string("delete from ") + table);
        AddRules(c.rules);
        int result = -99;
        EXPECT_EQ(Run(c.order, &result), "");
        EXPECT_EQ(result > 0, c.commits) << result;
        for (const auto& [query, expected] : c.rows) EXPECT_EQ(Rows(query), expected) << query;
    }
}

// Three IDocs of message types ZVKORD, ZVKCHG and ZOTHER run against one rule set. Each IDoc gets
// the star rules plus the rules of its own type only, so CUSTOMER is set only for ZVKORD and
// CURRENCY only for ZVKCHG. The remark rule stores the message type in each row.
TEST_P(Convert, EachIDocTakesTheRulesOfItsMessageTypeAndTheStarRules) {
    AddRules({{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno"},
              {"Z2VKHDR000", "t_head", 2, "CUSTOMER", "customer", "", "", "", "", "", "ZVKORD"},
              {"Z2VKHDR000", "t_head", 3, "CURRENCY", "currency", "", "", "", "", "", "ZVKCHG"},
              {"Z2VKHDR000", "t_head", 4, "", "remark", "X", "#IDOCMESSAGETYP"}});
    const char* types[] = {"ZVKORD", "ZVKCHG", "ZOTHER"};
    for (int i = 0; i < 3; ++i) {
        // Orders 100 to 102 give order numbers 4500000100 to 4500000102, which keeps the three
        // rows apart.
        DemoOrder order = velktest::SimpleOrder(100 + i, 0);
        order.control.mestyp = types[i];
        ASSERT_EQ(Run(order), "") << types[i];
    }
    EXPECT_EQ(Rows("select orderno, customer, currency, remark from t_head order by orderno"),
              (std::vector<std::string>{"4500000100|C-100|<null>|ZVKORD", "4500000101|<null>|EUR|ZVKCHG",
                                        "4500000102|<null>|<null>|ZOTHER"}));
}

// ASCII39 and SYSTEM are cleared, and ReadConfiguration then reads them from ordvik_config.
// ordvik_config holds no ASCII39 here, yet the quotes in O'Neil's still come out as '#'.
TEST_P(Convert, WithoutASCII39InTheSettingsAQuoteBecomesAHash) {
    Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a ORDVIK -g 127.0.0.1 -x 3300')");
    CopySetting(g_Settings.m_szAscii39, "");
    CopySetting(g_Settings.m_szSystem, "");
    ASSERT_TRUE(ReadConfiguration("ordvik_config"));
    // Under manual commit nothing ends a transaction by itself, so the one the configuration read
    // may have opened is ended before the IDoc runs.
    m_db->EndTransaction(true);
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark", "X"}});
    DemoOrder order = Order(0);
    order.remark = "O'Neil's";
    ASSERT_EQ(Run(order), "");
    EXPECT_EQ(Rows("select remark from t_head"), (std::vector<std::string>{"O#Neil#s"}));
}

// Only ASCII39's first character counts: one longer than its field of 10 characters is cut
// after whole characters, whatever their bytes, and its first character replaces the quotes.
TEST_P(Convert, AnASCII39LongerThanItsFieldKeepsWholeCharacters) {
    // ReadConfiguration is given a SYSTEM row in every pass of the loop.
    Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a ORDVIK -g 127.0.0.1 -x 3300')");
    // In UTF-8 these letters take 2, 3 and 4 bytes, so the cut must fall on a different byte count
    // each time.
    for (const std::string letter : {"\u00B4", "\u2019", "\U0001D11E"}) {
        SCOPED_TRACE(letter);
        std::string ascii39;
        // Eleven letters, one more than the field's 10 characters.
        for (int i = 0; i < 11; ++i) ascii39 += letter;
        Exec("delete from ordvik_config where key = 'ASCII39'");
        Exec("insert into ordvik_config (key, value) values ('ASCII39', '" + ascii39 + "')");
        ASSERT_TRUE(ReadConfiguration("ordvik_config"));
        m_db->EndTransaction(true);
        // Unlike the settings of the next test, an ASCII39 that is too long is cut rather than
        // refused.
        EXPECT_EQ(TakeRefusedSetting(), "");
        // Exactly one whole letter goes: for U+2019 the 33 bytes become 30, the first ten letters.
        EXPECT_EQ(std::string(g_Settings.m_szAscii39), ascii39.substr(letter.size()));
    }
}

// A setting longer than its field is refused, never cut (a connect string cut short names
// another system), and ends the worker with a configuration error before it is used: exit
// code 1, no registration, one line that names the setting.
TEST_P(Convert, ASettingLongerThanItsFieldEndsTheWorkerBeforeItIsUsed) {
    // The worker reads its registry values from this text file, named through VELK_REGISTRY_FILE,
    // with the file made owner-only.
    const std::filesystem::path store = Db().Dir() / "registry.reg";
    auto writeStore = [&](const std::string& dsn) {
        std::ofstream(store) << ("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VELK]\n\"DSN\"=\"" + dsn +
                                       "\"\n\"USER\"=\"" + Db().User() + "\"\n\"PASSWORD\"=\"" + Db().Password() +
                                       "\"\n\"ARGS\"=\"-D 1\"\n");
        chmod(store.c_str(), 0600);
    };
    setenv("VELK_REGISTRY_FILE", store.c_str(), 1);
    std::string letters;
    for (int i = 0; i < 225; ++i) letters += "\u00E4";
    // 255 characters: cut after 254 bytes it would read as another registration.
    Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a ORDVIK -g 127.0.0.1 -x 1 X=" + letters + "')");
    struct Case {
        const char* name;
        std::string dsn;
        std::string reason;
    };
    // The registry case pads the test DSN with 'd' up to 255 characters. The SYSTEM case keeps a
    // DSN that fits, so only the SYSTEM row is over its limit.
    const Case cases[] = {
        {"SYSTEM of ordvik_config", Db().Dsn(),
         "Setting SYSTEM of table ordvik_config refused: 255 characters, more than the 254 its field holds"},
        {"DSN of the registry", Db().Dsn() + std::string(255 - Db().Dsn().size(), 'd'),
         "Registry value DSN of key SYSTEM\\CurrentControlSet\\Services\\VELK refused: 255 characters, more than "
         "the 254 its field holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(c.dsn);
        // SYSTEM is cleared before each run.
        g_Settings.m_szSystem[0] = '\0';
        char arg0[] = "ordvik";
        char* argv[] = {arg0, nullptr};
        // Both streams are captured, since the reason must appear on stderr and in the exit line
        // on stdout.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The worker runs with only a program name as its arguments.
        const int result = OrdvikWorker(1, argv);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 1);
        EXPECT_NE(err.find(c.reason + "\n"), std::string::npos) << err;
        EXPECT_NE(out.find("ordvik ends with exit code 1: " + c.reason + "\n"), std::string::npos) << out;
        // No registration may be attempted when a setting is refused.
        EXPECT_EQ(out.find("Try to register"), std::string::npos) << out;
        // The value is there, only too long: nothing calls it missing.
        EXPECT_EQ(out.find("missing"), std::string::npos) << out;
    }
    // Removes the variable so later tests do not read the registry file.
    unsetenv("VELK_REGISTRY_FILE");
    // Restores the fixture's connection as the global, since the worker's run may have replaced
    // it.
    g_pDbConnection = m_db.get();
}

// ASCII39's first character replaces a quote, not its first byte: a byte of a longer
// character would be no UTF-8 (a corrupt row on SQLite, 22021 on PostgreSQL).
TEST_P(Convert, AQuoteBecomesTheFirstCharacterOfASCII39) {
    // One rule both binds REMARK into t_head and writes it into a '...' literal of a presql, so
    // both ways are checked.
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark", "X", "", "", "INSERT INTO t_log (entry) VALUES ('#VALUE')"}});
    struct Case {
        const char* ascii39;
        const char* stored;
    };
    // Only the first character counts: "´x" and "’´" store ´ and ’, and "#x" stores #.
    const Case cases[] = {{"\u00B4", "O\u00B4Neil"}, {"\u00B4x", "O\u00B4Neil"}, {"\u2019\u00B4", "O\u2019Neil"}, {"#x", "O#Neil"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ascii39);
        Exec("delete from t_head");
        Exec("delete from t_log");
        CopySetting(g_Settings.m_szAscii39, c.ascii39);
        DemoOrder order = Order(0);
        order.remark = "O'Neil";
        EXPECT_EQ(Run(order), "");
        // A length of 6 proves that the quote became a single character, whatever its byte count.
        EXPECT_EQ(Rows("select remark, length(remark) from t_head"), (std::vector<std::string>{std::string(c.stored) + "|6"}));
        EXPECT_EQ(Rows("select entry from t_log"), (std::vector<std::string>{c.stored}));
    }
}

// A field of 132 characters, 130 of them outside ASCII (262 bytes of UTF-8), is a value of
// 132 characters: it is stored whole, through a bound column and a literal alike.
TEST_P(Convert, AValueOf255CharactersIsTakenWhateverItsBytes) {
    // Appends a 132-character LONGTEXT field to the header's metadata in a host of its own. The
    // fixture's host stays as it was.
    std::vector<idoctest::Seg> segments = DemoSegments();
    segments[0].fields.push_back({"LONGTEXT", 132});
    idoctest::TestHost host{2, segments};
    Exec("create table t_long (txt varchar(200))");
    // A rule's text of 156 characters, 276 bytes, is read and run whole.
    std::string cyrillic;
    // 120 two-byte characters, 240 bytes, inside a presql of 156 characters.
    for (int i = 0; i < 120; ++i) cyrillic += "\xD0\x96";
    AddRules({{"Z2VKHDR000", "t_long", 1, "LONGTEXT", "txt", "X", "", "", "INSERT INTO t_long (txt) VALUES ('#VALUE')"},
              {"Z2VKHDR000", "t_long", 2, "", "", "", "", "", "INSERT INTO t_long (txt) VALUES ('" + cyrillic + "')"}});
    std::string sap, utf8;
    // Each SAP byte stands for one letter and becomes the two-byte UTF-8 form held in utf8: 130
    // such letters and "xy" give 132 characters, 262 bytes.
    for (int i = 0; i < 130; ++i) sap += "\xE4", utf8 += "\xC3\xA4";
    sap += "xy", utf8 += "xy";
    const DemoOrder order = Order(0);
    std::vector<std::string> data = order.Data();
    // 73 is the length of the five header fields before LONGTEXT.
    data[0].replace(63 + 73, sap.size(), sap);  // behind REMARK in the header's SDATA
    EXPECT_EQ(Run(Build(order, host, data)), "");
    // One row comes from the bound column and one from the presql's literal, each 132 characters
    // long, and the third row is the 120-character rule text.
    EXPECT_EQ(Rows("select txt, length(txt) from t_long order by txt"),
              (std::vector<std::string>{utf8 + "|132", utf8 + "|132", cyrillic + "|120"}));
}

// "INSERT INTO t () VALUES ()" is a row of NULLs on one database and an error on the other:
// an insert rule that has no column when it runs fails its IDoc by name, the same on both.
// Such a rule fails only the IDocs whose segments run it: IDocs of the type without that
// segment (or with a seg_name no segment of the type has) are converted, and the rule is
// named once at level W when the rules are read.
TEST_P(Convert, AnInsertWithoutAColumnFailsOnlyTheIDocsThatRunIt) {
    // The protocol file is given a fresh path, and debug level 2 makes W lines reach it, so
    // warnings can count a text's occurrences.
    const std::filesystem::path protocol = Db().Dir() / "convert-prot.txt";
    CopySetting(g_Settings.m_szProtFile, protocol.c_str());
    CopySetting(g_Settings.m_szDebugLevel, "2");
    auto warnings = [&](const std::string& warning) {
        const std::string text = std::filesystem::exists(protocol) ? velktest::ReadFile(protocol) : "";
        std::size_t n = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
        return n;
    };
    // The header rule writes one t_head row, which shows whether an IDoc was committed or rolled
    // back.
    const Rule head = {"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"};
    const std::string noColumn = "the INSERT into t_log has no column";
    struct Step {
        DemoOrder order;
        std::string error;  // "": converted, with its header row
    };
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::vector<Step> steps;
        std::string warning;  // named once at level W, however many IDocs read the rules
    };
    const std::vector<Case> cases = {
        {"no rule of the table names a column",
         {head, {"Z2VKITM000", "t_log", 1, "ITEMNO", "", "X"}},
         {{Order(0), ""}, {Order(1), "segment Z2VKITM000, table t_log, rule lfdnr 1: " + noColumn}, {Order(0), ""}},
         "IDoc type ZVKORD01, segment Z2VKITM000, table t_log, rule lfdnr 1: the rule inserts a row without a column "
         "(no dest_field before it); an IDoc with segment Z2VKITM000 fails there"},
        {"a child segment the IDoc may not hold",
         {head, {"Z2VKSUB000", "t_log", 1, "TEXTLINE", "", "X"}},
         {{Order(2), ""}, {Order(2, {{}, {"bolts"}}), "segment Z2VKSUB000, table t_log, rule lfdnr 1: " + noColumn}},
         "IDoc type ZVKORD01, segment Z2VKSUB000, table t_log, rule lfdnr 1: the rule inserts a row without a column"},
        {"a segment the IDoc type does not have",
         {head, {"Z2VKNONE00", "t_log", 1, "ITEMNO", "", "X"}},
         {{Order(2, {{"bolts"}}), ""}},
         "IDoc type ZVKORD01, segment Z2VKNONE00, table t_log, rule lfdnr 1: the rule inserts a row without a column"},
        {"the column comes after the insert",
         {head, {"Z2VKHDR000", "t_log", 1, "ORDERNO", "", "X"}, {"Z2VKHDR000", "t_log", 2, "REMARK", "entry"}},
         {{Order(0), "segment Z2VKHDR000, table t_log, rule lfdnr 1: " + noColumn}},
         "IDoc type ZVKORD01, segment Z2VKHDR000, table t_log, rule lfdnr 1: the rule inserts a row without a column"},
        {"the columns of another segment do not reach it",
         {head, {"Z2VKSUB000", "t_log", 1, "TEXTLINE", "entry", "X"}, {"Z2VKHDR000", "t_log", 1, "ORDERNO", "", "X"}},
         {{Order(1, {{"bolts"}}), "segment Z2VKHDR000, table t_log, rule lfdnr 1: " + noColumn}},
         ""},
    };
    // Each case starts from empty rules, t_head and t_log. Its steps run in order against the same
    // rules, so the warning is counted after all of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* table : {"ordvik_segment", "t_head", "t_log"}) Exec(std::string("delete from ") + table);
        AddRules(c.rules);
        // A converted step must leave exactly the header row and a failed one none. t_log stays
        // empty in every step, because the failing insert never writes anything.
        for (const auto& [order, error] : c.steps) {
            EXPECT_EQ(Run(order), error);
            EXPECT_EQ(Rows("select orderno from t_head"),
                      error.empty() ? std::vector<std::string>{"4500004711"} : std::vector<std::string>{});
            EXPECT_TRUE(Rows("select entry from t_log").empty());
            // Clears the header row and the error count after each step, so every step is judged
            // on its own.
            Exec("delete from t_head");
            m_db->m_nErrors = 0;
        }
        // An empty warning skips the count.
        if (!c.warning.empty()) {
            EXPECT_EQ(warnings(c.warning), 1u);
        }
    }
}

// A presql, postsql, firstsql or template that its expansion makes longer than 254
// characters fails its IDoc naming the text, its length and the limit; 254 characters run.
// Characters, whatever their bytes: the letters here are two bytes each.
TEST_P(Convert, ATextTooLongAfterItsExpansionIsNamedWithItsLength) {
    // Two bytes per letter, so character and byte limits give different answers.
    const std::string a = "\xC3\xA4";
    auto letters = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += a;
        return out;
    };
    // "SELECT '" + k letters + a timestamp of 14 + "'": k + 23 characters once expanded.
    auto select = [&](std::size_t k) { return "SELECT '" + letters(k) + "#DATE14'"; };
    struct Case {
        const char* name;
        Rule rule;
        std::string error;  // after "segment Z2VKHDR000, table t_head, rule lfdnr 2: "
    };
    const std::string tooLong = ": Expanded text does not fit its buffer, 255 characters, more than 254";
    // The template cases count the same way: #DATE14 gives 14 characters, plus 240 letters makes
    // 254 and 241 letters makes 255.
    const std::vector<Case> cases = {
        {"presql of 254", {"Z2VKHDR000", "t_head", 2, "", "", "", "", select(231)}, ""},
        {"presql of 255", {"Z2VKHDR000", "t_head", 2, "", "", "", "", select(232)}, "presql" + tooLong},
        {"postsql of 255", {"Z2VKHDR000", "t_head", 2, "", "", "", "", "", select(232)}, "postsql" + tooLong},
        {"firstsql of 255", {"Z2VKHDR000", "t_head", 2, "", "", "", "", "", "", select(232)}, "firstsql" + tooLong},
        {"template of 254", {"Z2VKHDR000", "t_head", 2, "", "", "", "#DATE14" + letters(240)}, ""},
        {"template of 255", {"Z2VKHDR000", "t_head", 2, "", "", "", "#DATE14" + letters(241)}, "format" + tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from ordvik_segment");
        Exec("delete from t_head");
        // Rule 1 writes the header row, so a count of 0 shows that the whole IDoc rolled back, not
        // only rule 2.
        AddRules({{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"}, c.rule});
        const std::string error = Run(Order(0));
        EXPECT_EQ(error, c.error.empty() ? "" : "segment Z2VKHDR000, table t_head, rule lfdnr 2: " + c.error);
        EXPECT_EQ(Rows("select count(*) from t_head"), (std::vector<std::string>{c.error.empty() ? "1" : "0"}));
        // Clears the error count left by a failing case before the next one.
        m_db->m_nErrors = 0;
    }
}

TEST_P(Convert, ARowOfTenThousandCharactersOrMoreIsRefused) {
    // The column list of 9,999 characters goes in; one more is refused before any SQL.
    std::vector<std::string> names;
    // Each name is 1 + 3 + 56 = 60 characters.
    for (int i = 0; i < 161; ++i) names.push_back("c" + velktest::Zeros(i, 3) + std::string(56, 'x'));  // 60 each
    // 161 names of 60 characters plus this one of 17, with ", " between each of the 162 names:
    // 9,660 + 17 + 322 = 9,999.
    names.push_back("last" + std::string(13, 'y'));  // 17: 161 * 60 + 17 + 161 * 2 = 9,999
    std::string wide, values40;
    for (std::size_t i = 0; i < names.size(); ++i) wide += (i ? ", " : "") + names[i] + " varchar(5)";
    for (std::size_t i = 0; i < 40; ++i) values40 += (i ? ", " : "") + names[i] + " varchar(255)";
    Exec("create table t_wide (" + wide + ")");
    Exec("create table t_values (" + values40 + ")");
    ConverterRow row;
    for (const std::string& name : names) {
        row.columns.push_back(name);
        row.values.emplace_back("v");
    }
    // InsertRow is called directly, without an IDoc, and returns 0 for the accepted insert.
    EXPECT_EQ(InsertRow(row, "t_wide"), 0);
    // One more character makes 10,000, which is refused by a thrown const char* before any SQL
    // runs.
    row.columns.back() += "y";
    try {
        InsertRow(row, "t_wide");
        ADD_FAILURE() << "a column list of 10,000 characters was taken";
    } catch (const char* text) {
        EXPECT_STREQ(text, CONVERTER_ROW_TOO_LONG);
    }

    // The value list, as the quoted text it stands for: 40 values, 9,999 characters, then 10,000.
    ConverterRow values;
    for (int i = 0; i < 40; ++i) {
        values.columns.push_back(names[static_cast<std::size_t>(i)]);
        // 39 values of 250 characters plus one of 91 make 9,841. Two quotes each (80) and 39
        // separators of 2 (78) bring the list to 9,999.
        values.values.emplace_back(std::string(i < 39 ? 250 : 91, 'w'));  // 40 * 2 quotes + 39 * 2 + 9,841
    }
    EXPECT_EQ(InsertRow(values, "t_values"), 0);
    // One more character brings the value list to 10,000.
    values.values.back()->push_back('w');
    try {
        InsertRow(values, "t_values");
        ADD_FAILURE() << "a value list of 10,000 characters was taken";
    } catch (const char* text) {
        EXPECT_STREQ(text, CONVERTER_ROW_TOO_LONG);
    }
    // Committing and counting shows that each table holds only the one accepted row, and that the
    // refused inserts left nothing.
    m_db->EndTransaction(true);
    EXPECT_EQ(Rows("select count(*) from t_wide"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Rows("select count(*) from t_values"), (std::vector<std::string>{"1"}));
}

// The header rules set REMARK through ASCII39, orderdate from #DATE8 and extra from #IDOC_ISNR.
// The item rules shape ITEMNO with NONULL and PRICE with COMMA, so item 000010 becomes 10 and its
// price 1,50.
TEST_P(Convert, FormatsAndPlaceholdersShapeTheValues) {
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark"},
              {"Z2VKHDR000", "t_head", 2, "", "orderdate", "", "#DATE8"},
              {"Z2VKHDR000", "t_head", 3, "", "extra", "X", "#IDOC_ISNR"},
              {"Z2VKITM000", "t_item", 1, "ITEMNO", "itemno", "", "NONULL"},
              {"Z2VKITM000", "t_item", 2, "PRICE", "price", "", "COMMA"},
              {"Z2VKITM000", "t_item", 3, "", "n", "X", "#IDOC_ISNR"}});
    DemoOrder order = Order(1);
    order.remark = "O'Neil";
    ASSERT_EQ(Run(order), "");
    char now[15];
    // Fills 14 timestamp characters plus the terminating NUL. Its first 8 are the date that #DATE8
    // is expected to give under the same fake clock.
    FormatTimestamp(now);
    // t_head's counter is 0 while its header runs; t_item's is 1 on the item.
    EXPECT_EQ(Rows("select remark, orderdate, extra from t_head"),
              (std::vector<std::string>{"O#Neil|" + std::string(now, 8) + "|047110000"}));
    EXPECT_EQ(Rows("select itemno, price, n from t_item"), (std::vector<std::string>{"10|1,50|047110001"}));
}

// Every value arrives with its quotes intact: the remark, the customer, the partner and even the
// message type. Each one must be stored exactly as given, and none may change the SQL of the
// rules.
TEST_P(Convert, ValuesFromSapAreStoredAsData) {
    CopySetting(g_Settings.m_szAscii39, "");  // quotes stay in the values
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark", "", "", "DELETE FROM t_item WHERE orderno = '#VALUE'"},
              {"Z2VKHDR000", "t_head", 2, "CUSTOMER", "customer", "X", "", "",
               "INSERT INTO t_log (entry) VALUES ('#IDOCPARTNER: #VALUE')"}});
    // This row must survive every IDoc, even though the remark's presql deletes by orderno =
    // '#VALUE'.
    Exec("insert into t_item (orderno) values ('kept')");
    // "'#VALUE'" and "#IDOCTYP" must be stored as written, so text taken from a value is not
    // expanded again.
    const char* hostile[] = {"O'Neil", "x'); DROP TABLE t_item;--", "'#VALUE'", "#IDOCTYP"};
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        Exec("delete from t_head");
        Exec("delete from t_log");
        DemoOrder order = Order(0);
        order.remark = value;
        order.customer = "C'1";
        order.control.sndprn = "O'X";
        order.control.mestyp = "ZVK'ORD";  // bound in the rules query like the type and segment
        ASSERT_EQ(Run(order), "");
        // Each run must store the remark exactly as given, next to the customer C'1 with its
        // quote.
        EXPECT_EQ(Rows("select remark, customer from t_head"), (std::vector<std::string>{std::string(value) + "|C'1"}));
        // #IDOCPARTNER comes from the sender partner, O'X, and #VALUE from the customer.
        EXPECT_EQ(Rows("select entry from t_log"), (std::vector<std::string>{"O'X: C'1"}));
        EXPECT_EQ(Rows("select orderno from t_item"), (std::vector<std::string>{"kept"}));
    }
}

// SAP sends its text in its code page (1100, ISO 8859-1, outside a call); the rows hold the
// letters in the database's UTF-8, whether a value is bound, put into a '...' literal or
// given by a placeholder, and a field full of umlauts keeps every letter.
TEST_P(Convert, LettersOfSapsCodePageAreStoredAsTheseLetters) {
    // The remark and customer go through bound columns, the partner and message type through a
    // placeholder in extra, and the same letters through a presql literal into t_log.
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark"},
              {"Z2VKHDR000", "t_head", 2, "CUSTOMER", "customer"},
              {"Z2VKHDR000", "t_head", 3, "", "extra", "", "#IDOCPARTNER/#IDOCMESSAGETYP"},
              {"Z2VKHDR000", "t_head", 4, "REMARK", "", "X", "", "",
               "INSERT INTO t_log (entry) VALUES ('#VALUE|#IDOCPARTNER|#IDOCMESSAGETYP|#IDOCPORT')"}});
    struct Case {
        std::string sap, utf8;  // the remark as SAP sends it, and as the database holds it
    };
    std::string full, fullUtf8;
    // 40 letters fill the whole REMARK field, so the conversion must not lose letters to the
    // doubled byte count.
    for (int i = 0; i < 40; ++i) full += "\xE4", fullUtf8 += "\xC3\xA4";
    const Case cases[] = {{"M\xFCller", "M\xC3\xBCller"},
                          {"Stra\xDF" "e", "Stra\xC3\x9F" "e"},
                          {"\xC7\xE0", "\xC3\x87\xC3\xA0"},
                          {full, fullUtf8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        Exec("delete from t_head");
        Exec("delete from t_log");
        DemoOrder order = Order(0);
        order.remark = c.sap;
        order.customer = "Stra\xDF" "e";
        order.control.sndprn = "\xC7\xE0";
        order.control.sndprt = "L\xDC";
        order.control.mestyp = "ZVK\xD6";
        ASSERT_EQ(Run(order), "");
        // One byte in SAP's code page is one letter, so the byte count of the SAP text is the
        // character length the database reports.
        const std::string length = std::to_string(c.sap.size());
        EXPECT_EQ(Rows("select remark, length(remark), customer, length(customer), extra from t_head"),
                  (std::vector<std::string>{c.utf8 + "|" + length + "|Stra\xC3\x9F" "e|6|\xC3\x87\xC3\xA0/ZVK\xC3\x96"}));
        EXPECT_EQ(Rows("select entry from t_log"),
                  (std::vector<std::string>{c.utf8 + "|\xC3\x87\xC3\xA0|ZVK\xC3\x96|L\xC3\x9C"}));
    }
}

// A Windows path ends in a backslash, which '#VALUE' cannot take (it would take the closing
// quote away on PostgreSQL without standard_conforming_strings). The rule is named once, at
// level W, when the rules are read; a bound column and PostgreSQL's E'...' take such a value.
TEST_P(Convert, APlainLiteralValueIsNamedWhenTheRulesAreReadAndTheWaysRoundTakeABackslash) {
    // Warnings are counted in the protocol file at debug level 2, as in the insert-without-column
    // test.
    const std::filesystem::path protocol = Db().Dir() / "convert-prot.txt";
    CopySetting(g_Settings.m_szProtFile, protocol.c_str());
    CopySetting(g_Settings.m_szDebugLevel, "2");
    // In C++ this is C:\temp\, a value ending in a backslash.
    const std::string path = "C:\\temp\\";
    const std::string warning = "IDoc type ZVKORD01, segment Z2VKHDR000, table t_head, rule lfdnr 2: postsql puts "
                                "#VALUE into a plain '...' literal";
    auto warnings = [&] {
        const std::string text = std::filesystem::exists(protocol) ? velktest::ReadFile(protocol) : "";
        std::size_t n = 0;
        for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
        return n;
    };
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark"},
              {"Z2VKHDR000", "t_head", 2, "REMARK", "", "X", "", "", "INSERT INTO t_log (entry) VALUES ('#VALUE')"}});
    DemoOrder order = Order(0);
    order.remark = path;
    // The value ending in a backslash is refused with SQL_VALUE_CHANGES_TEXT. A backslash inside
    // the value passes through the same rule and is stored unchanged.
    const std::string error = Run(order);
    EXPECT_NE(error.find(SQL_VALUE_CHANGES_TEXT), std::string::npos) << error;
    order.remark = "C:\\temp\\x";
    EXPECT_EQ(Run(order), "");
    EXPECT_EQ(Rows("select entry from t_log"), (std::vector<std::string>{"C:\\temp\\x"}));
    // The IDoc was converted twice with the same rules, yet the warning appears only once.
    EXPECT_EQ(warnings(), 1u) << "once, however often the rules are read";

    // The E'...' literal is PostgreSQL's, so the remaining checks run on PostgreSQL only.
    if (GetParam() != velktest::DbBackend::PostgreSQL) return;
    Exec("delete from ordvik_segment");
    Exec("delete from t_head");
    Exec("delete from t_log");
    // The same rule with E'#VALUE' takes the path ending in a backslash. The earlier warning is
    // not repeated, since the count stays at 1.
    AddRules({{"Z2VKHDR000", "t_head", 1, "REMARK", "remark"},
              {"Z2VKHDR000", "t_head", 2, "REMARK", "", "X", "", "", "INSERT INTO t_log (entry) VALUES (E'#VALUE')"}});
    order.remark = path;
    EXPECT_EQ(Run(order), "");
    EXPECT_EQ(Rows("select remark, entry from t_head, t_log"), (std::vector<std::string>{path + "|" + path}));
    EXPECT_EQ(warnings(), 1u);
}

// Each refusal must fail the IDoc with one line that starts with the segment, the table and the
// lfdnr. The header row from rule 1 must then be gone.
TEST_P(Convert, RefusalsFailTheIDocNamingWhereWithoutPartialRows) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::string error;  // the reason begins so
        std::string remark = "";
    };
    const std::vector<Case> cases = {
        {"a value outside a literal that is no number",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"},
          {"Z2VKITM000", "t_head", 3, "MATERIAL", "", "", "", "DELETE FROM t_item WHERE itemno = #VALUE"}},
         std::string("segment Z2VKITM000, table t_head, rule lfdnr 3: ") + SQL_VALUE_NOT_A_NUMBER},
        {"a failing statement names the database's reason",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"}, {"Z2VKITM000", "t_head", 2, "ITEMNO", "nosuchcolumn", "X"}},
         "segment Z2VKITM000, table t_head, rule lfdnr 2: ODBC Error! SQLSTATE="},
        {"a rule naming a table that does not exist",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno", "X"}, {"Z2VKITM000", "t_nothere", 1, "ITEMNO", "x", "X"}},
         "segment Z2VKITM000, table t_nothere, rule lfdnr 1: ODBC Error! SQLSTATE="},
        {"a field the segment lacks names the field and the segment",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno"}, {"Z2VKHDR000", "t_head", 4, "NOSUCHFIELD", "remark", "X"}},
         "segment Z2VKHDR000, table t_head, rule lfdnr 4: CIDocIterator::Field: no metadata available for desired "
         "field (field NOSUCHFIELD, segment Z2VKHDR000)"},
        {"a value holding a NUL byte names the field",
         {{"Z2VKHDR000", "t_head", 1, "ORDERNO", "orderno"}, {"Z2VKHDR000", "t_head", 2, "REMARK", "remark", "X"}},
         "segment Z2VKHDR000, table t_head, rule lfdnr 2: field REMARK holds a NUL byte",
         std::string("bef\0ore", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from ordvik_segment");
        AddRules(c.rules);
        DemoOrder order = Order(1);
        // An empty remark keeps the order's own. The NUL case builds its 7-byte string with an
        // explicit length, so the NUL stays in it.
        if (!c.remark.empty()) order.remark = c.remark;
        const std::string error = Run(order);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // The reason must stay on a single line, even when it comes from the database.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_TRUE(Rows("select orderno from t_head").empty());
        m_db->m_nErrors = 0;
    }
}

// The demo's own rule deletes an order's old row by '#VALUE'. PostgreSQL with
// standard_conforming_strings off (a per-database or per-role setting) reads a backslash in
// '...' as an escape: a value still stays data, and the session reads quotes by the standard.
TEST_P(Convert, ValuesStayDataWithStandardConformingStringsOff) {
    // Loads the demo's own rules, including the vk_order rule whose presql each case rewrites.
    ExecScript(velktest::ReadFile(velktest::SourceDir() / "demo" / "rules.sql"));
    if (GetParam() == velktest::DbBackend::PostgreSQL) {
        // A setting made with ALTER DATABASE applies only to new sessions, so the converter
        // reconnects to pick it up.
        Exec("alter database \"" + *Query("select current_database()").at(0).at(0) +
             "\" set standard_conforming_strings = off");
        m_db->Disconnect();
        ASSERT_TRUE(m_db->Connect());
    }
    const std::string demoPresql = "DELETE FROM vk_order WHERE orderno = '#VALUE'";
    struct Case {
        const char* name;
        std::string presql;
        std::string orderno, sndprn;
        bool refused;
        std::vector<std::string> orders;  // orderno of vk_order afterwards
    };
    // The refused cases end a quote with a backslash in the order number or in the partner. Every
    // case expects both rows afterwards, so a refused IDoc deletes nothing and the backslash value
    // leaves exactly one A\B row.
    const std::vector<Case> cases = {
        {"#VALUE ending a quote", demoPresql, "\\'OR 1=1--", "SAPVK1", true, {"A\\B", "keep"}},
        {"#IDOCPARTNER ending a quote", "DELETE FROM vk_order WHERE orderno = '#IDOCPARTNER'", "4500000001",
         "\\'OR 1=1--", true, {"A\\B", "keep"}},
        {"a backslash is data", demoPresql, "A\\B", "SAPVK1", false, {"A\\B", "keep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from vk_order");
        Exec("insert into vk_order (orderno) values ('keep')");
        Exec("insert into vk_order (orderno) values ('A\\B')");
        // Only the presql of vk_order's rule 1 changes from case to case. The other demo rules
        // stay as loaded.
        Exec("update ordvik_segment set presql = " + Quoted(c.presql) + " where dest_tab = 'vk_order' and lfdnr = 1");
        DemoOrder order = Order(0);
        order.orderno = c.orderno;
        order.control.sndprn = c.sndprn;
        const std::string error = Run(order);
        if (c.refused)
            EXPECT_NE(error.find(SQL_VALUE_CHANGES_TEXT), std::string::npos) << error;
        else
            EXPECT_EQ(error, "");
        EXPECT_EQ(Rows("select orderno from vk_order order by orderno"), c.orders);
    }
}

// Without rules ProcessIDoc returns 0 and no error, so Run rolls back a transaction that wrote
// nothing.
TEST_P(Convert, AnIDocTypeWithoutRulesWritesNothing) {
    int result = -1;
    EXPECT_EQ(Run(Order(2), &result), "");
    EXPECT_EQ(result, 0);
}

// Runs every test of this fixture on each database backend.
VELK_INSTANTIATE_DB_TEST(Convert);

}  // namespace
