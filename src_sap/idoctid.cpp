#include "idoctid.h"

#include "velk/assert.h"
#include "velk/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

const char* const TID_SEARCH_LOCK_FAILED = "Search_TID: Lock the TID-Management failed";
const char* const TID_SEARCH_UPDATE_FAILED = "Search_TID: Update the TID-Management failed";
const char* const TID_EXECUTED_LOCK_FAILED = "Executed_TID: Lock the TID-Management failed";
const char* const TID_EXECUTED_UPDATE_FAILED = "Executed_TID: Update the TID-Management failed";
const char* const TID_CHECK_LOCK_FAILED = "Check_TID: Lock the TID-Management failed";
const char* const TID_CHECK_UPDATE_FAILED = "Check_TID: Update the TID-Management failed";
const char* const TID_COMMIT_LOCK_FAILED = "Commit_TID: Lock the TID-Management failed";
const char* const TID_COMMIT_UPDATE_FAILED = "Commit_TID: Update the TID-Management failed";
const char* const TID_CONFIRM_LOCK_FAILED = "Confirm_TID: Lock the TID-Management failed";
const char* const TID_CONFIRM_UPDATE_FAILED = "Confirm_TID: Update the TID-Management failed";
const char* const TID_ROLLBACK_LOCK_FAILED = "Rollback_TID: Lock the TID-Management failed";
const char* const TID_ROLLBACK_UPDATE_FAILED = "Rollback_TID: Update the TID-Management failed";
const char* const TID_ITAB_WRITE_FAILED = "Cannot write data into internal table (Memory insufficient)";
const char* const TID_RECEIVED_FILE_WRITE_FAILED = "Cannot write data in received file";

namespace {

const char* const kStateFormats[] = {"%s  %s  CREATED\n", "%s  %s  EXECUTED\n", "%s  %s  CONFIRMED\n",
                                     "%s  %s  ROLLBACK\n"};
const char* const kStateWords[] = {"CREATED", "EXECUTED", "CONFIRMED", "ROLLBACK"};
const char kHeader[] = "***   TID-MANAGEMENT FOR TRANSACTIONAL RFC (Server Program)   ***\n";
constexpr int kLockAttempts = 60;
constexpr size_t kTidLength = 24;
constexpr size_t kTidAt = 26;
constexpr size_t kStateAt = 52;
constexpr size_t kLongestRecord = kStateAt + 9 + 1;  // "CONFIRMED" and the line end

bool ValidState(int state) { return state >= CTidManager::CREATED && state <= CTidManager::ROLLBACK; }

// The 24-character local time, "Sun Mar  2 14:03:09 2008", in English whatever the locale.
void FormatLocalTime(char (&out)[25]) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = velk::GetClock().WallNow();
    std::tm t{};
    localtime_r(&now, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%s %s%3d %02d:%02d:%02d %d", days[(t.tm_wday % 7 + 7) % 7],
                  months[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    std::memcpy(out, text, 24);
    out[24] = '\0';
}

// The state of a line (without its line end) that is a record of `tid`; -1 when the line
// is no record or belongs to another TID. An empty `tid` matches every record.
int RecordState(std::string_view line, std::string_view tid, std::string_view* lineTid = nullptr) {
    if (line.size() < kStateAt || line.substr(24, 2) != "  " || line.substr(50, 2) != "  ") return -1;
    std::string_view id = line.substr(kTidAt, kTidLength);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
        return -1;
    if (!tid.empty() && id != tid) return -1;
    std::string_view word = line.substr(kStateAt);
    for (int state = 0; state < 4; ++state)
        if (word == kStateWords[state]) {
            if (lineTid) *lineTid = id;
            return state;
        }
    return -1;
}

// Calls visit(start, end, state, tid) for every record line of `content`, in file order;
// `end` is the position after its line end. A last line without a line end is torn, no record.
template <typename Visit>
void ForEachRecord(const std::string& content, Visit visit) {
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        if (nl == std::string::npos) return;
        std::string_view tid;
        int state = RecordState(std::string_view(content).substr(start, nl - start), {}, &tid);
        if (state >= 0) visit(start, nl + 1, state, tid);
        start = nl + 1;
    }
}

// The state of the TID's last record in `content`, -1 when it has none. Only the lines in
// which the TID occurs are read, so a check costs a search through the store, not a parse of
// every line of it.
int LastStateOf(const std::string& content, std::string_view tid) {
    int last = -1;
    for (size_t at = content.find(tid); at != std::string::npos; at = content.find(tid, at + 1)) {
        if (at < kTidAt) continue;
        const size_t start = at - kTidAt;
        if (start > 0 && content[start - 1] != '\n') continue;
        const size_t nl = content.find('\n', at);
        if (nl == std::string::npos) break;  // a torn last line is no record
        const int state = RecordState(std::string_view(content).substr(start, nl - start), tid);
        if (state >= 0) last = state;
    }
    return last;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::string& content) {
    content.clear();
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

// Moves to the end of the file and starts a new line there if the last one is torn, so a
// new record is never glued to it.
bool SeekToNewLine(int fd) {
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) return false;
    if (size == 0) return true;
    char last = 0;
    if (pread(fd, &last, 1, size - 1) != 1) return false;
    return last == '\n' || WriteAll(fd, "\n", 1);
}

}  // namespace

