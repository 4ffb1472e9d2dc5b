// Start of the script runner, the statement reader and the placeholders.
#include "skelmo.h"

#include "skcall.h"

#include "protocol.h"
#include "velk/clock.h"
#include "velk/console.h"
#include "velk/rfc/codepage.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

// Entry 0 is never filled, so at most 19 arguments fit: argv[1] (the script's path) through
// argv[19]; $ARG(n) reads entry n for any n below 20.
constexpr int kArgumentEntries = 20;
constexpr size_t kArgumentWidth = 80;  // 79 characters (of UTF-8) and the terminating NUL

// Entry i holds command-line argument i; entry 0 and unused entries stay empty.
std::array<std::string, kArgumentEntries> g_arguments;

constexpr const char* kWebAddress = "https://velk.example.org/";

// An optional sign, then leading decimal digits; no digits count as 0. Saturates far
// below the range of long long, so no sum of shifts can overflow.
long long LeadingNumber(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < 1000000000LL) value = value * 10 + (text[i] - '0');
    if (value > 1000000000LL) value = 1000000000LL;
    return negative ? -value : value;
}

// Bounding years, months and days to ±1e15 keeps the products in DaysFromCivil and CivilFromDays
// (era times 146097) well inside long long.
long long Clamp(long long v) {
    constexpr long long kLimit = 1000000000000000LL;
    return v > kLimit ? kLimit : (v < -kLimit ? -kLimit : v);
}

// Rounds toward minus infinity, where C++ "/" truncates. FloorDiv(-1, 12): -1/12 is 0, the
// remainder is -1 and the signs differ, so the result is -1. b must not be 0.
long long FloorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
long long DaysFromCivil(long long y, long long m, long long d) {
    // The year is counted from March, so the leap day ends it. For 1970-01-01, y becomes 1969, era
    // 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const long long era = FloorDiv(y, 400);
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(long long z, ScriptDate& date) {
    // This is the inverse of DaysFromCivil. It shifts to the same March-based era origin, splits
    // off whole 400-year eras, and rebuilds year, month and day.
    z += 719468;
    const long long era = FloorDiv(z, 146097);
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    date.day = doy - (153 * mp + 2) / 5 + 1;
    date.month = mp < 10 ? mp + 3 : mp - 9;
    date.year = yoe + era * 400 + (date.month <= 2);
}

// Carries months beyond December and days beyond a month's end, both ways.
void NormaliseDate(ScriptDate& date) {
    // The month is carried first, then the day. Month 14 of 2023 gives m0 13, which becomes 2024,
    // month 2; month 0 gives m0 -1, which becomes December of the year before. The day is then
    // added to day 1 of that month: 2024-02-31 becomes 2024-03-02.
    const long long m0 = date.month - 1;
    date.year += FloorDiv(m0, 12);
    date.month = m0 - FloorDiv(m0, 12) * 12 + 1;
    CivilFromDays(DaysFromCivil(date.year, date.month, 1) + date.day - 1, date);
}

std::string FormatCompact(const ScriptDate& d) {  // "%4d%02d%02d"
    char text[96];
    // "%4lld" pads short years with blanks rather than zeros. 2024-03-02 gives "20240302". The 96
    // bytes hold three long longs of up to 20 characters each.
    std::snprintf(text, sizeof text, "%4lld%02lld%02lld", d.year, d.month, d.day);
    return text;
}

std::string FormatDotted(const ScriptDate& d, bool zeroPadYear) {  // "%02d.%02d.%4d"
    char text[96];
    // The day comes first: 2024-03-02 gives "02.03.2024". Only zeroPadYear writes year 987 as
    // "0987" instead of " 987".
    std::snprintf(text, sizeof text, zeroPadYear ? "%02lld.%02lld.%04lld" : "%02lld.%02lld.%4lld", d.day, d.month,
                  d.year);
    return text;
}

// The text from `open` up to the first ")" and the position after it (or the end).
std::string_view UpToParen(const std::string& text, size_t open, size_t& next) {
    // The caller passes its scan index as `next`, so the scan resumes after the ")". Without a
    // ")", the rest of the text is the argument and the scan ends.
    size_t close = text.find(')', open);
    if (close == std::string::npos) {
        next = text.size();
        return std::string_view(text).substr(open);
    }
    next = close + 1;
    return std::string_view(text).substr(open, close - open);
}

void WaitForKeyIfVerbose() {
    // Only debug levels above 4 hold the run for a key after the script.
    if (NumericDebugLevel() > 4) velk::WaitForKeyPress();
}

}  // namespace

