// Adding segments to an IDoc: the tree that AppendSegment and AddSegment keep must always be
// the tree that BuildSegmentAccessTable makes from the same records.
#include <gtest/gtest.h>

#include <random>

#include "idocdoc.h"
#include "idocfixture.h"
#include "idociter.h"

namespace {

using idoctest::Build;
using idoctest::Get;
using idoctest::Level1;
using idoctest::Level2;
using idoctest::Raised;
using idoctest::Seg;
using idoctest::Shape;
using idoctest::TestHost;

// Pads a type to the 30-character form in which error infos and entry m_strType values are
// compared.
std::string P(const std::string& s) { return PaddedTo30(s); }

// Collects each data row's SEGNAM with trailing blanks trimmed, in row order, so the records can
// be fed back into Build.
std::vector<std::string> Segnams(const CIDoc& idoc) {
    std::vector<std::string> out;
    for (int r = 0; r < idoc.GetDataTable()->GetRowCount(); ++r)
        out.push_back(TrimmedTrailingBlanks(Get(*idoc.GetDataTable(), r, "SEGNAM")));
    return out;
}

// The tree BuildSegmentAccessTable makes from the IDoc's records.
std::string RebuiltShape(TestHost& host, const CIDoc& idoc) {
    // The fresh IDoc gets its tree only from the record names, so its Shape is a reference for the
    // tree that the incremental calls have kept.
    auto rebuilt = Build(host, Segnams(idoc));
    return Shape(*rebuilt->GetTop());
}

// Rows in the order of a depth-first walk.
void Walk(const CSegAccessEntry& e, std::vector<int>& rows) {
    // A group entry stands for its own record followed by its subtree, and a plain entry stands
    // for m_nCount consecutive rows. For "E1P@0[E1A@1*2 E1G@3[E1X@4*1]]" the walk gives 0,1,2,3,4,
    // so a correct tree lists the rows in record order.
    for (int i = 0; i < e.GetChildCount(); ++i) {
        const CSegAccessEntry& c = *e.GetChild(i);
        if (c.m_bGroup) {
            rows.push_back(c.m_nFirstRow);
            Walk(c, rows);
        } else {
            for (int r = 0; r < c.m_nCount; ++r) rows.push_back(c.m_nFirstRow + r);
        }
    }
}

// A random valid IDoc below `parent`: each child definition in metadata order, up to its
// maximum (at most 3) times, groups filled recursively.
void RandomIDoc(const std::vector<Seg>& meta, const std::string& parent, std::mt19937& rng,
                std::vector<std::string>& types) {
    // Only definitions whose parentType equals parent are children, and visiting them in metadata
    // order keeps siblings in an allowed order. n may be 0, which leaves the child out. Each group
    // occurrence is followed at once by its own children, as in the records.
    for (const Seg& s : meta) {
        if (s.parentType != parent) continue;
        const int n = std::uniform_int_distribution<int>(0, std::min(s.max, 3))(rng);
        for (int i = 0; i < n; ++i) {
            types.push_back(s.type);
            if (s.group) RandomIDoc(meta, s.type, rng, types);
        }
    }
}

// ---- AppendSegment ----

TEST(AppendSegment, ATopLevelSegmentInANewIDoc) {
    // Appending to an empty IDoc opens the first top-level entry. The record's SEGNAM comes from
    // the type, with the second character made '2' and "000" appended, and HLEVEL "02" marks a
    // top-level child.
    TestHost host(1, Level2());
    CIDoc idoc("ZTYPE", "", "46C", host);
    CIDocIterator it = idoc.AppendSegment("Z1HEAD");
    EXPECT_EQ(it.GetRow(), 0);
    EXPECT_EQ(it.GetEntry(), idoc.GetTop()->GetChild(0));
    // Shape prints type@firstRow*count, with a group's children in brackets.
    EXPECT_EQ(Shape(*idoc.GetTop()), "Z1HEAD@0*1");
    const CRfcTableParam& data = *idoc.GetDataTable();
    EXPECT_EQ(Get(data, 0, "SEGNAM"), P("Z2HEAD000"));
    EXPECT_EQ(Get(data, 0, "HLEVEL"), "02");
    EXPECT_EQ(Get(data, 0, "PSGNUM"), "000000");
    EXPECT_EQ(Get(data, 0, "SEGNUM"), "      ") << "numbered when sent";
    EXPECT_EQ(Get(data, 0, "DOCNUM"), std::string(16, ' '));
    EXPECT_EQ(Get(data, 0, "MANDT"), "   ");
    // The iterator writes into the new record.
    *it.Field("ORDERNO") = "4711";
    EXPECT_EQ(Get(data, 0, "SDATA").substr(0, 10), "4711      ");
}

// With the 3.x control and data layouts, TABNAM repeats SEGNAM and DTINT2 stays blank. Z1TEXT
// under Z1ITEM is one level deeper, so its HLEVEL is "03".
TEST(AppendSegment, RecordsBefore40GetTabnamAndDtint2) {
    TestHost host(1, Level2());
    host.SetLayouts(idoctest::Table("IDOC_CONTROL", idoctest::ControlRecord3x()),
                    idoctest::Table("IDOC_DATA", idoctest::DataRecord3x()));
    CIDoc idoc("ZTYPE", "", "31I", host);
    idoc.AppendSegment("Z1ITEM");
    idoc.AppendSegment("Z1TEXT");
    const CRfcTableParam& data = *idoc.GetDataTable();
    EXPECT_EQ(Get(data, 1, "SEGNAM"), "Z2TEXT000 ");
    EXPECT_EQ(Get(data, 1, "TABNAM"), "Z2TEXT000 ");
    EXPECT_EQ(Get(data, 1, "HLEVEL"), "03");
    EXPECT_EQ(Get(data, 1, "DTINT2"), "  ");
}

// A repetition joins the entry of its run and raises the count rather than adding an entry. Past
// the maximum, the append raises an error and the row count stays at 3.
TEST(AppendSegment, RepetitionsShareOneEntryUpToTheirMaximum) {
    std::vector<Seg> meta = Level2();
    meta[2].max = 2;  // Z1TEXT
    TestHost host(1, meta);
    CIDoc idoc("ZTYPE", "", "46C", host);
    idoc.AppendSegment("Z1ITEM");
    idoc.AppendSegment("Z1TEXT");
    CIDocIterator second = idoc.AppendSegment("Z1TEXT");
    EXPECT_EQ(second.GetRow(), 2);
    EXPECT_EQ(Shape(*idoc.GetTop()), "Z1ITEM@0[Z1TEXT@1*2]");
    const IDOC_ERROR_INFO e = Raised([&] { idoc.AppendSegment("Z1TEXT"); });
    EXPECT_EQ(e.m_strMessage, "Adding this segment exceeds maximum allowed number of repetition");
    EXPECT_EQ(Shape(*idoc.GetTop()), "Z1ITEM@0[Z1TEXT@1*2]");
    EXPECT_EQ(idoc.GetDataTable()->GetRowCount(), 3);
}

// Each refusal must raise an error carrying the message, the padded type, the IDoc type and the
// IDoc number. It must leave the tree and the row count as they were before the call.
TEST(AppendSegment, RefusalsChangeNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> before;
        const char* type;
        const char* message;
    } cases[] = {
        {"unknown type", {"E1P"}, "E1NONE", "No such segment type found in metadata table"},
        {"a child of no open group", {}, "E1X", "Segment to be appended does not belong to any currently active segment group"},
        {"the group of the child is closed", {"E1P", "E1G", "E1X", "E1B"}, "E1X",
         "Segment to be appended does not belong to any currently active segment group"},
        {"before the last sibling", {"E1P", "E1B"}, "E1A", "Segment to be appended is in wrong position"},
        {"a plain segment too often", {"E1Q"}, "E1Q", "Adding this segment exceeds maximum allowed number of repetition"},
        {"a group too often", {"E1P", "E1G", "E1G", "E1G"}, "E1G",
         "Adding this segment exceeds maximum allowed number of repetition"},
    };
    for (const Case& c : cases) {
        TestHost host(1, Level1());
        CIDoc idoc("ZTYPE", "", "46C", host);
        // The number is set so that the error info must carry it back.
        idoc.SetIDocNumber("0000000000000042");
        for (const std::string& t : c.before) idoc.AppendSegment(t);
        const std::string shape = Shape(*idoc.GetTop());
        const IDOC_ERROR_INFO e = Raised([&] { idoc.AppendSegment(c.type); });
        EXPECT_EQ(e.m_strMessage, c.message) << c.what;
        EXPECT_EQ(e.m_strSegmentType, P(c.type)) << c.what;
        EXPECT_EQ(e.m_strIDocType, "ZTYPE") << c.what;
        EXPECT_EQ(e.m_strIDocNumber, "0000000000000042") << c.what;
        EXPECT_EQ(Shape(*idoc.GetTop()), shape) << c.what;
        EXPECT_EQ(idoc.GetDataTable()->GetRowCount(), static_cast<int>(c.before.size())) << c.what;
    }
}

