// The clock's pure rules: date patterns, colours, count-down, layout, rounding.
#include "clockrules.h"
#include "dateformat.h"
#include "fixture.h"

#include <gtest/gtest.h>

using namespace pindral;

namespace {

// A fixed locale keeps day, month and AM/PM names independent of the machine running the tests.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

// One row of LineFormats, with its expected text under each week rule.
struct PatternCase {
    int row;
    const char* monday;  // weeks from Monday, four-day rule
    const char* sunday;  // weeks from Sunday, week of 1 January
};

// Each row is formatted under both week rules. The row number in the message tells which row
// failed.
void CheckRows(const QDateTime& t, const std::vector<PatternCase>& cases) {
    for (const auto& c : cases) {
        const QString pattern = LineFormats()[size_t(c.row)].pattern;
        EXPECT_EQ(FormatPattern(t, pattern, WeekRule::MondayFirstFourDays, kEnglish), QString(c.monday))
            << "row " << c.row;
        EXPECT_EQ(FormatPattern(t, pattern, WeekRule::SundayJan1, kEnglish), QString(c.sunday)) << "row " << c.row;
    }
}

}  // namespace

// Row 6 has an empty pattern and gives empty text. Rows 10 to 14 differ between the rules only in
// the week number, and row 12 shows the day of the year.
TEST(DatePattern, EveryRowOnTheSecondOfJanuary) {
    // Saturday 2 January 2021: week 53 of 2020 by the four-day rule, week 1 from Sunday.
    CheckRows(QDateTime(QDate(2021, 1, 2), QTime(9, 5, 7)),
              {{0, "09:05:07", "09:05:07"},
               {1, "09:05", "09:05"},
               {2, "02.01.2021", "02.01.2021"},
               {3, "02.01.", "02.01."},
               {4, "09:05:07   02.01.2021", "09:05:07   02.01.2021"},
               {5, "02.01.2021   09:05:07", "02.01.2021   09:05:07"},
               {6, "", ""},
               {7, "09:05:07 AM", "09:05:07 AM"},
               {8, "Saturday, 02. Jan 2021", "Saturday, 02. Jan 2021"},
               {9, "Saturday, Jan 2 2021", "Saturday, Jan 2 2021"},
               {10, "02.01.2021 - 53", "02.01.2021 - 1"},
               {11, "53", "1"},
               {12, "2", "2"},
               {13, "02.01.2021 - 53 - 2", "02.01.2021 - 1 - 2"},
               {14, "53 - 2", "1 - 2"}});
}

// The day of the year is 365 because 2024 has 366 days and 30 December is the second-to-last of
// them. The week numbers swap places compared with the test above.
TEST(DatePattern, EveryRowAtTheEndOfALeapYear) {
    // Monday 30 December 2024: week 1 of 2025 by the four-day rule, week 53 from Sunday.
    CheckRows(QDateTime(QDate(2024, 12, 30), QTime(23, 59, 58)),
              {{0, "23:59:58", "23:59:58"},
               {1, "23:59", "23:59"},
               {2, "30.12.2024", "30.12.2024"},
               {3, "30.12.", "30.12."},
               {4, "23:59:58   30.12.2024", "23:59:58   30.12.2024"},
               {5, "30.12.2024   23:59:58", "30.12.2024   23:59:58"},
               {6, "", ""},
               {7, "11:59:58 PM", "11:59:58 PM"},
               {8, "Monday, 30. Dec 2024", "Monday, 30. Dec 2024"},
               {9, "Monday, Dec 30 2024", "Monday, Dec 30 2024"},
               {10, "30.12.2024 - 1", "30.12.2024 - 53"},
               {11, "1", "53"},
               {12, "365", "365"},
               {13, "30.12.2024 - 1 - 365", "30.12.2024 - 53 - 365"},
               {14, "1 - 365", "53 - 365"}});
}

