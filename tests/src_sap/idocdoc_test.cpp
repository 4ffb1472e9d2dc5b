/*
 * Tests CIDoc, an IDoc held as a control table and a data table. Their layouts and segment
 * metadata come from the fixture's TestHost, and the iterators that walk the IDoc are tested too.
 * A host built with 1 gets a filled control record at construction; a host built with 2 gets none
 * and refuses files. BuildSegmentAccessTable turns the data records into a tree of CSegAccessEntry
 * under TOP, which Renumber, CIDocIterator, CIDocFieldIterator and CRepetition all work on. The
 * flat-file tests write an IDoc with WriteToFile, read it back through the file constructor and
 * compare records byte for byte. They also check line ends, cut records and failed writes.
 */
#include "idocdoc.h"

#include <gtest/gtest.h>

#include <functional>

#include "idocfixture.h"
#include "idociter.h"

namespace {

using idoctest::AddRecord;
using idoctest::Build;
using idoctest::Level1;
using idoctest::Level2;
using idoctest::Shape;
using idoctest::Get;
using idoctest::InTempDir;
using idoctest::Put;
using idoctest::Raised;
using idoctest::Seg;
using idoctest::TestHost;

// Padding used for the 30-character type, name and extension fields.
std::string P(const std::string& s) { return PaddedTo30(s); }

// ---- The document ----

TEST(CIDoc, SendingIDocStartsWithAFilledControlRecord) {
    TestHost host(1, Level2());
    // Trailing blanks of type, extension and release are dropped before they are stored and
    // written into the control record.
    CIDoc idoc("ZTYPE  ", "ZEXT ", "46C  ", host);
    EXPECT_EQ(idoc.GetRelease(), "46C");
    EXPECT_EQ(idoc.GetExtension(), "ZEXT");
    // DOCREL is four characters wide, so the three-character release is padded with one blank.
    EXPECT_EQ(idoc.GetControlField("DOCREL"), "46C ");
    EXPECT_EQ(idoc.GetControlField("IDOCTYP"), P("ZTYPE"));
    EXPECT_EQ(idoc.GetControlField("CIMTYP"), P("ZEXT"));
    // A sending IDoc starts with DOCNUM as sixteen zeros.
    EXPECT_EQ(idoc.GetControlField("DOCNUM"), std::string(16, '0'));
    // Construction makes one metadata request, its four values joined by '|'; in this form the
    // second value is empty.
    EXPECT_EQ(host.Requests(), std::vector<std::string>{"ZTYPE||ZEXT|46C"});
    // The root holds a single entry, TOP, which has no children until records are added and the
    // table is built.
    EXPECT_EQ(idoc.GetRoot().GetChildCount(), 1);
    EXPECT_EQ(idoc.GetTop()->m_strName, TopText());
    EXPECT_EQ(idoc.GetTop()->GetChildCount(), 0);
    // Offset of SDATA within a data record of this layout; the 3.x layout below gives 55.
    EXPECT_EQ(idoc.GetSDataOffset(), 63);

    idoc.SetControlField("SNDPRT", "LS");
    EXPECT_EQ(idoc.GetSenderPartnerType(), "LS");
    idoc.SetControlField("MESCOD", "ABC");
    idoc.SetControlField("MESCOD", "X");
    EXPECT_EQ(idoc.GetControlField("MESCOD"), "XBC") << "only the value's characters are replaced";
    // SNDPRT holds two characters here, so three raise; the error carries the IDoc type and
    // release.
    const IDOC_ERROR_INFO tooLong = Raised([&] { idoc.SetControlField("SNDPRT", "LSX"); });
    EXPECT_EQ(tooLong.m_strMessage, "CIdoc::SetControlField: input string value length too long, SNDPRT, LSX");
    EXPECT_EQ(tooLong.m_strIDocType, "ZTYPE");
    EXPECT_EQ(tooLong.m_strRelease, "46C");
    EXPECT_EQ(Raised([&] { (void)idoc.GetControlField("NOPE"); }).m_strMessage,
              "CIdoc::SetControlField: field not found, NOPE");
}

TEST(CIDoc, LengthsAreCheckedAgainstTheControlRecord) {
    TestHost host(1, Level2());
    // Exactly 30 characters fit the type field; the cases below each go one past a control-record
    // width.
    const std::string type30(30, 'T');
    EXPECT_EQ(CIDoc(type30, "", "46C", host).GetIDocType(), type30);
    struct Case { std::string type, extension, release; const char* message; } cases[] = {
        {type30 + "T", "", "46C", "CIdoc constructor: IDoc type length too long"},
        {"ZTYPE", "", "46C01", "CIdoc constructor: Release length too long"},
        {"ZTYPE", std::string(31, 'E'), "46C", "CIdoc constructor: IDoc extended type string length too long"},
    };
    for (const Case& c : cases) {
        const IDOC_ERROR_INFO e = Raised([&] { CIDoc idoc(c.type, c.extension, c.release, host); });
        EXPECT_EQ(e.m_strMessage, c.message);
    }
    // The error reports the type or release that was refused, not a trimmed one.
    EXPECT_EQ(Raised([&] { CIDoc idoc(type30 + "T", "", "46C", host); }).m_strIDocType, type30 + "T");
    EXPECT_EQ(Raised([&] { CIDoc idoc("ZTYPE", "", "46C01", host); }).m_strRelease, "46C01");
}

TEST(CIDoc, RecordLayoutsWithoutTheNeededFieldsAreRefused) {
    // A copy of a fixture layout with the named field removed.
    auto without = [](std::vector<idoctest::F> fields, const char* name) {
        std::erase_if(fields, [&](const idoctest::F& f) { return std::string(f.name) == name; });
        return fields;
    };
    struct Case { const char* field; bool control; } cases[] = {
        {"IDOCTYP", true}, {"DOCREL", true}, {"CIMTYP", true}, {"SDATA", false},
    };
    for (const Case& c : cases) {
        TestHost host(1, Level2());
        // Any one of IDOCTYP, DOCREL or CIMTYP missing from the control layout, or SDATA from the
        // data layout, makes the constructor raise with that field's name.
        host.SetLayouts(idoctest::Table("C", c.control ? without(idoctest::ControlRecord40(), c.field) : idoctest::ControlRecord40()),
                        idoctest::Table("D", c.control ? idoctest::DataRecord40() : without(idoctest::DataRecord40(), c.field)));
        EXPECT_EQ(Raised([&] { CIDoc idoc("ZTYPE", "", "46C", host); }).m_strMessage,
                  std::string("CIdoc::SetControlField: field not found, ") + c.field);
    }
}

TEST(CIDoc, ReceivingIDocHasNoControlRecordYet) {
    // A host built with 2 leaves the control table without rows, so control-field access raises
    // instead of reading a missing row.
    TestHost host(2, Level2());
    CIDoc idoc("ZTYPE", "", "46C", host);
    EXPECT_EQ(idoc.GetControlTable()->GetRowCount(), 0);
    EXPECT_EQ(Raised([&] { (void)idoc.GetMessageType(); }).m_strMessage,
              "CIdoc::GetControlField: the IDoc has no control record");
    EXPECT_EQ(Raised([&] { idoc.SetControlField("MESTYP", "X"); }).m_strMessage,
              "CIdoc::SetControlField: the IDoc has no control record");
}

TEST(CIDoc, DocumentTypeFormWithRecordsBefore40) {
    TestHost host(1, Level2());
    host.SetLayouts(idoctest::Table("IDOC_CONTROL", idoctest::ControlRecord3x()),
                    idoctest::Table("IDOC_DATA", idoctest::DataRecord3x()));
    // The five-argument form puts the first value into DOCTYP and the second into IDOCTYP, both
    // eight characters wide in the 3.x layout.
    CIDoc idoc("ZDOCTYP", "ZTYPE", "", "31I", host);
    EXPECT_EQ(idoc.GetIDocType(), "ZDOCTYP");
    EXPECT_EQ(idoc.GetIDocType2(), "ZTYPE");
    EXPECT_EQ(idoc.GetControlField("DOCTYP"), "ZDOCTYP ");
    EXPECT_EQ(idoc.GetControlField("IDOCTYP"), "ZTYPE   ");
    EXPECT_EQ(idoc.GetSDataOffset(), 55);
    // In this form the request carries both types and leaves the extension empty.
    EXPECT_EQ(host.Requests(), std::vector<std::string>{"ZDOCTYP|ZTYPE||31I"});
    // The document type is checked against the 8 characters of IDOCTYP.
    EXPECT_EQ(Raised([&] { CIDoc longer("ZDOCTYP01", "ZTYPE", "", "31I", host); }).m_strMessage,
              "CIdoc constructor: IDoc type length too long");
}

// ---- Segment access table ----

// A top-level group at level 2 and a top-level plain segment at level 1.
std::vector<Seg> TopTwoThenOne() {
    // Z1TEXT belongs to the Z1ITEM group; Z1TAIL sits at the top level.
    return {{"Z1ITEM", 2, "", true}, {"Z1TEXT", 3, "Z1ITEM"}, {"Z1TAIL", 1, ""}};
}

TEST(SegmentAccessTable, Shapes) {
    // The shape text lists each entry as type@first row, with *count for a plain run and
    // [children] for a group. Consecutive records of one plain type merge into one entry, while
    // each group record opens an entry of its own.
    struct Case { const char* what; std::vector<Seg> meta; std::vector<std::string> records; const char* shape; } cases[] = {
        {"plain top-level runs", {{"E1A", 1, ""}, {"E1B", 1, ""}, {"E1C", 1, ""}},
         {"E2A", "E2B", "E2B", "E2C"}, "E1A@0*1 E1B@1*2 E1C@3*1"},
        {"a group twice, the second empty", {{"E1G", 1, "", true}, {"E1H", 2, "E1G"}},
         {"E2G", "E2H", "E2H", "E2G"}, "E1G@0[E1H@1*2] E1G@3[]"},
        {"children of several kinds", Level1(), {"E2P", "E2A", "E2A", "E2A", "E2G", "E2X", "E2B", "E2Q"},
         "E1P@0[E1A@1*3 E1G@4[E1X@5*1] E1B@6*1] E1Q@7*1"},
        {"top level 2, header first", Level2(), {"Z2HEAD", "Z2ITEM", "Z2TEXT", "Z2TEXT", "Z2ITEM", "Z2ITEM", "Z2TEXT"},
         "Z1HEAD@0*1 Z1ITEM@1[Z1TEXT@2*2] Z1ITEM@4[] Z1ITEM@5[Z1TEXT@6*1]"},
        {"top level 2, a group with children first", Level2(), {"Z2ITEM", "Z2TEXT", "Z2ITEM", "Z2TEXT", "Z2HEAD"},
         "Z1ITEM@0[Z1TEXT@1*1] Z1ITEM@2[Z1TEXT@3*1] Z1HEAD@4*1"},
        {"a top group at level 2, then a level-1 segment", TopTwoThenOne(),
         {"Z2ITEM", "Z2TEXT", "Z2TAIL", "Z2ITEM", "Z2TAIL"}, "Z1ITEM@0[Z1TEXT@1*1] Z1TAIL@2*1 Z1ITEM@3[] Z1TAIL@4*1"},
    };
    for (const Case& c : cases) {
        TestHost host(1, c.meta);
        // Records named E2… are matched to the E1… segment types of the metadata.
        auto idoc = Build(host, c.records);
        EXPECT_EQ(Shape(*idoc->GetTop()), c.shape) << c.what;
    }
}

TEST(SegmentAccessTable, NamesAndVersions) {
    TestHost host(1, {{"E1EDK01", 1, ""}, {"E1EDK02", 1, ""}, {"E1ABC123", 1, ""}});
    // E2EDK01005 is found as E1EDK01 once its last three digits are dropped. E1EDK02 and E2EDK02
    // both map to E1EDK02 and merge into one entry of count 2.
    auto idoc = Build(host, {"E2EDK01005", "E1EDK02", "E2EDK02"});
    const CSegAccessEntry& top = *idoc->GetTop();
    ASSERT_EQ(top.GetChildCount(), 2);
    EXPECT_EQ(top.GetChild(0)->m_strName, P("E2EDK01005")) << "the first entry keeps the record's own name";
    EXPECT_EQ(top.GetChild(0)->m_strType, P("E1EDK01"));
    EXPECT_EQ(top.GetChild(1)->m_strName, P("E2EDK02000")) << "later entries carry the definition name";
    EXPECT_EQ(top.GetChild(1)->m_nCount, 2);

    // A type that ends in three digits loses them and is found no more.
    CIDoc numbered("ZTYPE", "", "46C", host);
    // E1ABC123 loses its three-digit ending and is looked up as E1ABC, which the metadata lacks.
    AddRecord(numbered, "E1ABC123");
    const IDOC_ERROR_INFO e = Raised([&] { numbered.BuildSegmentAccessTable(); });
    EXPECT_EQ(e.m_strMessage, "Metadata does not exist for segment");
    EXPECT_EQ(e.m_strSegmentType, P("E1ABC"));
}

TEST(SegmentAccessTable, MalformedRecordsAreRefused) {
    struct Case { const char* what; std::vector<std::string> records; const char* message; } cases[] = {
        {"unknown first record", {"E2NONE"}, "Metadata does not exist for segment"},
        {"unknown later record", {"E2P", "E2NONE"}, "Metadata does not exist for segment"},
        {"blank SEGNAM", {"E2P", ""}, "Metadata does not exist for segment"},
        {"one-character SEGNAM", {"E"}, "Metadata does not exist for segment"},
        {"more groups closed than open", {"E2P", "E2D", "E2Q"}, "Invalid segment hierarchy"},
        {"exactly one group more closed than open", {"E2P", "E2C", "E2Q"}, "Invalid segment hierarchy"},
        {"a child whose group is not open, first", {"E2X"}, "Invalid segment hierarchy"},
        {"a child whose group is not open, later", {"E2P", "E2X"}, "Invalid segment hierarchy"},
        {"a child after its group closed", {"E2P", "E2G", "E2X", "E2B", "E2X"}, "Invalid segment hierarchy"},
        {"a child of the group at the top", {"E2A"}, "Invalid segment hierarchy"},
    };
    std::vector<Seg> meta = Level1();
    meta.push_back({"E1D", 4, "E1P"});  // a child three levels below its group
    meta.push_back({"E1C", 3, "E1P"});  // a child two levels below its group
    for (const Case& c : cases) {
        TestHost host(1, meta);
        CIDoc idoc("ZTYPE", "", "46C", host);
        // Set so each error can be checked to carry the IDoc number as well as the type.
        idoc.SetIDocNumber("0000000000004711");
        for (const std::string& s : c.records) AddRecord(idoc, s);
        const IDOC_ERROR_INFO e = Raised([&] { idoc.BuildSegmentAccessTable(); });
        EXPECT_EQ(e.m_strMessage, c.message) << c.what;
        EXPECT_EQ(e.m_strIDocNumber, "0000000000004711") << c.what;
        EXPECT_EQ(e.m_strIDocType, "ZTYPE") << c.what;
    }
    // A key that is no segment type fails in the search key.
    TestHost host(1, Level1());
    CIDoc idoc("ZTYPE", "", "46C", host);
    // X2P gives the search key X1P, which the segment constructor refuses before any metadata
    // lookup.
    AddRecord(idoc, "X2P");
    EXPECT_EQ(Raised([&] { idoc.BuildSegmentAccessTable(); }).m_strMessage,
              "CIDocDataSegment constructor(string): " + P("X1P") + " does not form name or type of a segment");
}

TEST(SegmentAccessTable, Renumber) {
    TestHost host(1, Level1());
    // Shape: two top-level E1Q records, then E1P with an E1A and an E1G group holding two E1X.
    auto idoc = Build(host, {"E2Q", "E2Q", "E2P", "E2A", "E2G", "E2X", "E2X"});
    idoc->Renumber(*idoc->GetTop());
    const CRfcTableParam& data = *idoc->GetDataTable();
    // SEGNUM counts the records in order from 000001.
    const char* segnum[] = {"000001", "000002", "000003", "000004", "000005", "000006", "000007"};
    // PSGNUM is the parent record's SEGNUM: E2A and E2G sit under E2P (000003), both E2X under E2G
    // (000005), and top-level records get 000000.
    const char* psgnum[] = {"000000", "000000", "000000", "000003", "000003", "000005", "000005"};
    for (int r = 0; r < 7; ++r) {
        EXPECT_EQ(Get(data, r, "SEGNUM"), segnum[r]) << r;
        EXPECT_EQ(Get(data, r, "PSGNUM"), psgnum[r]) << r;
    }
}

// ---- Navigation ----

class Navigation : public testing::Test {
protected:
    Navigation() : m_host(1, Level1()) {}
    TestHost m_host;
};

TEST_F(Navigation, FieldByIndexCountsOccurrences) {
    // Shape: E1P@0[E1A@1*3 E1G@4[E1X@5*1] E1B@6*1] E1Q@7*1.
    auto idoc = Build(m_host, {"E2P", "E2A", "E2A", "E2A", "E2G", "E2X", "E2B", "E2Q"});
    CIDocIterator it(idoc.get());
    // From TOP, FirstChild moves to the E2P record at row 0.
    ASSERT_TRUE(it.FirstChild());
    // Five children: each of the three E1A records counts once, then E1G and E1B.
    EXPECT_EQ(it.CountChildOccurrences(), 5);
    struct Case { int n; const char* type; int row; } cases[] = {
        {0, "E1A", 1}, {1, "E1A", 2}, {2, "E1A", 3}, {3, "E1G", 4}, {4, "E1B", 6},
    };
    for (const Case& c : cases) {
        // Field(n) returns a new iterator on the n-th occurrence, starting from 0, and leaves it
        // where it is.
        const CIDocIterator child = it.Field(c.n);
        EXPECT_EQ(child.GetEntry()->m_strType, P(c.type)) << c.n;
        EXPECT_EQ(child.GetRow(), c.row) << c.n;
    }
    EXPECT_EQ(it.GetRow(), 0) << "the iterator itself does not move";
    // Indexes below 0 and at or past the count of 5 all raise.
    for (int n : {5, -1, -100})
        EXPECT_EQ(Raised([&] { (void)it.Field(n); }).m_strMessage,
                  "CIDocIterator::Field: Specified index exceeds total number of children")
            << n;
    // Field(0) lands on an E1A, a plain entry with no children to index.
    EXPECT_EQ(Raised([&] { (void)it.Field(0).Field(0); }).m_strMessage,
              "CIDocIterator::Field: Iterator is not positioned on a parent");
    CIDocIterator g = it.Field(3);
    ASSERT_TRUE(g.FirstChild());
    ASSERT_TRUE(g.Parent());
    // Two steps up from the E1X child lead back through E1G to E1P.
    ASSERT_TRUE(g.Parent());
    EXPECT_EQ(g.GetRow(), 0);
    EXPECT_EQ(g.GetSegmentName(), "E2P") << "the first entry carries the record's own name";
}

TEST_F(Navigation, MovingAlongALevel) {
    auto idoc = Build(m_host, {"E2P", "E2A", "E2A", "E2A", "E2G", "E2X", "E2B", "E2Q"});
    CIDocIterator it(idoc.get());
    ASSERT_TRUE(it.FirstChild());
    // TOP, then E1P, then its first E1A at row 1.
    ASSERT_TRUE(it.FirstChild());
    std::vector<int> rows{it.GetRow()};
    while (++it) rows.push_back(it.GetRow());
    EXPECT_EQ(rows, (std::vector<int>{1, 2, 3, 4, 6}));
    // At the last entry ++ returns false and stays at row 6, which the backward walk then starts
    // from.
    EXPECT_FALSE(++it) << "the last entry of its list";
    rows = {it.GetRow()};
    while (--it) rows.push_back(it.GetRow());
    EXPECT_EQ(rows, (std::vector<int>{6, 4, 3, 2, 1}));
    // The backward walk stopped on row 1; NextSameName moves to the next E1A at row 2.
    EXPECT_TRUE(it.NextSameName());
    EXPECT_EQ(it.GetRow(), 2);
    EXPECT_TRUE(it.HasNextOccurrence());
    EXPECT_TRUE(it.PreviousSameName());
    // Row 1 is the first E1A, so there is no earlier one.
    EXPECT_FALSE(it.PreviousSameName());
    ++it;
    ++it;
    // Rows 3 and 4: the last E1A, then the E1G group.
    ++it;
    EXPECT_EQ(it.GetEntry()->m_strType, P("E1G"));
    EXPECT_FALSE(it.HasNextOccurrence());
    EXPECT_TRUE(it.FirstSibling());
    EXPECT_EQ(it.GetRow(), 1);
    EXPECT_FALSE(it.FirstChild()) << "a plain entry";
    // Reset returns to TOP, whose row is -1.
    it.Reset();
    EXPECT_EQ(it.GetRow(), -1);
    EXPECT_FALSE(it.Parent()) << "TOP has no parent";
    EXPECT_EQ(Raised([&] { (void)it.FirstChildWithName("E1Q").Field(0); }).m_strMessage,
              "CIDocIterator::Field: Iterator is not positioned on a parent");
    // E1Q is a direct child of TOP at row 7; E1A is not, and raises.
    EXPECT_EQ(it.FirstChildWithName("E1Q").GetRow(), 7);
    EXPECT_EQ(Raised([&] { (void)it.FirstChildWithName("E1A"); }).m_strMessage,
              "CIDocIterator::FirstChildWithName: No segment with given name in group");
}

TEST_F(Navigation, FieldValuesWriteIntoTheRecord) {
    auto idoc = Build(m_host, {"E2P", "E2A", "E2A"});
    CIDocIterator it(idoc.get());
    // TOP has no fields and no record.
    EXPECT_EQ(Raised([&] { it.Field("PF"); }).m_strMessage,
              "CIDocIterator::Field: No metadata available for this segment type")
        << "TOP has no fields and no record";
    it.FirstChild();
    // The second E1A, at row 2.
    CIDocIterator a = it.Field(1);
    *a.Field("AG") = "xyz";
    *a.Field("AF") = 42;
    // AF takes four characters from offset 0 and AG starts at offset 4. Only row 2 is written; row
    // 1 stays blank.
    EXPECT_EQ(Get(*idoc->GetDataTable(), 2, "SDATA").substr(0, 12), "42  xyz     ");
    EXPECT_EQ(Get(*idoc->GetDataTable(), 1, "SDATA").substr(0, 12), std::string(12, ' '));
    EXPECT_STREQ(a.Field("AG")->GetValue(), "xyz");
    // An iterator whose row is no record of the IDoc binds nothing.
    CIDocIterator stray(idoc.get(), a.GetEntry(), 7);
    EXPECT_EQ(Raised([&] { stray.Field("AF"); }).m_strMessage,
              "CIDocIterator::Field: Iterator is not positioned on a data record");
    const IDOC_ERROR_INFO unknown = Raised([&] { a.Field("NOPE"); });
    EXPECT_EQ(unknown.m_strMessage, "CIDocIterator::Field: no metadata available for desired field");
    EXPECT_EQ(unknown.m_strFieldName, "NOPE");
    // The error names the segment by its definition name with 000 appended.
    EXPECT_EQ(unknown.m_strSegmentName, "E2A000");

    CIDocFieldIterator fields = a.CreateFieldIterator();
    EXPECT_TRUE(fields.IsFirst());
    EXPECT_EQ(fields.GetName(), P("AF"));
    EXPECT_EQ(static_cast<int>(fields.GetValue()), 42);
    ++fields;
    CIDocFieldValue value = fields.GetValue();
    const char* text = value;
    value = 7;  // a later write does not move the text handed out before
    EXPECT_STREQ(text, "xyz");
    EXPECT_EQ(static_cast<std::string>(value), "7");
    value = 2.5f;
    EXPECT_DOUBLE_EQ(static_cast<double>(value), 2.5);
    fields++;
    EXPECT_TRUE(fields.IsEnd());
    EXPECT_EQ(Raised([&] { ++fields; }).m_strMessage, "CIDocFieldIterator::operator++: already pointing at the end");
    fields.First();
    EXPECT_EQ(Raised([&] { --fields; }).m_strMessage, "CIDocFieldIterator::operator--: already pointing at first field");
    // AG's offset of 4 matches where "xyz" landed in SDATA.
    EXPECT_EQ(fields["AG"].GetOffset(), 4);
    // A negative index yields the first field, AF.
    EXPECT_EQ(fields[-3].GetName(), P("AF"));
    // E1A has two fields, so index 2 is past the end.
    EXPECT_EQ(Raised([&] { fields[2]; }).m_strMessage,
              "CIDocFieldIterator::operator[]: index greater than total number of fields");
    EXPECT_EQ(Raised([&] { fields["ZZ"]; }).m_strMessage, "CIDocFieldIterator::operator[]: No field with such name: ZZ");
    it.Reset();
    // TOP has no segment type and so no fields to iterate.
    EXPECT_EQ(Raised([&] { (void)it.CreateFieldIterator(); }).m_strMessage,
              "CIDocIterator::CreateFieldIterator: Segment TOP has no field");
}

TEST_F(Navigation, CountsAndRepetitions) {
    // Shape under E2P: E1A*2, E1G@3[E1X], E1G@5[], E1G@6[], E1B@7*2; then E1Q at row 9.
    auto idoc = Build(m_host, {"E2P", "E2A", "E2A", "E2G", "E2X", "E2G", "E2G", "E2B", "E2B", "E2Q"});
    CIDocIterator it(idoc.get());
    it.FirstChild();
    struct Count { const char* name; int count; } counts[] = {
        {"E2G000", 3}, {"E2A000", 2}, {"E2B000", 2}, {"E2X000", 0}, {"E2NONE", 0},
    };
    // Counts take definition names of E2P's direct children only: E2X000 is 0 because E1X sits
    // inside E1G.
    for (const Count& c : counts) EXPECT_EQ(it.GetSegmentCount(c.name), c.count) << c.name;
    EXPECT_EQ(Raised([&] { (void)it.Field(0).GetSegmentCount("E2A000"); }).m_strMessage,
              "CIDocIterator::GetSegmentCount: Iterator no positioned on parent");

    // Occurrences count from 1: the second E1G is row 5, the third row 6, the second E1B row 8.
    struct Rep { const char* type; int n; int row; } found[] = {{"E1G", 2, 5}, {"E1G", 3, 6}, {"E1B", 2, 8}, {"E1A", 1, 1}};
    for (const Rep& r : found) {
        CIDocIterator at = it;
        EXPECT_EQ(at[r.type][r.n].GetRow(), r.row) << r.type << r.n;
    }
    // Out of range are 0, negatives and numbers past the count. E1X exists in the IDoc type but
    // not under E2P, so it is also "not found" here.
    for (const Rep& r : std::vector<Rep>{{"E1G", 4, 0}, {"E1G", 0, 0}, {"E1B", 3, 0}, {"E1B", -1, 0}, {"E1X", 1, 0}}) {
        CIDocIterator at = it;
        EXPECT_EQ(Raised([&] { at[r.type][r.n]; }).m_strMessage,
                  "CRepetition::operator[]: Nth occurrence of given segment does not exist")
            << r.type << r.n;
    }
    CIDocIterator at = it;
    // A type absent from the metadata raises a different message than a missing occurrence.
    EXPECT_EQ(Raised([&] { at["E1NONE"][1]; }).m_strMessage,
              "CRepetition::operator[]: Segment to be found does not exist in this IDoc type");
    CIDocIterator plain = it.Field(0);
    EXPECT_EQ(Raised([&] { plain["E1A"][1]; }).m_strMessage, "CRepetition::operator[]: Iterator not positioned on a parent");
}

// ---- Flat files ----

class FlatFile : public testing::Test {
protected:
    FlatFile() : m_host(1, Level2()) {}
    std::unique_ptr<CIDoc> Sample() {
        // A sending IDoc with its number, message type and one record each of Z2HEAD, Z2ITEM and
        // Z2TEXT.
        auto idoc = std::make_unique<CIDoc>("ZTYPE", "", "46C", m_host);
        idoc->SetControlField("DOCNUM", "0000000000004711");
        idoc->SetControlField("MESTYP", "ZORDER");
        AddRecord(*idoc, "Z2HEAD", "4711");
        AddRecord(*idoc, "Z2ITEM", "000010");
        AddRecord(*idoc, "Z2TEXT", "first line");
        idoc->BuildSegmentAccessTable();
        return idoc;
    }
    InTempDir m_dir;
    TestHost m_host;
};

TEST_F(FlatFile, RoundTripByteForByte) {
    auto idoc = Sample();
    // WriteToFile returns 1 on success and 0 on failure.
    ASSERT_EQ(idoc->WriteToFile("out.idoc"), 1);
    const std::string file = m_dir.Dir().read("out.idoc");
    // Control records are 524 bytes and data records 1063; each is written whole and followed by
    // one line feed.
    const std::string control(static_cast<const char*>(idoc->GetControlTable()->GetRow(0)), 524);
    // The header lines are the type, NOT_APPLICABLE for the empty extension, and the release.
    std::string expected = "ZTYPE\nNOT_APPLICABLE\n46C\n" + control + "\n";
    for (int r = 0; r < 3; ++r)
        expected += std::string(static_cast<const char*>(idoc->GetDataTable()->GetRow(r)), 1063) + "\n";
    EXPECT_EQ(file, expected);
    // Numbered before writing: SEGNUM and PSGNUM follow the tree.
    EXPECT_EQ(Get(*idoc->GetDataTable(), 2, "SEGNUM"), "000003");
    // Z2TEXT's parent is the Z2ITEM record, numbered 000002.
    EXPECT_EQ(Get(*idoc->GetDataTable(), 2, "PSGNUM"), "000002");

    CIDoc back("out.idoc", m_host);
    EXPECT_EQ(back.GetIDocNumber(), "0000000000004711");
    EXPECT_EQ(back.GetExtension(), "");
    EXPECT_EQ(back.GetIDocType(), "ZTYPE");
    // A file written after numbering reads back marked as numbered.
    EXPECT_EQ(back.IsNumbered(), 1);
    EXPECT_EQ(Shape(*back.GetTop()), "Z1HEAD@0*1 Z1ITEM@1[Z1TEXT@2*1]");
    ASSERT_EQ(back.WriteToFile("again.idoc"), 1);
    EXPECT_EQ(m_dir.Dir().read("again.idoc"), file);
}

TEST_F(FlatFile, LineEndsAndTheLastRecord) {
    auto idoc = Sample();
    ASSERT_EQ(idoc->WriteToFile("out.idoc"), 1);
    const std::string file = m_dir.Dir().read("out.idoc");
    std::string crlf;
    for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The control record starts right after "46C\n"; controlEnd is the byte after its own line
    // feed.
    const std::size_t controlEnd = file.find('\n', file.find("46C\n") + 4) + 1;
    struct Case { const char* what; std::string content; int records; } cases[] = {
        {"LF", file, 3},
        {"CR LF", crlf, 3},
        {"no line end after the last record", file.substr(0, file.size() - 1), 3},
        {"control record only", file.substr(0, controlEnd), 0},
        {"control record without its line end", file.substr(0, controlEnd - 1), 0},
        // As an editor leaves the file.
        {"an empty line after the last record", file + "\n", 3},
        {"empty lines after the last record, CR LF", crlf + "\r\n\r\n", 3},
        {"an empty line after the control record", file.substr(0, controlEnd) + "\n", 0},
    };
    for (const Case& c : cases) {
        m_dir.Dir().write("in.idoc", c.content);
        CIDoc back("in.idoc", m_host);
        // Trailing empty lines, CR LF ends and a missing last line end are all accepted without
        // adding or losing records.
        EXPECT_EQ(back.GetDataTable()->GetRowCount(), c.records) << c.what;
        EXPECT_EQ(back.GetIDocNumber(), "0000000000004711") << c.what;
    }
}

// Records are read by their length: a line feed or a carriage return inside one is data.
TEST_F(FlatFile, RecordsHoldingLineEndsReadBack) {
    auto idoc = Sample();
    CRfcTableParam& data = *idoc->GetDataTable();
    Put(data, 1, "SDATA", "a\nb");
    // 4 + 994 + 2 = 1000 characters fill SDATA from offset 63 to the record's last byte at 1063.
    // The record itself ends in CR LF before the file's own line feed, so only length-based
    // reading gets it right.
    Put(data, 2, "SDATA", "c\r\nd" + std::string(994, ' ') + "\r\n");
    ASSERT_EQ(idoc->WriteToFile("out.idoc"), 1);
    CIDoc back("out.idoc", m_host);
    ASSERT_EQ(back.GetDataTable()->GetRowCount(), 3);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(std::string(static_cast<const char*>(back.GetDataTable()->GetRow(r)), 1063),
                  std::string(static_cast<const char*>(data.GetRow(r)), 1063))
            << r;
    EXPECT_EQ(Get(*back.GetDataTable(), 1, "SDATA").substr(0, 3), "a\nb");
}

// An IDoc read from a file is numbered; adding a segment makes the numbers stale, so the
// next file is numbered afresh.
TEST_F(FlatFile, AddedSegmentsAreNumberedInTheNextFile) {
    auto idoc = Sample();
    // Four records before the file is written; each case reads the file again and adds a fifth
    // segment.
    idoc->AppendSegment("Z1ITEM");
    ASSERT_EQ(idoc->WriteToFile("four.idoc"), 1);
    struct Case { const char* what; std::function<void(CIDoc&)> add; std::vector<std::string> segnam, segnum, psgnum; } cases[] = {
        {"appended at the end", [](CIDoc& d) { d.AppendSegment("Z1TEXT"); },
         {"Z2HEAD", "Z2ITEM", "Z2TEXT", "Z2ITEM000", "Z2TEXT000"},
         {"000001", "000002", "000003", "000004", "000005"},
         {"000000", "000000", "000002", "000000", "000004"}},
        {"added into the first group", [](CIDoc& d) {
             // The first Z1ITEM is the second child of TOP. The new Z1TEXT lands after that
             // group's existing Z2TEXT, at row 3 with PSGNUM 000002.
             CSegAccessEntry* item = d.GetTop()->GetChild(1);
             ASSERT_EQ(d.AddSegment("Z1TEXT", CIDocIterator(&d, item, item->m_nFirstRow)), 1);
         },
         {"Z2HEAD", "Z2ITEM", "Z2TEXT", "Z2TEXT000", "Z2ITEM000"},
         {"000001", "000002", "000003", "000004", "000005"},
         {"000000", "000000", "000002", "000002", "000000"}},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh read of the same file, so the cases do not affect each
        // other.
        CIDoc read("four.idoc", m_host);
        ASSERT_EQ(read.IsNumbered(), 1);
        c.add(read);
        ASSERT_EQ(read.WriteToFile("five.idoc"), 1) << c.what;
        CIDoc back("five.idoc", m_host);
        const CRfcTableParam& data = *back.GetDataTable();
        ASSERT_EQ(data.GetRowCount(), 5) << c.what;
        for (int r = 0; r < 5; ++r) {
            EXPECT_EQ(TrimmedTrailingBlanks(Get(data, r, "SEGNAM")), c.segnam[r]) << c.what << " row " << r;
            EXPECT_EQ(Get(data, r, "SEGNUM"), c.segnum[r]) << c.what << " row " << r;
            EXPECT_EQ(Get(data, r, "PSGNUM"), c.psgnum[r]) << c.what << " row " << r;
        }
    }
}

TEST_F(FlatFile, CutOrShortRecordsAreRefused) {
    auto idoc = Sample();
    ASSERT_EQ(idoc->WriteToFile("out.idoc"), 1);
    const std::string file = m_dir.Dir().read("out.idoc");
    // Offset of the control record: just after the three header lines.
    const std::size_t control = file.find("46C\n") + 4;
    // 524 control bytes plus their line feed: the first data record starts here.
    const std::size_t firstData = control + 525;
    std::string shortRecord = file;
    shortRecord.erase(firstData + 100, 1);
    struct Case { const char* what; std::string content; const char* message; } cases[] = {
        {"header only", file.substr(0, control), "CIDoc constructor: IDoc file has no control record"},
        {"two header lines", "ZTYPE\nNOT_APPLICABLE\n", "CIDoc constructor: IDoc file has no control record"},
        {"control record cut", file.substr(0, control + 300), "CIDoc constructor: Record of wrong length in IDoc file, line 4"},
        {"data record cut", file.substr(0, firstData + 500), "CIDoc constructor: Record of wrong length in IDoc file, line 5"},
        {"data record one short", shortRecord, "CIDoc constructor: Record of wrong length in IDoc file, line 5"},
        {"data record one long", std::string(file).insert(firstData + 1063 + 10, "x"),
         "CIDoc constructor: Record of wrong length in IDoc file, line 6"},
        {"an empty line between records", std::string(file).insert(firstData + 1064, "\n"),
         "CIDoc constructor: Record of wrong length in IDoc file, line 6"},
        {"an empty line before the control record", std::string(file).insert(control, "\n"),
         "CIDoc constructor: Record of wrong length in IDoc file, line 4"},
        {"a CR without its LF", std::string(file).replace(firstData + 1063, 1, "\r"),
         "CIDoc constructor: Record of wrong length in IDoc file, line 5"},
    };
    for (const Case& c : cases) {
        m_dir.Dir().write("in.idoc", c.content);
        EXPECT_EQ(Raised([&] { CIDoc back("in.idoc", m_host); }).m_strMessage, c.message) << c.what;
    }
    EXPECT_EQ(Raised([&] { CIDoc back("missing.idoc", m_host); }).m_strMessage,
              "CIDoc constructor: Failure opening file to read IDoc");
    // A host built with 2 refuses to build an IDoc from a file at all.
    TestHost receiving(2, Level2());
    EXPECT_EQ(Raised([&] { CIDoc back("out.idoc", receiving); }).m_strMessage,
              "CIDoc::CIDoc(const string&, ...): Adding IDoc by file not allowed in outbound link");
}

TEST_F(FlatFile, AFailedWriteReportsZeroAndKeepsTheOldFile) {
    auto idoc = Sample();
    // A missing directory fails the write with 0 rather than raising.
    EXPECT_EQ(idoc->WriteToFile("no-such-dir/out.idoc"), 0);
    // A directory of that name cannot be replaced by the file.
    std::filesystem::create_directory(m_dir.Dir() / "taken");
    // Writing over a directory fails, and the directory is left as it was.
    EXPECT_EQ(idoc->WriteToFile("taken"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(m_dir.Dir() / "taken"));
}

}  // namespace
