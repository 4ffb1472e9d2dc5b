/*
 * Tests that an RSEIDOC5 report (.mtd) is read into a segment tree, both directly through
 * ReadReport and through CIDocMeta::Load. Load also writes a cache file starting "45B00" (.ido)
 * and reads that cache back once the report is gone. Each test writes its files into the fixture's
 * temporary directory, loads them by IDoc type and release, and checks segment names, types,
 * parents, occurrence limits and field layout. Other cases check that a damaged cache is treated
 * as a miss and rewritten, and that a failed load leaves no cache behind.
 */
#include "idocrept.h"

#include <gtest/gtest.h>

#include "idoccach.h"
#include "idocfixture.h"
#include "idocmeta.h"

namespace {

using idoctest::At;
using idoctest::InTempDir;
using idoctest::Join;
using idoctest::Raised;
using idoctest::SampleReport;
using idoctest::SegmentLine;

// Segment and field names compare as text padded to 30 characters, so every expected name goes
// through PaddedTo30.
std::string P(const std::string& s) { return PaddedTo30(s); }

// Each test gets its own temporary directory, so reports and caches written by one test never
// reach another.
class Report : public testing::Test {
protected:
    InTempDir m_dir;
};

TEST_F(Report, ReadsSegmentsFieldsAndParentsWithLfOrCrLf) {
    // The same report is read once with LF and once with CRLF line ends, and both must give
    // identical results, so a CR may never end up in a name or value.
    for (const char* end : {"\n", "\r\n"}) {
        m_dir.Dir().write("ZREP01_30F.mtd", Join(SampleReport(), end));
        CIDocMetaDataTree tree;
        ReadReport(tree, "ZREP01", "30F");
        const auto& s = tree.Segments();
        // ReadReport alone adds no TOP segment, so the tree holds the report's four definitions;
        // after Load there are five, with TOP first.
        ASSERT_EQ(s.size(), 4u) << "line end " << (end[0] == '\r' ? "CRLF" : "LF");
        EXPECT_EQ(s[0].GetName(), P("Z2HEADR"));
        EXPECT_EQ(s[0].GetType(), P("Z1HEADR"));
        EXPECT_EQ(s[0].GetParentName(), TopText());
        EXPECT_EQ(s[0].GetParentType(), TopText());
        EXPECT_EQ(s[0].GetMandatory(), 1);
        ASSERT_EQ(s[0].GetFieldCount(), 2);
        EXPECT_EQ(s[0].GetFields()[0].GetOffset(), 0);
        EXPECT_EQ(s[0].GetFields()[0].GetLength(), 35);
        EXPECT_EQ(s[0].GetFields()[0].GetKind(), 0);
        EXPECT_EQ(s[0].GetFields()[0].GetType(), "CHAR");
        EXPECT_EQ(s[0].GetFields()[1].GetName(), P("CURCY"));
        EXPECT_EQ(s[0].GetFields()[1].GetOffset(), 35);
        EXPECT_EQ(s[0].GetFields()[1].GetKind(), -1);
        // The group: limits of the group from its repetition line, mandatory from the group line.
        EXPECT_EQ(s[1].IsParent(), 1);
        EXPECT_EQ(s[1].GetMandatory(), 1);
        EXPECT_EQ(s[1].GetGroupMandatory(), 1);
        EXPECT_EQ(s[1].GetGroupMinOccurs(), 1);
        EXPECT_EQ(s[1].GetGroupMaxOccurs(), 999999999);
        EXPECT_EQ(s[1].GetMaxOccurs(), 1);
        EXPECT_EQ(s[1].GetFieldCount(), 1);
        EXPECT_EQ(s[2].GetParentName(), P("Z2ITEMS"));
        EXPECT_EQ(s[2].GetParentType(), P("Z1ITEMS"));
        // The report's '?' mandatory flag is kept as the character here; the cache stores it as 1,
        // as the next test checks.
        EXPECT_EQ(s[2].GetMandatory(), '?');
        EXPECT_EQ(s[2].GetMaxOccurs(), 99);
        EXPECT_EQ(s[2].GetFields()[0].GetLength(), 70);
        // Under the root the parent is TOP, whatever the line names.
        EXPECT_EQ(s[3].GetParentName(), TopText());
        EXPECT_EQ(s[3].GetParentType(), TopText());
        EXPECT_EQ(s[3].GetMandatory(), 0);
    }
}

TEST_F(Report, LoadedReportIsNumberedAndCachedAs45B00) {
    m_dir.Dir().write("ZREP01_30F.mtd", Join(SampleReport(), "\n"));
    CIDocMeta meta("ZREP01", "", "", "30F");
    meta.Load("30F");
    const auto& s = meta.GetTree().Segments();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].GetName(), TopText());
    // Load puts TOP at index 0 and numbers the segments in tree order, so the fifth segment gets
    // number 4.
    EXPECT_EQ(s[4].GetNumber(), 4);
    EXPECT_EQ(s[2].GetChildCount(), 1);
    const std::string cache = m_dir.Dir().read("ZREP01__30F.ido");
    ASSERT_EQ(cache.substr(0, 5), "45B00");
    // The '?' flag of the third definition is stored as 1.
    const std::size_t third = 25 + 176 + 2 * 48 + 176 + 48;
    // The 2-character mandatory flag sits 126 bytes into a segment definition.
    EXPECT_EQ(cache.substr(third + 126, 2), " 1");

    // The report is no longer needed once the cache exists.
    std::filesystem::remove(m_dir.Dir() / "ZREP01_30F.mtd");
    // With the report removed, only the cache can supply the five segments.
    CIDocMeta again("ZREP01", "", "", "30F");
    again.Load("30F");
    EXPECT_EQ(again.GetTree().GetSegmentCount(), 5);
}