// Random valid record lists appended in order must each land on the next row. The walk and the
// rebuilt tree must both agree with that order.
TEST(AppendSegment, RandomValidIDocsGiveTheTreeTheBuildGives) {
    for (const std::vector<Seg>& meta : {Level1(), Level2()}) {
        // The fixed seed makes every run produce the same IDocs, so a failing round number can be
        // reproduced.
        std::mt19937 rng(20240);
        for (int round = 0; round < 150; ++round) {
            std::vector<std::string> types;
            RandomIDoc(meta, "", rng, types);
            TestHost host(1, meta);
            CIDoc idoc("ZTYPE", "", "46C", host);
            for (std::size_t i = 0; i < types.size(); ++i) {
                CIDocIterator it = idoc.AppendSegment(types[i]);
                // The list is already in valid record order, so no append may insert in the
                // middle.
                ASSERT_EQ(it.GetRow(), static_cast<int>(i)) << "round " << round;
                ASSERT_EQ(it.GetEntry()->m_strType, P(types[i])) << "round " << round;
            }
            std::vector<int> rows;
            Walk(*idoc.GetTop(), rows);
            std::vector<int> expected(types.size());
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
            ASSERT_EQ(rows, expected) << "round " << round;
            if (!types.empty()) {
                ASSERT_EQ(Shape(*idoc.GetTop()), RebuiltShape(host, idoc)) << "round " << round;
            }
        }
    }
}

