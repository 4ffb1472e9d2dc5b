/*
 * Tests metadata handling without a live SAP connection: the choice of source by partner release,
 * the building of the group hierarchy, the mapping of IDOCTYPE_READ_COMPLETE tables and of
 * SYIDOC01 records into the segment tree, loading from the cache, cache file names and reference
 * counting. The RFC tables are built in memory from field layouts, filled by helpers that put
 * values at fixed positions, and handed straight to ReadSegmentsFromR3Ex or
 * ReadSegmentsFromSyidoc01. Errors are checked through the message, type, extension and release of
 * the raised IDOC_ERROR_INFO.
 */
#include "idocmeta.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "idoccach.h"
#include "idocfixture.h"

namespace {

using idoctest::F;
using idoctest::InTempDir;
using idoctest::Raised;
using idoctest::Seg;

std::string P(const std::string& s) { return PaddedTo30(s); }

// For these releases ReadsCacheAs45B01 is true exactly where the source is ReadComplete. Releases
// 31G to 40B use Syidoc01; 31F and below use the report.
TEST(MetaSource, ChosenByPartnerRelease) {
    struct Case { const char* release; IDocMetaSource source; bool cache45B01; } cases[] = {
        {"46C", IDocMetaSource::ReadComplete, true},  {"45A", IDocMetaSource::ReadComplete, true},
        {"45B", IDocMetaSource::ReadComplete, true},  {"RELEASEUNKNOWN", IDocMetaSource::ReadComplete, true},
        {"40B", IDocMetaSource::Syidoc01, false},     {"31I", IDocMetaSource::Syidoc01, false},
        {"31G", IDocMetaSource::Syidoc01, false},     {"31F", IDocMetaSource::Report, false},
        {"30F", IDocMetaSource::Report, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MetaSourceForRelease(c.release), c.source) << c.release;
        EXPECT_EQ(ReadsCacheAs45B01(c.release), c.cache45B01) << c.release;
    }
}

// Children of each group head, as "TYPE:CHILD,CHILD".
std::vector<std::string> Children(const std::vector<CIDocDataSegment>& segs) {
    std::vector<std::string> out;
    for (const CIDocDataSegment& s : segs) {
        if (!s.IsParent()) continue;
        // Types are padded to 30 characters, so trailing blanks are trimmed before joining.
        std::string line = TrimmedTrailingBlanks(s.GetType()) + ":";
        for (int i = 0; i < s.GetChildCount(); ++i)
            line += (i ? "," : "") + TrimmedTrailingBlanks(s.GetChild(static_cast<unsigned>(i)).GetType());
        out.push_back(line);
    }
    return out;
}

// The same shapes are tried at top level 1 and 2, because the hierarchy is built relative to the
// top level. Fill takes the type, level, parent type and group flag.
TEST(BuildHierarchy, TopLevelOneAndTwo) {
    struct Case { const char* what; int top; } cases[] = {{"top level 1", 1}, {"top level 2", 2}};
    for (const Case& c : cases) {
        const int t = c.top;
        CIDocMetaDataTree flat;
        idoctest::Fill(flat, {{"E1G1", t, "", true}, {"E1S2", t + 1, "E1G1"}, {"E1G3", t, "", true}, {"E1S4", t + 1, "E1G3"}});
        EXPECT_EQ(Children(flat.Segments()), (std::vector<std::string>{"E1G1:E1S2", "E1G3:E1S4"})) << c.what;

        CIDocMetaDataTree nested;
        // E1G2 is both a child of E1G1 and a group of its own. E1T, back at level t+1, returns to
        // E1G1. E1H is no group, so it gives no line.
        idoctest::Fill(nested, {{"E1H", t, ""},
                                {"E1G1", t, "", true},
                                {"E1G2", t + 1, "E1G1", true},
                                {"E1S", t + 2, "E1G2"},
                                {"E1T", t + 1, "E1G1"},
                                {"E1G3", t, "", true},
                                {"E1U", t + 1, "E1G3"}});
        EXPECT_EQ(Children(nested.Segments()), (std::vector<std::string>{"E1G1:E1G2,E1T", "E1G2:E1S", "E1G3:E1U"}))
            << c.what;
    }
}

// ---- IDOCTYPE_READ_COMPLETE ----

std::vector<F> SegmentsLayout() {
    // Each entry is a field name, a type code and a length of a PT_SEGMENTS row. Code 6 marks the
    // numeric fields that Rows zero-fills.
    return {{"NR", 6, 4},         {"SEGMENTTYP", 0, 30}, {"SEGMENTDEF", 0, 30}, {"QUALIFIER", 0, 1},
            {"SEGLEN", 6, 4},     {"PARSEG", 0, 30},     {"PARPNO", 6, 4},      {"PARFLG", 0, 1},
            {"MUSTFL", 0, 1},     {"OCCMIN", 6, 10},     {"OCCMAX", 6, 10},     {"HLEVEL", 6, 2},
            {"DESCRP", 0, 60},    {"GRP_MUSTFL", 0, 1},  {"GRP_OCCMIN", 6, 10}, {"GRP_OCCMAX", 6, 10},
            {"REFSEGTYP", 0, 30}};
}

std::vector<F> FieldsLayout() {
    return {{"SEGMENTTYP", 0, 30}, {"FIELDNAME", 0, 30}, {"INTLEN", 6, 6},   {"EXTLEN", 6, 6},
            {"FIELD_POS", 6, 4},   {"BYTE_FIRST", 6, 6}, {"BYTE_LAST", 6, 6}, {"ROLLNAME", 0, 30},
            {"DOMNAME", 0, 30},    {"DATATYPE", 0, 4},   {"DESCRP", 0, 60},  {"ISOCODE", 0, 1},
            {"VALUETAB", 0, 30}};
}

using Row = std::map<std::string, std::string>;

// A created table with the rows; numeric fields take their values as digits, zero-filled.
std::unique_ptr<CRfcTableParam> Rows(const char* name, const std::vector<F>& layout, const std::vector<Row>& rows) {
    // Create comes before any row is appended. Fields a row does not name keep the initial value
    // from AppendInitialRow.
    auto table = idoctest::Table(name, layout);
    table->Create();
    for (const Row& r : rows) {
        table->AppendInitialRow();
        for (const auto& [field, value] : r) {
            const RFC_FIELD_INFO* f = table->GetFieldInfo(field.c_str());
            std::string text = value;
            // A numeric value is left-padded to the field length: "15" into SEGLEN, length 4,
            // becomes "0015".
            if (f->nType == 6) text.insert(0, static_cast<std::size_t>(f->nLength) - text.size(), '0');
            idoctest::Put(*table, table->GetRowCount() - 1, field.c_str(), text);
        }
    }
    return table;
}

std::vector<Row> OrderSegments() {
    // Row 1 is a header under the top, with PARPNO 0. Row 2 is a group head with PARFLG and GRP_
    // limits. Row 3 is a text under row 2, with a qualifier and a reference segment type.
    return {
        {{"NR", "1"}, {"SEGMENTTYP", "Z1HEAD"}, {"SEGMENTDEF", "Z2HEAD000"}, {"SEGLEN", "15"}, {"PARPNO", "0"},
         {"MUSTFL", "X"}, {"OCCMIN", "1"}, {"OCCMAX", "1"}, {"HLEVEL", "2"}},
        {{"NR", "2"}, {"SEGMENTTYP", "Z1ITEM"}, {"SEGMENTDEF", "Z2ITEM001"}, {"SEGLEN", "6"}, {"PARPNO", "0"},
         {"PARFLG", "X"}, {"MUSTFL", "X"}, {"OCCMIN", "1"}, {"OCCMAX", "1"}, {"HLEVEL", "2"}, {"GRP_MUSTFL", "X"},
         {"GRP_OCCMIN", "2"}, {"GRP_OCCMAX", "0"}},
        {{"NR", "3"}, {"SEGMENTTYP", "Z1TEXT"}, {"SEGMENTDEF", "Z2TEXT000"}, {"SEGLEN", "70"}, {"PARSEG", "Z1ITEM"},
         {"PARPNO", "2"}, {"OCCMIN", "0"}, {"OCCMAX", "0"}, {"HLEVEL", "3"}, {"QUALIFIER", "X"}, {"REFSEGTYP", "Z1REF"}},
    };
}

std::vector<Row> OrderFields() {
    // The first field row's BYTE_FIRST, 64, is the base for all offsets; CURCY starts 10 bytes
    // after it.
    return {
        {{"SEGMENTTYP", "Z1HEAD"}, {"FIELDNAME", "BELNR"}, {"EXTLEN", "10"}, {"BYTE_FIRST", "64"}, {"DOMNAME", "BELNR_D"}},
        {{"SEGMENTTYP", "Z1HEAD"}, {"FIELDNAME", "CURCY"}, {"EXTLEN", "5"}, {"BYTE_FIRST", "74"}, {"DOMNAME", "WAERS"}},
        {{"SEGMENTTYP", "Z1ITEM"}, {"FIELDNAME", "POSNR"}, {"EXTLEN", "6"}, {"BYTE_FIRST", "64"}},
        {{"SEGMENTTYP", "Z1TEXT"}, {"FIELDNAME", "TDLINE"}, {"EXTLEN", "70"}, {"BYTE_FIRST", "64"}},
    };
}

TEST(ReadComplete, Mapping) {
    auto segs = Rows("PT_SEGMENTS", SegmentsLayout(), OrderSegments());
    auto fields = Rows("PT_FIELDS", FieldsLayout(), OrderFields());
    CIDocMeta meta("ZORD", "", "", "46C");
    meta.ReadSegmentsFromR3Ex(*segs, *fields);
    const auto& list = meta.GetTree().Segments();
    ASSERT_EQ(list.size(), 3u);
    const CIDocDataSegment &head = list[0], &item = list[1], &text = list[2];
    EXPECT_EQ(head.GetNumber(), 1);
    EXPECT_EQ(head.GetName(), P("Z2HEAD000"));
    // PARPNO 0 maps to the top text as the parent name and type.
    EXPECT_EQ(head.GetParentName(), TopText());
    EXPECT_EQ(head.GetParentType(), TopText());
    EXPECT_EQ(head.GetParentPosition(), 0);
    EXPECT_EQ(head.GetMandatory(), 1);
    EXPECT_EQ(head.GetLength(), 15);
    // A group head: fixed own limits, the group's from GRP_; OCCMAX 0 means unbounded.
    EXPECT_EQ(item.IsParent(), 1);
    EXPECT_EQ(item.GetMandatory(), 0);
    EXPECT_EQ(item.GetMinOccurs(), 1);
    EXPECT_EQ(item.GetMaxOccurs(), 1);
    EXPECT_EQ(item.GetGroupMandatory(), 1);
    EXPECT_EQ(item.GetGroupMinOccurs(), 2);
    EXPECT_EQ(item.GetGroupMaxOccurs(), INT_MAX);
    // The text's parent name is the item's SEGMENTDEF, and its parent type is the PARSEG value.
    EXPECT_EQ(text.GetParentName(), P("Z2ITEM001"));
    EXPECT_EQ(text.GetParentType(), P("Z1ITEM"));
    EXPECT_EQ(text.GetParentPosition(), 2);
    // The text's OCCMAX 0 becomes INT_MAX. Its group maximum stays 0 because it heads no group.
    EXPECT_EQ(text.GetMaxOccurs(), INT_MAX);
    EXPECT_EQ(text.GetGroupMaxOccurs(), 0);
    EXPECT_EQ(text.GetQualifier(), 1);
    EXPECT_EQ(text.GetRefSegType(), "Z1REF");
    // Offsets count from the first row's BYTE_FIRST.
    ASSERT_EQ(head.GetFieldCount(), 2);
    EXPECT_EQ(head.GetFields()[0].GetOffset(), 0);
    // The offsets are 64 - 64 = 0 and 74 - 64 = 10.
    EXPECT_EQ(head.GetFields()[1].GetOffset(), 10);
    EXPECT_EQ(head.GetFields()[1].GetName(), P("CURCY"));
    // The field type comes from DOMNAME; the length comes from EXTLEN.
    EXPECT_EQ(head.GetFields()[1].GetType(), "WAERS");
    EXPECT_EQ(text.GetFields()[0].GetLength(), 70);
}

TEST(ReadComplete, BadRowsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(std::vector<Row>&, std::vector<Row>&)> change;
        const char* message;
    } cases[] = {
        {"no segments", [](auto& s, auto&) { s.clear(); },
         "R/3 returns no segment metadata in PT_SEGMENTS when IDOCTYPE_READ_COMPLETE was called."},
        {"parent beyond the rows", [](auto& s, auto&) { s[2]["PARPNO"] = "7"; },
         "CIDocMeta::GetMetaDataFromR3Ex: Invalid parent position 7"},
        {"parent is the row itself", [](auto& s, auto&) { s[1]["PARPNO"] = "2"; },
         "CIDocMeta::GetMetaDataFromR3Ex: Invalid parent position 2"},
        {"field of no segment", [](auto&, auto& f) { f[3]["SEGMENTTYP"] = "Z1NONE"; },
         "CIDocMeta::GetMetaDataFromR3Ex: Cannot find segment for field"},
        {"first field of no segment", [](auto&, auto& f) { f[0]["SEGMENTTYP"] = "Z1NONE"; },
         "CIDocMeta::GetMetaDataFromR3Ex: Cannot find segment for field"},
        {"field beyond the segment data", [](auto&, auto& f) { f[3]["BYTE_FIRST"] = "1000"; },
         "CIDocMeta: Field lies outside the segment data"},
        {"field before the segment data", [](auto&, auto& f) { f[2]["BYTE_FIRST"] = "60"; },
         "CIDocMeta: Field lies outside the segment data"},
        {"field of no length", [](auto&, auto& f) { f[1]["EXTLEN"] = "0"; },
         "CIDocMeta: Field lies outside the segment data"},
    };
    // Each case changes fresh copies of the rows, so only one fault is present at a time.
    for (const Case& c : cases) {
        std::vector<Row> s = OrderSegments(), f = OrderFields();
        c.change(s, f);
        auto segs = Rows("PT_SEGMENTS", SegmentsLayout(), s);
        auto fields = Rows("PT_FIELDS", FieldsLayout(), f);
        // The extension ZEXT is given, but only the message, type and release are checked.
        CIDocMeta meta("ZORD", "", "ZEXT", "46C");
        const IDOC_ERROR_INFO e = Raised([&] { meta.ReadSegmentsFromR3Ex(*segs, *fields); });
        EXPECT_EQ(e.m_strMessage, c.message) << c.what;
        EXPECT_EQ(e.m_strIDocType, "ZORD") << c.what;
        EXPECT_EQ(e.m_strRelease, "46C") << c.what;
    }
    // Without field rows nothing reads the first row's BYTE_FIRST.
    auto segs = Rows("PT_SEGMENTS", SegmentsLayout(), OrderSegments());
    // An empty PT_FIELDS table is not an error; the segments are read and have no fields.
    auto none = Rows("PT_FIELDS", FieldsLayout(), {});
    CIDocMeta meta("ZORD", "", "", "46C");
    meta.ReadSegmentsFromR3Ex(*segs, *none);
    EXPECT_EQ(meta.GetTree().GetSegment(0).GetFieldCount(), 0);
}