// A cache file that cannot be used is a cache miss: the report is read again and the file
// rewritten, never an error that stays until someone deletes the file.
TEST_F(Report, ADamagedCacheIsReadAgainAndRewritten) {
    m_dir.Dir().write("ZREP01_30F.mtd", Join(SampleReport(), "\n"));
    CIDocMeta("ZREP01", "", "", "30F").Load("30F");
    const std::string good = m_dir.Dir().read("ZREP01__30F.ido");
    auto changed = [&](const std::string& from, const std::string& to) { return idoctest::Changed(good, from, to); };
    // Offsets into the first definition after the 25-byte header: 148 holds its 2-character level,
    // which is set to 0 in the level case.
    const std::size_t header = 25;
    struct Case { const char* what; std::string file; } cases[] = {
        {"a child's name flipped", changed("Z2TEXTS", "Z8TEXTS")},
        {"a top-level name flipped", changed("Z2HEADR", "Z8HEADR")},
        {"a type flipped", changed("Z1HEADR", "X1HEADR")},
        {"level 0", std::string(good).replace(header + 148, 2, " 0")},
        {"cut", good.substr(0, good.size() / 2)},
    };
    // Each damaged cache replaces the good one; Load must rebuild the tree from the report and
    // rewrite the cache byte for byte as it was.
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir.Dir() / "ZREP01__30F.ido");
        m_dir.Dir().write("ZREP01__30F.ido", c.file);
        CIDocMeta meta("ZREP01", "", "", "30F");
        meta.Load("30F");
        EXPECT_EQ(meta.GetTree().GetSegmentCount(), 5) << c.what;
        EXPECT_EQ(meta.GetTree().GetSegment(3).GetName(), P("Z2TEXTS")) << c.what;
        EXPECT_EQ(m_dir.Dir().read("ZREP01__30F.ido"), good) << c.what;
    }
    // Bytes changed within the format are not detected (the file has no checksum): the
    // changed value is used.
    std::filesystem::remove(m_dir.Dir() / "ZREP01__30F.ido");
    // The 10-character minimum-occurrence field at offset 128 is set to 7; with the report also
    // removed, the value can only come from the cache.
    m_dir.Dir().write("ZREP01__30F.ido", std::string(good).replace(header + 128, 10, "         7"));
    std::filesystem::remove(m_dir.Dir() / "ZREP01_30F.mtd");
    CIDocMeta meta("ZREP01", "", "", "30F");
    meta.Load("30F");
    EXPECT_EQ(meta.GetTree().GetSegment(1).GetMinOccurs(), 7);
}

TEST_F(Report, FailuresCacheNothing) {
    // Replaces the "Position from byte" line that carries 000091 with one whose position, at
    // column 50, is the given one.
    auto withField = [](const std::string& position) {
        std::vector<std::string> lines = SampleReport();
        for (std::string& l : lines)
            if (l.find("Position from byte") != std::string::npos && l.find("000091") != std::string::npos)
                l = At({{2, "Position from byte"}, {50, position}});
        return Join(lines, "\n");
    };
    struct Case { const char* what; std::string report; std::string message; } cases[] = {
        {"no segments", "RSEIDOC5\n\nnothing here\n", "RSEIDOC5 report holds no segment definition: ZREP01_30F.mtd"},
        {"field before the segment data", withField("000040"), "CIDocMeta: Field lies outside the segment data"},
        {"field beyond the segment data", withField("001054"), "CIDocMeta: Field lies outside the segment data"},
        {"segment that is no type", Join({SegmentLine("Z2HEADR", "Z1HEADR", "", ""), "", "", "",
                                           At({{2, "description of field"}, {62, "X2HEADR"}})},
                                          "\n"),
         "CIDocDataSegment constructor(string): " + P("X2HEADR") + " does not form name or type of a segment"},
    };
    for (const Case& c : cases) {
        m_dir.Dir().write("ZREP01_30F.mtd", c.report);
        CIDocMeta meta("ZREP01", "", "", "30F");
        // Raised runs the load and returns the IDOC_ERROR_INFO it throws.
        const IDOC_ERROR_INFO e = Raised([&] { meta.Load("30F"); });
        EXPECT_EQ(e.m_strMessage, c.message) << c.what;
        // A failed load must not leave a cache that a later load would use.
        EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / "ZREP01__30F.ido")) << c.what;
    }
    // With neither report nor cache present, the error names the report file and carries the IDoc
    // type and release.
    std::filesystem::remove(m_dir.Dir() / "ZREP01_30F.mtd");
    CIDocMeta meta("ZREP01", "", "", "30F");
    const IDOC_ERROR_INFO e = Raised([&] { meta.Load("30F"); });
    EXPECT_EQ(e.m_strMessage, "Unable to open RSEIDOC5 report: ZREP01_30F.mtd");
    EXPECT_EQ(e.m_strIDocType, "ZREP01");
    EXPECT_EQ(e.m_strRelease, "30F");
}

}  // namespace
