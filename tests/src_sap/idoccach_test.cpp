/*
 * Checks the two metadata cache file formats: 45B00 uses fixed-width columns and 45B01 puts one
 * value per line. Each format is tested by writing a sample segment tree, comparing the file byte
 * for byte, reading it back and writing it again. Every test runs in a temporary directory held by
 * m_dir. Traced raises the debug level to 2 and captures stdout only while one call runs, so a
 * test can look for the trace line that call prints. The remaining tests cut, alter or widen the
 * file or the tree and expect the call to fail: a failed read must leave the tree empty, and a
 * refused write must leave no file.
 */
#include "idoccach.h"

#include <gtest/gtest.h>

#include <climits>

#include "idocfixture.h"
#include "idocmeta.h"
#include "settings.h"

namespace {

using idoctest::InTempDir;

// The expected files below use this padding for every name and type column and for the IDOEND
// marker of 45B00.
std::string P(const std::string& s) { return PaddedTo30(s); }

// A small metadata tree: a plain top segment with two fields (one of kind -1), a group
// head with a child whose mandatory flag is '?', its reference type empty or not.
CIDocMetaDataTree SampleTree() {
    CIDocMetaDataTree tree;
    // The head segment carries the reference type E1REF and INT_MAX as a limit, which 45B00 must
    // print as 2147483647 in a 10-character column and read back as INT_MAX.
    CIDocDataSegment head(1, P("E2EDK01005"), P("E1EDK01"), 357, TopText(), TopText(), -1, 0, 1, 1, INT_MAX, 10, 0, 0,
                          0, 1, "E1REF");
    head.AddField(CIDocFieldDef(P("BELNR"), 0, 35, "CHAR", 0));
    // A field with an empty type and kind -1. 45B00 writes the type as four blanks and the kind as
    // "-1". 45B01 writes the type as X, and X is what comes back.
    head.AddField(CIDocFieldDef(P("KIND"), 35, 3, "", -1));
    CIDocDataSegment group(2, P("E2EDP01"), P("E1EDP01"), 12, TopText(), TopText(), -1, 1, 0, 1, 1, 1, 1, 0, 999999, 0,
                           "");
    group.AddField(CIDocFieldDef(P("POSEX"), 0, 6, "NUMC", 0));
    // The '?' passed as mandatory flag is written as 1 in both formats and reads back as
    // GetMandatory() == 1.
    CIDocDataSegment child(3, P("E2EDP19"), P("E1EDP19"), 70, P("E2EDP01"), P("E1EDP01"), -1, 0, '?', 0, 5, 2, 0, 0, 0,
                           0, "");
    tree.Segments() = {head, group, child};
    // Called after the list is assigned, so the segments are linked before writing; the read-back
    // checks expect the group to have one child.
    BuildHierarchy(tree.Segments());
    tree.SetIDOCTYP("ORDERS01");
    tree.SetDESCRP("Orders");
    return tree;
}

class Cache : public testing::Test {
protected:
    // Resets the debug level even if a test ends early, so trace output never leaks into the next
    // test.
    void TearDown() override { CopySetting(g_Settings.m_szDebugLevel, ""); }
    // The trace lines a call writes, seen on the console at debug level 2.
    template <class Fn>
    std::string Traced(Fn f) {
        // The level is set only around f, so calls outside Traced in the same test print no trace
        // lines to the console.
        CopySetting(g_Settings.m_szDebugLevel, "2");
        testing::internal::CaptureStdout();
        f();
        std::string out = testing::internal::GetCapturedStdout();
        CopySetting(g_Settings.m_szDebugLevel, "");
        return out;
    }
    InTempDir m_dir;
};

TEST_F(Cache, Format45B00ByteForByte) {
    // The header is the format word (5), the type (8), eight blanks and the release "31H " in four
    // characters: 25 bytes before the first segment.
    ASSERT_TRUE(WriteMetaFile45B00(SampleTree(), "ORDERS01", "", "31H"));
    // Each segment is written as name, type, numeric columns, a 4-character field count, and then
    // one entry per field. A field entry is name, 6-character offset, 6-character length,
    // 2-character kind and 4-character type. Counts and offsets are right-aligned in blanks.
    const std::string expected =
        "45B00" "ORDERS01" "        " "31H " +
        P("E2EDK01005") + P("E1EDK01") + " 357" + TopText() + TopText() + " 0" + " 1" + "         1" + "2147483647" +
        "10" + " 0" + "         0" + "         0" + "   2" +
        P("BELNR") + "     0" + "    35" + " 0" + "CHAR" +
        P("KIND") + "    35" + "     3" + "-1" + "    " +
        P("E2EDP01") + P("E1EDP01") + "  12" + TopText() + TopText() + " 1" + " 0" + "         1" + "         1" +
        " 1" + " 1" + "         0" + "    999999" + "   1" +
        P("POSEX") + "     0" + "     6" + " 0" + "NUMC" +
        P("E2EDP19") + P("E1EDP19") + "  70" + P("E2EDP01") + P("E1EDP01") + " 0" + " 1" + "         0" +
        "         5" + " 2" + " 0" + "         0" + "         0" + "   0" +
        P("IDOEND");
    // With an empty extension the file name is the type, two underscores and the release.
    EXPECT_EQ(m_dir.Dir().read("ORDERS01__31H.ido"), expected);

    CIDocMetaDataTree back;
    ASSERT_TRUE(ReadMetaFile45B00(back, "ORDERS01", "", "31H"));
    const auto& list = back.Segments();
    ASSERT_EQ(list.size(), 3u);
    // 45B00 has no reference type or number column; these checks cover the columns it does carry.
    EXPECT_EQ(list[0].GetMinOccurs(), 1);
    EXPECT_EQ(list[0].GetMaxOccurs(), INT_MAX);
    EXPECT_EQ(list[0].GetLevel(), 10);
    EXPECT_EQ(list[0].GetFields()[1].GetKind(), -1);
    EXPECT_EQ(list[0].GetFields()[0].GetType(), "CHAR");
    EXPECT_EQ(list[2].GetMandatory(), 1);
    EXPECT_EQ(list[2].GetNumber(), 3) << "numbered in list order";
    EXPECT_EQ(list[1].GetChildCount(), 1);
    // Written again, the file is the same.
    ASSERT_TRUE(WriteMetaFile45B00(back, "ORDERS01", "", "31H"));
    EXPECT_EQ(m_dir.Dir().read("ORDERS01__31H.ido"), expected);
}

TEST_F(Cache, Format45B01ByteForByte) {
    ASSERT_TRUE(WriteMetaFile45B01(SampleTree(), "ORDERS01", "", "46C"));
    // 45B01 puts the empty extension as NOT_APPLICABLE, repeats the type and carries the
    // description Orders. Each segment ends with its reference type (an empty line for none), its
    // number and its field count.
    const std::string expected = "45B01\nORDERS01\nNOT_APPLICABLE\n46C\n"
                                 "ORDERS01\n\n\nOrders\n\n\n\n\n\n" +
                                 P("E2EDK01005") + "\n" + P("E1EDK01") + "\n357\n" + TopText() + "\n" + TopText() +
                                 "\n0\n1\n1\n2147483647\n10\n0\n0\n0\n1\nE1REF\n1\n2\n" +
                                 P("BELNR") + "\n0\n35\n0\nCHAR\n" + P("KIND") + "\n35\n3\n-1\nX\n" +
                                 P("E2EDP01") + "\n" + P("E1EDP01") + "\n12\n" + TopText() + "\n" + TopText() +
                                 "\n1\n0\n1\n1\n1\n1\n0\n999999\n0\n\n2\n1\n" +
                                 P("POSEX") + "\n0\n6\n0\nNUMC\n" +
                                 P("E2EDP19") + "\n" + P("E1EDP19") + "\n70\n" + P("E2EDP01") + "\n" + P("E1EDP01") +
                                 "\n0\n1\n0\n5\n2\n0\n0\n0\n0\n\n3\n0\n" +
                                 "IDOEND";
    EXPECT_EQ(m_dir.Dir().read("ORDERS01__46C.ido"), expected);

    CIDocMetaDataTree back;
    ASSERT_TRUE(ReadMetaFile45B01(back, "ORDERS01", "", "46C"));
    const auto& list = back.Segments();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].GetRefSegType(), "E1REF");
    EXPECT_EQ(list[1].GetRefSegType(), "");
    EXPECT_EQ(list[1].GetNumber(), 2) << "the number after an empty reference type";
    // The empty type written as X does not come back empty.
    EXPECT_EQ(list[0].GetFields()[1].GetType(), "X");
    EXPECT_EQ(back.GetDESCRP(), "Orders");
    EXPECT_EQ(list[1].GetChildCount(), 1);
    ASSERT_TRUE(WriteMetaFile45B01(back, "ORDERS01", "", "46C"));
    EXPECT_EQ(m_dir.Dir().read("ORDERS01__46C.ido"), expected);
    // No temporary file is left beside the cache.
    int files = 0;
    // Only ORDERS01__46C.ido may remain after the two writes.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Dir().path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

