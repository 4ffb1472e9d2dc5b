/*
 * Tests the IDoc global helpers: the error-info record and its two console printers, the padding
 * and trimming helpers, the local-time trace timestamp, and the process-wide trace object
 * g_IDocTrace. The trace tests drive time through a fake clock installed by ScopedClock, so the
 * tick-derived file name and the header stamp are fixed. Each TraceFile case runs in a temporary
 * directory, and its TearDown turns the trace off and clears the debug level so later cases start
 * quiet. The trace object counts its instances in m_nTraceCreated, and the last test checks that
 * this count stays at one.
 */
#include "idocglob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "idocfixture.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/tempdir.h"
#include "velktest/timezone.h"

namespace {

using idoctest::InTempDir;

TEST(IDocErrorInfo, NotApplicableKeepsTheExtension) {
    IDOC_ERROR_INFO e;
    // A default-constructed record holds empty strings in every field checked here.
    EXPECT_TRUE(e.m_strMessage.empty() && e.m_strExtension.empty() && e.m_strIDocNumber.empty());
    e.m_strExtension = "ZEXT";
    // SetNotApplicable overwrites each descriptive field with "Not Applicable" but leaves the
    // extension alone, as the check after the loop shows.
    SetNotApplicable(e);
    for (const std::string* s : {&e.m_strIDocNumber, &e.m_strIDocType, &e.m_strRelease, &e.m_strSegmentName,
                                 &e.m_strSegmentType, &e.m_strFieldName, &e.m_strMessage})
        EXPECT_EQ(*s, "Not Applicable");
    EXPECT_EQ(e.m_strExtension, "ZEXT");
}

TEST(IDocErrorInfo, Printers) {
    // MakeIDocError sets the message, and the fields not assigned afterwards print as "Not
    // Applicable" below.
    IDOC_ERROR_INFO e = MakeIDocError("boom");
    e.m_strIDocType = "ORDERS05";
    e.m_strExtension = "ZEXT";
    testing::internal::CaptureStdout();
    PrintIDocError(e);
    // The printer emits a blank line, a title, seven labelled fields aligned in one column, then a
    // blank line; the extension set above does not appear.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nIDoc Error: \nMessage:      boom\nIDoc Type:    ORDERS05\nRelease:      Not Applicable\n"
              "IDoc Number:  Not Applicable\nSegment Name: Not Applicable\nSegment Type: Not Applicable\n"
              "Field Name:   Not Applicable\n\n");