// ---- EDI_FILL_SYIDOC01_FOR_RFC ----

std::vector<F> Edidd() {
    // T_EDIDD layout; each SYIDOC01 record keeps its payload in the 1000-character SDATA.
    return {{"TABNAM", 0, 10}, {"MANDT", 0, 3},  {"DOCNUM", 6, 16}, {"SEGNUM", 6, 6}, {"SEGNAM", 0, 10},
            {"PSGNUM", 6, 6},  {"HLEVEL", 0, 2}, {"DTINT2", 0, 2},  {"SDATA", 0, 1000}};
}

struct Header {
    std::string type, name, parentType;
    int length, level;
    bool group, mandatory;
    // Min and max are 10-digit text, as they are written into SDATA unchanged. The group limits
    // default to all zeros.
    std::string min, max, groupMin = "0000000000", groupMax = "0000000000";
};

// The segment data of an E2SEGMH record.
std::string HeaderData(const Header& h) {
    // The positions are within SDATA: type 0, name 30, length as 4 digits at 60, parent type 64,
    // group flag 98, mandatory flag 99, min 100, max 110, level as 2 digits at 120, group min 183,
    // group max 193. For example, length 15 is written as "0015" at position 60.
    std::string d(1000, ' ');
    auto at = [&](std::size_t pos, const std::string& s) { d.replace(pos, s.size(), s); };
    at(0, P(h.type));
    at(30, P(h.name));
    char num[16];
    std::snprintf(num, sizeof num, "%04d", h.length);
    at(60, num);
    at(64, P(h.parentType));
    at(98, h.group ? "X" : " ");
    at(99, h.mandatory ? "X" : " ");
    at(100, h.min);
    at(110, h.max);
    std::snprintf(num, sizeof num, "%02d", h.level);
    at(120, num);
    at(183, h.groupMin);
    at(193, h.groupMax);
    return d;
}