bool IsValidTid(const char* tid) {
    if (!tid) return false;
    size_t i = 0;
    for (; tid[i] != '\0'; ++i)
        if (i >= kTidLength || !((tid[i] >= '0' && tid[i] <= '9') || (tid[i] >= 'A' && tid[i] <= 'F'))) return false;
    return i == kTidLength;
}

CTidManager::CTidManager(const char* tidFile, const char* lockFile, const char* extension)
    : m_strExtension(extension ? extension : "") {
    std::memset(m_szLockFile, 0, sizeof m_szLockFile);
    std::memset(m_szTidFile, 0, sizeof m_szTidFile);
    std::memset(m_szLine, 0, sizeof m_szLine);
    // A name that does not fit stays empty: cutting it would name another file.
    if (VELK_ASSERT(lockFile && std::strlen(lockFile) < sizeof m_szLockFile)) std::strcpy(m_szLockFile, lockFile);
    if (VELK_ASSERT(tidFile && std::strlen(tidFile) < sizeof m_szTidFile)) std::strcpy(m_szTidFile, tidFile);
}

CTidManager::~CTidManager() {
    CloseTidFile();
    Unlock();
}

int CTidManager::CloseTidFile() {
    int rc = 0;
    if (m_nTidFd >= 0) rc = close(m_nTidFd);
    m_nTidFd = -1;
    return rc;
}

int CTidManager::Lock(const char* tid) {
    if (m_nLockFd >= 0) return 1;  // one operation at a time
    for (int attempt = 1;; ++attempt) {
        int fd = m_szLockFile[0] ? open(m_szLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            char now[25];
            FormatLocalTime(now);
            std::memset(m_szLine, 0, sizeof m_szLine);
            std::snprintf(m_szLine, sizeof m_szLine, "%s  %s  EXECUTING  \n", now, tid ? tid : "");
            // The record only tells who holds the lock; the flock is the lock.
            if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, m_szLine, sizeof m_szLine, 0);
            m_nLockFd = fd;
            return 0;
        }
        if (fd >= 0) close(fd);
        if (attempt >= kLockAttempts) return 1;
        velk::SleepMs(1);
    }
}

int CTidManager::Unlock() {
    if (m_nLockFd >= 0) close(m_nLockFd);
    m_nLockFd = -1;
    return 0;
}

int CTidManager::WriteLine(const char* tid, int state) {
    std::memset(m_szLine, 0, sizeof m_szLine);
    if (m_nTidFd < 0 || !ValidState(state)) return 1;
    char now[25];
    FormatLocalTime(now);
    std::snprintf(m_szLine, sizeof m_szLine, kStateFormats[state], now, tid);
    return WriteAll(m_nTidFd, m_szLine, std::strlen(m_szLine)) ? 0 : 1;
}

int CTidManager::Update(const char* tid, int state) {
    if (!IsValidTid(tid) || !ValidState(state)) return 3;
    if (Lock(tid) != 0) return 3;
    int result = 3;
    if (state == CREATED) {
        m_nTidFd = open(m_szTidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_nTidFd >= 0 && SeekToNewLine(m_nTidFd) && WriteLine(tid, state) == 0) result = 0;
    } else {
        m_nTidFd = open(m_szTidFile, O_RDWR | O_CLOEXEC);
        if (m_nTidFd >= 0) result = PutRecord(tid, state);
    }
    if (CloseTidFile() != 0) result = 3;
    Unlock();
    return result;
}