// ---- AddSegment ----

// An iterator on the entry reached by child indexes from TOP.
CIDocIterator On(CIDoc& idoc, const std::vector<int>& path) {
    // TOP has no record, so its iterator row is -1, and an empty path yields TOP. Any other entry
    // is addressed at its first row.
    CSegAccessEntry* e = idoc.GetTop();
    for (int i : path) e = e->GetChild(i);
    return CIDocIterator(&idoc, e, e == idoc.GetTop() ? -1 : e->m_nFirstRow);
}

// Each case inserts one record into a built IDoc under the group at the given path. It checks the
// row it lands on and that every later entry's first row moved down by one. For "a repetition of a
// plain child", E1A@1*1 becomes E1A@1*2 and E1G moves from row 2 to row 3.
TEST(AddSegment, InsertsWhereTheMetadataOrderPutsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::vector<int> group;
        const char* type;
        int row;
        const char* shape;
    } cases[] = {
        {"a repetition of a plain child", {"E2P", "E2A", "E2G", "E2X", "E2B", "E2Q"}, {0}, "E1A", 2,
         "E1P@0[E1A@1*2 E1G@3[E1X@4*1] E1B@5*1] E1Q@6*1"},
        {"before the first later child", {"E2P", "E2G", "E2X", "E2B", "E2Q"}, {0}, "E1A", 1,
         "E1P@0[E1A@1*1 E1G@2[E1X@3*1] E1B@4*1] E1Q@5*1"},
        {"after a plain last child", {"E2P", "E2A", "E2Q"}, {0}, "E1B", 2, "E1P@0[E1A@1*1 E1B@2*1] E1Q@3*1"},
        {"a group after the last of its kind", {"E2P", "E2A", "E2G", "E2X", "E2B", "E2Q"}, {0}, "E1G", 4,
         "E1P@0[E1A@1*1 E1G@2[E1X@3*1] E1G@4[] E1B@5*1] E1Q@6*1"},
        {"after a group that ends its parent", {"E2P", "E2G", "E2P", "E2A", "E2Q"}, {0}, "E1B", 2,
         "E1P@0[E1G@1[] E1B@2*1] E1P@3[E1A@4*1] E1Q@5*1"},
        {"into an empty group, shifting outer lists", {"E2P", "E2G", "E2B", "E2Q"}, {0, 0}, "E1X", 2,
         "E1P@0[E1G@1[E1X@2*1] E1B@3*1] E1Q@4*1"},
        {"at the end of the records", {"E2P", "E2A", "E2G", "E2X"}, {0, 1}, "E1X", 4,
         "E1P@0[E1A@1*1 E1G@2[E1X@3*2]]"},
        // The last child repeats: the run stays together and the new record follows it.
        {"after a run that ends the group", {"E2P", "E2A", "E2A", "E2A", "E2Q"}, {0}, "E1B", 4,
         "E1P@0[E1A@1*3 E1B@4*1] E1Q@5*1"},
        {"after a repeated group", {"E2P", "E2G", "E2X", "E2G", "E2X", "E2X", "E2Q"}, {0}, "E1B", 6,
         "E1P@0[E1G@1[E1X@2*1] E1G@3[E1X@4*2] E1B@6*1] E1Q@7*1"},
    };
    for (const Case& c : cases) {
        TestHost host(1, Level1());
        auto idoc = Build(host, c.records);
        idoc->SetIDocNumber("0000000000004711");
        // A return of 1 means the record went in.
        ASSERT_EQ(idoc->AddSegment(c.type, On(*idoc, c.group)), 1) << c.what;
        EXPECT_EQ(Shape(*idoc->GetTop()), c.shape) << c.what;
        // The incrementally kept tree must also equal the tree rebuilt from the records.
        EXPECT_EQ(Shape(*idoc->GetTop()), RebuiltShape(host, *idoc)) << c.what;
        const CRfcTableParam& data = *idoc->GetDataTable();
        std::string name = c.type;
        // The expected SEGNAM is the type with its second character set to '2' and "000" appended,
        // so E1A gives E2A000.
        name[2 - 1] = '2';
        EXPECT_EQ(TrimmedTrailingBlanks(Get(data, c.row, "SEGNAM")), name + "000") << c.what;
        EXPECT_EQ(Get(data, c.row, "DOCNUM"), "0000000000004711") << c.what;
        // A one-index path puts the parent at HLEVEL 02, so its child is at 02. A two-index path
        // puts the parent one level deeper, so the child is at 03.
        EXPECT_EQ(Get(data, c.row, "HLEVEL"), c.group.size() == 1 ? "02" : "03") << c.what;
    }
}

