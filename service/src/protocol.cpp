#include "protocol.h"

#include "settings.h"
#include "velk/clock.h"
#include "velk/eventlog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr size_t kLineBufferSize = 10000;
constexpr int kOpenAttempts = 11;
constexpr int kRetrySleepMs = 10;
// After giving up on the protocol file, how long lines are not tried on it.
constexpr std::chrono::seconds kFilePause{60};
// A file that could not be written is tried again only once it has this much room, so that
// at the edge of a full disk a short line that fits does not alternate with one that fails.
constexpr unsigned long long kRoomToWriteAgain = 64 * 1024;

std::mutex g_fileMutex;
// A protocol file that could not be opened: lines for it are not tried again before
// `retryAt`, so a missing folder costs one attempt a minute instead of eleven a line.
struct FileOutage {
    bool active = false;
    std::string path;
    std::chrono::steady_clock::time_point retryAt;
};
FileOutage g_outage;
// Writes to the protocol file that fail (a full disk, a file size limit): said once, counted
// until one goes through again.
struct WriteFailure {
    bool active = false;
    std::string path;
    long lost = 0;
};
WriteFailure g_writeFailure;
std::string g_eventSource;
// The console holds progress marks after its last line end: the next level line starts a
// line of its own.
std::atomic<bool> g_consoleMidLine{false};

// Scopes of ProtocolDetailsMuted on this thread, per level letter.
thread_local int t_levelMuted[26] = {};

bool LevelMuted(char level) { return level >= 'A' && level <= 'Z' && t_levelMuted[level - 'A'] > 0; }