// Every cut of a file is refused: only a file that reaches its end marker is read.
TEST_F(Cache, TruncatedFilesAreRefused) {
    // Pairs each release with its writer and reader so one loop covers both formats.
    struct Format {
        const char* release;
        bool (*write)(const CIDocMetaDataTree&, const std::string&, const std::string&, const std::string&);
        bool (*read)(CIDocMetaDataTree&, const std::string&, const std::string&, const std::string&);
    } formats[] = {{"31H", &WriteMetaFile45B00, &ReadMetaFile45B00}, {"46C", &WriteMetaFile45B01, &ReadMetaFile45B01}};
    for (const Format& f : formats) {
        ASSERT_TRUE(f.write(SampleTree(), "ORDERS01", "", f.release));
        const std::string name = std::string("ORDERS01__") + f.release + ".ido";
        const std::string whole = m_dir.Dir().read(name);
        // Every proper prefix is tried, from the empty file up to the last byte before the end.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            // A new file each time: overwriting one in place makes the file system flush it.
            std::filesystem::remove(m_dir.Dir() / name);
            m_dir.Dir().write(name, whole.substr(0, cut));
            CIDocMetaDataTree tree;
            // A description set beforehand must be cleared as well, so a failed read leaves no
            // part of an old or partly read tree.
            tree.SetDESCRP("before");
            ASSERT_FALSE(f.read(tree, "ORDERS01", "", f.release)) << f.release << " cut at " << cut;
            ASSERT_TRUE(tree.Segments().empty());
            ASSERT_EQ(tree.GetDESCRP(), "");
        }
        // The complete file followed by a second marker must also be refused, not read up to the
        // first one.
        m_dir.Dir().write(name, whole + "IDOEND");
        CIDocMetaDataTree tree;
        EXPECT_FALSE(f.read(tree, "ORDERS01", "", f.release)) << "bytes behind the end marker";
    }
}

