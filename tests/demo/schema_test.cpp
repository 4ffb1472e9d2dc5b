/*
 * Loads the demo schema into a fresh database and checks two things: that the statements the
 * converter programs issue run against it, and that its exactly-once tables refuse a second
 * record. SetUp runs the base fixture, stops if the backend is skipped, and otherwise runs
 * demo/schema.sql. Each test then inserts rows and reads them back through Column or Query,
 * comparing whole rows as DbRow values in which SQL NULL is std::nullopt.
 */
#include "velktest/odbc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velktest::DbRow;

class DemoSchema : public velktest::DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // On a skipped backend no database is there, so neither the schema file nor the script is
        // touched.
        if (IsSkipped()) return;
        std::string schema = velktest::ReadFile(velktest::SourceDir() / "demo/schema.sql");
        // An empty read is taken as a missing file; the failed assertion ends SetUp before
        // ExecScript could run empty text.
        ASSERT_FALSE(schema.empty()) << "demo/schema.sql not found";
        ExecScript(schema);
    }

    // The first column of every row.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> values;
        // A NULL first column becomes the text "(null)", so it can still be compared with plain
        // strings; at(0) throws on a row without columns.
        for (const DbRow& row : Query(sql)) values.push_back(row.at(0).value_or("(null)"));
        return values;
    }
};

// The statements the programs run, as they run them, find the columns they name.
TEST_P(DemoSchema, TheProgramsStatementsRunOnIt) {
    Exec("insert into ordvik_config (key, value) values ('SYSTEM', '-a ORDVIK -g 127.0.0.1 -x 3300')");
    Exec("insert into kesk_config (key, value) values ('USER', 'DEMO')");
    EXPECT_EQ(Column("SELECT value from ordvik_config where key = 'SYSTEM'"),
              std::vector<std::string>{"-a ORDVIK -g 127.0.0.1 -x 3300"});
    EXPECT_EQ(Column("SELECT value from kesk_config where key = 'USER'"), std::vector<std::string>{"DEMO"});

    // Rows go in with lfdnr 10, 2, 1, 3, 1, so the later ORDER BY must sort them. The doubled
    // quotes in the DATE row's presql are stored as one quote. Its postsql and firstsql are NULL,
    // while the other rows hold empty strings.
    for (const char* row : {"('ZVKORD01', 'Z1HEAD', 'demo_head', '*', 10, 'DOCNO', 'docno', 'X', '', '', '', '')",
                            "('ZVKORD01', 'Z1HEAD', 'demo_head', '*', 2, 'DATE', 'orderdate', '', '#DATE8', "
                            "'DELETE FROM demo_head WHERE docno = ''#VALUE''', NULL, NULL)",
                            "('ZVKORD01', 'Z1HEAD', 'demo_head', 'ZVKORD', 1, 'KIND', '', '=', 'NEW', '', '', '')",
                            "('ZVKORD01', 'Z1HEAD', 'demo_head', 'OTHER', 3, 'X', 'x', '', '', '', '', '')",
                            "('ZVKORD01', 'Z1ITEM', 'demo_item', '*', 1, 'POSNR', 'posnr', 'X', 'NONULL', '', '', '')"})
        Exec(std::string("insert into ordvik_segment (idoc_typ, seg_name, dest_tab, MessTyp, lfdnr, field, "
                         "dest_field, action, format, presql, postsql, firstsql) values ") +
             row);
    EXPECT_EQ(Column("SELECT DISTINCT dest_tab FROM ordvik_segment where idoc_typ = 'ZVKORD01' order by dest_tab"),
              (std::vector<std::string>{"demo_head", "demo_item"}));
    // The CASE marks a rule 1 when its MessTyp is ZVKORD or '*', and 0 otherwise; the 'OTHER' row
    // gives 0.
    std::vector<DbRow> rules =
        Query("SELECT dest_tab, seg_name, CASE WHEN MessTyp = 'ZVKORD' OR MessTyp = '*' THEN 1 ELSE 0 END, field, "
              "dest_field, action, format, presql, postsql, firstsql, lfdnr FROM ordvik_segment WHERE idoc_typ = "
              "'ZVKORD01' ORDER BY dest_tab, lfdnr");
    ASSERT_EQ(rules.size(), 5u);
    std::vector<std::string> order;
    // This dereferences the first four columns directly, which holds because none of them is NULL
    // in the five rows.
    for (const DbRow& r : rules) order.push_back(*r[0] + " " + *r[1] + " " + *r[2] + " " + *r[3]);
    // lfdnr 1, 2, 3, 10: sorted as numbers; the rule of another message type is marked 0.
    EXPECT_EQ(order, (std::vector<std::string>{"demo_head Z1HEAD 1 KIND", "demo_head Z1HEAD 1 DATE",
                                               "demo_head Z1HEAD 0 X", "demo_head Z1HEAD 1 DOCNO",
                                               "demo_item Z1ITEM 1 POSNR"}));
    // rules[1] is the DATE rule (lfdnr 2), and its stored presql reads back with a single quote.
    EXPECT_EQ(rules[1][7], "DELETE FROM demo_head WHERE docno = '#VALUE'");
    EXPECT_EQ(rules[1][8], std::nullopt);

    Exec("insert into talvbuffer (stype, sstatus, snummer, sdatetime, sstring, sstation) values "
         "('ORD', '07', 7, '20080302140000', 'old', 'S1'), ('ORD', '01', 42, '20080302140309', 'new', 'S1 '), "
         "('ORD', '01', 43, '20080302140309', 'incomplete', NULL), ('ORD', '03', 1, '20080301000000', 'sent', 'S1')");
    // Among the '01' rows only snummer 43 has a NULL column (sstation), so only it becomes '55'.
    // That leaves 42 at '01' and 7 at '07', while the '03' row is not selected.
    Exec("UPDATE talvbuffer set sstatus = '55' where sstatus = '01' and (sdatetime is null or sstation is null or "
         "stype is null or sstring is null)");
    std::vector<DbRow> units = Query(
        "SELECT stype, sstatus, snummer, sdatetime, sstring, sstation from talvbuffer where sstatus = '01' or "
        "sstatus = '07' order by sstatus,sdatetime, snummer");
    // Sorting by sstatus puts '01' before '07', so units[0] is snummer 42.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], (DbRow{"ORD", "01", "42", "20080302140309", "new", "S1 "}));
    EXPECT_EQ(units[1][2], "7");
    // The station matches only with its trailing blank, exactly as stored.
    Exec("UPDATE talvbuffer set sstatus = '02' where snummer = 42 and sdatetime = '20080302140309' and "
         "sstation = 'S1 '");
    EXPECT_EQ(Column("select sstatus from talvbuffer where snummer = 42"), std::vector<std::string>{"02"});

    Exec("insert into talvburtype (stype, idoctyp, mestyp, sndprn) values ('ORD', 'ZVKORD01', 'ZVKORD', 'DEMOCLNT')");
    Exec("insert into talvbustr (stype, idoc_seg, seg_field, length, pos, Const, sformat) values "
         "('ORD', 'Z1HEAD', 'DOCNO', 10, '1', NULL, ''), ('ORD', 'Z1HEAD', 'DATE', 0, 'K', '#DATE', NULL)");
    // pos is text, so '1' sorts before 'K'.
    std::vector<DbRow> fields = Query(
        "SELECT s.idoc_seg, s.seg_field, s.length, s.pos, s.Const, t.idoctyp, s.sformat from talvbustr s, "
        "talvburtype t where s.stype = t.stype AND s.stype = 'ORD' order by pos");
    ASSERT_EQ(fields.size(), 2u);
    // A NULL Const reads as nullopt, and an empty sformat reads as "".
    EXPECT_EQ(fields[0], (DbRow{"Z1HEAD", "DOCNO", "10", "1", std::nullopt, "ZVKORD01", ""}));

    Exec("insert into talvidocstr (idoctyp, idoc_seg, pos) values ('ZVKORD01', 'Z1ITEM', 10), "
         "('ZVKORD01', 'Z1HEAD', 1), ('ZVKORD01', 'Z1ITEM', 2)");
    // The join gives one row per talvidocstr row, ordered by pos 1, 2, 10: Z1HEAD, Z1ITEM, Z1ITEM.
    std::vector<DbRow> segments = Query(
        "SELECT talvidocstr.idoctyp, talvidocstr.idoc_seg,  talvburtype.mestyp, talvburtype.sndprn FROM "
        "talvburtype, talvidocstr WHERE talvburtype.idoctyp = talvidocstr.idoctyp and talvburtype.stype = 'ORD' "
        "order by talvidocstr.pos");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], (DbRow{"ZVKORD01", "Z1HEAD", "ZVKORD", "DEMOCLNT"}));
    EXPECT_EQ(segments[2][1], "Z1ITEM");
}