void AdjustDate(ScriptDate& date, std::string_view argument) {
    // At most three comma-separated parts are taken; text after a third comma is dropped. A part
    // that is absent or empty leaves its field unchanged.
    std::string_view parts[3];
    for (int p = 0; p < 3; ++p) {
        size_t comma = argument.find(',');
        parts[p] = argument.substr(0, comma);
        if (comma == std::string_view::npos) break;
        argument.remove_prefix(comma + 1);
    }
    const std::string_view& dayPart = parts[0];
    const std::string_view& monthPart = parts[1];
    const std::string_view& yearPart = parts[2];

    // The year is applied first, then the month, which may carry into the year, then the day,
    // which normalises everything. A day shift therefore sees the final year and month.
    if (!yearPart.empty()) {
        if (yearPart[0] == '+')
            date.year += LeadingNumber(yearPart.substr(1));
        else if (yearPart[0] == '-')
            date.year -= LeadingNumber(yearPart.substr(1));
        else
            date.year = LeadingNumber(yearPart);
        date.year = Clamp(date.year);
    }
    if (!monthPart.empty()) {
        if (monthPart[0] == '+') {
            const long long n = LeadingNumber(monthPart.substr(1));
            // A shift that passes December carries one year: month 11 with "+3" gives 14, which
            // becomes month 2 of the next year.
            if (date.month + n > 12) {
                date.month = date.month + n - 12;
                date.year += 1;
            } else {
                date.month += n;
            }
        } else if (monthPart[0] == '-') {
            const long long n = LeadingNumber(monthPart.substr(1));
            if (date.month - n < 1) {
                date.month = date.month - n + 12;
                date.year -= 1;
            } else {
                date.month -= n;
            }
        } else {
            date.month = LeadingNumber(monthPart);
        }
        date.month = Clamp(date.month);
        date.year = Clamp(date.year);
    }
    if (!dayPart.empty()) {
        // Only a signed day is carried over month and year ends. From 2024-03-01, "-1" gives day
        // 0, which NormaliseDate turns into 2024-02-29. An unsigned day is stored as given.
        if (dayPart[0] == '+' || dayPart[0] == '-') {
            const long long n = LeadingNumber(dayPart.substr(1));
            date.day += dayPart[0] == '+' ? n : -n;
            date.day = Clamp(date.day);
            NormaliseDate(date);
            date.year = Clamp(date.year);
        } else {
            date.day = LeadingNumber(dayPart);
        }
    }
}

void ExpandScriptPlaceholders(std::string& statement) {
    // The two-argument form takes the time as a parameter, so a fixed time gives a fixed
    // expansion.
    ExpandScriptPlaceholders(statement, velk::GetClock().WallNow());
}

