/*
 * Tests sapsim's module layer in-process, without a network: Fixture wires an Inbound store in a
 * temporary folder, a Faults switchboard and a CallLog into Modules over the demo repository, and
 * each test sends a hand-built Call through Fixture::Serve and reads the Reply's values and
 * tables. Row bytes are read with the local Text and Int helpers at written-out offsets, so layout
 * checks do not lean on sapsim's own layout code. Two local readers decode the two IDoc metadata
 * modules into SegDef trees that must come out equal. The inbound tests check once-per-TID
 * storage, all-or-nothing writes, fault switches and the call log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "demo_repo.h"
#include "sapsim/modules.h"
#include "velktest/tempdir.h"

using namespace sapsim;
using namespace sapsim::model;

namespace {

using sapsimtest::Demo;

// Readers with the offsets written out, independent of sapsim's own layout code.
std::string Text(const std::string& row, std::size_t offset, std::size_t length) {
    // substr clips a length that runs past the end, but throws std::out_of_range when offset is
    // beyond the row. Only trailing blanks are removed; leading blanks stay.
    std::string s = row.substr(offset, length);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
std::int32_t Int(const std::string& row, std::size_t offset) {
    std::int32_t v;
    // Copies four raw bytes in host byte order; memcpy also avoids a misaligned read from the
    // string buffer.
    std::memcpy(&v, row.data() + offset, 4);
    return v;
}
// Precondition: s.size() <= n, because the padding count n - s.size() is unsigned.
std::string Pad(const std::string& s, std::size_t n) { return s + std::string(n - s.size(), ' '); }

// Members are initialised in declaration order, so dir exists before inbound uses its path, and
// modules comes last because it holds the three objects declared before it.
struct Fixture {
    velktest::TempDir dir;
    Inbound inbound{dir.path(), 1000};
    Faults faults;
    // The second argument is how many log lines stay in memory, as
    // CallLogKeepsInMemoryOnlyTheLinesItIsAskedFor shows with 3; 100000 keeps every line these
    // tests produce.
    CallLog log{{}, 100000};
    Modules modules{Demo(), inbound, faults, log};

    // Every call gets the same session, overwriting whatever the test set;
    // SystemQueriesReportReleaseAndLogon reads the user DEMO and language E back from it.
    Reply Serve(Call call) {
        call.session = {"100", "DEMO", "E", "127.0.0.1:1"};
        return modules.Serve(call);
    }
};

Call MakeCall(const std::string& function, std::vector<Value> values = {}, std::vector<Table> tables = {}) {
    Call c;
    c.function = function;
    c.values = std::move(values);
    c.tables = std::move(tables);
    return c;
}

// Returns the first table with that name. The runtime_error escapes the test body, and gtest
// reports it as a failure of that test.
const Table& TableOf(const Reply& r, const std::string& name) {
    for (const Table& t : r.tables)
        if (t.name == name) return t;
    throw std::runtime_error("no table " + name);
}

// The reference points into r, so r must outlive its use.
const std::string& ValueOf(const Reply& r, const std::string& name) {
    for (const Value& v : r.values)
        if (v.name == name) return v.bytes;
    throw std::runtime_error("no value " + name);
}

// PARAMS row offsets: class, parameter, tabname, fieldname, exid, position, offset, intlength,
// decimals; the short form has 10-character dictionary names.
struct ParamsOffsets {
    std::size_t width, tabname, tabnameLen, fieldname, fieldnameLen, exid, intlength;
};
// Worked from the 4.x layout: tabname at 31 for 30 characters puts fieldname at 61, and 30 more
// puts exid at 91. The 3.x layout has 10-character names, so fieldname sits at 41 and exid at 51,
// and the row is 40 bytes shorter.
constexpr ParamsOffsets kParams4{208, 31, 30, 61, 30, 91, 100};
constexpr ParamsOffsets kParams3{168, 31, 10, 41, 10, 51, 60};
// FIELDS row offsets: tabname, fieldname, position, offset, intlength, decimals, exid.
struct FieldsOffsets {
    std::size_t width, nameLen, fieldname, position, offset, intlength, exid;
};
constexpr FieldsOffsets kFields4{80, 30, 30, 60, 64, 68, 76};
constexpr FieldsOffsets kFields3{40, 10, 10, 20, 24, 28, 36};

// The structure length by the alignment rule, computed here from the FIELDS rows sapsim returns.
int LengthFromFieldRows(const std::vector<std::string>& rows, const FieldsOffsets& o) {
    int offset = 0, largest = 1;
    for (const std::string& row : rows) {
        const char type = row[o.exid];
        const int align = type == 'F' ? 8 : type == 'I' ? 4 : type == 's' ? 2 : 1;
        offset = (offset + align - 1) / align * align;
        largest = std::max(largest, align);
        // Checks that the offset sapsim reports matches the running offset; a mismatch streams the
        // field name, and the loop continues with the reported length.
        EXPECT_EQ(Int(row, o.offset), offset) << Text(row, o.fieldname, o.nameLen);
        offset += Int(row, o.intlength);
    }
    // largest starts at 1, so a structure of character fields only keeps its raw length.
    return (offset + largest - 1) / largest * largest;
}

}  // namespace

TEST(SapsimModules, InterfaceRowsFollowTheCallersWidthAndTableLengthsTheAlignmentRule) {
    Fixture fx;
    // The PARAMS table goes out empty but with a row width. The width alone selects the layout,
    // since each reply row must have that same width.
    for (auto [p, f] : {std::pair{kParams4, kFields4}, std::pair{kParams3, kFields3}}) {
        for (const auto& [name, fi] : Demo().Functions()) {
            const Reply r = fx.Serve(MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", Pad(name, 30)}},
                                              {{"PARAMS", p.width, {}}}));
            ASSERT_EQ(r.kind, Reply::Kind::Ok) << name;
            const Table& params = TableOf(r, "PARAMS");
            // One row per parameter plus one per exception.
            ASSERT_EQ(params.rows.size(), fi.parameters.size() + fi.exceptions.size()) << name;
            for (const std::string& row : params.rows) {
                ASSERT_EQ(row.size(), p.width);
                const char cls = row[0];
                const std::string param = Text(row, 1, 30);
                const std::string fieldname = Text(row, p.fieldname, p.fieldnameLen);
                // Class X rows are exceptions, such as DATA_BUFFER_EXCEEDED below, and carry no
                // type to check.
                if (cls == 'X') continue;
                if (!fieldname.empty()) continue;  // simple parameter
                // A structure or table: its row length must equal what the alignment rule gives
                // for the fields that the structure query reports, or the caller refuses it.
                const std::string tabname = Text(row, p.tabname, p.tabnameLen);
                // TABNAME is padded to the name width of the same layout, 30 or 10.
                const Reply s = fx.Serve(MakeCall("RFC_GET_STRUCTURE_DEFINITION",
                                                  {{"TABNAME", Pad(tabname, f.nameLen)}}, {{"FIELDS", f.width, {}}}));
                ASSERT_EQ(s.kind, Reply::Kind::Ok) << name << " " << param << " " << tabname;
                const auto& rows = TableOf(s, "FIELDS").rows;
                ASSERT_FALSE(rows.empty());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    ASSERT_EQ(rows[i].size(), f.width);
                    // FIELDS positions are 1-based and consecutive in reply order.
                    EXPECT_EQ(Int(rows[i], f.position), static_cast<int>(i + 1));
                }
                EXPECT_EQ(Int(row, p.intlength), LengthFromFieldRows(rows, f)) << name << " " << param;
                // TABLENGTH is an int32 at offset 0 and must agree with the PARAMS row's
                // intlength.
                EXPECT_EQ(Int(ValueOf(s, "TABLENGTH"), 0), Int(row, p.intlength)) << name << " " << param;
            }
        }
    }
}

TEST(SapsimModules, InterfaceRowsDescribeEachParameterKind) {
    Fixture fx;
    // 208 is the 4.x PARAMS width, so the column numbers below are those of kParams4.
    const Reply r = fx.Serve(MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", "RFC_READ_TABLE"}}, {{"PARAMS", 208, {}}}));
    const auto& rows = TableOf(r, "PARAMS").rows;
    std::map<std::string, std::string> byName;
    // Keyed by the parameter name in columns 1 to 30. A repeated name would keep only its last
    // row.
    for (const std::string& row : rows) byName[Text(row, 1, 30)] = row;
    const std::string& query = byName.at("QUERY_TABLE");
    // QUERY_TABLE: class I, dictionary field TABNAME, exid C, intlength 30, read at the kParams4
    // offsets.
    EXPECT_EQ(query[0], 'I');
    EXPECT_EQ(Text(query, 61, 30), "TABNAME");
    EXPECT_EQ(query[91], 'C');
    EXPECT_EQ(Int(query, 100), 30);
    EXPECT_EQ(byName.at("ROWCOUNT")[91], 'I');
    const std::string& options = byName.at("OPTIONS");
    // OPTIONS is a table of RFC_DB_OPT rows of 72 bytes, the width
    // ReadTableSelectsFiltersAndRefuses pads its option rows to.
    EXPECT_EQ(options[0], 'T');
    EXPECT_EQ(Text(options, 31, 30), "RFC_DB_OPT");
    EXPECT_EQ(Int(options, 100), 72);
    EXPECT_EQ(byName.at("DATA_BUFFER_EXCEEDED")[0], 'X');

    // The IDoc modules list the control records before the data records.
    const Reply in = fx.Serve(MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", "IDOC_INBOUND_ASYNCHRONOUS"}},
                                       {{"PARAMS", 208, {}}}));
    const auto& inRows = TableOf(in, "PARAMS").rows;
    ASSERT_EQ(inRows.size(), 2u);
    EXPECT_EQ(Text(inRows[0], 1, 30), "IDOC_CONTROL_REC_40");
    // 524 and 1063 are the control and data record widths that InboundCall sends and ReadFlatFile
    // reports for the 4.x tables.
    EXPECT_EQ(Int(inRows[0], 100), 524);
    EXPECT_EQ(Text(inRows[1], 1, 30), "IDOC_DATA_REC_40");
    EXPECT_EQ(Int(inRows[1], 100), 1063);

    // The 3.x module is queried in the 168-byte layout, so intlength is read at 60. 464 and 1055
    // match the 3.x tables in InboundThreeXRecordsUseTheirOwnTables.
    const Reply old = fx.Serve(MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", "INBOUND_IDOC_PROCESS"}},
                                        {{"PARAMS", 168, {}}}));
    const auto& oldRows = TableOf(old, "PARAMS").rows;
    ASSERT_EQ(oldRows.size(), 2u);
    EXPECT_EQ(Int(oldRows[0], 60), 464);
    EXPECT_EQ(Int(oldRows[1], 60), 1055);

    // An unknown name in the interface query raises FU_NOT_FOUND, while calling an unknown module
    // raises FUNCTION_NOT_FOUND, as in TestModulesAndUnknownModules.
    EXPECT_EQ(fx.Serve(MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", "Z_NOT_THERE"}})).exception, "FU_NOT_FOUND");
    EXPECT_EQ(fx.Serve(MakeCall("RFC_GET_STRUCTURE_DEFINITION", {{"TABNAME", "ZNONE"}})).exception, "TABLE_NOT_ACTIVE");
}

TEST(SapsimModules, SystemQueriesReportReleaseAndLogon) {
    Fixture fx;
    const Reply p = fx.Serve(MakeCall("RFC_GET_SAP_SYSTEM_PARAMETERS"));
    // The release comes padded to four characters, and the user name is the session user padded to
    // 12.
    EXPECT_EQ(ValueOf(p, "SAP_SYSTEM_RELEASE"), "46C ");
    EXPECT_EQ(ValueOf(p, "USER_NAME"), Pad("DEMO", 12));
    EXPECT_EQ(ValueOf(p, "LANGUAGE"), "E");

    const Reply i = fx.Serve(MakeCall("RFC_SYSTEM_INFO"));
    const std::string& si = ValueOf(i, "RFCSI_EXPORT");
    const Structure& rfcsi = *Demo().FindStructure("RFCSI");
    // RFCSI_EXPORT must be exactly as long as the demo's RFCSI structure, so FieldText can read
    // fields at that structure's positions.
    ASSERT_EQ(si.size(), static_cast<std::size_t>(rfcsi.length));
    EXPECT_EQ(FieldText(si, *rfcsi.FindField("RFCSAPRL")), "46C");
    EXPECT_EQ(FieldText(si, *rfcsi.FindField("RFCKERNRL")), "46D");
    EXPECT_EQ(FieldText(si, *rfcsi.FindField("RFCSYSID")), "VK1");

    const Reply c = fx.Serve(MakeCall("STFC_CONNECTION", {{"REQUTEXT", "hello sapsim"}}));
    // ECHOTEXT is REQUTEXT padded with blanks to 255.
    EXPECT_EQ(ValueOf(c, "ECHOTEXT"), Pad("hello sapsim", 255));
    EXPECT_NE(ValueOf(c, "RESPTEXT").find("user DEMO"), std::string::npos);
    EXPECT_EQ(fx.Serve(MakeCall("RFCPING")).kind, Reply::Kind::Ok);
}

TEST(SapsimModules, TestModulesAndUnknownModules) {
    Fixture fx;
    const Reply raise = fx.Serve(MakeCall("Z_SAPSIM_RAISE"));
    EXPECT_EQ(raise.kind, Reply::Kind::Exception);
    EXPECT_EQ(raise.exception, "SAPSIM_TEST_EXCEPTION");
    const Reply abort = fx.Serve(MakeCall("Z_SAPSIM_ABORT"));
    EXPECT_EQ(abort.kind, Reply::Kind::SystemFailure);
    EXPECT_FALSE(abort.message.empty());
    const Reply unknown = fx.Serve(MakeCall("Z_NOBODY_KNOWS"));
    EXPECT_EQ(unknown.kind, Reply::Kind::Exception);
    EXPECT_EQ(unknown.exception, "FUNCTION_NOT_FOUND");

    // The explicit length 9 keeps the embedded NUL bytes that a C-string constructor would cut off
    // at the first one.
    const std::string mix("ABC\0\x07\0\0\0X", 9);
    const Reply echo = fx.Serve(MakeCall("Z_SAPSIM_ECHO", {{"TEXT", "abc"}, {"MIXIN", mix}},
                                         {{"LINES", 80, {Pad("one", 80), Pad("two", 80)}}}));
    EXPECT_EQ(ValueOf(echo, "ECHOTEXT"), Pad("abc", 255));
    // MIXOUT is padded to 40 with NUL bytes, not blanks, unlike the text fields.
    EXPECT_EQ(ValueOf(echo, "MIXOUT"), mix + std::string(40 - 9, '\0'));
    // ROWS is an int32 holding the number of LINES rows sent.
    EXPECT_EQ(Int(ValueOf(echo, "ROWS"), 0), 2);
    const auto& lines = TableOf(echo, "LINES").rows;
    // The reply's LINES holds the two rows sent, followed by one trailer row ROWS 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], Pad("two", 80));
    EXPECT_EQ(lines[2], Pad("ROWS 2", 80));
}

TEST(SapsimModules, ReadTableSelectsFiltersAndRefuses) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> fields;
        std::string delimiter, rowcount, rowskips;
        std::string exception;
        std::vector<std::string> data;
    };
    // An empty exception means the call must succeed. Data rows are written unpadded and padded to
    // 512 when compared. Row count and skip are sent only when non-empty; the binary row count is
    // a 4-byte integer 2, so both text and binary forms are accepted. A doubled quote stands for
    // one quote in a literal; no customer matches that name, so the call succeeds with no rows.
    const std::vector<Case> cases{
        {"one field, one condition", {"MANDT = '100' AND LAND1 = 'DE'"}, {"NAME1"}, "", "", "", "",
         {Pad("Nordlicht Maschinen", 35)}},
        {"delimiter between fields", {"KUNNR EQ '0000001002'"}, {"KUNNR", "LAND1"}, "|", "", "", "",
         {"0000001002|FR "}},
        {"condition split over two option rows", {"MANDT = '100' AND", "LAND1 <> 'GB'"}, {"LAND1"}, "", "", "", "",
         {"DE ", "FR "}},
        {"row count and skip", {"MANDT = '100'"}, {"KUNNR"}, "", "1", "1", "", {"0000001001"}},
        {"row count as binary integer", {}, {"MANDT"}, "", std::string("\x02\0\0\0", 4), "", "", {"100", "100"}},
        {"quote inside a literal", {"NAME1 = 'O''Neil'"}, {"KUNNR"}, "", "", "", "", {}},
        {"unknown field", {}, {"NOPE"}, "", "", "", "FIELD_NOT_VALID", {}},
        {"unsupported operator", {"LAND1 LIKE 'D%'"}, {}, "", "", "", "OPTION_NOT_VALID", {}},
        {"unterminated literal", {"LAND1 = 'DE"}, {}, "", "", "", "OPTION_NOT_VALID", {}},
        {"dangling AND", {"LAND1 = 'DE' AND"}, {}, "", "", "", "OPTION_NOT_VALID", {}},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps the log and inbound state of one case out of the next.
        Fixture fx;
        std::vector<std::string> opt, fld;
        // Option rows are padded to the 72-byte OPTIONS width and field rows to the 103-byte
        // FIELDS width given with the tables.
        for (const auto& o : c.options) opt.push_back(Pad(o, 72));
        for (const auto& f : c.fields) fld.push_back(Pad(f, 103));
        // DELIMITER is always sent, empty when the case has none.
        std::vector<Value> values{{"QUERY_TABLE", "ZVKCUST"}, {"DELIMITER", c.delimiter}};
        if (!c.rowcount.empty()) values.push_back({"ROWCOUNT", c.rowcount});
        if (!c.rowskips.empty()) values.push_back({"ROWSKIPS", c.rowskips});
        const Reply r = fx.Serve(MakeCall("RFC_READ_TABLE", values,
                                          {{"OPTIONS", 72, opt}, {"FIELDS", 103, fld}, {"DATA", 512, {}}}));
        // Error cases check only the exception name, not the kind or message.
        if (!c.exception.empty()) {
            EXPECT_EQ(r.exception, c.exception) << c.what;
            continue;
        }
        ASSERT_EQ(r.kind, Reply::Kind::Ok) << c.what << ": " << r.exception << r.message;
        const auto& data = TableOf(r, "DATA").rows;
        ASSERT_EQ(data.size(), c.data.size()) << c.what;
        for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], Pad(c.data[i], 512)) << c.what;
    }
    Fixture fx;
    // No tables are sent at all; an unknown table raises TABLE_NOT_AVAILABLE.
    EXPECT_EQ(fx.Serve(MakeCall("RFC_READ_TABLE", {{"QUERY_TABLE", "ZMISSING"}})).exception, "TABLE_NOT_AVAILABLE");
    // Without FIELDS rows every field comes back, and FIELDS tells where each one stands.
    const Reply all = fx.Serve(MakeCall("RFC_READ_TABLE", {{"QUERY_TABLE", "ZVKCUST"}, {"DELIMITER", ";"}}));
    // Each FIELDS row holds the field name in 30 characters, then a six-digit offset and a
    // six-digit length. With the ';' delimiter, every offset counts one byte per delimiter before
    // it.
    const auto& fields = TableOf(all, "FIELDS").rows;
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(Text(fields[2], 0, 30), "NAME1");
    EXPECT_EQ(fields[2].substr(30, 12), "000015000035");  // offset 3 + 1 + 10 + 1, length 35
    // Four DATA rows: every ZVKCUST row, since no OPTIONS are sent.
    EXPECT_EQ(TableOf(all, "DATA").rows.size(), 4u);
}

TEST(SapsimModules, IdocTypeReadCompleteDescribesSegmentsAndFields) {
    Fixture fx;
    const Reply r = fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKORD01"}, {"PI_RELEASE", "46C"}}));
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.message;
    const Structure& hdr = *Demo().FindStructure("EDI_IAPI00");
    EXPECT_EQ(FieldText(ValueOf(r, "PE_HEADER"), *hdr.FindField("IDOCTYP")), "ZVKORD01");
    const Structure& segS = *Demo().FindStructure("EDI_IAPI11");
    // Reads one named field of a PT_SEGMENTS row at the demo's EDI_IAPI11 positions.
    auto seg = [&](const std::string& row, const char* f) { return FieldText(row, *segS.FindField(f)); };
    const auto& segs = TableOf(r, "PT_SEGMENTS").rows;
    ASSERT_EQ(segs.size(), 3u);
    struct Expect {
        const char *nr, *type, *def, *parpno, *parseg, *parflg, *mustfl, *occmin, *occmax, *hlevel, *grpmust, *grpmin,
            *grpmax;
    };
    // One row per segment in order. Z1VKITM has PARFLG X and a group of 1 to 99. Z1VKSUB points to
    // segment 0002 as its parent, with HLEVEL 03 and up to 9 occurrences.
    const Expect expect[] = {
        {"0001", "Z1VKHDR", "Z2VKHDR000", "0000", "", "", "X", "0000000001", "0000000001", "02", "", "0000000000", "0000000000"},
        {"0002", "Z1VKITM", "Z2VKITM000", "0000", "", "X", "X", "0000000001", "0000000001", "02", "", "0000000001", "0000000099"},
        {"0003", "Z1VKSUB", "Z2VKSUB000", "0002", "Z1VKITM", "", "", "0000000001", "0000000009", "03", "", "0000000000", "0000000000"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const Expect& e = expect[i];
        EXPECT_EQ(seg(segs[i], "NR"), e.nr);
        EXPECT_EQ(seg(segs[i], "SEGMENTTYP"), e.type);
        EXPECT_EQ(seg(segs[i], "SEGMENTDEF"), e.def);
        EXPECT_EQ(seg(segs[i], "PARPNO"), e.parpno);
        EXPECT_EQ(seg(segs[i], "PARSEG"), e.parseg);
        EXPECT_EQ(seg(segs[i], "PARFLG"), e.parflg);
        EXPECT_EQ(seg(segs[i], "MUSTFL"), e.mustfl) << i;
        EXPECT_EQ(seg(segs[i], "OCCMIN"), e.occmin) << i;
        EXPECT_EQ(seg(segs[i], "OCCMAX"), e.occmax) << i;
        EXPECT_EQ(seg(segs[i], "HLEVEL"), e.hlevel);
        EXPECT_EQ(seg(segs[i], "GRP_MUSTFL"), e.grpmust);
        EXPECT_EQ(seg(segs[i], "GRP_OCCMIN"), e.grpmin);
        EXPECT_EQ(seg(segs[i], "GRP_OCCMAX"), e.grpmax);
    }
    EXPECT_EQ(seg(segs[1], "SEGLEN"), "0057");
    const Structure& fldS = *Demo().FindStructure("EDI_IAPI12");
    auto fld = [&](const std::string& row, const char* f) { return FieldText(row, *fldS.FindField(f)); };
    const auto& fields = TableOf(r, "PT_FIELDS").rows;
    ASSERT_EQ(fields.size(), 12u);
    // BYTE_FIRST is absolute, so offsets are taken against the first field. PT_FIELDS[5] is
    // ITEMNO, of length 6 and domain NUMC, and PT_FIELDS[6] is MATERIAL at base plus 6: each
    // segment's fields start again from the same BYTE_FIRST.
    const int base = std::stoi(fld(fields[0], "BYTE_FIRST"));
    EXPECT_EQ(fld(fields[6], "SEGMENTTYP"), "Z1VKITM");
    EXPECT_EQ(fld(fields[6], "FIELDNAME"), "MATERIAL");
    EXPECT_EQ(std::stoi(fld(fields[6], "BYTE_FIRST")) - base, 6);
    EXPECT_EQ(fld(fields[6], "EXTLEN"), "000018");
    EXPECT_EQ(fld(fields[5], "DOMNAME"), "NUMC");

    EXPECT_EQ(fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZNONE01"}})).exception, "OBJECT_UNKNOWN");
    // A basic type with an extension the repository does not know is refused like an unknown type.
    EXPECT_EQ(fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKORD01"}, {"PI_CIMTYP", "ZVKEXT"}})).exception,
              "OBJECT_UNKNOWN");
}

TEST(SapsimModules, Syidoc01RecordsCarryHeadersAndFieldsAtTheirPositions) {
    Fixture fx;
    // T_EDIDD is given 1055, the EDI_DD width, which the SEGNAM and SDATA offsets below rely on.
    const Reply r = fx.Serve(MakeCall("EDI_FILL_SYIDOC01_FOR_RFC", {{"OBJECT", "ZVKORD01"}, {"OBJECT_RELEASE", "46C"}},
                                      {{"T_EDIDD", 1055, {}}}));
    ASSERT_EQ(r.kind, Reply::Kind::Ok) << r.message;
    const auto& rows = TableOf(r, "T_EDIDD").rows;
    // Three segment records, each followed by its field records, 12 field records in all. Rows 6
    // and 12 are the item and sub segments, rows 7 and 8 the item's first fields.
    ASSERT_EQ(rows.size(), 3u + 12u);
    // EDI_DD: SEGNAM at 35 (10 characters), SDATA at 55.
    EXPECT_EQ(rows[0].substr(35, 10), "E2SEGMH   ");
    // Segment record SDATA: type at 0 (30), definition at 30 (30), length at 60 (4), parent type
    // at 64 (30), group flag at 98, HLEVEL at 120 (2), group minimum at 183 (10), group maximum at
    // 193 (10).
    const std::string item = rows[6].substr(55);
    EXPECT_EQ(rows[6].substr(35, 10), "E2SEGMH   ");
    EXPECT_EQ(Text(item, 0, 30), "Z1VKITM");
    EXPECT_EQ(Text(item, 30, 30), "Z2VKITM000");
    EXPECT_EQ(item.substr(60, 4), "0057");
    EXPECT_EQ(Text(item, 64, 30), "");
    EXPECT_EQ(item[98], 'X');
    EXPECT_EQ(item.substr(120, 2), "02");
    EXPECT_EQ(item.substr(183, 10), "0000000001");
    EXPECT_EQ(item.substr(193, 10), "0000000099");
    const std::string sub = rows[12].substr(55);
    EXPECT_EQ(Text(sub, 64, 30), "Z1VKITM");
    // The occurrence maximum of a segment that is not a group sits at 110; FromSyidoc01 reads the
    // minimum at 100.
    EXPECT_EQ(sub.substr(110, 10), "0000000009");
    EXPECT_EQ(sub.substr(120, 2), "03");
    // Field records: name, length and data type at fixed positions of the whole record.
    EXPECT_EQ(rows[7].substr(35, 10), "E2SEGMF001");
    EXPECT_EQ(Text(rows[7], 46, 30), "ITEMNO");
    EXPECT_EQ(rows[7].substr(82, 6), "000006");
    EXPECT_EQ(rows[7].substr(166, 4), "NUMC");
    EXPECT_EQ(Text(rows[8], 46, 30), "MATERIAL");
    EXPECT_EQ(rows[8].substr(166, 4), "CHAR");
    EXPECT_EQ(fx.Serve(MakeCall("EDI_FILL_SYIDOC01_FOR_RFC", {{"OBJECT", "ZNONE"}})).exception, "OBJECT_UNKNOWN");
}

namespace {

// A segment definition as an IDoc reader builds it from either metadata module.
struct SegDef {
    std::string name, type, parentName;
    int level = 0;
    bool group = false;
    // Only groups fill groupMin and groupMax, and only other segments fill min and max; both
    // readers leave the other pair at 0, so operator== can compare them.
    long long min = 0, max = 0, groupMin = 0, groupMax = 0;  // max -1: unbounded
    std::vector<std::tuple<std::string, int, int>> fields;  // name, offset in SDATA, length

    // The defaulted comparison also compares fields in order, so both readers must list each
    // segment's fields in the same order.
    bool operator==(const SegDef&) const = default;
};

// Empty text reads as 0. stoll skips leading blanks and throws on text without digits.
long long Number(const std::string& digits) { return digits.empty() ? 0 : std::stoll(digits); }

// IDOCTYPE_READ_COMPLETE: parents by PARPNO, field offsets by BYTE_FIRST less that of the first field.
std::vector<SegDef> FromReadComplete(const Reply& r) {
    const Structure& segS = *Demo().FindStructure("EDI_IAPI11");
    const Structure& fldS = *Demo().FindStructure("EDI_IAPI12");
    auto seg = [&](const std::string& row, const char* f) { return FieldText(row, *segS.FindField(f)); };
    auto fld = [&](const std::string& row, const char* f) { return FieldText(row, *fldS.FindField(f)); };
    // An occurrence maximum of 0 is read as unbounded, stored as -1.
    auto max = [](long long v) { return v == 0 ? -1 : v; };
    std::vector<SegDef> out;
    for (const std::string& row : TableOf(r, "PT_SEGMENTS").rows) {
        SegDef d;
        d.name = seg(row, "SEGMENTDEF");
        d.type = seg(row, "SEGMENTTYP");
        const long long parpno = Number(seg(row, "PARPNO"));
        // NR must count segments from 1 in reply order.
        EXPECT_EQ(Number(seg(row, "NR")), static_cast<long long>(out.size() + 1));
        // A parent must come before its child, so out.at(parpno - 1) already holds it. PARPNO 0
        // means top level.
        EXPECT_LT(parpno, static_cast<long long>(out.size() + 1)) << d.type;
        // " TOP" is the root marker that FromSyidoc01 and the data record check also use.
        d.parentName = parpno == 0 ? " TOP" : out.at(static_cast<std::size_t>(parpno - 1)).name;
        if (parpno != 0) {
            // PARSEG must repeat the parent's segment type.
            EXPECT_EQ(seg(row, "PARSEG"), out.at(static_cast<std::size_t>(parpno - 1)).type);
        }
        d.level = static_cast<int>(Number(seg(row, "HLEVEL")));
        d.group = seg(row, "PARFLG") == "X";
        if (d.group) {
            d.groupMin = Number(seg(row, "GRP_OCCMIN"));
            d.groupMax = max(Number(seg(row, "GRP_OCCMAX")));
        } else {
            d.min = Number(seg(row, "OCCMIN"));
            d.max = max(Number(seg(row, "OCCMAX")));
        }
        out.push_back(d);
    }
    const auto& rows = TableOf(r, "PT_FIELDS").rows;
    // With no fields the base stays 0 and the loop does nothing.
    const long long base = rows.empty() ? 0 : Number(fld(rows[0], "BYTE_FIRST"));
    for (const std::string& row : rows) {
        // A field goes to the first segment of its SEGMENTTYP; a field of an unknown segment is
        // reported and skipped.
        auto it = std::find_if(out.begin(), out.end(), [&](const SegDef& d) { return d.type == fld(row, "SEGMENTTYP"); });
        if (it == out.end()) {
            ADD_FAILURE() << "field of an unknown segment " << fld(row, "SEGMENTTYP");
            continue;
        }
        it->fields.emplace_back(fld(row, "FIELDNAME"), static_cast<int>(Number(fld(row, "BYTE_FIRST")) - base),
                                static_cast<int>(Number(fld(row, "EXTLEN"))));
    }
    return out;
}

// EDI_FILL_SYIDOC01_FOR_RFC: parents from a stack of open groups by level, field offsets from the
// lengths of the fields before. T_EDIDD rows are EDI_DD: SEGNAM at 35 (10), SDATA at 55.
std::vector<SegDef> FromSyidoc01(const Reply& r) {
    // Skips leading blanks; an all-blank field reads as 0.
    auto num = [](const std::string& s) {
        const auto b = s.find_first_not_of(' ');
        return b == std::string::npos ? 0LL : std::stoll(s.substr(b));
    };
    std::vector<SegDef> out;
    // The stack of open group definitions. Its bottom " TOP" is never popped, because popping
    // stops at size 1.
    std::vector<std::string> open{" TOP"};
    int previous = 0, offset = 0;
    // Records whether the last top-level segment had level 2. A later level-1 segment then pops
    // one group fewer than the level difference.
    bool topLevel2 = false;
    for (const std::string& row : TableOf(r, "T_EDIDD").rows) {
        const std::string segnam = row.substr(35, 10);
        if (segnam == "E2SEGMH   ") {
            const std::string sd = row.substr(55);
            SegDef d;
            d.type = Text(sd, 0, 30);
            d.name = Text(sd, 30, 30);
            d.level = static_cast<int>(num(sd.substr(120, 2)));
            // Groups are closed only when the level falls and a group is open. Example: a level-2
            // segment after a level-3 child of Z2VKITM000 gives pops = 3 - 2 = 1, so the group
            // closes and the parent is " TOP" again.
            if (d.level < previous && open.back() != " TOP") {
                int pops = previous - d.level - (topLevel2 && d.level == 1 ? 1 : 0);
                while (pops-- > 0 && open.size() > 1) open.pop_back();
            }
            d.parentName = open.back();
            // Updated only for top-level segments, since only those decide how a return to level 1
            // is counted.
            if (d.parentName == " TOP") topLevel2 = d.level == 2;
            const std::string parentType = Text(sd, 64, 30);
            // The parent type comes from its definition name: Z2VKITM000 drops its first two and
            // last three characters to VKITM and takes the Z1 prefix, giving Z1VKITM.
            const std::string expectedParent =
                d.parentName == " TOP" ? "" : "Z1" + d.parentName.substr(2, d.parentName.size() - 5);
            EXPECT_EQ(parentType, expectedParent) << d.type;
            d.group = sd[98] != ' ';
            // Only the first digit is looked at: a value that does not start with 0 is read as
            // unbounded (-1), otherwise as its number, so 0000000099 gives 99.
            auto bounded = [&](std::size_t at) { return sd[at] != '0' ? -1LL : num(sd.substr(at, 10)); };
            if (d.group) {
                d.groupMin = num(sd.substr(183, 10));
                d.groupMax = bounded(193);
                // Only groups are pushed, so only a group can become a parent.
                open.push_back(d.name);
            } else {
                d.min = num(sd.substr(100, 10));
                d.max = bounded(110);
            }
            previous = d.level;
            // Field offsets start at 0 for each segment and grow by each field's length, in record
            // order.
            offset = 0;
            out.push_back(d);
        } else if (segnam == "E2SEGMF001" && !out.empty()) {
            const int length = static_cast<int>(num(row.substr(82, 6)));
            out.back().fields.emplace_back(Text(row, 46, 30), offset, length);
            offset += length;
        }
    }
    return out;
}

}  // namespace

// An extension is its basic type with more segments; both modules describe it, and only
// together with its own basic type.
TEST(SapsimModules, BothMetadataModulesDescribeTheDemoExtensionAlike) {
    Fixture fx;
    // The extension goes in PI_CIMTYP next to its basic type in PI_IDOCTYP, while
    // EDI_FILL_SYIDOC01_FOR_RFC is given the extension's name alone as OBJECT.
    const Reply complete = fx.Serve(MakeCall(
        "IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKORD01"}, {"PI_CIMTYP", "ZVKORDX1"}, {"PI_RELEASE", "46C"}}));
    ASSERT_EQ(complete.kind, Reply::Kind::Ok) << complete.message;
    const Structure& hdr = *Demo().FindStructure("EDI_IAPI00");
    EXPECT_EQ(FieldText(ValueOf(complete, "PE_HEADER"), *hdr.FindField("IDOCTYP")), "ZVKORD01");
    EXPECT_EQ(FieldText(ValueOf(complete, "PE_HEADER"), *hdr.FindField("CIMTYP")), "ZVKORDX1");
    const Reply syidoc = fx.Serve(MakeCall("EDI_FILL_SYIDOC01_FOR_RFC", {{"OBJECT", "ZVKORDX1"}, {"OBJECT_RELEASE", "46C"}},
                                           {{"T_EDIDD", 1055, {}}}));
    ASSERT_EQ(syidoc.kind, Reply::Kind::Ok) << syidoc.message;
    const std::vector<SegDef> tree = FromReadComplete(complete);
    // Four segments: the three of the basic type plus the extension's Z1VKDLV.
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_TRUE(tree == FromSyidoc01(syidoc));
    EXPECT_EQ(tree[3].type, "Z1VKDLV");
    EXPECT_EQ(tree[3].parentName, "Z2VKITM000");
    EXPECT_EQ(tree[3].level, 3);
    EXPECT_EQ(tree[3].fields.size(), 2u);
    // The extension is refused under a basic type other than its own.
    EXPECT_EQ(fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKOTHER"}, {"PI_CIMTYP", "ZVKORDX1"}})).exception,
              "OBJECT_UNKNOWN");
    // The basic type stays as it is.
    const Reply basic = fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKORD01"}, {"PI_RELEASE", "46C"}}));
    // Asking for the extension leaves the basic type's own tree at its three segments.
    EXPECT_EQ(FromReadComplete(basic).size(), 3u);
}

// Both metadata modules must give an IDoc reader the same segment tree, and that tree must read
// the demo IDoc's data records field by field.
TEST(SapsimModules, BothMetadataModulesDescribeTheDemoIdocAlike) {
    Fixture fx;
    const Reply complete =
        fx.Serve(MakeCall("IDOCTYPE_READ_COMPLETE", {{"PI_IDOCTYP", "ZVKORD01"}, {"PI_RELEASE", "46C"}}));
    ASSERT_EQ(complete.kind, Reply::Kind::Ok) << complete.message;
    const Reply syidoc = fx.Serve(MakeCall("EDI_FILL_SYIDOC01_FOR_RFC", {{"OBJECT", "ZVKORD01"}, {"OBJECT_RELEASE", "46C"}},
                                           {{"T_EDIDD", 1055, {}}}));
    ASSERT_EQ(syidoc.kind, Reply::Kind::Ok) << syidoc.message;
    const std::vector<SegDef> tree = FromReadComplete(complete);
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_TRUE(tree == FromSyidoc01(syidoc));
    EXPECT_EQ(tree[2].parentName, "Z2VKITM000");
    EXPECT_TRUE(tree[1].group);
    EXPECT_EQ(tree[1].groupMax, 99);

    // The demo IDoc: SEGNAM is a definition; without its version and with Z1 it is the type.
    RecordWidths widths{};
    // ReadFlatFile reports the record widths it found through widths.
    const FlatIdoc idoc = ReadFlatFile(velktest::SourceDir() / "demo" / "idoc" / "zvkord01-4711.idoc", widths);
    ASSERT_EQ(widths.data, 1063u);
    std::map<std::string, std::string> seen;
    std::vector<const SegDef*> bySegnum;
    for (const std::string& rec : idoc.data) {
        // Flat data record: SEGNAM at 0 (30), SEGNUM at 49 (6), PSGNUM at 55 (6), HLEVEL at 61
        // (2), SDATA from 63.
        const std::string segnam = Text(rec, 0, 30);
        // Example: Z2VKHDR000 loses Z2 and 000 and becomes Z1VKHDR.
        const std::string type = "Z1" + segnam.substr(2, segnam.size() - 5);
        auto it = std::find_if(tree.begin(), tree.end(), [&](const SegDef& d) { return d.type == type; });
        ASSERT_NE(it, tree.end()) << segnam;
        EXPECT_EQ(it->name, segnam);
        EXPECT_EQ(std::stoi(rec.substr(61, 2)), it->level) << segnam;  // HLEVEL
        // SEGNUM counts the records from 1 in file order.
        EXPECT_EQ(std::stoi(rec.substr(49, 6)), static_cast<int>(bySegnum.size() + 1)) << segnam;  // SEGNUM
        const int psgnum = std::stoi(rec.substr(55, 6));
        // PSGNUM 0 marks a top-level record. Any other value must name an earlier record, or at()
        // throws.
        const std::string parent = psgnum == 0 ? " TOP" : bySegnum.at(static_cast<std::size_t>(psgnum - 1))->name;
        EXPECT_EQ(parent, it->parentName) << segnam;
        // tree is const and never resized, so these pointers stay valid.
        bySegnum.push_back(&*it);
        int end = 0;
        for (const auto& [name, offset, length] : it->fields) {
            // Keys join the definition and field name, as in Z2VKITM000-MATERIAL.
            seen[segnam + "-" + name] = Text(rec, 63 + static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
            end = offset + length;
        }
        // After the last field, the rest of the record must be blank, so the tree's fields cover
        // all the data the record holds.
        EXPECT_EQ(rec.find_first_not_of(' ', 63 + static_cast<std::size_t>(end)), std::string::npos) << segnam;
    }
    EXPECT_EQ(seen["Z2VKHDR000-CUSTOMER"], "0000001000");
    EXPECT_EQ(seen["Z2VKHDR000-CURRENCY"], "EUR");
    EXPECT_EQ(seen["Z2VKITM000-MATERIAL"], "VK-NUT-M8");
    EXPECT_EQ(seen["Z2VKITM000-UNIT"], "PC");
    EXPECT_EQ(seen["Z2VKSUB000-TEXTID"], "0001");
}

namespace {

// Starts from InitialRecord of the demo's EDI_DC40 at its full length and sets only the fields the
// inbound module reads in these tests.
std::string ControlRecord(const std::string& docnum) {
    const Structure& s = *Demo().FindStructure("EDI_DC40");
    std::string rec = InitialRecord(s.fields, s.length);
    PutText(rec, *s.FindField("DOCNUM"), docnum);
    PutText(rec, *s.FindField("IDOCTYP"), "ZVKORD01");
    PutText(rec, *s.FindField("DOCREL"), "46C");
    PutText(rec, *s.FindField("MESTYP"), "ZVKORD");
    return rec;
}

std::string DataRecord(const std::string& docnum, const std::string& segnam, const std::string& sdata) {
    const Structure& s = *Demo().FindStructure("EDI_DD40");
    std::string rec = InitialRecord(s.fields, s.length);
    PutText(rec, *s.FindField("DOCNUM"), docnum);
    PutText(rec, *s.FindField("SEGNAM"), segnam);
    PutText(rec, *s.FindField("SDATA"), sdata);
    return rec;
}

// An empty tid leaves the call's TID as MakeCall built it, so the call is executed each time.
Call InboundCall(const std::string& tid, std::vector<std::string> control, std::vector<std::string> data) {
    Call c = MakeCall("IDOC_INBOUND_ASYNCHRONOUS", {},
                      {{"IDOC_CONTROL_REC_40", 524, std::move(control)}, {"IDOC_DATA_REC_40", 1063, std::move(data)}});
    if (!tid.empty()) c.tid = tid;
    return c;
}

}  // namespace

TEST(SapsimModules, InboundIdocsAreWrittenOncePerTid) {
    Fixture fx;
    const std::string tid = "0A0B0C0D0E0F101112131415";
    // Data records join the control record of the same DOCNUM: three for IDoc 1 and two for IDoc
    // 2.
    const Call call = InboundCall(tid, {ControlRecord("1"), ControlRecord("2")},
                                  {DataRecord("1", "Z2VKHDR000", "4711"), DataRecord("1", "Z2VKITM000", "000010"),
                                   DataRecord("1", "Z2VKSUB000", "0001"), DataRecord("2", "Z2VKHDR000", "4712"),
                                   DataRecord("2", "Z2VKITM000", "000010")});
    const Reply first = fx.Serve(call);
    ASSERT_EQ(first.kind, Reply::Kind::Ok) << first.message;
    // A repeat under an executed TID is answered Ok and stores nothing more.
    const Reply second = fx.Serve(call);
    EXPECT_EQ(second.kind, Reply::Kind::Ok);
    const auto received = fx.inbound.ReceivedIdocs();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(fx.inbound.WasExecuted(tid));
    EXPECT_EQ(received[0].idoc.data.size(), 3u);
    EXPECT_EQ(received[1].idoc.data.size(), 2u);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fx.dir.path())) {
        // .sapsim-tids is the file where the inbound store records executed TIDs; every other
        // entry must be an IDoc file.
        if (entry.path().filename() == ".sapsim-tids") continue;
        ++files;
        EXPECT_EQ(entry.path().extension(), ".idoc");
        // Stored IDoc files must not be readable by others.
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::others_read, std::filesystem::perms::none);
    }
    EXPECT_EQ(files, 2);
    RecordWidths widths{};
    const FlatIdoc back = ReadFlatFile(received[0].file, widths);
    EXPECT_EQ(widths.control, 524u);
    EXPECT_EQ(back.type, "ZVKORD01");
    EXPECT_EQ(back.release, "46C");
    // The control record is stored byte for byte as sent.
    EXPECT_EQ(back.control, call.tables[0].rows[0]);
    ASSERT_EQ(back.data.size(), 3u);
    EXPECT_EQ(back.data[2], call.tables[1].rows[2]);

    // Without a TID every call is executed.
    Call plain = InboundCall("", {ControlRecord("9")}, {DataRecord("9", "Z2VKHDR000", "1")});
    fx.Serve(plain);
    fx.Serve(plain);
    EXPECT_EQ(fx.inbound.ReceivedIdocs().size(), 4u);
}

// The second data record names DOCNUM 7, which no control record has.
TEST(SapsimModules, InboundRefusesDataRecordsWithoutControlRecordAndWritesNothing) {
    Fixture fx;
    const std::string tid = "00000000000000000000000A";
    const Reply r = fx.Serve(InboundCall(tid, {ControlRecord("1")},
                                         {DataRecord("1", "Z2VKHDR000", "x"), DataRecord("7", "Z2VKHDR000", "y")}));
    EXPECT_EQ(r.kind, Reply::Kind::SystemFailure);
    // Data records are counted from 1 in the message.
    EXPECT_NE(r.message.find("data record 2"), std::string::npos) << r.message;
    EXPECT_FALSE(fx.inbound.WasExecuted(tid));
    // The folder stays empty, without even a TID file.
    EXPECT_TRUE(std::filesystem::is_empty(fx.dir.path()));
}

TEST(SapsimModules, InboundStoresAllIdocsOfACallOrNone) {
    Fixture fx;
    const std::string tid = "00000000000000000000000B";
    Call call = InboundCall(tid, {ControlRecord("1"), ControlRecord("2")},
                            {DataRecord("1", "Z2VKHDR000", "x"), DataRecord("2", "Z2VKHDR000", "y")});
    // The second IDoc's type cannot name a file: the first one's file goes again.
    const Structure& dc = *Demo().FindStructure("EDI_DC40");
    // "../X" contains a path separator, so it cannot be used in a file name.
    PutText(call.tables[0].rows[1], *dc.FindField("IDOCTYP"), "../X");
    const Reply r = fx.Serve(call);
    EXPECT_EQ(r.kind, Reply::Kind::SystemFailure);
    EXPECT_NE(r.message.find("cannot be part of a file name"), std::string::npos) << r.message;
    EXPECT_FALSE(fx.inbound.WasExecuted(tid));
    // The first IDoc's file is removed again, so the folder ends up empty.
    EXPECT_TRUE(std::filesystem::is_empty(fx.dir.path()));
}

TEST(SapsimModules, InboundStoresNothingWhenTheTidCannotBeRecorded) {
    Fixture fx;
    const std::string tid = "00000000000000000000000C";
    const Call call = InboundCall(tid, {ControlRecord("1")}, {DataRecord("1", "Z2VKHDR000", "x")});
    // A folder where the TID file belongs makes recording the TID fail after the IDoc was written.
    std::filesystem::create_directory(fx.dir / ".sapsim-tids");
    // The IDoc file is written first; when the TID cannot be recorded, the call fails and the file
    // is removed.
    const Reply failed = fx.Serve(call);
    EXPECT_EQ(failed.kind, Reply::Kind::SystemFailure);
    EXPECT_FALSE(fx.inbound.WasExecuted(tid));
    auto idocFiles = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(fx.dir.path()))
            n += entry.path().extension() == ".idoc";
        return n;
    };
    EXPECT_EQ(idocFiles(), 0);
    // The sender repeats the call under the same TID: stored once.
    std::filesystem::remove(fx.dir / ".sapsim-tids");
    EXPECT_EQ(fx.Serve(call).kind, Reply::Kind::Ok);
    EXPECT_EQ(fx.Serve(call).kind, Reply::Kind::Ok);
    // Two successful calls under one TID leave one file.
    EXPECT_EQ(idocFiles(), 1);
    EXPECT_TRUE(fx.inbound.WasExecuted(tid));
}

TEST(SapsimModules, ExecutedTidsOutliveARestart) {
    velktest::TempDir dir;
    const std::string tid = "ABCDEF000000000000000001";
    {
        // Built with the path alone, unlike the fixture's two arguments. The scope ends before
        // second opens the same folder.
        Inbound first(dir.path());
        // Execute returns true for a TID it executes and false for one already recorded, as the
        // repeat below shows.
        EXPECT_TRUE(first.Execute(tid, "IDOC_INBOUND_ASYNCHRONOUS", {FlatIdoc{"ZVKORD01", "", "46C", "c", {}}}));
    }
    Inbound second(dir.path());
    EXPECT_TRUE(second.WasExecuted(tid));
    EXPECT_FALSE(second.Execute(tid, "IDOC_INBOUND_ASYNCHRONOUS", {FlatIdoc{"ZVKORD01", "", "46C", "c", {}}}));
    dir.write(".sapsim-tids", tid + "\nnot-a-tid\n");
    try {
        Inbound third(dir.path());
        FAIL() << "a damaged TID file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(".sapsim-tids: line 2"), std::string::npos) << e.what();
    }
}

TEST(SapsimModules, InboundThreeXRecordsUseTheirOwnTables) {
    Fixture fx;
    const Structure& dc = *Demo().FindStructure("EDI_DC");
    const Structure& dd = *Demo().FindStructure("EDI_DD");
    std::string control = InitialRecord(dc.fields, dc.length);
    PutText(control, *dc.FindField("DOCNUM"), "5");
    PutText(control, *dc.FindField("IDOCTYP"), "ZVKORD01");
    PutText(control, *dc.FindField("DOCREL"), "31I");
    std::string data = InitialRecord(dd.fields, dd.length);
    PutText(data, *dd.FindField("DOCNUM"), "5");
    // The 3.x tables IDOC_CONTROL (464) and IDOC_DATA (1055) replace the 4.x ones, and the stored
    // file keeps those widths.
    Call c = MakeCall("INBOUND_IDOC_PROCESS", {}, {{"IDOC_CONTROL", 464, {control}}, {"IDOC_DATA", 1055, {data}}});
    c.tid = "ABCDEF0123456789ABCDEF01";
    ASSERT_EQ(fx.Serve(c).kind, Reply::Kind::Ok);
    RecordWidths widths{};
    const FlatIdoc back = ReadFlatFile(fx.inbound.ReceivedIdocs().at(0).file, widths);
    EXPECT_EQ(widths.control, 464u);
    EXPECT_EQ(widths.data, 1055u);
    EXPECT_EQ(back.release, "31I");

    // An older 3.x IDoc names its type only in DOCTYP.
    PutText(control, *dc.FindField("IDOCTYP"), "");
    // With IDOCTYP blank, the stored type comes from DOCTYP and also starts the file name,
    // followed by an underscore.
    PutText(control, *dc.FindField("DOCTYP"), "ZVKOLD01");
    Call old = MakeCall("INBOUND_IDOC_PROCESS", {}, {{"IDOC_CONTROL", 464, {control}}, {"IDOC_DATA", 1055, {data}}});
    ASSERT_EQ(fx.Serve(old).kind, Reply::Kind::Ok);
    EXPECT_EQ(fx.inbound.ReceivedIdocs().at(1).idoc.type, "ZVKOLD01");
    EXPECT_EQ(fx.inbound.ReceivedIdocs().at(1).file.filename().string().substr(0, 9), "ZVKOLD01_");
}

TEST(SapsimModules, FaultSwitchesFailCallsBeforeOrAfterExecution) {
    Fixture fx;
    const std::string tid = "111111111111111111111111";
    const Call call = InboundCall(tid, {ControlRecord("1")}, {DataRecord("1", "Z2VKHDR000", "x")});
    // Armed for IDOC_INBOUND_ASYNCHRONOUS only; RFCPING passes, the next inbound call fails, and
    // nothing is executed.
    fx.faults.Arm(Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS");
    EXPECT_EQ(fx.Serve(MakeCall("RFCPING")).kind, Reply::Kind::Ok);  // another module is not hit
    EXPECT_EQ(fx.Serve(call).kind, Reply::Kind::SystemFailure);
    EXPECT_FALSE(fx.inbound.WasExecuted(tid));
    // FailAfterExecute lets the call run and record its TID, then fails the reply.
    fx.faults.Arm(Fault::FailAfterExecute);
    EXPECT_EQ(fx.Serve(call).kind, Reply::Kind::SystemFailure);
    EXPECT_TRUE(fx.inbound.WasExecuted(tid));
    // The sender tries again under the same TID: answered, not executed again.
    EXPECT_EQ(fx.Serve(call).kind, Reply::Kind::Ok);
    EXPECT_EQ(fx.inbound.ReceivedIdocs().size(), 1u);

    // A fault for the second call of a run lets the first one through.
    fx.faults.Arm(Fault::FailBeforeExecute, 1, "IDOC_INBOUND_ASYNCHRONOUS", 1);
    const Call second = InboundCall("222222222222222222222222", {ControlRecord("1")}, {DataRecord("1", "Z2VKHDR000", "y")});
    const Call third = InboundCall("333333333333333333333333", {ControlRecord("1")}, {DataRecord("1", "Z2VKHDR000", "z")});
    EXPECT_EQ(fx.Serve(MakeCall("RFCPING")).kind, Reply::Kind::Ok);  // not counted: another module
    EXPECT_EQ(fx.Serve(second).kind, Reply::Kind::Ok);
    EXPECT_EQ(fx.Serve(third).kind, Reply::Kind::SystemFailure);
    EXPECT_EQ(fx.Serve(third).kind, Reply::Kind::Ok);
}

TEST(SapsimModules, CallLogShowsEveryValueAndRow) {
    Fixture fx;
    // The text holds a quote and a control byte, so the log's escaping can be checked.
    fx.Serve(MakeCall("Z_SAPSIM_ECHO", {{"TEXT", std::string("a\"b\x01", 4)}}, {{"LINES", 80, {"first", "second"}}}));
    const std::string log = fx.log.Text();
    EXPECT_NE(log.find("CALL IN Z_SAPSIM_ECHO"), std::string::npos) << log;
    // Log lines: CALL IN and the module, VALUE with the bytes quoted and escaped (\" and \x01),
    // ROW with the table and a 1-based row number, and REPLY IN with the module and its result.
    EXPECT_NE(log.find("VALUE TEXT \"a\\\"b\\x01\""), std::string::npos) << log;
    EXPECT_NE(log.find("ROW LINES 1 \"first\""), std::string::npos) << log;
    EXPECT_NE(log.find("ROW LINES 2 \"second\""), std::string::npos) << log;
    EXPECT_NE(log.find("REPLY IN Z_SAPSIM_ECHO OK"), std::string::npos) << log;

    // A value named as a password is logged masked, whatever module it goes to.
    fx.Serve(MakeCall("Z_USER_CHANGE", {{"USERNAME", "DEMO"}, {"Password", "s3cret-Old"}, {"NEW_PASSWD", "s3cret-New"}}));
    const std::string after = fx.log.Text();
    EXPECT_NE(after.find("VALUE USERNAME \"DEMO\""), std::string::npos) << after;
    EXPECT_NE(after.find("VALUE Password ********"), std::string::npos) << after;
    EXPECT_NE(after.find("VALUE NEW_PASSWD ********"), std::string::npos) << after;
    // The secrets must appear nowhere in the log, not merely be masked on their VALUE lines.
    EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
}

TEST(SapsimModules, CallLogKeepsInMemoryOnlyTheLinesItIsAskedFor) {
    // A default CallLog keeps no lines in memory. window keeps only the last 3 notes, so notes 3
    // to 5 remain.
    CallLog none;
    CallLog window({}, 3);
    for (int i = 1; i <= 5; ++i) {
        none.Note("note " + std::to_string(i));
        window.Note("note " + std::to_string(i));
    }
    EXPECT_TRUE(none.Lines().empty());
    const std::vector<std::string> kept = window.Lines();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_NE(kept[0].find("NOTE note 3"), std::string::npos) << kept[0];
    EXPECT_NE(kept[2].find("NOTE note 5"), std::string::npos) << kept[2];
}

TEST(SapsimModules, CallLogShortensAHugeCallAndNamesItsSize) {
    Fixture fx;
    // 100000 values of 20 bytes each, plus one table with two 4-byte rows.
    Call huge = MakeCall("Z_SAPSIM_ECHO", std::vector<Value>(100000, Value{"TEXT", std::string(20, 'x'), 0}),
                         {{"LINES", 4, {"row1", "row2"}}});
    fx.Serve(huge);
    const std::vector<std::string> lines = fx.log.Lines();
    const auto values = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  VALUE"); });
    // kCallBudget counts bytes of values, so kCallBudget / 20 values fit before logging stops.
    EXPECT_EQ(values, static_cast<long>(CallLog::kCallBudget / 20));
    const auto shortened = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  SHORTENED"); });
    ASSERT_NE(shortened, lines.end());
    // 100000 × 20 = 2000000 value bytes plus 2 × 4 row bytes gives the 2000008 named here.
    EXPECT_EQ(*shortened, "  SHORTENED the call holds 100000 values, 1 tables and 2 rows of 2000008 bytes; the rest is not logged");
    // The reply line is still written, and it is the last line.
    EXPECT_NE(lines.back().find("REPLY IN Z_SAPSIM_ECHO OK"), std::string::npos) << lines.back();
}