void MuteLevels(const char* levels, int step) {
    for (const char* p = levels; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') t_levelMuted[*p - 'A'] += step;
}

void EndConsoleLine() {
    if (g_consoleMidLine.exchange(false)) std::fputc('\n', stdout);
}

const char* EventSource() {
    return !g_eventSource.empty() ? g_eventSource.c_str() : program_invocation_short_name;
}

// While the file is away, failures, errors and warnings also go to syslog; the other levels
// carry SQL texts and values and stay on the console (the journal under systemd). A line that
// answers one of those (`answered`) follows it there, as information unless its letter says more.
void ForwardToEventLog(const std::string& line, char level, char answered = '\0') {
    uint16_t type;
    if (level == 'A' || level == 'E')
        type = velk::EVENTLOG_ERROR_TYPE;
    else if (level == 'W')
        type = velk::EVENTLOG_WARNING_TYPE;
    else if (answered == 'A' || answered == 'E' || answered == 'W')
        type = velk::EVENTLOG_INFORMATION_TYPE;
    else
        return;
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const char* strings[1] = {text.c_str()};
    if (velk::HANDLE_EVENTLOG source = velk::RegisterEventSourceA(nullptr, EventSource())) {
        velk::ReportEventA(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
        velk::DeregisterEventSource(source);
    }
}

// Writes the line in one write. A write cut short (a full disk, a file size limit) is taken
// back, so that no torn line is left for the next line to be glued to; false with errno set
// when the line is not in the file.
bool WriteWholeLine(int fd, const std::string& line) {
    ssize_t n;
    while ((n = write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0) return false;
    // The rest would fail for the same reason; this tells which.
    ssize_t rest;
    while ((rest = write(fd, line.data() + n, line.size() - static_cast<size_t>(n))) < 0 && errno == EINTR) {
    }
    if (rest == static_cast<ssize_t>(line.size()) - n) return true;
    const int error = rest < 0 ? errno : ENOSPC;
    const size_t written = static_cast<size_t>(n) + static_cast<size_t>(rest > 0 ? rest : 0);
    // O_APPEND put the piece at the end; another process's line after it cannot be moved,
    // so the piece is taken back only while it is still the end of the file.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st {};
    if (end >= 0 && fstat(fd, &st) == 0 && st.st_size == end)
        while (ftruncate(fd, end - static_cast<off_t>(written)) < 0 && errno == EINTR) {
        }
    errno = error;
    return false;
}

// How far the file may still grow: the file system's free space (as an unprivileged user
// sees it) and the process's file size limit.
unsigned long long Room(int fd) {
    unsigned long long room = ~0ULL;
    struct statvfs vfs {};
    if (fstatvfs(fd, &vfs) == 0) room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    rlimit limit{};
    struct stat st {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && fstat(fd, &st) == 0) {
        const auto size = static_cast<unsigned long long>(st.st_size);
        const auto cap = static_cast<unsigned long long>(limit.rlim_cur);
        room = std::min(room, cap > size ? cap - size : 0ULL);
    }
    return room;
}

// Appends one line to PROTFILE, trying up to 11 times to open it. The line goes out in one
// write on an O_APPEND descriptor, so lines of other processes appending to the same file
// never tear it (a buffered stream would split long lines). A new file is readable by its
// owner only, as its lines carry SQL texts with business data.
// After the 11th failure the file is left alone for a minute (one message says so, with the
// system's reason); then one attempt tells whether it is back. A line that cannot be written
// is said once on the console and in syslog, and while writes fail, failures, errors and
// warnings go to syslog.
void AppendToProtocolFile(const std::string& line, char level, const char* separator, char answered = '\0') {
    std::lock_guard lock(g_fileMutex);
    const std::string path = g_Settings.m_szProtFile;
    const bool retrying = g_outage.active && g_outage.path == path;
    if (retrying && velk::SteadyNow() < g_outage.retryAt) {
        ForwardToEventLog(line, level, answered);
        return;
    }
    const int attempts = retrying ? 1 : kOpenAttempts;
    for (int attempt = 1;; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (retrying) {
                EndConsoleLine();
                std::printf("Prot file %s is written again.\n", path.c_str());
                std::fflush(stdout);
            }
            g_outage.active = false;
            if (g_writeFailure.active && g_writeFailure.path != path) g_writeFailure = WriteFailure{};
            if (g_writeFailure.active && Room(fd) < kRoomToWriteAgain) {
                close(fd);
                ++g_writeFailure.lost;
                ForwardToEventLog(line, level, answered);
                return;
            }
            std::string note;
            if (g_writeFailure.active) {
                note = "Prot file " + path + " is written again; " + std::to_string(g_writeFailure.lost) +
                       " lines could not be written to it.";
                // The file itself says where its gap is.
                char timestamp[15];
                FormatTimestamp(timestamp);
                WriteWholeLine(fd, std::string("W") + separator + timestamp + " " + note + "\n");
            }
            const bool written = WriteWholeLine(fd, line);
            const int error = errno;
            close(fd);
            if (written) {
                if (g_writeFailure.active) {
                    EndConsoleLine();
                    std::printf("%s\n", note.c_str());
                    std::fflush(stdout);
                    ForwardToEventLog(note, 'W');
                    g_writeFailure = WriteFailure{};
                }
                return;
            }
            if (!g_writeFailure.active) {
                const std::string note = "Could not write Prot file " + path + ": " + std::strerror(error) +
                                         "; lines are lost for the file until it can be written again, failures "
                                         "and warnings go to syslog meanwhile.";
                EndConsoleLine();
                std::printf("%s\n", note.c_str());
                std::fflush(stdout);
                ForwardToEventLog(note, 'W');
                g_writeFailure = WriteFailure{true, path, 0};
            }
            ++g_writeFailure.lost;
            ForwardToEventLog(line, level, answered);
            return;
        }
        const int error = errno;
        if (!retrying) {
            std::printf("!");
            g_consoleMidLine = true;
        }
        if (attempt >= attempts) {
            if (!retrying) {
                g_consoleMidLine = false;
                std::printf("Could not open Prot file %s, stop trying!\n", path.c_str());
                std::printf("%s. For %lld seconds protocol lines stay on the console, failures and warnings also go "
                            "to syslog; then the file is tried again.\n",
                            std::strerror(error), static_cast<long long>(kFilePause.count()));
                std::fflush(stdout);
                const std::string note =
                    "Could not open Prot file " + path + ", stop trying! (" + std::strerror(error) + ")";
                ForwardToEventLog(note, 'W');
            }
            g_outage = FileOutage{true, path, velk::SteadyNow() + kFilePause};
            ForwardToEventLog(line, level, answered);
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

ProtocolRoute RouteProtocolAnswer(char debugLevel, char level, char answered) {
    const ProtocolRoute own = RouteProtocolLevel(debugLevel, level);
    const ProtocolRoute other = RouteProtocolLevel(debugLevel, answered);
    const bool toFile = own.toFile || other.toFile;
    return {toFile, !toFile && (own.consoleOnly || other.consoleOnly)};
}

void WriteProgressMark(const char* mark) {
    std::printf("%s", mark);
    std::fflush(stdout);
    g_consoleMidLine = true;
}

void SetProtocolEventSource(const char* name) {
    std::lock_guard lock(g_fileMutex);
    g_eventSource = name ? name : "";
}

ProtocolDetailsMuted::ProtocolDetailsMuted(bool mute, const char* levels) : m_bMute(mute), m_pLevels(levels) {
    if (m_bMute) MuteLevels(m_pLevels, 1);
}

ProtocolDetailsMuted::~ProtocolDetailsMuted() {
    if (m_bMute) MuteLevels(m_pLevels, -1);
}

// Every scope mutes N at least.
bool ProtocolDetailsAreMuted() { return LevelMuted('N'); }

namespace {

// The innermost ProtocolLinesHeld scope of this thread.
thread_local ProtocolLinesHeld* t_hold = nullptr;

// An answer is left out only together with the lines it answers.
bool LineMuted(char level, char answered) { return LevelMuted(level) && (answered == '\0' || LevelMuted(answered)); }

bool IsDetail(const char* details, char level) { return level != '\0' && std::strchr(details, level) != nullptr; }

void EmitProtocolLine(const char* level, const char* timestamp, const char* message, bool toFile, char answered) {
    // A console that went away loses this line only (SIGPIPE is ignored by the programs).
    EndConsoleLine();
    std::printf("%s%s %s\n", level, timestamp, message);
    std::fflush(stdout);
    if (toFile && g_Settings.m_szProtFile[0] != '\0') {
        std::string head = std::string(level) + timestamp + " ";
        AppendToProtocolFile(BuildLine(head, message, std::strlen(message)), level[0], "", answered);
    }
}

void EmitConsoleDetail(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

ProtocolLinesHeld::ProtocolLinesHeld(const char* details) : m_pDetails(details), m_pOuter(t_hold) { t_hold = this; }

ProtocolLinesHeld::~ProtocolLinesHeld() {
    if (m_bHolding) Release();
    if (m_bDropped) MuteLevels(m_pDetails, -1);
    t_hold = m_pOuter;
}

// A line this scope lets go: into the scope around it while that one holds, else out.
void ProtocolLinesHeld::Pass(const Line& line) {
    if (m_pOuter != nullptr && m_pOuter->m_bHolding) {
        m_pOuter->m_lines.push_back(line);
    } else if (line.traceLine) {
        if (!LevelMuted('N')) EmitConsoleDetail(line.message);
    } else if (!LineMuted(line.level[0], line.answered)) {
        EmitProtocolLine(line.level.c_str(), line.timestamp.c_str(), line.message.c_str(), line.toFile, line.answered);
    }
}

void ProtocolLinesHeld::Release() {
    if (!m_bHolding) return;
    m_bHolding = false;
    for (const Line& line : m_lines) Pass(line);
    m_lines.clear();
}

void ProtocolLinesHeld::Drop() {
    if (!m_bHolding) return;
    m_bHolding = false;
    for (const Line& line : m_lines)
        if (!line.traceLine && (!IsDetail(m_pDetails, line.level[0]) ||
                                (line.answered != '\0' && !IsDetail(m_pDetails, line.answered))))
            Pass(line);
    m_lines.clear();
    m_bDropped = true;
    MuteLevels(m_pDetails, 1);
}

void WriteDetailOnConsole(const std::string& line) {
    if (LevelMuted('N')) return;
    if (t_hold != nullptr && t_hold->m_bHolding) {
        t_hold->m_lines.push_back({true, "", "", line, false});
        return;
    }
    EmitConsoleDetail(line);
}

// `answered`: '\0' for a line of its own, else the level of the line it answers.
void WriteProtocolLine(const char* message, const char* level, char answered) {
    if (!message) message = "";
    if (!level) level = "";
    if (LineMuted(level[0], answered)) return;
    const char debugLevel = g_Settings.m_szDebugLevel[0];
    const ProtocolRoute route = answered != '\0' ? RouteProtocolAnswer(debugLevel, level[0], answered)
                                                 : RouteProtocolLevel(debugLevel, level[0]);
    if (!route.toFile && !route.consoleOnly) return;
    // The time of a line that nobody reads is not worth taking.
    char timestamp[15];
    FormatTimestamp(timestamp);
    if (t_hold != nullptr && t_hold->m_bHolding) {
        t_hold->m_lines.push_back({false, level, timestamp, message, route.toFile, answered});
        return;
    }
    EmitProtocolLine(level, timestamp, message, route.toFile, answered);
}

void WriteProtocol(const char* message, const char* level) { WriteProtocolLine(message, level, '\0'); }

void WriteProtocolAnswer(const char* message, const char* level, const char* answered) {
    WriteProtocolLine(message, level, answered != nullptr ? answered[0] : '\0');
}

void WriteProtocolError(const char* message, const char* level) {
    if (!message) message = "";
    if (!level) level = "";
    char timestamp[15];
    FormatTimestamp(timestamp);
    EndConsoleLine();
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s %s\n", level, timestamp, message);
    std::fflush(stderr);
    ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level[0]);
    if (route.toFile && g_Settings.m_szProtFile[0] != '\0') {
        std::string head = std::string(level) + timestamp + " ";
        AppendToProtocolFile(BuildLine(head, message, std::strlen(message)), level[0], "");
    }
}

void WriteScriptProtocol(const std::string& text, const std::string& level) {
    ProtocolRoute route = RouteProtocolLevel(g_Settings.m_szDebugLevel[0], level.empty() ? '\0' : level[0]);
    if (!route.toFile && !route.consoleOnly) return;
    std::string message = text + "\n";
    char timestamp[15];
    FormatTimestamp(timestamp);
    std::string head = level + " " + timestamp + " ";
    EndConsoleLine();
    std::cout << head << message << std::flush;
    if (route.toFile && g_Settings.m_szProtFile[0] != '\0') {
        // The message already ends in its line end; keep it inside the cut.
        std::string line = BuildLine(head, message.data(), message.size() - 1);
        AppendToProtocolFile(line, level[0], " ");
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

void FormatTimestamp(char* buffer) {
    // The local time of the same second in the same zone is the same text: the time zone
    // lookup behind localtime_r is the dearest part of a protocol line.
    thread_local std::time_t lastTime = -1;
    thread_local std::string lastZone;
    thread_local char lastText[15] = {};
    const std::time_t now = velk::GetClock().WallNow();
    const char* zone = std::getenv("TZ");
    const std::string_view zoneText = zone ? std::string_view(zone) : std::string_view("\x01unset");
    if (now != lastTime || zoneText != lastZone) {
        std::tm t{};
        localtime_r(&now, &t);
        FormatTimestampOf(lastText, t);
        lastTime = now;
        lastZone.assign(zoneText);
    }
    std::memcpy(buffer, lastText, sizeof lastText);
}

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

namespace {

// The levels from the one written at the most DEBUGLEVELs to the one at the fewest.
constexpr std::string_view kLevelsByReach = "ADEWINX";

}  // namespace

bool IsProtocolLevel(char c) { return c != '\0' && kLevelsByReach.find(c) != std::string_view::npos; }

char WiderLevel(char a, char b) {
    const std::size_t at = a != '\0' ? kLevelsByReach.find(a) : std::string_view::npos;
    const std::size_t bt = b != '\0' ? kLevelsByReach.find(b) : std::string_view::npos;
    if (at == std::string_view::npos) return bt == std::string_view::npos ? '\0' : b;
    if (bt == std::string_view::npos) return a;
    return at <= bt ? a : b;
}