void ExpandScriptPlaceholders(std::string& statement, std::time_t now) {
    // The statement is moved out and rebuilt, so replacements can be longer or shorter than the
    // placeholders they replace.
    const std::string copy = std::move(statement);
    statement.clear();
    std::tm local{};
    localtime_r(&now, &local);
    // One date serves every placeholder of the statement, and shifts accumulate. "$DATE(+1)
    // $DATE(+1)" yields tomorrow, then the day after.
    ScriptDate date{local.tm_year + 1900LL, local.tm_mon + 1LL, local.tm_mday};

    size_t i = 0;
    while (i < copy.size()) {
        const char c = copy[i];
        // A "$" that directly follows a backslash is copied as plain text.
        if (c != '$' || (i > 0 && copy[i - 1] == '\\')) {
            statement += c;
            ++i;
            continue;
        }
        const std::string_view rest = std::string_view(copy).substr(i);
        // The empty form is tested before the form with an argument, so "$DATE()" skips AdjustDate
        // and advances by exactly seven characters.
        if (rest.starts_with("$DATE()")) {
            statement += FormatCompact(date);
            i += 7;
        } else if (rest.starts_with("$DATE(")) {
            AdjustDate(date, UpToParen(copy, i + 6, i));
            statement += FormatCompact(date);
        } else if (rest.starts_with("$NDATE()")) {
            statement += FormatDotted(date, false);
            i += 8;
        } else if (rest.starts_with("$NDATE(")) {
            // With an argument the year is zero-padded to four digits; "$NDATE()" pads it with
            // blanks.
            AdjustDate(date, UpToParen(copy, i + 7, i));
            statement += FormatDotted(date, true);
        } else if (rest.starts_with("$ARG(")) {
            const size_t open = i + 5;
            int n = 0;
            size_t k = open;
            // At most two digits are read: "$ARG(2)" gives 2, "$ARG(123)" gives 12, and no digit
            // gives 0, whose entry is always empty.
            for (; k < copy.size() && k < open + 2 && copy[k] >= '0' && copy[k] <= '9'; ++k) n = n * 10 + (copy[k] - '0');
            // Only the index matters here: the scan skips everything up to and past the ")".
            UpToParen(copy, open, i);
            if (n < kArgumentEntries)
                statement += g_arguments[n];
            else
                Protocol("Argument $ARG(" + std::to_string(n) + ") is beyond the " +
                                  std::to_string(kArgumentEntries - 1) + " arguments that a script can take",
                              "E");
        } else {
            ++i;  // a lone "$" is dropped
        }
    }
}

// `last` holds the previous character taken, so an escaped "!" replaces its backslash: "a\!b!"
// yields "a!b". A return of 0 means the stream ended or the statement was empty ("!!").
size_t ReadStatement(FILE* stream, std::string& statement) {
    statement.clear();
    char last = ' ';
    size_t n = 0;
    for (;;) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            // "\r\n" is a line end as in a file written on Windows; a lone "\r" is data.
            const int next = std::getc(stream);
            // A "\r" that ends the file is dropped together with the end of the statement.
            if (next == EOF) break;
            if (next == '\n') continue;
            // A lone "\r" puts its follower back and is stored itself.
            std::ungetc(next, stream);
        }
        if (c == '!') {
            if (n > 0 && last == '\\') {
                statement.back() = '!';
                continue;
            }
            break;
        }
        // Lines are joined with no blank between them, so a word split over two lines reads as
        // one.
        if (c == '\n') continue;
        statement += static_cast<char>(c);
        last = static_cast<char>(c);
        ++n;
    }
    return n;
}

void RunScriptFile(const std::string& fileName) {
    // The deleter closes the file on every return path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(fileName.c_str(), "r"), &std::fclose);
    if (!file) {
        Protocol("The script file " + fileName + " was not opened\n", "E");
        Outcome().scriptNotRun = true;
        return;
    }
    Protocol("The script file " + fileName + " Filename was opened\n", "I");
    std::string statement;
    for (;;) {
        // errno is reset so that strerror reports an error of this read, not an earlier one.
        errno = 0;
        const size_t n = ReadStatement(file.get(), statement);
        if (std::ferror(file.get())) {
            // A read error never reaches the end of the file: stop here, and do not run
            // a statement that was cut short.
            const int error = errno;
            Protocol("Error reading the script file " + fileName + ": " + std::strerror(error), "E");
            Outcome().scriptNotRun = true;
            break;
        }
        // An empty statement is skipped, not executed.
        if (n > 0) {
            ExpandScriptPlaceholders(statement);
            ExecuteStatement(statement);
        }
        // The end of the file is checked after the statement runs, so a last statement with no
        // closing "!" still runs.
        if (std::feof(file.get())) break;
    }
    Protocol("Ende", "I");
    WaitForKeyIfVerbose();
}