    // Value-initialising zeroes the fixed char arrays, so each strcpy leaves its array terminated.
    RFC_ERROR_INFO r{};
    std::strcpy(r.key, "RFC_ERROR_SYSTEM_FAILURE");
    std::strcpy(r.status, "Error in RFC program");
    std::strcpy(r.message, "gone");
    testing::internal::CaptureStdout();
    PrintRfcError(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RFC Error:\nKey:      RFC_ERROR_SYSTEM_FAILURE\nStatus:   Error in RFC program\nMessage:  gone\n");
}

TEST(IDocStrings, PaddingAndTrimming) {
    std::string top = " TOP";
    // " TOP" is 4 characters, so 26 blanks bring it to 30; the leading blank counts toward the
    // length.
    PadTo30(top);
    EXPECT_EQ(top, " TOP" + std::string(26, ' '));
    std::string longer(31, 'x');
    // A string already longer than 30 characters is left as it is, not cut.
    PadTo30(longer);
    EXPECT_EQ(longer.size(), 31u);
    std::string s = "AB";
    PadToLength(s, 5);
    EXPECT_EQ(s, "AB   ");
    // PadToLength only grows a string: a target below the current length of 5 changes nothing.
    PadToLength(s, 2);
    EXPECT_EQ(s, "AB   ");

    // Only trailing spaces are removed: a tab ends the trim, leading blanks stay, and an all-blank
    // or empty string ends up empty.
    struct Case { const char* in; const char* out; } cases[] = {
        {"AB  C  ", "AB  C"}, {"    ", ""}, {"", ""}, {"A\t ", "A\t"}, {" A", " A"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        TrimTrailingBlanks(t);
        EXPECT_EQ(t, c.out) << '"' << c.in << '"';
    }
}

TEST(IDocTrace, TimestampIsLocalTime) {
    // The zone is set for this scope so the result does not depend on the host's zone; summer time
    // puts local time two hours ahead of UTC here.
    velktest::ScopedTimeZone berlin("Europe/Berlin");
    velk::FakeClock clock(1180364932);  // 2007-05-28 15:08:52 UTC, 17:08:52 in Berlin (summer time)
    velk::ScopedClock scoped(clock);
    // The stamp is year.month.day, three spaces, then hour:minute:second in local time.
    EXPECT_EQ(FormatTraceTimestamp(), "2007.05.28   17:08:52");
}

// The trace object is one per process and opens its file once: each of these cases runs in
// its own process under ctest.
class TraceFile : public testing::Test {
protected:
    // Turning the trace off and clearing the debug level keeps one case's file and console echo
    // from reaching the next case.
    void TearDown() override {
        g_IDocTrace.SetTrace(false);
        CopySetting(g_Settings.m_szDebugLevel, "");
    }
    // Each case runs inside a fresh temporary directory, and that is where the trace file is
    // created.
    InTempDir m_dir;
};

TEST_F(TraceFile, NamedAfterTheTickAndHeaderOnce) {
    velk::FakeClock clock;
    velk::ScopedClock scoped(clock);
    // The tick count is the clock's milliseconds; only its last nine digits name the file.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
    // Adding 1000000042 minus the current remainder moves the milliseconds forward to a value
    // whose remainder mod 10^9 is 42; the nine digits 000000042 are split 4 and 5 into
    // idoc0000_00042.trc.
    clock.Advance(std::chrono::milliseconds(1000000042 - ms % 1000000000));
    g_IDocTrace.SetTrace(true);
    EXPECT_EQ(g_IDocTrace.GetFileName(), "idoc0000_00042.trc");
    // With the trace off, WriteLine puts nothing in the file, and switching it on again reuses the
    // open file without writing a second header.
    g_IDocTrace.SetTrace(false);
    g_IDocTrace.WriteLine("not written");
    g_IDocTrace.SetTrace(true);
    g_IDocTrace.WriteLine("written");
    const std::string text = velktest::ReadFile("idoc0000_00042.trc");
    // The file holds one header with the timestamp, then only the line written while the trace was
    // on.
    EXPECT_EQ(text, "IDoc Class Library Trace at   " + FormatTraceTimestamp() + "\nwritten\n");
    struct stat st {};
    ASSERT_EQ(::stat("idoc0000_00042.trc", &st), 0);
    // Only the owner may read and write the trace file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, AnExistingNameOrLinkIsLeftAloneAndTheNextTaken) {
    velk::FakeClock clock;
    velk::ScopedClock scoped(clock);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
    // Here the remainder becomes 1203456, so the nine digits are 001203456 and the first candidate
    // name is idoc0012_03456.trc.
    clock.Advance(std::chrono::milliseconds(1001203456 - ms % 1000000000));
    m_dir.Dir().write("victim", "keep");
    // The first candidate is a symbolic link and the second is an ordinary file; both are skipped,
    // so the number counts up to 03458.
    std::filesystem::create_symlink(m_dir.Dir() / "victim", "idoc0012_03456.trc");
    m_dir.Dir().write("idoc0012_03457.trc", "older run");
    g_IDocTrace.SetTrace(true);
    EXPECT_EQ(g_IDocTrace.GetFileName(), "idoc0012_03458.trc");
    // Neither the link's target nor the older file is written to.
    EXPECT_EQ(m_dir.Dir().read("victim"), "keep");
    EXPECT_EQ(m_dir.Dir().read("idoc0012_03457.trc"), "older run");
}

TEST_F(TraceFile, ConsoleEchoByDebugLevel) {
    // The cases show echo for "2" and "3x" but not for "1", "x9" or an empty level: the leading
    // digits are taken as the level, and echo starts at 2.
    struct Case { const char* level; bool echo; } cases[] = {{"1", false}, {"2", true}, {"3x", true}, {"x9", false}, {"", false}};
    for (const Case& c : cases) {
        CopySetting(g_Settings.m_szDebugLevel, c.level);
        testing::internal::CaptureStdout();
        // The trace file is off in this case, so only the console echo is checked.
        g_IDocTrace.WriteLine("line");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echo ? "line\n" : "") << c.level;
    }
}

TEST_F(TraceFile, ErrorBlocksReachTheConsoleWithTheFileOff) {
    CopySetting(g_Settings.m_szDebugLevel, "2");
    velk::FakeClock clock;
    velk::ScopedClock scoped(clock);
    // The fake clock does not move, so the stamp taken here matches the one inside both error
    // blocks.
    const std::string stamp = FormatTraceTimestamp();
    IDOC_ERROR_INFO e = MakeIDocError("bad");
    e.m_strSegmentType = "E1X";
    testing::internal::CaptureStdout();
    // Only the error block reaches the console, bringing its own two empty lines and header; the
    // separate WriteHeader and WriteEmptyLines calls below print nothing while the file is off.
    g_IDocTrace.TraceIDocError(e);
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteEmptyLines(2);
    // Unlike PrintIDocError, the traced block has no Segment Type line, so "E1X" never appears,
    // and the message comes last.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\nIDoc Class Library Trace at   " + stamp +
                  "\nError from using IDoc Class Library:\nIDoc Number:   Not Applicable\n"
                  "IDoc Type:     Not Applicable\nRelease:       Not Applicable\nSegment Name:  Not Applicable\n"
                  "Field Name:    Not Applicable\nMessage:       bad\n");

    RFC_ERROR_INFO r{};
    std::strcpy(r.key, "K");
    std::strcpy(r.status, "S");
    std::strcpy(r.message, "M");
    testing::internal::CaptureStdout();
    g_IDocTrace.TraceRfcError(r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nIDoc Class Library Trace at   " + stamp +
                                                          "\nError from using RFC API:\nKey:        K\n"
                                                          "Status:     S\nMessage:    M\n");
    // No trace file is created when the error tracers run while the trace is off.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Dir().path())) << "the trace file was never switched on";
}

TEST(IDocTraceObject, ASecondInstanceIsReported) {
    testing::internal::CaptureStderr();
    {
        // A second instance fails the constructor's count assertion, which reports on stderr and
        // lets the test continue.
        CIDocTrace second;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed: m_nTraceCreated == 1"), std::string::npos);
    // After the second instance is destroyed, the count is back to the one global object.
    EXPECT_EQ(CIDocTrace::m_nTraceCreated, 1);
}

}  // namespace