void AppendHeader(CRfcTableParam& t, const Header& h) {
    t.AppendInitialRow();
    idoctest::Put(t, t.GetRowCount() - 1, "SEGNAM", "E2SEGMH");
    idoctest::Put(t, t.GetRowCount() - 1, "SDATA", HeaderData(h));
}

// A field record: name, length and data type at fixed positions of the whole record.
void AppendField(CRfcTableParam& t, const std::string& segnam, const std::string& name, int length,
                 const std::string& type) {
    // Field records are written into the raw row bytes, not through SDATA. The name goes at byte
    // 46, the length as 6 digits at 82 and up to 4 characters of the type at 166, all counted from
    // the start of the record.
    char* row = static_cast<char*>(t.AppendInitialRow());
    idoctest::Put(t, t.GetRowCount() - 1, "SEGNAM", segnam);
    std::string n = P(name);
    std::memcpy(row + 46, n.data(), 30);
    char len[8];
    std::snprintf(len, sizeof len, "%06d", length);
    std::memcpy(row + 82, len, 6);
    std::memcpy(row + 166, type.data(), std::min<std::size_t>(type.size(), 4));
}

TEST(Syidoc01, Mapping) {
    auto t = idoctest::Table("T_EDIDD", Edidd());
    t->Create();
    // Records before the first header belong to no segment. Both "E2SEGMF001" and "E2SEGMF   "
    // count as field records, while "E2OTHER" is skipped.
    AppendField(*t, "E2SEGMF001", "ORPHAN", 5, "CHAR");  // before any header: skipped
    AppendHeader(*t, {"Z1HEAD", "Z2HEAD000", "", 15, 1, false, true, "0000000001", "0000000001"});
    AppendField(*t, "E2SEGMF001", "BELNR", 10, "CHAR");
    AppendField(*t, "E2SEGMF   ", "CURCY", 5, "CUKY");
    AppendHeader(*t, {"Z1ITEM", "Z2ITEM000", "", 6, 1, true, true, "0000000001", "0000000001", "0000000002", "9999999999"});
    AppendField(*t, "E2SEGMF001", "POSNR", 6, "NUMC");
    AppendHeader(*t, {"Z1TEXT", "Z2TEXT000", "Z1ITEM", 70, 2, false, false, "0000000000", "0000000005"});
    AppendField(*t, "E2OTHER", "IGNORED", 3, "CHAR");
    AppendField(*t, "E2SEGMF001", "TDLINE", 70, "CHAR");
    AppendHeader(*t, {"Z1TAIL", "Z2TAIL000", "", 3, 1, false, false, "0000000000", "9999999999"});

    CIDocMeta meta("ZORD", "", "", "40B");
    meta.ReadSegmentsFromSyidoc01(*t);
    const auto& list = meta.GetTree().Segments();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].GetParentName(), TopText());
    EXPECT_EQ(list[0].GetParentType(), TopText());
    EXPECT_EQ(list[0].GetMandatory(), 1);
    // In this source the parent position of a segment under the top is -1, not the 0 that
    // READ_COMPLETE gives.
    EXPECT_EQ(list[0].GetParentPosition(), -1);
    ASSERT_EQ(list[0].GetFieldCount(), 2);
    EXPECT_EQ(list[0].GetFields()[1].GetOffset(), 10) << "offsets follow from the lengths";
    EXPECT_EQ(list[0].GetFields()[1].GetType(), "CUKY");
    EXPECT_EQ(list[1].IsParent(), 1);
    EXPECT_EQ(list[1].GetMandatory(), 0);
    // Here a group head's own max occurs is 0, while READ_COMPLETE gives 1. The ten nines of the
    // group maximum become 999999999.
    EXPECT_EQ(list[1].GetMaxOccurs(), 0);
    EXPECT_EQ(list[1].GetGroupMandatory(), 1);
    EXPECT_EQ(list[1].GetGroupMinOccurs(), 2);
    EXPECT_EQ(list[1].GetGroupMaxOccurs(), 999999999);
    EXPECT_EQ(list[1].GetFields()[0].GetOffset(), 0);
    EXPECT_EQ(list[2].GetParentName(), P("Z2ITEM000"));
    EXPECT_EQ(list[2].GetParentType(), P("Z1ITEM"));
    EXPECT_EQ(list[2].GetMaxOccurs(), 5);
    ASSERT_EQ(list[2].GetFieldCount(), 1);
    // Z1TAIL, back at level 1, closes the item group, so its parent is the top.
    EXPECT_EQ(list[3].GetParentName(), TopText());
    EXPECT_EQ(list[3].GetMaxOccurs(), 999999999);
}