// Tokens match in any case. Midnight and noon both show hour 12 in the twelve-hour form,
// single-letter tokens give numbers without leading zeros, and other text passes through.
TEST(DatePattern, TokensInAnyCaseAndTwelveHourClock) {
    const QDateTime halfPastMidnight(QDate(2026, 3, 4), QTime(0, 30, 0));
    const QDateTime noon(QDate(2026, 3, 4), QTime(12, 0, 1));
    struct Case {
        QDateTime t;
        const char* pattern;
        const char* expected;
    } cases[] = {
        {halfPastMidnight, "hh:mm:ss AMPM", "12:30:00 AM"},
        {noon, "hh:mm:ss ampm", "12:00:01 PM"},
        {noon, "HH:MM DD.MM.YYYY", "12:00 04.03.2026"},  // mm after hh is the minute, else the month
        {noon, "d.m.yy h", "4.3.26 12"},
        {noon, "[x] ddd", "[x] Wed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatPattern(c.t, c.pattern, WeekRule::MondayFirstFourDays, kEnglish), QString(c.expected))
            << c.pattern;
}

// With a 15-minute lead, the start colour holds while 900 or more seconds remain, and the
// pre-alarm colour from 899 down to 0. At -1 the alarm fires: red background, text 16777215, and
// the alarm no longer active.
TEST(ColourStep, LeadFifteenMinutesWhiteYellowRed) {
    ColourInput in;
    in.alarmActive = true;
    in.secsBefore = "15";
    in.startRow = 1;  // White
    in.preRow = 4;    // Yellow
    in.alarmRow = 3;  // Red
    in.currentBackground = 123;
    struct Case {
        std::int64_t secs;
        double colour;
        std::int64_t text;
        bool fired;
    } cases[] = {
        {900, 16777215, 0, false},
        {899, 65535, 0, false},
        {0, 65535, 0, false},
        {-1, 255, 16777215, true},
    };
    // Only secs changes between cases. In each of them fired and alarmActive come out as
    // opposites.
    for (const auto& c : cases) {
        in.secs = c.secs;
        const ColourResult r = ColourStep(in);
        ASSERT_TRUE(r.ok) << c.secs;
        EXPECT_EQ(r.newColour, c.colour) << c.secs;
        EXPECT_EQ(r.textColour, c.text) << c.secs;
        EXPECT_EQ(r.fired, c.fired) << c.secs;
        EXPECT_EQ(r.alarmActive, !c.fired) << c.secs;
    }
    // Once fired, no rule applies: the current colour stays.
    in.alarmActive = false;
    // With the alarm inactive and no start colours set, the current background 123 is returned
    // unchanged.
    in.secs = 100;
    EXPECT_EQ(ColourStep(in).newColour, 123);
}

TEST(ColourStep, SmoothBlendAndLongLeadAndSystemGrey) {
    ColourInput in;
    in.alarmActive = true;
    in.smooth = true;
    in.secsBefore = "15";
    in.startRow = 1;
    in.preRow = 4;  // Yellow 65535
    in.alarmRow = 3;  // Red 255
    // Half way through the 900 s lead, the blend sits midway between pre-alarm and alarm colour:
    // (65535 + 255) / 2 = 32895. That is already a whole number, so rounding keeps it.
    in.secs = 450;
    EXPECT_DOUBLE_EQ(ColourStep(in).newColour, 32895);
    EXPECT_EQ(RoundHalfEven(ColourStep(in).newColour), 32895);

    // More than 546 minutes of lead time still give the pre-alarm colour.
    in.smooth = false;
    // 600 minutes is 36000 s. One second less gives the pre-alarm colour, while exactly 36000
    // still gives the start colour, as 900 did with a 15-minute lead.
    in.secsBefore = "600";
    in.secs = 35999;
    ColourResult r = ColourStep(in);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.newColour, 65535);
    in.secs = 36000;
    EXPECT_EQ(ColourStep(in).newColour, 16777215);

    // "Grey" is a system colour: blending uses its RGB value, half way lands half way.
    in.smooth = true;
    // A ten-minute lead with 300 s left is half way again. Grey is taken from buttonFace and
    // counted as R + 256 * G + 65536 * B.
    in.secsBefore = "10";
    in.preRow = 7;  // Grey
    in.secs = 300;
    in.buttonFace = QColor(240, 240, 240);
    r = ColourStep(in);
    ASSERT_TRUE(r.ok);
    const double grey = 240 + 256.0 * 240 + 65536.0 * 240;
    EXPECT_DOUBLE_EQ(r.newColour, 255 + (grey - 255) / 2);
    EXPECT_EQ(ToQColor(kButtonFace, in.buttonFace), QColor(240, 240, 240));

    // "None" does not blend: the pre-alarm row's own choice (no colour) holds.
    in.preRow = 0;
    // -1 means no colour.
    EXPECT_EQ(ColourStep(in).newColour, -1);
}

// Each input lacking a usable selection, lead or alarm time makes ok false instead of producing a
// colour.
TEST(ColourStep, StartColoursAndMissingSelections) {
    ColourInput in;
    in.startColours = true;
    in.startRow = 0;  // None
    EXPECT_EQ(ColourStep(in).newColour, -1);

    in.startRow = -1;  // nothing chosen yet
    EXPECT_FALSE(ColourStep(in).ok);

    in = ColourInput();
    in.alarmActive = true;
    in.secs = 10;
    in.secsBefore = "15";
    in.startRow = 1;
    in.preRow = -1;
    EXPECT_FALSE(ColourStep(in).ok);
    in.preRow = 4;
    in.secsBefore = "1e300";  // never held by the box; refused, not computed
    EXPECT_FALSE(ColourStep(in).ok);
    in.secsBefore = "15";
    in.secs.reset();  // the alarm label holds no date and time
    in.preRow = 4;
    EXPECT_FALSE(ColourStep(in).ok);
}

// Milliseconds are dropped before subtracting, so the count moves on whole clock seconds. For
// example, 11:59:59.999 gives 1, 12:00:00.999 gives 0 and 12:00:01.001 gives -1.
TEST(ColourStep, SecondsCountWholeClockSeconds) {
    const QDateTime alarm(QDate(2026, 12, 12), QTime(12, 0, 0));
    struct Case {
        QTime now;
        std::int64_t secs;
    } cases[] = {
        {QTime(11, 45, 0, 500), 900},  // still the start colour although 899.5 s remain
        {QTime(11, 59, 59, 999), 1},
        {QTime(12, 0, 0, 999), 0},
        {QTime(12, 0, 1, 1), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecondsTo(QDateTime(alarm.date(), c.now), alarm), c.secs) << c.now.toString("hh:mm:ss.zzz").toStdString();
}

// Negative seconds count like positive ones: -300 gives 00:05:00. For 40 days, counting from 1
// January 2000 reaches 10 February, shown as 1m 9d. For 400 days, with 2000 having 366, it reaches
// 4 February 2001, shown as 1y 1m 3d.
TEST(CountDown, TextsBeforeAndAfterTheAlarm) {
    struct Case {
        std::int64_t secs;
        const char* years;
        const char* months;
        const char* days;
        const char* time;
    } cases[] = {
        {3723, "", "", "", "01:02:03"},
        {3 * 86400 + 4 * 3600, "", "", "3d ", "04:00:00"},
        {40 * 86400, "", "1m ", "9d ", "00:00:00"},
        {-300, "", "", "", "00:05:00"},
        {400LL * 86400, "1y ", "1m ", "3d ", "00:00:00"},  // 2000 is a leap year
        {100LL * 86400, "", "3m ", "9d ", "00:00:00"},     // past the spring of 2000: no hour lost
        {-200LL * 86400, "", "6m ", "18d ", "00:00:00"},
    };
    for (const auto& c : cases) {
        const CountDown d = ComputeCountDown(c.secs, "hh:mm:ss", kEnglish);
        EXPECT_EQ(d.yearsText, QString(c.years)) << c.secs;
        EXPECT_EQ(d.monthsText, QString(c.months)) << c.secs;
        EXPECT_EQ(d.daysText, QString(c.days)) << c.secs;
        EXPECT_EQ(d.timeText, QString(c.time)) << c.secs;
    }
    // With no time format, the full moment after 1 January 2000 00:00 is shown: 3723 s is
    // 01:02:03.
    EXPECT_EQ(ComputeCountDown(3723, "", kEnglish).timeText, QString("01.01.2000 01:02:03"));
}

// Sizes are in twips. rows[0] is the time row and rows[2] the date row, as the date pattern tests
// show.
TEST(Layout, TwipsOfTheClockWindow) {
    const auto& rows = LineFormats();
    auto small = ComputeLayout(ClockStyle::Border, "8", rows[0], rows[2]);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->n, 10);
    EXPECT_DOUBLE_EQ(small->labelWidth, 762.5);
    EXPECT_DOUBLE_EQ(small->windowWidth, 882.5);
    EXPECT_DOUBLE_EQ(small->windowHeight, 440);
    EXPECT_DOUBLE_EQ(small->labelLeft, 45);
    EXPECT_DOUBLE_EQ(small->label2Top, 190);

    // rows[6] has an empty pattern, so the second line is unused.
    auto big = ComputeLayout(ClockStyle::Windows, "16", rows[0], rows[6]);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->font2, 12);
    EXPECT_EQ(big->r1, 2);
    EXPECT_EQ(big->factor, 1.25);
    EXPECT_FALSE(big->line2Used);
    EXPECT_DOUBLE_EQ(big->windowHeight, 600);
    // The expected label width works out to 1525 twips.
    EXPECT_DOUBLE_EQ(big->labelWidth, 8 * 1.25 * 2 * 610 / 8);

    // Above size 13 the second caption counts three quarters, halves to even: 6 * 0.75 = 4.5 -> 4.
    auto rounded = ComputeLayout(ClockStyle::NoBorder, "16", rows[11], rows[3]);
    ASSERT_TRUE(rounded);
    EXPECT_EQ(rounded->n, 4);

    // The size must parse as a number from 1 to 2160. Text, 0 and 2161 give no layout.
    EXPECT_FALSE(ComputeLayout(ClockStyle::Border, "abc", rows[0], rows[2]));
    EXPECT_FALSE(ComputeLayout(ClockStyle::Border, "0", rows[0], rows[2]));
    EXPECT_TRUE(ComputeLayout(ClockStyle::Border, "2160", rows[0], rows[2]));
    EXPECT_FALSE(ComputeLayout(ClockStyle::Border, "2161", rows[0], rows[2]));
    // An unset selection (-1) falls back to the borderless style.
    EXPECT_EQ(StyleFromSelection(-1), ClockStyle::NoBorder);
}