// Unlike AppendSegment, AddSegment reports a refusal by returning 0 without throwing. Neither the
// tree nor the rows may change.
TEST(AddSegment, RefusalsReturnZeroAndChangeNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> records;
        std::vector<int> group;
        const char* type;
    } cases[] = {
        {"iterator on TOP", {"E2P", "E2Q"}, {}, "E1Q"},
        {"iterator on a plain segment", {"E2P", "E2A"}, {0, 0}, "E1X"},
        {"not a child of the group", {"E2P", "E2A"}, {0}, "E1X"},
        {"unknown type", {"E2P"}, {0}, "E1NONE"},
        {"no type at all", {"E2P"}, {0}, "X9"},
        {"a plain child too often", {"E2P", "E2B", "E2B"}, {0}, "E1B"},
        {"a group too often", {"E2P", "E2G", "E2G", "E2G"}, {0}, "E1G"},
    };
    for (const Case& c : cases) {
        TestHost host(1, Level1());
        auto idoc = Build(host, c.records);
        const std::string shape = Shape(*idoc->GetTop());
        // The -1 start makes a thrown call also fail the check for 0.
        int result = -1;
        EXPECT_NO_THROW(result = idoc->AddSegment(c.type, On(*idoc, c.group))) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(Shape(*idoc->GetTop()), shape) << c.what;
        EXPECT_EQ(idoc->GetDataTable()->GetRowCount(), static_cast<int>(c.records.size())) << c.what;
    }
    // An iterator of another IDoc.
    TestHost host(1, Level1());
    auto a = Build(host, {"E2P"});
    auto b = Build(host, {"E2P"});
    // The iterator addresses b's entry, so a must refuse it and keep its single row.
    EXPECT_EQ(a->AddSegment("E1A", On(*b, {0})), 0);
    EXPECT_EQ(a->GetDataTable()->GetRowCount(), 1);
}

// FindInsertPosition only plans the insertion. E1A under E1P joins the existing E1A run at row 1,
// so the plan puts it at row 2 and needs no new entry. The count must stay 1 until the record is
// actually added.
TEST(AddSegment, PlanningLeavesTheTreeAlone) {
    TestHost host(1, Level1());
    auto idoc = Build(host, {"E2P", "E2A", "E2Q"});
    const std::string shape = Shape(*idoc->GetTop());
    const CIDoc::CInsertPlan plan = idoc->FindInsertPosition("E1A", On(*idoc, {0}));
    EXPECT_EQ(plan.nRow, 2);
    EXPECT_FALSE(plan.bNewEntry);
    EXPECT_EQ(Shape(*idoc->GetTop()), shape) << "the count grows only when the record is in";
}

}  // namespace