TEST(Syidoc01, TopLevelTwoClosesGroups) {
    auto t = idoctest::Table("T_EDIDD", Edidd());
    t->Create();
    // At top level 2, Z1S returns to level 2, closes the group of Z1G and hangs under the top
    // again.
    AppendHeader(*t, {"Z1G", "Z2G000", "", 1, 2, true, false, "1", "1"});
    AppendHeader(*t, {"Z1C", "Z2C000", "Z1G", 1, 3, false, false, "1", "1"});
    AppendHeader(*t, {"Z1S", "Z2S000", "", 1, 2, false, false, "1", "1"});
    CIDocMeta meta("ZT", "", "", "40B");
    meta.ReadSegmentsFromSyidoc01(*t);
    const auto& list = meta.GetTree().Segments();
    EXPECT_EQ(list[1].GetParentName(), P("Z2G000"));
    EXPECT_EQ(list[2].GetParentName(), TopText());
}

TEST(Syidoc01, ShortOrEmptyResultsAreRefused) {
    auto empty = idoctest::Table("T_EDIDD", Edidd());
    empty->Create();
    // A table holding only a field record has no header, so there is no segment metadata.
    AppendField(*empty, "E2SEGMF001", "ORPHAN", 5, "CHAR");
    CIDocMeta meta("ZT", "", "ZX", "40B");
    IDOC_ERROR_INFO e = Raised([&] { meta.ReadSegmentsFromSyidoc01(*empty); });
    EXPECT_EQ(e.m_strMessage, "R/3 returns no segment metadata in SYIDOC01 when EDI_FILL_SYIDOC01_FOR_RFC was called.");
    EXPECT_EQ(e.m_strExtension, "ZX");
    EXPECT_EQ(e.m_strRelease, "40B");

    // A layout whose segment data ends before the fixed positions it is read at.
    auto narrow = idoctest::Table("T_EDIDD", {{"SEGNAM", 0, 10}, {"SDATA", 0, 120}});
    narrow->Create();
    narrow->AppendInitialRow();
    idoctest::Put(*narrow, 0, "SEGNAM", "E2SEGMH");
    EXPECT_EQ(Raised([&] { meta.ReadSegmentsFromSyidoc01(*narrow); }).m_strMessage,
              "Error when calling EDI_FILL_SYIDOC01_FOR_RFC: T_EDIDD record too short");
}