// The text with the last occurrence of `from` replaced.
std::string Replaced(const std::string& text, const std::string& from, const std::string& to) {
    // On a miss, the EXPECT fails and the text comes back unchanged; the case then also fails its
    // refusal check.
    const std::size_t at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : std::string(text).replace(at, from.size(), to);
}

TEST_F(Cache, DamagedOrForeignFilesAreRefused) {
    ASSERT_TRUE(WriteMetaFile45B00(SampleTree(), "ORDERS01", "", "31H"));
    const std::string b00 = m_dir.Dir().read("ORDERS01__31H.ido");
    ASSERT_TRUE(WriteMetaFile45B01(SampleTree(), "ORDERS01", "", "46C"));
    const std::string b01 = m_dir.Dir().read("ORDERS01__46C.ido");
    // 5 + 8 + 8 + 4 header bytes. The offsets below count from here through the columns of the
    // expected 45B00 string. The widths they replace fit those columns: 10 for a count, 2 for the
    // level "10", 4 for the field count "   2". The first field begins at 176, with its offset 30
    // bytes in and its length 6 after that.
    const std::size_t record = 25;  // the first definition in 45B00
    // Most cases pass an empty trace text, and finding an empty string always succeeds. So only
    // the two release mismatches check what is printed.
    struct Case { const char* what; std::string file; bool b00; const char* trace; } cases[] = {
        {"letters in a number column", std::string(b00).replace(record + 128, 10, "   1x     "), true, ""},
        {"blank number column", std::string(b00).replace(record + 148, 2, "  "), true, ""},
        {"field beyond the segment data", std::string(b00).replace(record + 176 + 30, 6, "   999"), true, ""},
        {"negative field count", std::string(b00).replace(record + 172, 4, "  -1"), true, ""},
        {"other release", std::string(b00).replace(21, 4, "31I "), true,
         "IDoc Type Or Release mismatch while reading from file!!"},
        {"other format word", "45B01" + b00.substr(5), true, ""},
        {"45B01 other release", std::string(b01).replace(b01.find("46C"), 3, "46D"), false,
         "IDoc Type Or Release mismatch!!"},
        {"45B01 letters for a length", std::string(b01).replace(b01.find("\n357\n"), 5, "\n3x7\n"), false, ""},
        {"45B01 offset beyond the data", std::string(b01).replace(b01.find("\n35\n3\n-1"), 8, "\n998\n3\n-1"), false, ""},
        {"45B01 a 45B00 file", b00, false, ""},
        {"a field of length 0", std::string(b00).replace(record + 176 + 36, 6, "     0"), true, ""},
        {"45B01 a field of length 0", std::string(b01).replace(b01.find("\n0\n35\n0\nCHAR"), 10, "\n0\n0\n0\nCHAR"),
         false, ""},
        // Names and types the segment classes cannot take: flipped bytes that break the format.
        {"a child's name that is no segment name", Replaced(b00, "E2EDP19", "E8EDP19"), true, ""},
        {"45B01 a child's name that is no segment name", Replaced(b01, "E2EDP19", "E8EDP19"), false, ""},
        {"a top-level name that is no segment name", Replaced(b00, "E2EDK01005", "E8EDK01005"), true, ""},
        {"45B01 a top-level name that is no segment name", Replaced(b01, "E2EDK01005", "E8EDK01005"), false, ""},
        {"a type of the other letter", Replaced(b00, "E1EDK01 ", "Z1EDK01 "), true, ""},
        {"a parent type that is no segment type", Replaced(b00, P("E1EDP01") + " 0", P("X1EDP01") + " 0"), true, ""},
        {"45B01 a parent type that is no segment type", Replaced(b01, P("E1EDP01") + "\n0", P("X1EDP01") + "\n0"),
         false, ""},
        {"45B01 a parent type cut short", Replaced(b01, P("E1EDP01") + "\n0", "E1EDP01\n0"), false, ""},
        {"level 0", std::string(b00).replace(record + 148, 2, " 0"), true, ""},
        {"45B01 level 100", Replaced(b01, "\n2147483647\n10\n", "\n2147483647\n100\n"), false, ""},
        // Nothing may follow the end marker, not even a line end.
        {"45B01 a line end after the end marker", b01 + "\n", false, ""},
        {"45B01 text after the end marker", b01 + "\nE2EDP19", false, ""},
        {"45B01 blanks after the end marker", b01 + "  ", false, ""},
        {"45B01 blanks before the end marker", Replaced(b01, "\nIDOEND", "\n IDOEND"), false, ""},
    };
    for (const Case& c : cases) {
        const char* release = c.b00 ? "31H" : "46C";
        const std::string name = std::string("ORDERS01__") + release + ".ido";
        m_dir.Dir().write(name, c.file);
        CIDocMetaDataTree tree;
        bool ok = true;
        const std::string traced = Traced([&] {
            // The file is written under the release's name first, so each reader finds the altered
            // bytes rather than a missing file.
            ok = c.b00 ? ReadMetaFile45B00(tree, "ORDERS01", "", release) : ReadMetaFile45B01(tree, "ORDERS01", "", release);
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(tree.Segments().empty()) << c.what;
        // Besides refusing, each reader must leave the tree without segments.
        EXPECT_NE(traced.find(c.trace), std::string::npos) << c.what << "\n" << traced;
    }
}

TEST_F(Cache, ExtensionsAndNamesOfTheFile) {
    // "NOT_APPLICABLE" stands for no extension; the file name keeps the empty one.
    ASSERT_TRUE(WriteMetaFile45B01(SampleTree(), "ORDERS01", "", "46C"));
    EXPECT_TRUE(std::filesystem::exists(m_dir.Dir() / "ORDERS01__46C.ido"));
    // A non-empty extension goes between the two underscores: ORDERS01_ZORD1_40B.ido.
    ASSERT_TRUE(WriteMetaFile45B00(SampleTree(), "ORDERS01", "ZORD1", "40B"));
    CIDocMetaDataTree tree;
    EXPECT_TRUE(ReadMetaFile45B00(tree, "ORDERS01", "ZORD1", "40B"));
    // Without the extension the reader looks for ORDERS01__40B.ido, which was never written.
    EXPECT_FALSE(ReadMetaFile45B00(tree, "ORDERS01", "", "40B")) << "another file";
    EXPECT_TRUE(std::filesystem::exists(m_dir.Dir() / "ORDERS01_ZORD1_40B.ido"));
}

TEST_F(Cache, ValuesTooWideFor45B00AreNotWritten) {
    // Each case exceeds one 45B00 column by one unit: 8 type characters, 4 field-type characters,
    // 4 length digits, 2 level digits, 30 name characters.
    struct Case { const char* what; std::string type; std::function<void(CIDocMetaDataTree&)> change; } cases[] = {
        {"IDoc type of 9 characters", "ORDERS012", [](CIDocMetaDataTree&) {}},
        {"field type of 5 characters", "ORDERS01",
         [](CIDocMetaDataTree& t) { t.GetSegment(0).AddField(CIDocFieldDef(P("X"), 40, 1, "DATUM", 0)); }},
        {"length of 5 digits", "ORDERS01",
         [](CIDocMetaDataTree& t) {
             const CIDocDataSegment& s = t.GetSegment(2);
             // The segment is replaced by one built with the shorter constructor, keeping its name
             // and types but changing one value.
             t.GetSegment(2) = CIDocDataSegment(s.GetName(), s.GetType(), 10000, s.GetParentName(), s.GetParentType(),
                                                -1, 0, 0, 0, 1, 2, 0, 0, 0);
         }},
        {"level of 3 digits", "ORDERS01",
         [](CIDocMetaDataTree& t) {
             const CIDocDataSegment& s = t.GetSegment(2);
             t.GetSegment(2) = CIDocDataSegment(s.GetName(), s.GetType(), 1, s.GetParentName(), s.GetParentType(), -1,
                                                0, 0, 0, 1, 100, 0, 0, 0);
         }},
        {"name of 31 characters", "ORDERS01",
         [](CIDocMetaDataTree& t) {
             const CIDocDataSegment& s = t.GetSegment(2);
             // "E2" plus 29 letters gives 31 characters, one more than the padded name column.
             t.GetSegment(2) = CIDocDataSegment("E2" + std::string(29, 'N'), s.GetType(), 1, s.GetParentName(),
                                                s.GetParentType(), -1, 0, 0, 0, 1, 2, 0, 0, 0);
         }},
    };
    for (const Case& c : cases) {
        CIDocMetaDataTree tree = SampleTree();
        c.change(tree);
        bool ok = true;
        const std::string traced = Traced([&] { ok = WriteMetaFile45B00(tree, c.type, "", "31H"); });
        EXPECT_FALSE(ok) << c.what;
        // The refusal is reported on the trace, and no file of that name may be left in the
        // directory.
        EXPECT_NE(traced.find("Failure writing to metadata file!"), std::string::npos) << c.what;
        EXPECT_FALSE(std::filesystem::exists(m_dir.Dir() / (c.type + "__31H.ido"))) << c.what;
    }
}

}  // namespace