int CTidManager::PutRecord(const char* tid, int state) {
    // The common case, CREATED followed by another state of the same TID, finds the TID's
    // record as the file's last line without reading the whole store.
    struct stat st {};
    if (fstat(m_nTidFd, &st) != 0) return 3;
    size_t size = static_cast<size_t>(st.st_size);
    size_t tailSize = size < kLongestRecord + 1 ? size : kLongestRecord + 1;
    std::string tail(tailSize, '\0');
    if (tailSize > 0 && pread(m_nTidFd, tail.data(), tailSize, static_cast<off_t>(size - tailSize)) !=
                            static_cast<ssize_t>(tailSize))
        return 3;
    size_t newLength = kStateAt + std::strlen(kStateWords[state]) + 1;
    if (tail.size() >= 2 && tail.back() == '\n') {
        size_t lineStart = tail.rfind('\n', tail.size() - 2);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        bool whole = lineStart > 0 || tailSize == size;
        std::string_view line = std::string_view(tail).substr(lineStart, tail.size() - 1 - lineStart);
        if (whole && RecordState(line, tid) >= 0 && newLength >= line.size() + 1) {
            off_t at = static_cast<off_t>(size - tailSize + lineStart);
            return lseek(m_nTidFd, at, SEEK_SET) == at && WriteLine(tid, state) == 0 ? 0 : 3;
        }
    }

    std::string content;
    if (!ReadAll(m_nTidFd, content)) return 3;
    size_t start = std::string::npos, end = 0;
    ForEachRecord(content, [&](size_t s, size_t e, int, std::string_view id) {
        if (id == tid) {
            start = s;
            end = e;
        }
    });
    if (start == std::string::npos) return SeekToNewLine(m_nTidFd) && WriteLine(tid, state) == 0 ? 0 : 3;

    // The record is not last, or the new line is shorter: write the whole store anew and
    // rename it into place, so no crash leaves it half rewritten.
    char now[25];
    FormatLocalTime(now);
    char line[sizeof m_szLine];
    std::snprintf(line, sizeof line, kStateFormats[state], now, tid);
    std::string text = content.substr(0, start) + line + content.substr(end);
    std::string temp = std::string(m_szTidFile) + ".tmp";
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 3;
    bool ok = WriteAll(out, text.data(), text.size()) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    if (!ok || rename(temp.c_str(), m_szTidFile) != 0) {
        unlink(temp.c_str());
        return 3;
    }
    return 0;
}

int CTidManager::Check(const char* tid) {
    if (!IsValidTid(tid)) return 3;
    if (Lock(tid) != 0) return 3;
    int result = 3;
    m_nTidFd = open(m_szTidFile, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool created = m_nTidFd >= 0;
    if (!created && errno == EEXIST) m_nTidFd = open(m_szTidFile, O_RDWR | O_CLOEXEC);
    std::string content;
    if (m_nTidFd >= 0 && (!created || WriteAll(m_nTidFd, kHeader, sizeof kHeader - 1)) && ReadAll(m_nTidFd, content)) {
        const int last = LastStateOf(content, tid);
        if (last == EXECUTED || last == CONFIRMED)
            result = 1;
        else if (last == CREATED)
            result = 0;
        else if (last < 0)  // no record yet: a new one at the end
            result = SeekToNewLine(m_nTidFd) && WriteLine(tid, CREATED) == 0 ? 0 : 3;
        else
            result = PutRecord(tid, CREATED) == 0 ? 0 : 3;
    }
    if (CloseTidFile() != 0) result = 3;
    Unlock();
    return result;
}

int CTidManager::SearchCreated(char* tid) {
    std::memset(tid, 0, kTidLength + 1);
    if (Lock(tid) != 0) return 3;
    int result = 0;
    m_nTidFd = open(m_szTidFile, O_RDONLY | O_CLOEXEC);
    std::string content;
    if (m_nTidFd < 0) {
        result = errno == ENOENT ? 0 : 3;
    } else if (!ReadAll(m_nTidFd, content)) {
        result = 3;
    } else {
        std::unordered_map<std::string_view, int> last;
        ForEachRecord(content, [&](size_t, size_t, int state, std::string_view id) { last[id] = state; });
        ForEachRecord(content, [&](size_t, size_t, int state, std::string_view id) {
            if (result == 0 && state == CREATED && last[id] == CREATED) {
                std::memcpy(tid, id.data(), kTidLength);
                result = 1;
            }
        });
    }
    CloseTidFile();
    Unlock();
    return result;
}