TEST(Layout, FollowMouseAndRounding) {
    // Pixel (100, 200) becomes (1515, 3450), that is 15 * 101 and 15 * 230.
    EXPECT_EQ(FollowMouseTwips(QPoint(100, 200)), QPoint(1515, 3450));
    struct Case {
        const char* text;
        const char* normal;
    } cases[] = {{"12.5", "12"}, {"13.5", "14"}, {"abc", "0"}, {"", "0"},
                 {"-2.5", "-2"}, {"32767", "32767"}, {"32768", "0"}, {"-32768", "-32768"}};
    // Halves round to even: 12.5 gives 12, 13.5 gives 14 and -2.5 gives -2. Text that is not a
    // number, and values outside -32768 to 32767, become 0.
    for (const auto& c : cases) EXPECT_EQ(NormaliseSecsBefore(c.text), QString(c.normal)) << c.text;
}

TEST(TimeZone, TheTestsRunWhereClocksJumpForSummerTime) {
    // Without this zone (no time zone data) the summer-time tests would pass without testing anything.
    EXPECT_FALSE(QDateTime(QDate(2027, 3, 28), QTime(2, 30)).isValid());
    EXPECT_EQ(QDateTime(QDate(2027, 1, 15), QTime(12, 0)).offsetFromUtc(), 3600);
    EXPECT_EQ(QDateTime(QDate(2027, 7, 15), QTime(12, 0)).offsetFromUtc(), 7200);
}

