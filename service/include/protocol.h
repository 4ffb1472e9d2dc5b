#pragma once
// Protocol lines: level letter, timestamp, message; filtered by DEBUGLEVEL onto the
// console and into the protocol file PROTFILE (both from g_Settings).
#include <ctime>
#include <string>
#include <vector>

// The services' writer: line "<level><timestamp> <message>". The message is data: a "%"
// in it comes out unchanged.
void WriteProtocol(const char* message, const char* level);
// A std::string would otherwise have to pick a format by its type: pass .c_str(), or call
// WriteScriptProtocol for the script runner's lines.
void WriteProtocol(const std::string& message, const char* level) = delete;
void WriteProtocol(const char* message, const std::string& level) = delete;
void WriteProtocol(const std::string& message, const std::string& level) = delete;

// A line that answers one written before: a failure that is over, a unit finished after its
// problem was said. It keeps its own letter `level` and is written wherever a line of level
// `answered` is (console and PROTFILE by the wider of the two routes, and syslog while the file
// is away, as information unless `level` says more), so that at no DEBUGLEVEL the protocol's
// last word on a subject is a failure whose outcome it left out. Muting (ProtocolDetailsMuted,
// a dropped ProtocolLinesHeld) leaves it out only where it leaves out lines of `answered` too.
void WriteProtocolAnswer(const char* message, const char* level, const char* answered);
// Whether `c` is a protocol level: A, D, E, W, I, N or X.
bool IsProtocolLevel(char c);
// Of two protocol levels, the one written at more DEBUGLEVELs (A before D, E, W, I, N, X); a
// level that is none of these ('\0') loses to any that is. For the `answered` of a line that
// answers several.
char WiderLevel(char a, char b);

// As WriteProtocol, but the line always goes to standard error instead of standard output,
// whatever DEBUGLEVEL says; the file gets it as WriteProtocol would. For what a person
// setting the program up must see.
void WriteProtocolError(const char* message, const char* level);

// The event-log source (syslog identity) under which protocol lines go to syslog while the
// protocol file cannot be opened; default: the program's name.
void SetProtocolEventSource(const char* name);

// A progress mark on the console ("." after a poll, "#" per reconnect attempt): the next
// protocol line starts a line of its own instead of being glued to the marks.
void WriteProgressMark(const char* mark);

// While one lives, lines of the detail levels (N and X unless `levels` names others) are left
// out on this thread: for the work on a subject whose failure repeats and was said already,
// so that its SQL texts and values are not written again at every attempt. Nests.
class ProtocolDetailsMuted {
public:
    explicit ProtocolDetailsMuted(bool mute, const char* levels = "NX");
    ~ProtocolDetailsMuted();
    ProtocolDetailsMuted(const ProtocolDetailsMuted&) = delete;
    ProtocolDetailsMuted& operator=(const ProtocolDetailsMuted&) = delete;

private:
    bool m_bMute;
    const char* m_pLevels;  // a literal
};
// Inside a ProtocolDetailsMuted scope on this thread: the console leaves out the trace lines and
// error prints of the class libraries too, as they would repeat the same failure.
bool ProtocolDetailsAreMuted();

// While one lives, the lines of this thread are held back, each with the time it was written:
// for work on a subject whose failure was said before, while it is open whether the work
// repeats that failure. Release writes them, in order, and the lines that follow as they come.
// Drop, for a repeat, writes only the held lines of levels other than `details` and then
// leaves out lines of `details` as ProtocolDetailsMuted does, until the scope ends. A scope
// that ends undecided releases its lines: nothing is left out on a guess. The console's trace
// lines (WriteDetailOnConsole) are held among them as details.
class ProtocolLinesHeld {
public:
    explicit ProtocolLinesHeld(const char* details);  // a literal
    ~ProtocolLinesHeld();
    ProtocolLinesHeld(const ProtocolLinesHeld&) = delete;
    ProtocolLinesHeld& operator=(const ProtocolLinesHeld&) = delete;

    void Release();
    void Drop();

private:
    struct Line {
        bool traceLine;  // a trace line for the console, else a protocol line
        std::string level, timestamp, message;
        bool toFile;
        char answered = '\0';  // the level a WriteProtocolAnswer line answers
    };
    void Pass(const Line& line);

    const char* m_pDetails;
    std::vector<Line> m_lines;
    bool m_bHolding = true;
    bool m_bDropped = false;
    ProtocolLinesHeld* m_pOuter;  // the scope this one is inside on the thread, or null

    friend void WriteProtocolLine(const char*, const char*, char);
    friend void WriteDetailOnConsole(const std::string&);
};

// A line of a class library's trace on the console: held with a ProtocolLinesHeld scope's
// lines, left out in a ProtocolDetailsMuted scope or after a Drop.
void WriteDetailOnConsole(const std::string& line);

// The script runner's writer: line "<level> <timestamp> <message>".
void WriteScriptProtocol(const std::string& message, const std::string& level);

// 14 digits YYYYMMDDhhmmss of the local time now; `buffer` holds at least 15 characters.
void FormatTimestamp(char* buffer);
// The same for a given broken-down local time.
void FormatTimestampOf(char* buffer, const std::tm& time);

// Removes leading and trailing blanks (0x20 only) in place.
void TrimBlanks(char* text);

// Seconds of the local time since midnight.
int SecondsSinceMidnight();
// hh*3600 + mm*60 + ss for a text starting with hhmmss (each pair read as a decimal number).
int TimeTextToSeconds(const char* text);

// Decides where a line of `level` goes under the debug level's first character.
struct ProtocolRoute {
    bool toFile;       // console, and PROTFILE when it is named
    bool consoleOnly;  // console alone
};
ProtocolRoute RouteProtocolLevel(char debugLevel, char level);
// Where a line of `level` that answers a line of `answered` goes: the wider of both routes.
ProtocolRoute RouteProtocolAnswer(char debugLevel, char level, char answered);
