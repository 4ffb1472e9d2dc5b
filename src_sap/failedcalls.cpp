#include "failedcalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol.h"
#include "velk/clock.h"

// The file: one line per change, "<TID> <failed calls> <level>\n" ("0A0B0C0D0E0F101112131415 3 E"),
// or "<TID> 0 -\n" once a call of the TID went through. A TID's last line counts.

namespace {

constexpr unsigned long kMaxCalls = 999999999;
constexpr std::size_t kMaxTidLength = 24;
// Another process holds the lock for a few system calls; one that holds it longer hangs (stopped,
// or an operator's flock(1)). After a wait that timed out the lock is only tried, not waited
// for, until a pause is over: a minute, doubling while it stays held, up to half an hour.
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kFirstPause = std::chrono::minutes(1);
constexpr std::chrono::milliseconds kLongestPause = std::chrono::minutes(30);
constexpr std::size_t kReadBuffer = 64 * 1024;

// A TID that a line can hold: printable, without blanks.
bool Writable(const std::string& tid) {
    if (tid.empty() || tid.size() > kMaxTidLength) return false;
    return std::all_of(tid.begin(), tid.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "of an unknown kind";
}

void SyncDirectoryOf(const std::string& file) {
    const std::string dir = std::filesystem::path(file).parent_path().string();
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

}  // namespace

CFailedCallCounts::~CFailedCallCounts() { Close(); }

bool CFailedCallCounts::Pause::Lasts() const { return length.count() > 0 && velk::SteadyNow() < until; }

void CFailedCallCounts::Pause::Lengthen() {
    length = length.count() > 0 ? std::min(2 * length, kLongestPause) : kFirstPause;
    until = velk::SteadyNow() + length;
}

CFailedCallCounts::Entry& CFailedCallCounts::Touch(const std::string& strTid) {
    auto it = m_entries.find(strTid);
    if (it == m_entries.end()) {
        if (m_entries.size() >= kMaxTids && !m_byRecency.empty()) {
            m_entries.erase(m_byRecency.begin()->second);
            m_byRecency.erase(m_byRecency.begin());
        }
        it = m_entries.emplace(strTid, Entry{}).first;
    } else {
        m_byRecency.erase(it->second.last);
    }
    it->second.last = ++m_nChanges;
    m_byRecency.emplace(it->second.last, strTid);
    return it->second;
}

void CFailedCallCounts::Forget(const std::string& strTid) {
    const auto it = m_entries.find(strTid);
    if (it == m_entries.end()) return;
    m_byRecency.erase(it->second.last);
    m_entries.erase(it);
}

void CFailedCallCounts::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_nRead = 0;
    m_nLines = 0;
    m_bTorn = false;
}

void CFailedCallCounts::SayOnce(const std::string& line) {
    if (!m_said.insert(line).second) return;
    WriteProtocol(line.c_str(), "W");
}

void CFailedCallCounts::Say(const std::string& what, int error, const char* consequence) {
    m_bAway = true;
    const std::string cause = what + (error ? ": " + std::generic_category().message(error) : std::string());
    SayOnce("The file of failed calls " + m_strFile + " " + cause + "; " + consequence);
}

void CFailedCallCounts::UseFile(const std::string& strFile) {
    std::lock_guard lock(m_mutex);
    Close();
    m_strFile.clear();
    m_pending.clear();
    m_bRewrite = false;
    m_lockPause = Pause{};
    m_rewritePause = Pause{};
    m_bAway = false;
    m_said.clear();
    if (strFile.empty()) return;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(strFile, error);
    m_strFile = error ? strFile : path.string();
    m_entries.clear();
    m_byRecency.clear();
    if (!Begin()) return;
    // A compaction that a crash interrupted; only one under the lock writes it.
    (void)unlink((m_strFile + ".tmp").c_str());
    Finish(true);
}

bool CFailedCallCounts::Open() {
    // Only a regular file: a FIFO would block the first write that its buffer cannot take, and
    // a device or a link leads elsewhere. Opened without blocking, and checked once open.
    struct stat st {};
    if (lstat(m_strFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        Say(std::string("is ") + KindOf(st.st_mode) + ", not a regular file", 0);
        return false;
    }
    m_fd = open(m_strFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (m_fd < 0) {
        const int error = errno;
        if (lstat(m_strFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            Say(std::string("is ") + KindOf(st.st_mode) + ", not a regular file", 0);
        else
            Say("cannot be opened", error);
        return false;
    }
    const bool bStat = fstat(m_fd, &st) == 0;
    if (bStat && S_ISREG(st.st_mode)) return true;
    const int error = errno;
    close(m_fd);
    m_fd = -1;
    if (bStat)
        Say(std::string("is ") + KindOf(st.st_mode) + ", not a regular file", 0);
    else
        Say("cannot be read", error);
    return false;
}

bool CFailedCallCounts::Lock() {
    const bool bWait = !m_lockPause.Lasts();
    const auto end = velk::SteadyNow() + kLockWait;
    while (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            Say("cannot be locked", errno);
            return false;
        }
        if (!bWait) return false;
        if (velk::SteadyNow() >= end) {
            m_lockPause.Lengthen();
            Say("is locked by another process for more than 2 s", 0,
                "the failed calls of the TIDs are kept in memory meanwhile and written to it once its lock is free");
            return false;
        }
        velk::SleepMs(1);
    }
    // Free within the wait: the next holder is waited for again.
    if (bWait) m_lockPause = Pause{};
    return true;
}

bool CFailedCallCounts::Begin() {
    if (m_strFile.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (m_fd < 0) {
            if (!Open()) return false;
            m_bFresh = true;
        }
        if (!Lock()) return false;
        struct stat opened {}, named {};
        if (fstat(m_fd, &opened) != 0) {
            Say("cannot be read", errno);
            (void)flock(m_fd, LOCK_UN);
            return false;
        }
        // Written anew by another process (or removed, or replaced by something else) while it
        // was open here: read it afresh.
        if (lstat(m_strFile.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            Close();
            continue;
        }
        if (m_bRewrite) {
            // What this process counted meanwhile is more than its lines would tell: memory is
            // written whole.
            m_bFresh = false;
            if (Rewrite()) return true;
            (void)flock(m_fd, LOCK_UN);
            return false;
        }
        const bool bFresh = m_bFresh || opened.st_size < m_nRead;
        if (bFresh) {
            // What the file says stands in place of what was held.
            m_bFresh = false;
            m_entries.clear();
            m_byRecency.clear();
            m_nRead = 0;
            m_nLines = 0;
            m_bTorn = false;
        }
        if (opened.st_size > m_nRead) ReadFrom(m_nRead);
        Merge(bFresh);
        return true;
    }
    Say("is written anew too often to be read", 0);
    return false;
}

void CFailedCallCounts::Finish(bool bFile) {
    if (!bFile) return;
    const bool bWritten = Flush();
    if (m_fd >= 0) (void)flock(m_fd, LOCK_UN);
    if (!bWritten || !m_bAway) return;
    m_bAway = false;
    m_said.clear();  // a cause that comes back is said again
    const std::string line = "The file of failed calls " + m_strFile +
                             " is used again; the failed calls counted in memory meanwhile are written to it";
    WriteProtocol(line.c_str(), "W");
}

void CFailedCallCounts::ReadFrom(off_t from) {
    std::vector<char> buffer(kReadBuffer);
    std::string line;
    bool bOverlong = false;
    std::size_t nDamaged = 0;
    off_t at = from;
    auto lineEnds = [&] {
        if (bOverlong || (!line.empty() && !Apply(line))) ++nDamaged;
        // An empty line is the line end written after a torn line.
        if (bOverlong || !line.empty()) ++m_nLines;
        line.clear();
        bOverlong = false;
    };
    for (;;) {
        const ssize_t n = pread(m_fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // What was read stands; new lines still go after it.
            SayOnce("The file of failed calls " + m_strFile + " cannot be read: " +
                    std::generic_category().message(errno) + "; " + kKeptInMemory);
            break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c == '\n') {
                lineEnds();
            } else if (!bOverlong) {
                if (line.size() >= kMaxLine) {
                    bOverlong = true;
                    line.clear();
                } else {
                    line += c;
                }
            }
        }
        at += n;
    }
    m_nRead = at;
    // A line without its line end was torn by a crash (or a full disk) while it was written.
    m_bTorn = bOverlong || !line.empty();
    if (m_bTorn) {
        ++nDamaged;
        ++m_nLines;
    }
    if (nDamaged == 0) return;
    const std::string said = "The file of failed calls " + m_strFile + " holds " + std::to_string(nDamaged) +
                              (nDamaged == 1 ? " damaged line" : " damaged lines") +
                              "; the failed calls counted there are forgotten";
    WriteProtocol(said.c_str(), "W");
    // New lines still go after them, up to the bound of lines.
    if (const int error = Compact())
        SayOnce("The file of failed calls " + m_strFile + " cannot be written anew: " +
                std::generic_category().message(error) + "; its damaged lines stay in it");
}

bool CFailedCallCounts::Apply(const std::string& line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return false;
    const std::string tid = line.substr(0, blank);
    const std::size_t second = line.find(' ', blank + 1);
    if (!Writable(tid) || second == std::string::npos || second + 2 != line.size()) return false;
    const std::string count = line.substr(blank + 1, second - blank - 1);
    const char level = line[second + 1];
    if (count.empty() || count.size() > 9 || !std::all_of(count.begin(), count.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    if (count.size() > 1 && count[0] == '0') return false;
    const unsigned long calls = std::stoul(count);
    if (calls == 0) {
        if (level != '-') return false;
    } else if (!IsProtocolLevel(level)) {
        return false;
    }
    if (const auto pending = m_pending.find(tid); pending != m_pending.end()) {
        pending->second.seen = true;
        m_bPendingSeen = true;
    }
    if (calls == 0)
        Forget(tid);
    else
        Touch(tid).failures = {calls, level};
    return true;
}

void CFailedCallCounts::Note(const std::string& strTid, bool bReset, char level) {
    if (m_strFile.empty() || m_bRewrite) return;
    Change& change = m_pending[strTid];
    if (bReset) {
        change.reset = true;
        change.calls = 0;
        change.level = '\0';
    } else {
        if (change.calls < kMaxCalls) ++change.calls;
        change.level = WiderLevel(change.level, level);
    }
    if (m_pending.size() > kMaxTids) {
        m_pending.clear();
        m_bRewrite = true;
    }
}

void CFailedCallCounts::Merge(bool bFresh) {
    // What this process changed while the file could not take it, laid over what the file says
    // now. Memory holds it already where the file says nothing new of the TID.
    if (!bFresh && !m_bPendingSeen) return;
    m_bPendingSeen = false;
    for (auto& [tid, change] : m_pending) {
        if (!bFresh && !change.seen) continue;
        change.seen = false;
        if (change.reset && change.calls == 0) {
            Forget(tid);
            continue;
        }
        Failures& f = Touch(tid).failures;
        if (change.reset) {
            f = {change.calls, change.level};
        } else {
            f.calls = std::min(kMaxCalls, f.calls + change.calls);
            f.level = WiderLevel(f.level, change.level);
        }
    }
}

bool CFailedCallCounts::Flush() {
    if (m_bRewrite) return Rewrite();
    if (m_pending.empty()) return true;
    if (m_nLines + m_pending.size() >= 2 * kMaxTids) return Rewrite();
    // From the least recent to the most recent, as a reader is to rank them.
    std::vector<std::pair<unsigned long long, const std::string*>> order;
    for (const auto& [tid, change] : m_pending) {
        if (!Writable(tid)) continue;  // no TID SAP sends: kept in memory
        const auto it = m_entries.find(tid);
        order.emplace_back(it == m_entries.end() ? 0 : it->second.last, &tid);
    }
    std::sort(order.begin(), order.end());
    if (order.empty()) {
        m_pending.clear();
        return true;
    }
    std::string text = m_bTorn ? "\n" : "";
    for (const auto& [last, tid] : order) {
        const auto it = m_entries.find(*tid);
        const Failures f = it == m_entries.end() ? Failures{} : it->second.failures;
        text += *tid + ' ' + std::to_string(f.calls) + ' ' + (f.calls ? f.level : '-') + '\n';
    }
    if (!WriteAll(m_fd, text.data(), text.size())) {
        const int error = errno;
        // The part that was written goes again, so that no torn line is left.
        (void)ftruncate(m_fd, m_nRead);
        Say("cannot be written", error);
        return false;
    }
    m_nRead += static_cast<off_t>(text.size());
    m_nLines += order.size();
    m_bTorn = false;
    m_pending.clear();
    return true;
}

bool CFailedCallCounts::Rewrite() {
    if (m_rewritePause.Lasts()) return false;
    if (const int error = Compact()) {
        // Appending on would grow the file without end, to be read whole at every start.
        m_rewritePause.Lengthen();
        Say("cannot be written anew", error,
            "it takes no more lines, and the failed calls of the TIDs are kept in memory until it can be");
        return false;
    }
    m_rewritePause = Pause{};
    m_pending.clear();
    m_bRewrite = false;
    return true;
}

int CFailedCallCounts::Compact() {
    const std::string temp = m_strFile + ".tmp";
    // Only the holder of the file's lock writes it: what is there is a leftover, or nothing of
    // ours (a FIFO would block the write).
    (void)unlink(temp.c_str());
    const int out = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return errno;
    // Nobody else knows the file yet: once it is renamed into place, others wait for this lock.
    (void)flock(out, LOCK_EX);
    // From the least recent TID to the most recent, as a reader is to rank them.
    std::string text;
    std::size_t nLines = 0;
    for (const auto& [last, tid] : m_byRecency) {
        if (!Writable(tid)) continue;
        const Failures& f = m_entries.at(tid).failures;
        text += tid + ' ' + std::to_string(f.calls) + ' ' + f.level + '\n';
        ++nLines;
    }
    const bool ok = WriteAll(out, text.data(), text.size()) && fsync(out) == 0 &&
                    rename(temp.c_str(), m_strFile.c_str()) == 0;
    if (!ok) {
        const int error = errno ? errno : EIO;
        close(out);
        (void)unlink(temp.c_str());
        return error;
    }
    SyncDirectoryOf(m_strFile);
    close(m_fd);  // releases the lock on the file it replaced
    m_fd = out;
    m_nRead = static_cast<off_t>(text.size());
    m_nLines = nLines;
    m_bTorn = false;
    return 0;
}

void CFailedCallCounts::Count(const std::string& strTid, char level) {
    std::lock_guard lock(m_mutex);
    const bool bFile = Begin();
    Entry& e = Touch(strTid);
    if (e.failures.calls < kMaxCalls) ++e.failures.calls;
    const char widest = IsProtocolLevel(level) ? level : 'E';
    e.failures.level = WiderLevel(e.failures.level, widest);
    Note(strTid, false, widest);
    Finish(bFile);
}

CFailedCallCounts::Failures CFailedCallCounts::Take(const std::string& strTid) {
    std::lock_guard lock(m_mutex);
    const bool bFile = Begin();
    Failures failures;
    if (auto it = m_entries.find(strTid); it != m_entries.end()) {
        failures = it->second.failures;
        Forget(strTid);
        Note(strTid, true, '\0');
    }
    Finish(bFile);
    return failures;
}

CFailedCallCounts::Failures CFailedCallCounts::Peek(const std::string& strTid) {
    std::lock_guard lock(m_mutex);
    const bool bFile = Begin();
    const auto it = m_entries.find(strTid);
    const Failures failures = it == m_entries.end() ? Failures{} : it->second.failures;
    Finish(bFile);
    return failures;
}

std::size_t CFailedCallCounts::Size() {
    std::lock_guard lock(m_mutex);
    const bool bFile = Begin();
    const std::size_t n = m_entries.size();
    Finish(bFile);
    return n;
}