// Skipped local times move to 03:00, the end of the jump, while 01:59:59 and 03:00 stay as given.
// In autumn, the repeated 02:30 takes its first pass in summer time, which is 00:30 UTC.
TEST(AlarmMoment, TimesThatTheClocksSkipBecomeTheEndOfTheJump) {
    const QDate spring(2027, 3, 28);  // 02:00 becomes 03:00
    const QDate autumn(2027, 10, 31);  // 03:00 becomes 02:00
    struct Case {
        QDate date;
        QTime time;
        QDateTime expected;
    } cases[] = {
        {spring, QTime(2, 30), QDateTime(spring, QTime(3, 0))},
        {spring, QTime(2, 0), QDateTime(spring, QTime(3, 0))},
        {spring, QTime(2, 59, 59), QDateTime(spring, QTime(3, 0))},
        {spring, QTime(1, 59, 59), QDateTime(spring, QTime(1, 59, 59))},
        {spring, QTime(3, 0), QDateTime(spring, QTime(3, 0))},
        {autumn, QTime(2, 30), QDateTime::fromSecsSinceEpoch(QDateTime(autumn, QTime(0, 30), Qt::UTC).toSecsSinceEpoch())},
    };
    for (const auto& c : cases) {
        const QDateTime m = LocalMoment(c.date, c.time);
        const std::string name = c.date.toString("dd.MM.").toStdString() + c.time.toString("hh:mm:ss").toStdString();
        EXPECT_TRUE(m.isValid()) << name;
        EXPECT_EQ(m, c.expected) << name;
    }
    EXPECT_EQ(LocalMoment(autumn, QTime(2, 30)).offsetFromUtc(), 7200) << "the first pass of the repeated hour";
    EXPECT_EQ(LocalMoment(autumn, QTime(3, 0)).offsetFromUtc(), 3600);
    EXPECT_EQ(ParseAlarmMoment("28.03.2027 02:30"), QDateTime(spring, QTime(3, 0)));
    const QDateTime before(spring, QTime(1, 50));
    // From 01:50 winter time to 03:00 summer time only 10 minutes pass, hence 600 s.
    EXPECT_EQ(SecondsTo(before, *ParseAlarmMoment("28.03.2027 02:30")), 600);
}

// A trailing space and optional seconds are accepted.
TEST(AlarmMoment, FourDigitYearsAndTimes) {
    EXPECT_EQ(ParseAlarmMoment("24.12.2004 18:00 "), QDateTime(QDate(2004, 12, 24), QTime(18, 0)));
    EXPECT_EQ(ParseAlarmMoment("05.03.2087 07:08:09"), QDateTime(QDate(2087, 3, 5), QTime(7, 8, 9)));
    // Trailing options, two-digit years, impossible dates such as 31 February, hour 25 and empty
    // text are all refused.
    for (const char* bad : {"24.12.2004 18:00 -R ", "24.12.04 18:00", "31.02.2004 10:00", "24.12.2004 25:00", ""})
        EXPECT_FALSE(ParseAlarmMoment(bad)) << bad;
}
