// Placeholders of a statement and the date shifts, with an injected clock.
#include "protocol_capture.h"
#include "velk/clock.h"

#include <cstdlib>
#include <ctime>

namespace {

using sktest::Entry;

// Central European time with its daylight-saving rules, without relying on tzdata.
void UseCentralEuropeanTime() {
    // Sets the POSIX TZ rule CET at UTC+1 and CEST, switching on the last Sunday of March and back
    // on the last Sunday of October at 03:00. tzset makes mktime use it. The setting changes the
    // environment of the whole test process.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
}

// tm_isdst -1 lets mktime decide from the date whether summer time applies. So 27 March 2004 23:30
// is taken as CET, and 29 March 00:30 as CEST.
std::time_t Local(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The FakeClock fixed at now is installed only for this scope, so ExpandScriptPlaceholders reads
// that time. The text is expanded in place and returned as a copy.
std::string Expand(std::time_t now, const std::string& statement) {
    velk::FakeClock clock(now);
    velk::ScopedClock scoped(clock);
    std::string text = statement;
    ExpandScriptPlaceholders(text);
    return text;
}

struct ExpandCase {
    const char* statement;
    const char* expanded;
};

TEST(ExpandScriptPlaceholders, DatesOnNewYearsEve2004) {
    UseCentralEuropeanTime();
    const std::time_t now = Local(2004, 12, 31, 12, 0);
    // $DATE prints yyyymmdd and $NDATE prints dd.mm.yyyy. Signed fields (day, month, year) shift
    // and unsigned ones set. Shifts within one statement build on each other, so two +1 days give
    // 0101 then 0102. Dec 31 with month +2 stays 20050231, and +0 days normalises it: February
    // 2005 has 28 days, so 31 − 28 gives 3 March. An unreadable field is ignored. A lone $ is
    // dropped, and an unclosed argument list takes the rest of the line.
    const ExpandCase cases[] = {
        {"$DATE()", "20041231"},
        {"$NDATE()", "31.12.2004"},
        {"$DATE(+1,,)", "20050101"},
        {"$NDATE(-31,,)", "30.11.2004"},
        {"$DATE(+1,,) $DATE(+1,,)", "20050101 20050102"},
        {"$DATE(1,1,2004)", "20040101"},
        {"$DATE(,,+1)", "20051231"},
        {"$DATE(,,-4)", "20001231"},
        {"$DATE(,+1,)", "20050131"},
        {"$DATE(,-12,)", "20031231"},
        {"$DATE(,,2003) $DATE(,+1,)", "20031231 20040131"},
        // A month shift into a shorter month stands as it is; a relative day normalises it.
        {"$DATE(,+2,)", "20050231"},
        {"$DATE(+0,+2,)", "20050303"},
        {"$DATE(-31,-11,)", "20031231"},
        {"$NDATE(+1,,,9)", "01.01.2005"},
        {"$DATE(+abc,,)", "20041231"},
        {"$DATE()$NDATE()!", "2004123131.12.2004!"},
        {"\\$DATE()", "\\$DATE()"},
        {"$X", "X"},
        {"a$", "a"},
        {"A $DATE(+1 B", "A 20050101"},
        {"X=$DATE(+1,,)Y", "X=20050101Y"},
    };
    for (const ExpandCase& c : cases) EXPECT_EQ(Expand(now, c.statement), c.expanded) << c.statement;
}

// Daylight saving starts on 28 March 2004 and ends on 31 October 2004. A shift must land
// on the calendar day, whatever the hour and the season of now.
TEST(ExpandScriptPlaceholders, DayShiftsAcrossDaylightSavingChanges) {
    UseCentralEuropeanTime();
    // From 23:30 two days across the spring change are only 47 hours, yet the result must be 29
    // March.
    EXPECT_EQ(Expand(Local(2004, 3, 27, 23, 30), "$DATE(+2,,)"), "20040329");
    EXPECT_EQ(Expand(Local(2004, 3, 29, 0, 30), "$DATE(-2,,)"), "20040327");
    // 31 October 2004 has 25 hours; two days from 30 October 00:30 still land on 1 November.
    EXPECT_EQ(Expand(Local(2004, 10, 30, 0, 30), "$DATE(+2,,)"), "20041101");
    EXPECT_EQ(Expand(Local(2004, 11, 1, 23, 30), "$NDATE(-2,,)"), "30.10.2004");
    // From 1 June, 180 days count 29 + 31 + 31 + 30 + 31 = 152 to 31 October, and 28 more reach 28
    // November.
    EXPECT_EQ(Expand(Local(2004, 6, 1, 0, 30), "$DATE(+180,,)"), "20041128");
}

// Month shifts that end on December or January stay in the year, those across it carry one;
// the year of a shifted date is printed with four digits.
TEST(ExpandScriptPlaceholders, MonthShiftsIntoDecemberAndJanuary) {
    UseCentralEuropeanTime();
    struct Case {
        std::time_t now;
        const char* statement;
        const char* expanded;
    };
    // The last two cases set the year 999: $NDATE pads it to 0999 with a zero, and $DATE pads it
    // with a leading space.
    const Case cases[] = {
        {Local(2004, 11, 15, 12, 0), "$DATE(,+1,)", "20041215"},
        {Local(2004, 11, 15, 12, 0), "$NDATE(,+2,)", "15.01.2005"},
        {Local(2004, 12, 15, 12, 0), "$DATE(,+1,)", "20050115"},
        {Local(2004, 2, 15, 12, 0), "$DATE(,-1,)", "20040115"},
        {Local(2004, 2, 15, 12, 0), "$NDATE(,-2,)", "15.12.2003"},
        {Local(2004, 1, 15, 12, 0), "$DATE(,-1,)", "20031215"},
        {Local(2004, 1, 15, 12, 0), "$DATE(,+11,)", "20041215"},
        {Local(2004, 12, 15, 12, 0), "$DATE(,-11,)", "20040115"},
        {Local(2004, 12, 31, 12, 0), "$NDATE(,,999)", "31.12.0999"},
        {Local(2004, 12, 31, 12, 0), "$DATE(,,999)", " 9991231"},
    };
    for (const Case& c : cases) EXPECT_EQ(Expand(c.now, c.statement), c.expanded) << c.statement;
}

TEST(ExpandScriptPlaceholders, EveryStatementStartsFromNow) {
    UseCentralEuropeanTime();
    const std::time_t now = Local(2004, 12, 31, 12, 0);
    // The second expansion of the same statement gives the same date, so nothing carries over
    // between statements.
    EXPECT_EQ(Expand(now, "$DATE(+1,,)"), "20050101");
    EXPECT_EQ(Expand(now, "$DATE(+1,,)"), "20050101");
}

// Twenty-digit fields exceed any 64-bit integer. The test asks only that AdjustDate returns with
// the month still in 1 to 12.
TEST(AdjustDate, HugeNumbersNeitherOverflowNorCrash) {
    ScriptDate date{2004, 12, 31};
    AdjustDate(date, "+99999999999999999999,+99999999999999999999,+99999999999999999999");
    AdjustDate(date, "-99999999999999999999,-99999999999999999999,-99999999999999999999");
    EXPECT_GE(date.month, 1);
    EXPECT_LE(date.month, 12);
}

class Arguments : public sktest::ScriptTest {
protected:
    // argv points into the local copy args, which lives until SetScriptArguments returns;
    // non-const data() gives the char* it takes.
    bool Set(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return SetScriptArguments(static_cast<int>(argv.size()), argv.data());
    }
};

// $ARG(1) is the script file, the second command-line entry. Numbers up to 19 with no argument
// expand to empty text. A leading zero is read, a missing ')' ends at the text's end, and
// characters after the digits up to ')' are dropped. None of these writes a protocol entry.
TEST_F(Arguments, ArgPlaceholdersTakeTheCommandLine) {
    ASSERT_TRUE(Set({"skelmo", "script.txt", "abc"}));
    const ExpandCase cases[] = {
        {"$ARG(1)", "script.txt"}, {"$ARG(2)", "abc"}, {"<$ARG(3)>", "<>"},  {"<$ARG()>", "<>"},
        {"$ARG(02)", "abc"},       {"$ARG(2", "abc"},  {"$ARG(2x)y", "abcy"}, {"<$ARG(19)>", "<>"},
    };
    for (const ExpandCase& c : cases) EXPECT_EQ(Expand(0, c.statement), c.expanded) << c.statement;
    EXPECT_EQ(Protocol(), std::vector<Entry>{});
}

TEST_F(Arguments, ArgBeyondTheTableIsRefused) {
    ASSERT_TRUE(Set({"skelmo", "script.txt"}));
    // Numbers above 19 expand to empty text and write an error entry each.
    EXPECT_EQ(Expand(0, "<$ARG(20)><$ARG(99)>"), "<><>");
    const std::vector<Entry> expected = {
        {'E', "Argument $ARG(20) is beyond the 19 arguments that a script can take"},
        {'E', "Argument $ARG(99) is beyond the 19 arguments that a script can take"},
    };
    EXPECT_EQ(Protocol(), expected);
}

// Nineteen entries, the script file included, are accepted; a twentieth is refused and clears the
// arguments set before, so $ARG(1) becomes empty. Arguments after the script are limited to 79
// characters.
TEST_F(Arguments, TooManyOrTooLongArgumentsAreRefused) {
    std::vector<std::string> args = {"skelmo"};
    for (int i = 1; i <= 19; ++i) args.push_back("a" + std::to_string(i));
    EXPECT_TRUE(Set(args));
    EXPECT_EQ(Expand(0, "$ARG(19)"), "a19");
    args.push_back("a20");
    EXPECT_FALSE(Set(args));
    EXPECT_EQ(Expand(0, "<$ARG(1)>"), "<>");

    // The script's path may be of any length; the arguments after it are held in 79 characters.
    const std::string longPath = "/" + std::string(300, 'd') + "/script.txt";
    EXPECT_TRUE(Set({"skelmo", longPath, std::string(79, 'x')}));
    EXPECT_EQ(Expand(0, "$ARG(1)"), longPath);
    EXPECT_EQ(Expand(0, "$ARG(2)"), std::string(79, 'x'));
    EXPECT_FALSE(Set({"skelmo", "s.txt", std::string(80, 'x')}));
    EXPECT_EQ(Expand(0, "<$ARG(1)>"), "<>");
    // Characters, not bytes: 79 Cyrillic letters take 158 bytes and fit.
    std::string cyrillic;
    // Each \xD0\x96 pair is one two-byte UTF-8 character, so 79 of them take 158 bytes but count
    // as 79 characters.
    for (int i = 0; i < 79; ++i) cyrillic += "\xD0\x96";
    EXPECT_TRUE(Set({"skelmo", "s.txt", cyrillic}));
    EXPECT_EQ(Expand(0, "$ARG(2)"), cyrillic);
    EXPECT_FALSE(Set({"skelmo", "s.txt", cyrillic + "\xD0\x96"}));

    const std::vector<Entry> expected = {
        {'E', "Too many arguments: a script takes at most 19, the script file included"},
        {'E', "Argument 2 is longer than 79 characters"},
        {'E', "Argument 2 is longer than 79 characters"},
    };
    EXPECT_EQ(Protocol(), expected);
}

}  // namespace