// ---- Loading without a connection ----

class Load : public testing::Test {
protected:
    // The temporary directory serves as the working directory where cache files are written and
    // read.
    InTempDir m_dir;
};

TEST_F(Load, CachePresentMeansNoFetch) {
    CIDocMetaDataTree tree;
    idoctest::Fill(tree, {{"Z1A", 2, "", false, 1, {{"F", 4}}}, {"Z1G", 2, "", true}, {"Z1C", 3, "Z1G"}});
    // A 45B01 cache for 46C is written first, so Load can succeed without a connection, as at
    // release 46C the cache is read in that format.
    ASSERT_TRUE(WriteMetaFile45B01(tree, "ZT", "", "46C"));
    CIDocMeta meta("ZT", "", "", "46C");
    meta.Load("46C");  // no connection: any fetch would fail
    const auto& list = meta.GetTree().Segments();
    // Load adds the top entry in front: number 0, a group head with a child count of 0. The group
    // Z1G, at index 2, has its one child.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].GetName(), TopText());
    EXPECT_EQ(list[0].GetNumber(), 0);
    EXPECT_EQ(list[0].GetChildCount(), 0);
    EXPECT_EQ(list[0].IsParent(), 1);
    EXPECT_EQ(list[2].GetChildCount(), 1);
}

