#pragma once
// skelmo: runs a script of RFC statements against SAP and writes result files.
// One thread of plain functions on process-wide state.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "protocol.h"

// Every line of skelmo goes through the script runner's form of the protocol writer
// (level, blank, timestamp).
inline void Protocol(const std::string& message, const char* level) { WriteScriptProtocol(message, level); }

// ---- Start, script reading and placeholders (skelmo.cpp) ----

// Exit codes of skelmo, so that cron jobs and CI see a failed run.
enum SkelmoExit : int {
    kExitOk = 0,            // the script ran; every LOGIN and every RUN succeeded
    kExitScriptNotRun = 1,  // the script file could not be opened or read, or the arguments were refused
    kExitLogonFailed = 2,   // a LOGIN failed
    kExitCallFailed = 3,    // a RUN failed: the library's error, an ABAP exception or a system failure,
                            // or a value or row SAP's code page cannot hold (the call is not made)
    kExitOutputFailed = 4,  // a result file could not be opened, written or closed, or a value
                            // from SAP could not be written as SAP sent it
    kExitUsage = 5,         // no script file named: the usage was printed
};

// What went wrong in this run; the exit code tells the first of these that is true, in the
// order above.
struct RunOutcome {
    bool scriptNotRun = false;
    bool logonFailed = false;
    bool callFailed = false;
    bool outputFailed = false;
};
RunOutcome& Outcome();
int ExitCode(const RunOutcome& outcome);

// The whole program: banner, arguments, one pass over the script; the exit code.
int SkelmoMain(int argc, char** argv);

// The usage; with `waitForKey` (no arguments given) it then waits for a key, on a terminal only.
void PrintUsage(bool waitForKey = true);

// Copies the command-line arguments into the argument table (entry i = argv[i]).
// Refuses, with an (E) line, more than 19 arguments or an argument after the script's
// path that is longer than 79 characters.
bool SetScriptArguments(int argc, char** argv);

// Runs every statement of the script; stops at the end of the file or at a read error.
void RunScriptFile(const std::string& fileName);

// Takes the next statement (up to a "!" not preceded by "\") from `stream`; returns the
// number of characters taken. Line ends are dropped; "\r\n" counts as a line end.
size_t ReadStatement(FILE* stream, std::string& statement);

// Replaces $DATE(...), $NDATE(...) and $ARG(n) in place, dates from the process clock.
void ExpandScriptPlaceholders(std::string& statement);
// The same with the current time given.
void ExpandScriptPlaceholders(std::string& statement, std::time_t now);

// A calendar date; shifts work on the date alone, so the time of day and daylight
// saving never move it by a day. Fields may stand outside the calendar, as the script
// set them, until a day shift normalises them.
struct ScriptDate {
    long long year;
    long long month;  // 1-12 when normalised
    long long day;    // 1-31 when normalised
};

// Shifts or sets `date` by an argument "day,month,year" (each part "+n", "-n" or a value).
void AdjustDate(ScriptDate& date, std::string_view argument);

// ---- Command interpreter, RFC calls and output files (skcmd.cpp) ----

// Runs one expanded statement; false when it failed. The script goes on in any case.
bool ExecuteStatement(std::string& statement);

// Empties the export, import and table lists and frees the internal tables of the list.
void ResetCallData();

// Removes every blank from `text` in place.
void RemoveBlanks(std::string& text);

// Text of a statement for the protocol: the value of every PASSWD= is written as ********.
std::string MaskPasswords(std::string_view text);

// Sets the debug level or the protocol file name; refused (E) when the text does not fit.
bool SetDebugLevel(const std::string& level);
bool SetProtocolFile(const std::string& name);
// Leading digits of the debug level; none count as 0.
int NumericDebugLevel();

bool OpenOutputFile(const std::string& name, const std::string& mode);
// Flushes and closes the output file, if one is open; false (with an E line) when what was
// written to it did not all reach the file.
bool CloseOutputFile();

bool ParseImportList(const std::string& text);
bool ParseExportList(const std::string& text);
bool ParseTableStatement(const std::string& text);
void WriteTableToFile(const std::string& tableName);
void WriteImportValue(const std::string& parameterName);
