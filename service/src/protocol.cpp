#include "protocol.h"

#include "settings.h"
#include "velk/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace {

constexpr size_t kLineBufferSize = 10000;
constexpr int kOpenAttempts = 11;
constexpr int kRetrySleepMs = 10;

// Appends one line to PROTFILE, trying up to 11 times to open it; a write error is ignored.
// The line goes out in one write on an O_APPEND descriptor, so lines of other processes
// appending to the same file never tear it (a buffered stream would split long lines).
// A new file is readable by its owner only, as its lines carry SQL texts with business data.
void AppendToProtocolFile(const std::string& line) {
    const char* path = g_Settings.m_szProtFile;
    for (int attempt = 1;; ++attempt) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
            }
            close(fd);
            return;
        }
        std::printf("!");
        if (attempt >= kOpenAttempts) {
            std::printf("Could not open Prot file %s, stop trying!\n", path);
            std::fflush(stdout);
            return;
        }
        std::fflush(stdout);
        velk::SleepMs(kRetrySleepMs);
    }
}

// The file line, with the message cut so the whole line fits the line buffer.
std::string BuildLine(const std::string& head, const char* message, size_t messageLen) {
    size_t room = kLineBufferSize - 1 /*NUL*/ - 1 /*line end*/;
    room = head.size() < room ? room - head.size() : 0;
    std::string line = head;
    line.append(message, messageLen < room ? messageLen : room);
    line += '\n';
    return line;
}

}  // namespace

ProtocolRoute RouteProtocolLevel(char debugLevel, char level) {
    const char* fileLevels = nullptr;
    switch (debugLevel) {
        case '0':
            return {level == 'A', level == 'D'};
        case '1': fileLevels = "ADE"; break;
        case '2': fileLevels = "ADEW"; break;
        case '3': fileLevels = "ADEWI"; break;
        case '4': fileLevels = "ADEWIN"; break;
        default: return {true, false};
    }
    return {level != '\0' && std::strchr(fileLevels, level) != nullptr, false};
}

void WriteProtocol(const char* message, const char* level) {
    if (!message) message = "";
    if (!level) level = "";
    char timestamp[15];
    FormatTimestamp(timestamp);
    ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level[0]);
    if (!route.toFile && !route.consoleOnly) return;
    std::printf("%s%s %s\n", level, timestamp, message);
    std::fflush(stdout);
    if (route.toFile && g_Settings.m_szProtFile[0] != '\0') {
        std::string head = std::string(level) + timestamp + " ";
        AppendToProtocolFile(BuildLine(head, message, std::strlen(message)));
    }
}

void WriteScriptProtocol(const std::string& text, const std::string& level) {
    std::string message = text + "\n";
    char timestamp[15];
    FormatTimestamp(timestamp);
    ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level.empty() ? '\0' : level[0]);
    if (!route.toFile && !route.consoleOnly) return;
    std::string head = level + " " + timestamp + " ";
    std::cout << head << message << std::flush;
    if (route.toFile && g_Settings.m_szProtFile[0] != '\0') {
        // The message already ends in its line end; keep it inside the cut.
        std::string line = BuildLine(head, message.data(), message.size() - 1);
        AppendToProtocolFile(line);
    }
}

void FormatTimestampOf(char* buffer, const std::tm& t) {
    // Out-of-range fields would widen the text: cut it to the caller's 15 characters.
    char text[80];
    std::snprintf(text, sizeof text, "%4d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    std::memcpy(buffer, text, 14);
    buffer[14] = '\0';
}

static std::tm LocalNow() {
    std::time_t now = velk::GetClock().WallNow();
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

void FormatTimestamp(char* buffer) { FormatTimestampOf(buffer, LocalNow()); }

void TrimBlanks(char* text) {
    if (!text) return;
    size_t lead = 0;
    while (text[lead] == ' ') ++lead;
    size_t len = std::strlen(text + lead);
    if (lead) std::memmove(text, text + lead, len + 1);
    while (len > 0 && text[len - 1] == ' ') --len;
    text[len] = '\0';
}

int SecondsSinceMidnight() {
    std::tm t = LocalNow();
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

int TimeTextToSeconds(const char* text) {
    // Each two-character pair is read like a decimal number; a text shorter than six
    // characters counts its missing pairs as 0.
    int parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int p = 0; p < 3 && text; ++p) {
        char pair[3] = {0, 0, 0};
        for (int k = 0; k < 2 && text[pos] != '\0'; ++k) pair[k] = text[pos++];
        parts[p] = std::atoi(pair);
        if (text[pos] == '\0') break;
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}
