/*
 * Exercises CRfcString through gtest cases that each build their own strings: the null state as
 * distinct from the empty one, the padded width and its cached padded copy, the upper-case mode,
 * substring bounds, assignment from its own text, release ordering and keyword lookup in connect
 * strings. Failures inside CRfcString are thrown as const char* messages, which the cases compare
 * word for word. The trace case changes the process's working directory around the one call it
 * traces, so the trace file lands in a temporary directory, and it restores both the directory and
 * the trace level before checking.
 */
#include "crfcstrn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "crfcglob.h"
#include "velktest/tempdir.h"

namespace {

// Building a std::string from a null pointer is undefined, so a null result becomes the marker
// "<null>"; the substring cases use that marker to expect a null string rather than an empty one.
std::string Text(const CRfcString& s) { return static_cast<CSTR>(s) ? static_cast<CSTR>(s) : "<null>"; }

// A null string reports length -1 and padded length -1, and case changes, Find and Substr on it
// return without throwing; Substr of null is itself null.
TEST(CRfcString, NullAndEmptyAreDistinct) {
    CRfcString null(nullptr), empty("");
    EXPECT_EQ(null.GetLength(), -1);
    EXPECT_EQ(static_cast<CSTR>(null), nullptr);
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_TRUE(null == nullptr);
    EXPECT_FALSE(empty == nullptr);
    EXPECT_FALSE(null != nullptr);
    EXPECT_TRUE(empty != nullptr);
    EXPECT_FALSE(null == "");
    EXPECT_EQ(null.Find('a'), -1);
    EXPECT_EQ(null.Substr(0).GetLength(), -1);
    null.MakeUpper();
    null.SetUpperCase(1);
    null = nullptr;
    EXPECT_EQ(null.GetLength(), -1);
    null.InitBuffer(0);
    EXPECT_EQ(null.GetPaddedLength(), -1);
}

// Assignment resets the padded width to the new text's length (30 becomes 6). Appending text adds
// its length to the width: "AB" padded to 5 plus "C" gives 6, and a null string of width 30 plus
// "XY" gives 32.
TEST(CRfcString, PaddedWidthAndPaddedCopy) {
    CRfcString s("abc", 30);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(s.GetPaddedLength(), 30);
    s = "abcdef";
    EXPECT_EQ(s.GetPaddedLength(), 6);

    CRfcString ab("AB", 5);
    CSTR p1 = ab.GetPaddedString();
    EXPECT_STREQ(p1, "AB   ");
    // Without an intervening change, the padded copy is built once and the same buffer is returned
    // again.
    EXPECT_EQ(ab.GetPaddedString(), p1);  // cached
    ab += "C";
    EXPECT_EQ(ab.GetPaddedLength(), 6);
    EXPECT_STREQ(ab.GetPaddedString(), "ABC   ");

    CRfcString wide(nullptr, 30);
    EXPECT_EQ(wide.GetPaddedLength(), 30);
    wide += "XY";
    EXPECT_EQ(wide.GetPaddedLength(), 32);

    CRfcString a("A", 4), b("B", 3);
    // Appending a CRfcString adds its padded width, not its text length: 4 + 3 = 7, while the text
    // is only "AB".
    a += b;  // padded widths add up
    EXPECT_STREQ(a, "AB");
    EXPECT_EQ(a.GetPaddedLength(), 7);
}

// In upper-case mode assignment upper-cases the new text but += does not, so "xy" stays lower
// case; turning the mode on upper-cases the current text, and turning it off leaves the text as it
// is.
TEST(CRfcString, UpperCaseMode) {
    CRfcString s;
    s.SetUpperCase(1);
    s = "rfc_ping";
    EXPECT_STREQ(s, "RFC_PING");
    s += "xy";
    EXPECT_STREQ(s, "RFC_PINGxy");

    CRfcString t("abc");
    t.SetUpperCase(1);
    EXPECT_STREQ(t, "ABC");
    t.SetUpperCase(0);
    EXPECT_STREQ(t, "ABC");

    CRfcString copy(s);  // copies the mode, not re-upper-casing the text
    EXPECT_STREQ(copy, "RFC_PINGxy");
    EXPECT_TRUE(copy.IsUpperCase());
    CRfcString assigned;
    assigned = s;  // the assignment upper-cases under the copied mode
    EXPECT_STREQ(assigned, "RFC_PINGXY");
}

TEST(CRfcString, SubstringBounds) {
    // On "ABCDEF" (length 6), start 4 with count 3 ends at 7 past the end and throws, as does
    // start 7. Start 6 with count 0 and start -1 give a null string without throwing.
    struct Case { int start, count; const char* want; bool throws; } cases[] = {
        {2, 3, "CDE", false}, {4, 3, nullptr, true}, {6, 0, "<null>", false},
        {0, 6, "ABCDEF", false}, {-1, 2, "<null>", false}, {7, 1, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        if (c.throws) {
            try {
                CRfcString s("ABCDEF", c.start, c.count);
                ADD_FAILURE() << "no throw";
            } catch (const char* e) {
                EXPECT_STREQ(e, "CRfcString::CRfcString(a substring constructor): illegal starting position and length of the substring");
            }
        } else {
            EXPECT_EQ(Text(CRfcString("ABCDEF", c.start, c.count)), c.want);
        }
    }
    CRfcString s("ABCDEF");
    // Substr at the end position 6 gives an empty string, not null, unlike the constructor case
    // (6, 0) above.
    EXPECT_EQ(Text(s.Substr(6)), "");
    EXPECT_EQ(Text(s.Substr(2)), "CDEF");
    EXPECT_EQ(Text(s.Substr(1, 2)), "BC");
    try {
        s.Substr(7);
        ADD_FAILURE() << "no throw";
    } catch (const char* e) {
        EXPECT_STREQ(e, "CRfcString::Substr(int pos): illegal starting position of the substring");
    }
}

TEST(CRfcString, AssignAndAppendFromOwnText) {
    CRfcString s("HELLO WORLD");
    // The source points into the buffer being replaced, so it has to be read before that buffer is
    // released.
    s = static_cast<CSTR>(s) + 6;  // a pointer into the text being replaced
    EXPECT_STREQ(s, "WORLD");
    EXPECT_EQ(s.GetLength(), 5);
    s += static_cast<CSTR>(s);
    EXPECT_STREQ(s, "WORLDWORLD");
    s = s;
    EXPECT_STREQ(s, "WORLDWORLD");
}

TEST(CRfcString, EmptyAndFind) {
    CRfcString s("abc", 10);
    // Empty keeps the padded width (10) and turns a null string into nothing: it stays null with
    // length -1.
    s.Empty();
    EXPECT_STREQ(s, "");
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetPaddedLength(), 10);
    CRfcString n;
    n.Empty();
    EXPECT_EQ(n.GetLength(), -1);
    EXPECT_EQ(CRfcString("a;b;c").Find(';'), 1);
    EXPECT_EQ(CRfcString("abc").Find(';'), -1);
}

TEST(CRfcString, ReleaseComparisons) {
    struct Case { const char* release; const char* against; bool ge; } cases[] = {
        {"46C", "45A", true}, {"31I", "40A", false}, {"RELEASEUNKNOWN", "40A", true},
        {"40A", "40A", true}, {"31G", "31G", true}, {"", "31G", false},
    };
    // An unparsable release such as "RELEASEUNKNOWN" counts as at least "40A", while an empty
    // release is below "31G".
    for (const Case& c : cases) EXPECT_EQ(CRfcString(c.release) >= c.against, c.ge) << c.release;
    // A null string is below any release but not below a null one, and every string is at least a
    // null release.
    EXPECT_FALSE(CRfcString() >= "40A");
    EXPECT_TRUE(CRfcString() >= static_cast<CSTR>(nullptr));
    EXPECT_TRUE(CRfcString("x") >= static_cast<CSTR>(nullptr));
}

TEST(CRfcString, KeywordValues) {
    // Keys match without regard to case, and a quoted value is returned with its quotes and inner
    // space.
    CRfcString conn("TYPE=3 user=\"MY USER\" LANG=E PASSWD=secret");
    char value[16];
    struct Case { const char* key; int rc; const char* want; } cases[] = {
        {"USER=", 0, "\"MY USER\""}, {"User=", 0, "\"MY USER\""}, {"LANG=", 0, "E"},
        {"TYPE=", 0, "3"}, {"GROUP=", 1, ""}, {"PASSWD=", 0, "secret"},
    };
    for (const Case& c : cases) {
        // Filling the buffer with 'x' makes a missing terminator show up in EXPECT_STREQ.
        std::memset(value, 'x', sizeof value);
        EXPECT_EQ(conn.GetKeywordValue(value, c.key, sizeof value), c.rc) << c.key;
        EXPECT_STREQ(value, c.want) << c.key;
    }
    // A value that does not fit is cut, and the buffer always ends in a NUL: the key is there.
    char small[4];
    // "secret" in a 4-byte buffer keeps 3 characters plus the NUL.
    EXPECT_EQ(conn.GetKeywordValue(small, "PASSWD=", sizeof small), 0);
    EXPECT_STREQ(small, "sec");
    EXPECT_EQ(CRfcString("LANG=DE").GetKeywordValue(small, "LANG=", 3), 0);
    EXPECT_STREQ(small, "DE");
    // Plain substring search, as for the connect string's keywords.
    EXPECT_EQ(CRfcString("XUSER=a").GetKeywordValue(value, "USER=", sizeof value), 0);
    // A value starting with a blank is reported as absent, with return code 1.
    EXPECT_EQ(CRfcString("USER= B").GetKeywordValue(value, "USER=", sizeof value), 1);
    EXPECT_EQ(CRfcString().GetKeywordValue(value, "USER=", sizeof value), 1);
    EXPECT_EQ(ExtractKeywordValue("A=1 B=2", value, "b=", sizeof value), 0);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(ExtractKeywordValue(nullptr, value, "b=", sizeof value), 1);
    // A buffer size of 0 is refused with 1 even though the key is present.
    EXPECT_EQ(ExtractKeywordValue("A=1", value, "A=", 0), 1);
}

TEST(CRfcString, CutKeywordValueIsTraced) {
    velktest::TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    // The trace file is written into the current directory, so the test moves it into the
    // temporary one for this single call.
    std::filesystem::current_path(dir.path());
    RfcTrace().SetTrace(1);
    char small[4];
    const int rc = CRfcString("USER=LONGNAME").GetKeywordValue(small, "user=", sizeof small);
    RfcTrace().SetTrace(0);
    std::filesystem::current_path(old);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(small, "LON");
    std::string trace;
    // The trace file's name is not fixed here, so every file in the directory is read.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) trace += velktest::ReadFile(entry.path());
    EXPECT_NE(trace.find("Warning: value longer than its buffer, cut\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("user="), std::string::npos) << trace;
}

TEST(CRfcString, SplitKeyValue) {
    char key[32], value[32];
    std::memset(value, 'x', sizeof value);
    // Splits at the first separator only: the key keeps its trailing blank, the blank after the
    // separator is dropped, and later separators stay in the value.
    EXPECT_EQ(SplitKeyValue("A ; B;C", key, value, ';'), 0);
    EXPECT_STREQ(key, "A ");
    EXPECT_STREQ(value, "B;C");
    std::strcpy(value, "untouched");
    // Without a separator the whole text becomes the key, the value buffer is not written, and 1
    // is returned.
    EXPECT_EQ(SplitKeyValue("ABC", key, value, ';'), 1);
    EXPECT_STREQ(key, "ABC");
    EXPECT_STREQ(value, "untouched");
    EXPECT_EQ(SplitKeyValue("K;", key, value, ';'), 0);
    EXPECT_STREQ(key, "K");
    EXPECT_STREQ(value, "");
}

}  // namespace
