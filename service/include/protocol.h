#pragma once
// Protocol lines: level letter, timestamp, message; filtered by DEBUGLEVEL onto the
// console and into the protocol file PROTFILE (both from g_Settings).
#include <ctime>
#include <string>

// The services' writer: line "<level><timestamp> <message>". The message is data: a "%"
// in it comes out unchanged.
void WriteProtocol(const char* message, const char* level);
// A std::string would otherwise have to pick a format by its type: pass .c_str(), or call
// WriteScriptProtocol for the script runner's lines.
void WriteProtocol(const std::string& message, const char* level) = delete;
void WriteProtocol(const char* message, const std::string& level) = delete;
void WriteProtocol(const std::string& message, const std::string& level) = delete;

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