bool SetScriptArguments(int argc, char** argv) {
    // The table is emptied on entry and again on refusal, so a refused call leaves no arguments
    // behind.
    for (auto& entry : g_arguments) entry.clear();
    if (argc > kArgumentEntries) {
        Protocol("Too many arguments: a script takes at most " + std::to_string(kArgumentEntries - 1) +
                          ", the script file included",
                      "E");
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        const size_t length = velk::rfc::Utf8Length(argv[i]);
        // The script's path is opened, never held in an entry of fixed width: any length.
        if (i >= 2 && length >= kArgumentWidth) {
            Protocol("Argument " + std::to_string(i) + " is longer than " + std::to_string(kArgumentWidth - 1) +
                              " characters",
                          "E");
            for (auto& entry : g_arguments) entry.clear();
            return false;
        }
        g_arguments[i] = argv[i];
    }
    return true;
}

void PrintUsage(bool waitForKey) {
    std::cout << std::string(25, ' ') << kWebAddress << "\n";
    std::cout << "skelmo <script file> \n";
    if (!waitForKey) {
        std::cout << "skelmo <script file> [argument ...]   runs the script; $ARG(2) is the first argument\n"
                     "skelmo --help                         this text\n"
                     "skelmo /?                             this text\n"
                     "Exit codes: 0 the script ran and every LOGIN and RUN succeeded, 1 the script could not\n"
                     "be opened or read (or its arguments were refused), 2 a LOGIN failed, 3 a RUN failed,\n"
                     "4 a result file could not be opened, written or closed (or held what SAP sent other than\n"
                     "it was sent), 5 no script file was named.\n";
    }
    std::cout << std::flush;
    if (waitForKey) velk::WaitForKeyPress();
}

RunOutcome& Outcome() {
    // A single record serves the whole process; SkelmoMain resets it before the script runs.
    static RunOutcome outcome;
    return outcome;
}

int ExitCode(const RunOutcome& outcome) {
    // The first true flag in this order decides. A failed LOGIN together with a failed output file
    // gives 2.
    if (outcome.scriptNotRun) return kExitScriptNotRun;
    if (outcome.logonFailed) return kExitLogonFailed;
    if (outcome.callFailed) return kExitCallFailed;
    if (outcome.outputFailed) return kExitOutputFailed;
    return kExitOk;
}

namespace {

bool IsHelpWord(const char* word) {
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0 || std::strcmp(word, "-?") == 0 ||
           std::strcmp(word, "/?") == 0;
}

}  // namespace

int SkelmoMain(int argc, char** argv) {
    // A console that went away (skelmo script | head) must not end the run: the script and
    // its output file go on, console lines are lost.
    std::signal(SIGPIPE, SIG_IGN);
    // The level is set before the banner, so the banner line obeys it.
    SetDebugLevel("3");
    // The export, import and table lists start empty before the first statement.
    ResetCallData();
    Protocol(std::string("skelmo 2003 Version 0.22\n") + "velk, RFC script runner\n" + kWebAddress + "\n\n" +
                      __DATE__ + " " + __TIME__,
                  "I");
    // No script is a mistake (`skelmo $UNSET`), not a run that went through.
    if (argc < 2) {
        PrintUsage();
        return kExitUsage;
    }
    // A help word counts only as the sole argument; after a script path it is an ordinary script
    // argument.
    if (argc == 2 && IsHelpWord(argv[1])) {
        PrintUsage(false);
        return 0;
    }
    Outcome() = RunOutcome{};
    if (SetScriptArguments(argc, argv))
        RunScriptFile(argv[1]);
    else
        Outcome().scriptNotRun = true;
    // What the program holds ends with it: output file, internal tables, connection.
    if (!CloseOutputFile()) Outcome().outputFailed = true;
    ResetCallData();
    // The connection used by the statements is closed here, and its handle is marked null once it
    // is closed.
    RfcClose(Call().handle);
    Call().handle = RFC_HANDLE_NULL;
    return ExitCode(Outcome());
}