// The exactly-once records hold one row per IDoc of a TID and one TID per unit.
TEST_P(DemoSchema, ExactlyOnceTablesRefuseASecondRecord) {
    const std::string tid = "0A0B0C0D0E0F101112131415";
    // TryExec returns "" when the insert succeeds and a non-empty error text when it is refused.
    auto idoc = [&](const std::string& t, const char* docnum) {
        return Fixture().TryExec("insert into ordvik_idoc_tid (tid, docnum, idoc_count, recorded) values ('" + t +
                                 "', '" + docnum + "', 2, '20080302140309')");
    };
    EXPECT_EQ(idoc(tid, "0000000000000001"), "");
    EXPECT_EQ(idoc(tid, "0000000000000002"), "");
    EXPECT_NE(idoc(tid, "0000000000000001"), "") << "the same IDoc of a TID twice";
    // The same docnum under another TID is accepted, so uniqueness is on the pair of TID and
    // docnum.
    EXPECT_EQ(idoc("FFEEDDCCBBAA998877665544", "0000000000000001"), "");
    // The count is 2 because the refused insert left no row.
    EXPECT_EQ(Column("select count(*) from ordvik_idoc_tid where tid = '" + tid + "'"), std::vector<std::string>{"2"});

    // A unit here is keyed by snummer, sdatetime and sstation.
    auto unit = [&](int snummer, const char* station, const std::string& t) {
        return Fixture().TryExec(
            "insert into talvex_unit_tid (snummer, sdatetime, sstation, tid, instance, recorded) values (" +
            std::to_string(snummer) + ", '20080302140309', '" + station + "', '" + t +
            "', 'host1/TALVEX', '20080302140309')");
    };
    EXPECT_EQ(unit(42, "S1 ", tid), "");
    EXPECT_NE(unit(42, "S1 ", "FFEEDDCCBBAA998877665544"), "") << "a second TID for one unit";
    EXPECT_NE(unit(43, "S1 ", tid), "") << "one TID for two units";
    // "S1" differs from "S1 ", so this is a new unit. The TID refused above was never stored, so
    // it is free for this unit.
    EXPECT_EQ(unit(42, "S1", "FFEEDDCCBBAA998877665544"), "") << "a station with a trailing blank is another unit";
}

VELK_INSTANTIATE_DB_TEST(DemoSchema);

}  // namespace