TEST_F(Load, ACacheOfTheOtherFormatIsFetchedAgain) {
    CIDocMetaDataTree tree;
    idoctest::Fill(tree, {{"Z1A", 1, "", false, 1, {{"F", 4}}}});
    // At release 40B a cache is read only in the 45B00 format, so this 45B01 file is not used and
    // Load tries SYIDOC01, which fails without a connection.
    ASSERT_TRUE(WriteMetaFile45B01(tree, "ZT", "", "40B"));
    CIDocMeta meta("ZT", "", "", "40B");
    const IDOC_ERROR_INFO e = Raised([&] { meta.Load("40B"); });
    EXPECT_EQ(e.m_strMessage, "CIDocMeta constructor: unable to request SYIDOC01 due to invalid connection");
    EXPECT_EQ(e.m_strIDocType, "ZT");
    EXPECT_EQ(e.m_strRelease, "40B");
    EXPECT_EQ(e.m_strExtension, "");
}

TEST_F(Load, FileNamesFromSapTextsStayInTheWorkingDirectory) {
    // A slash becomes '#', and an empty extension leaves two underscores between type and release.
    EXPECT_EQ(MetaCacheFileName("/ABC/ORD01", "", "46C"), "#ABC#ORD01__46C.ido");
    EXPECT_EQ(MetaCacheFileName("ORDERS05", "ZEXT_1", "46C"), "ORDERS05_ZEXT_1_46C.ido");
    // The name check raises before the report source chosen for 31F is tried. The directory stays
    // empty, so no file was made for a refused name.
    for (const char* bad : {"../ORD", "ORD.", "A B", "x\n", "..", "."}) {
        CIDocMeta meta(bad, "", "", "46C");
        EXPECT_EQ(Raised([&] { meta.Load("31F"); }).m_strMessage,
                  std::string("CIDocMeta: IDoc type, extension or release unfit for a file name: '") + bad + "'")
            << bad;
    }
    CIDocMeta noType("", "", "", "46C");
    EXPECT_EQ(Raised([&] { noType.Load("31F"); }).m_strMessage, "CIDocMeta: IDoc type or release is empty");
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Dir().path()));
}

TEST(MetaReferences, CountedButNeverDeleting) {
    CIDocMeta meta("ZT", "", "", "46C");
    // The count starts at 1. Release down to 0 on a stack object must not delete it.
    EXPECT_EQ(meta.GetRefCount(), 1);
    EXPECT_EQ(meta.AddRef(), 2);
    EXPECT_EQ(meta.Release(), 1);
    EXPECT_EQ(meta.Release(), 0);
    // Equality holds although the second and third constructor arguments differ; the order here
    // follows the release, "1" before "2".
    EXPECT_TRUE(CIDocMeta("A", "", "", "1") == CIDocMeta("A", "X", "E", "1"));
    EXPECT_TRUE(CIDocMeta("A", "", "", "1") < CIDocMeta("A", "", "", "2"));
    // The extension comes back with its trailing blanks trimmed.
    EXPECT_EQ(CIDocMeta("ZT  ", " ", "ZE ", "46C ").GetExtension(), "ZE");
}

}  // namespace
