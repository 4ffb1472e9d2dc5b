/*
 * Tests sapsim's flat IDoc files. An IDoc formatted and parsed again must come back the same for
 * both record widths. A damaged file must be refused with an error that names the line.
 * WriteFileAtomically must replace a file in one step with owner-only mode. SafeNamePart must
 * reduce names to safe characters. The demo IDoc must read as well formed.
 */
#include <gtest/gtest.h>

#include "sapsim/flatfile.h"
#include "velktest/tempdir.h"

using namespace sapsim;

namespace {

// Builds an IDoc whose control record fills the width for w and begins with EDI_DC40. It has two
// full-width data records, one of 'a' and one of 'b'.
FlatIdoc Sample(RecordWidths w) {
    FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = std::string(w.control, ' ');
    idoc.control.replace(0, 8, "EDI_DC40");
    idoc.data = {std::string(w.data, 'a'), std::string(w.data, 'b')};
    idoc.data[1][5] = '\0';  // records are raw bytes
    return idoc;
}

// Returns the parser's message for content, or "no error" when parsing succeeds, so each case can
// search the text.
std::string ErrorOf(const std::string& content) {
    RecordWidths w{};
    try {
        ParseFlatFile(content, w);
    } catch (const FlatFileError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(SapsimFlatFile, RoundTripsBothRecordVersions) {
    for (RecordWidths w : {kRecords40, kRecords30}) {
        const FlatIdoc idoc = Sample(w);
        const std::string text = FormatFlatFile(idoc);
        // The header is three lines: type (9 bytes), the empty extension written as NOT_APPLICABLE
        // (15) and release (4), 28 bytes in all.
        EXPECT_EQ(text.substr(0, 28), "ZVKORD01\nNOT_APPLICABLE\n46C\n");
        // Each record takes one line with its line end. For the 40 widths that is 28 + 525 + 2 ×
        // 1064 = 2681 bytes.
        EXPECT_EQ(text.size(), 28 + w.control + 1 + 2 * (w.data + 1));
        RecordWidths got{};
        // The parser finds the widths from the control record's length and reports them in got.
        const FlatIdoc back = ParseFlatFile(text, got);
        EXPECT_EQ(got.control, w.control);
        EXPECT_EQ(got.data, w.data);
        EXPECT_EQ(back.type, idoc.type);
        // NOT_APPLICABLE reads back as an empty extension.
        EXPECT_EQ(back.extension, "");
        EXPECT_EQ(back.release, idoc.release);
        EXPECT_EQ(back.control, idoc.control);
        EXPECT_EQ(back.data, idoc.data);
    }
    // A control record alone is an IDoc without data records.
    FlatIdoc empty = Sample(kRecords40);
    empty.data.clear();
    RecordWidths w{};
    EXPECT_TRUE(ParseFlatFile(FormatFlatFile(empty), w).data.empty());
}

TEST(SapsimFlatFile, RefusesDamagedFiles) {
    const std::string good = FormatFlatFile(Sample(kRecords40));
    // Offset of the first data record: the 28-byte header plus the 524-byte control record and its
    // line end.
    const std::size_t firstData = 28 + 525;
    struct Case {
        const char* what;
        std::string content;
        std::string error;
    };
    std::string flipped = good;
    flipped[firstData + 1063] = 'x';  // line end of the first data record overwritten
    const std::vector<Case> cases{
        {"empty", "", "line 1: the header ends early"},
        {"header only", "ZVKORD01\nNOT_APPLICABLE\n", "line 3: the header ends early"},
        {"two words in a header line", "ZVKORD01 X\nNOT_APPLICABLE\n46C\n" + good.substr(28), "line 1: one word"},
        {"short control record", "ZVKORD01\nNOT_APPLICABLE\n46C\n" + std::string(500, ' ') + "\n",
         "line 4: a control record of 524 or 464 characters is expected, not 500"},
        {"control record without line end", good.substr(0, 28 + 524), "line 4: the line end is missing"},
        {"truncated data record", good.substr(0, good.size() - 10), "line 6: a data record of 1063"},
        {"last line end missing", good.substr(0, good.size() - 1), "line 6: a data record of 1063"},
        {"overlong data record", good.substr(0, good.size() - 1) + "zz\n", "line 6: a data record of 1063"},
        {"flipped line end", flipped, "line 5: a data record of 1063"},
    };
    for (const Case& c : cases) {
        const std::string error = ErrorOf(c.content);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(SapsimFlatFile, WritesAtomicallyWithPrivateMode) {
    velktest::TempDir dir;
    const auto file = dir / "a.idoc";
    WriteFileAtomically(file, "old");
    WriteFileAtomically(file, "new content");
    EXPECT_EQ(velktest::ReadFile(file), "new content");
    // Masking with perms::all compares only the permission bits: owner read and write, nothing for
    // group or others.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);  // no temporary file left behind
    // A target in a folder that does not exist must throw rather than leave a partial file.
    EXPECT_THROW(WriteFileAtomically(dir / "no" / "such" / "dir.idoc", "x"), std::runtime_error);
}

// A slash becomes '#'. Names holding "..", a space or nothing at all give an empty result.
TEST(SapsimFlatFile, SafeNamePartsKeepOnlyPlainCharacters) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"ZVKORD01", "ZVKORD01"},
                                           {"/VK1/ORD01", "#VK1#ORD01"},
                                           {"../etc", ""},
                                           {"A B", ""},
                                           {"", ""}})
        EXPECT_EQ(SafeNamePart(c.in), c.out) << c.in;
}

TEST(SapsimFlatFile, DemoSampleIsAWellFormedIdoc) {
    RecordWidths w{};
    // The widths come from the file. A 524-byte control record means the 40 layout.
    const FlatIdoc idoc = ReadFlatFile(velktest::SourceDir() / "demo" / "idoc" / "zvkord01-4711.idoc", w);
    EXPECT_EQ(w.control, 524u);
    EXPECT_EQ(idoc.type, "ZVKORD01");
    EXPECT_EQ(idoc.data.size(), 4u);
    // Each of the four data records must carry the same 16-byte document number as the control
    // record.
    for (const std::string& row : idoc.data) EXPECT_EQ(row.substr(33, 16), idoc.control.substr(13, 16));  // DOCNUM
}
