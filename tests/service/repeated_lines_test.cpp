// The memory of repeated lines: bounded however many subjects pass through it, and a subject's
// topics carried out of it and back (as talvex keeps a failed unit's lines in its row) with the
// text, count and time that decide what is written next.
#include "repeated_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/tempdir.h"

namespace {

class RepeatedLines : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        g_Settings = CServiceSettings{};
        CopySetting(g_Settings.m_szDebugLevel, "5");
        CopySetting(g_Settings.m_szProtFile, (dir / "prot.txt").c_str());
    }
    void TearDown() override { g_Settings = CServiceSettings{}; }
    std::size_t Written(const std::string& text) {
        const std::string p = dir.read("prot.txt");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = p.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }

    velktest::TempDir dir;
    velk::FakeClock clock;
    velk::ScopedClock scope{clock};
};

// Past 10,000 subjects the least recent go, one for each new one, and those kept are still
// muted; a subject seen again becomes the most recent and stays.
TEST_F(RepeatedLines, TheMemoryKeepsItsBoundPastTenThousandSubjects) {
    CRepeatedLines lines;
    const std::size_t subjects = 3 * CRepeatedLines::kMaxTopics;
    for (std::size_t i = 0; i < subjects; ++i) {
        EXPECT_TRUE(lines.Repeat("unit " + std::to_string(i), "failure", "text", "E"));
        // Subject 0 is seen again and again: it stays.
        EXPECT_EQ(lines.Repeat("unit 0", "failure", "text", "E"), false) << i;
        ASSERT_LE(lines.Size(), CRepeatedLines::kMaxTopics);
    }
    EXPECT_EQ(lines.Size(), CRepeatedLines::kMaxTopics);
    EXPECT_TRUE(lines.Known("unit 0", "failure"));
    EXPECT_TRUE(lines.Known("unit " + std::to_string(subjects - 1), "failure"));
    EXPECT_FALSE(lines.Known("unit 1", "failure")) << "the least recent went";
    EXPECT_FALSE(lines.Known("unit " + std::to_string(subjects - CRepeatedLines::kMaxTopics), "failure"));
    EXPECT_TRUE(lines.Known("unit " + std::to_string(subjects - CRepeatedLines::kMaxTopics + 1), "failure"));
    lines.Forget("unit 0");
    EXPECT_EQ(lines.Size(), CRepeatedLines::kMaxTopics - 1);
}

// A subject forgotten leaves nothing behind, also not in the order of recency: a unit that
// fails and is forgotten again and again (its lines kept elsewhere meanwhile) costs no place,
// and the bound still drops the least recent subject, not a stale name.
TEST_F(RepeatedLines, AForgottenSubjectLeavesNoPlaceBehind) {
    CRepeatedLines lines;
    for (std::size_t i = 0; i < CRepeatedLines::kMaxTopics; ++i) {
        lines.Repeat("unit failing", "failure", "text", "E");
        lines.Forget("unit failing");
    }
    EXPECT_EQ(lines.Size(), 0u);
    const std::size_t subjects = CRepeatedLines::kMaxTopics + 10;
    for (std::size_t i = 0; i < subjects; ++i) {
        lines.Repeat("unit " + std::to_string(i), "failure", "text", "E");
        ASSERT_LE(lines.Size(), CRepeatedLines::kMaxTopics) << i;
    }
    EXPECT_FALSE(lines.Known("unit 9", "failure")) << "the least recent went";
    EXPECT_TRUE(lines.Known("unit 10", "failure"));
    EXPECT_TRUE(lines.Known("unit " + std::to_string(subjects - 1), "failure"));
}

// A subject's topics carried out and back, here and in another memory: the repeat stays
// muted, the hour of its count runs on from when the line was written, the level it was
// written at still answers, and a changed text is written again. A text that is not one of
// Export's leaves the subject without topics, so that its lines are written once more.
TEST_F(RepeatedLines, ASubjectsTopicsTravelOutAndBackWithWhatDecidesTheNextLine) {
    CRepeatedLines here, there;
    EXPECT_TRUE(here.Line("unit 5", "failure", "IDOC Error! no such type", "E"));
    EXPECT_TRUE(here.Line("unit 5", "announce", "Resume work unit 5", "W"));
    clock.Advance(std::chrono::minutes(10));
    EXPECT_FALSE(here.Line("unit 5", "failure", "IDOC Error! no such type", "E"));
    const std::string exported = here.Export("unit 5");
    here.Forget("unit 5");
    EXPECT_FALSE(here.Holds("unit 5"));

    there.Import("unit 5", exported);
    EXPECT_TRUE(there.Holds("unit 5"));
    EXPECT_EQ(there.WidestLevel("unit 5"), 'E');
    EXPECT_EQ(there.Export("unit 5"), exported);
    clock.Advance(std::chrono::minutes(49));
    EXPECT_FALSE(there.Line("unit 5", "failure", "IDOC Error! no such type", "E"));
    EXPECT_EQ(Written("times more since"), 0u) << "within the hour";
    clock.Advance(std::chrono::minutes(1));
    EXPECT_FALSE(there.Line("unit 5", "failure", "IDOC Error! no such type", "E"));
    EXPECT_EQ(Written("IDOC Error! no such type (3 times more since 20080302140309)"), 1u);
    EXPECT_TRUE(there.Line("unit 5", "failure", "IDOC Error! another reason", "E"));

    for (const char* damaged : {"failure E 0123 1 0 1204466589 20080302140309", "failure Q 0123456789abcdef 1 0 1 "
                                "20080302140309", "failure E 0123456789abcdef 1 0 1204466589 20080302140309 more",
                                "x", ";"}) {
        SCOPED_TRACE(damaged);
        there.Import("unit 5", damaged);
        EXPECT_FALSE(there.Holds("unit 5"));
        EXPECT_EQ(there.WidestLevel("unit 5"), '\0');
    }
}

}  // namespace
