#include "idoctid.h"

#include "velk/assert.h"
#include "velk/clock.h"
#include "protocol.h"
#include "repeated_lines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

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
// How long one holder's record may stand before the holder is taken to be stuck: saying
// EXECUTING, and saying COMPACTING. The second is far above any real long work (a 186 MB store
// compacts in 0.3 s, a million appended lines read in 3 s), so only a holder that hangs there
// (stopped, or on a hung mount) reaches it.
constexpr int kStuckHolderMs = 2000;
constexpr int kLongestHoldMs = 60000;
// A wait that lasts this long while the lock passes from holder to holder says so, once.
constexpr int kLongWaitMs = 60000;
constexpr size_t kLockRecord = 77;
// The word of the lock record. A holder that does long work under the lock (reads much of the
// TID file, compacts it, frees a large index) says so, and is waited for (kLongestHoldMs at
// most).
constexpr std::string_view kExecuting = "  EXECUTING  \n";
constexpr std::string_view kCompacting = "  COMPACTING \n";
constexpr size_t kTidLength = 24;
constexpr size_t kTidAt = 26;
constexpr size_t kStateAt = 52;
// Lines longer than this are no records: only their place and length are kept while reading.
constexpr size_t kLineView = 128;
constexpr size_t kScanBuffer = size_t{256} << 10;
// A read under the lock of more than this can take a while (a million lines: 3 s): the holder
// says COMPACTING for it, so others wait instead of taking it to be stuck.
constexpr size_t kLongRead = size_t{64} << 10;

std::atomic<size_t> g_compactionThreshold{size_t{1} << 20};

bool ValidState(int state) { return state >= CTidManager::CREATED && state <= CTidManager::ROLLBACK; }

// A TID whose last record is final has no further step: a compaction drops its records. Only
// CONFIRMED is final; an EXECUTED TID still awaits its confirmation (a retry must find it
// done), a ROLLBACK one its retry.
bool Final(int state) { return state == CTidManager::CONFIRMED; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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

// A TID packed into 12 bytes, two hexadecimal digits a byte.
struct TidKey {
    std::array<unsigned char, kTidLength / 2> bytes{};
    bool operator==(const TidKey&) const = default;
};

struct TidKeyHash {
    size_t operator()(const TidKey& key) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
    }
};

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

TidKey Pack(std::string_view tid) {
    TidKey key;
    for (size_t i = 0; i < key.bytes.size(); ++i)
        key.bytes[i] = static_cast<unsigned char>(HexValue(tid[2 * i]) << 4 | HexValue(tid[2 * i + 1]));
    return key;
}

void Unpack(const TidKey& key, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < key.bytes.size(); ++i) {
        out[2 * i] = digits[key.bytes[i] >> 4];
        out[2 * i + 1] = digits[key.bytes[i] & 0x0F];
    }
}

// One complete line of the file. `text` holds its bytes with the line end when the line is
// at most kLineView long, and is empty for a longer one.
struct Line {
    uint64_t start;
    uint64_t length;
    std::string_view text;
};

// The state of a line that is a record, with its TID; -1 for any other line.
int RecordState(const Line& line, TidKey* key = nullptr) {
    if (line.text.size() != line.length || line.length < kStateAt + 2) return -1;
    const std::string_view s = line.text.substr(0, line.text.size() - 1);
    if (s.substr(24, 2) != "  " || s.substr(50, 2) != "  ") return -1;
    const std::string_view id = s.substr(kTidAt, kTidLength);
    if (!std::all_of(id.begin(), id.end(), IsHexDigit)) return -1;
    const std::string_view word = s.substr(kStateAt);
    for (int state = 0; state < 4; ++state)
        if (word == kStateWords[state]) {
            if (key) *key = Pack(id);
            return state;
        }
    return -1;
}

// Calls visit(line) for every complete line of the file from `from` on, reading `chunk`
// bytes at a time; `end` becomes the position after the last line end. A last line without
// a line end is torn: no line. False on a read error.
template <typename Visit>
bool ScanLines(int fd, uint64_t from, size_t chunk, uint64_t& end, Visit visit) {
    std::vector<char> buffer(chunk);
    std::string partial;  // the start of a line that runs on into the next chunk
    bool overlong = false;
    uint64_t lineStart = from;
    uint64_t pos = from;
    for (;;) {
        const ssize_t n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const char* data = buffer.data();
        const size_t size = static_cast<size_t>(n);
        for (size_t i = 0; i < size;) {
            const void* found = std::memchr(data + i, '\n', size - i);
            const size_t pieceEnd = found ? static_cast<size_t>(static_cast<const char*>(found) - data) + 1 : size;
            const std::string_view piece(data + i, pieceEnd - i);
            i = pieceEnd;
            if (!overlong && partial.size() + piece.size() > kLineView) {
                overlong = true;
                partial.clear();
            }
            if (!found) {
                if (!overlong) partial.append(piece);
                break;
            }
            const uint64_t length = pos + pieceEnd - lineStart;
            std::string_view text;
            if (!overlong) text = partial.empty() ? piece : std::string_view(partial.append(piece));
            visit(Line{lineStart, length, text});
            partial.clear();
            overlong = false;
            lineStart += length;
        }
        pos += size;
    }
    end = lineStart;
    return true;
}

// False with errno set when the bytes could not all be written.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PwriteAll(int fd, const char* data, size_t size, off_t at) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// Copies `length` bytes from `at` in `in` to the current position of `out`.
bool CopyRange(int in, uint64_t at, uint64_t length, int out) {
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, kScanBuffer)));
    while (length > 0) {
        const ssize_t n = pread(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(length, buffer.size())),
                                static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
        at += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

// Moves to the end of the file and starts a new line there if the last one is torn, so a
// new record is never glued to it. A torn line is no record and its line end must not make
// it one (a record cut just before its line end): such a line gets a blank before it.
bool SeekToNewLine(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) return false;
    if (size == 0) return true;
    char tail[kLineView];
    const size_t read = static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(sizeof tail)));
    const ssize_t got = pread(fd, tail, read, size - static_cast<off_t>(read));
    if (got != static_cast<ssize_t>(read)) {
        if (got >= 0) errno = EIO;  // cut short meanwhile, which only another writer could do
        return false;
    }
    if (tail[read - 1] == '\n') return true;
    const char* lineEnd = static_cast<const char*>(memrchr(tail, '\n', read));
    bool wouldBeRecord = false;
    if (lineEnd || static_cast<size_t>(size) == read) {
        const char* start = lineEnd ? lineEnd + 1 : tail;
        const std::string torn = std::string(start, static_cast<size_t>(tail + read - start)) + '\n';
        wouldBeRecord = RecordState(Line{0, torn.size(), torn}) >= 0;
    }
    return wouldBeRecord ? WriteAll(fd, " \n", 2) : WriteAll(fd, "\n", 1);
}

// The holder of the lock, through the lock file open as `fd`, says it is reading the whole
// file or compacting it, or that it is done; true when the record changed.
bool SayCompacting(int fd, bool compacting) {
    char record[kLockRecord];
    const ssize_t n = pread(fd, record, sizeof record, 0);
    if (n <= 0) return false;
    const std::string_view from = compacting ? kExecuting : kCompacting, to = compacting ? kCompacting : kExecuting;
    const size_t at = std::string_view(record, static_cast<size_t>(n)).find(from);
    return at != std::string_view::npos &&
           pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(to.size());
}

// Says so in the lock record for as long as it lives; within another one it changes nothing.
class Compacting {
public:
    explicit Compacting(int lockFd) : m_fd(lockFd), m_said(SayCompacting(lockFd, true)) {}
    ~Compacting() {
        if (m_said) SayCompacting(m_fd, false);
    }
    Compacting(const Compacting&) = delete;
    Compacting& operator=(const Compacting&) = delete;

private:
    int m_fd;
    bool m_said;
};

// The holder's record, through the lock file open as `fd`; empty when it cannot be read.
std::string HolderRecord(int fd) {
    char record[kLockRecord];
    const ssize_t n = pread(fd, record, sizeof record, 0);
    return n > 0 ? std::string(record, static_cast<size_t>(n)) : std::string();
}

// The process that holds the flock of the file open as `fd`, from the kernel's lock table;
// -1 when it is not found there.
long HolderPid(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return -1;
    long pid = -1;
    char line[256];
    // "1: FLOCK  ADVISORY  WRITE 9206 fe:00:10953337 0 EOF"; waiters are listed with "->".
    while (pid < 0 && std::fgets(line, sizeof line, locks)) {
        if (std::strstr(line, "->")) continue;
        long linePid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &linePid, &major, &minor, &inode) == 4 &&
            major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino && linePid > 0)
            pid = linePid;
    }
    std::fclose(locks);
    return pid;
}

// The holder of the lock file open as `fd`, by its process, so that it can be found and looked at.
std::string HolderName(int fd) {
    const long pid = HolderPid(fd);
    return pid > 0 ? "process " + std::to_string(pid) : "a process not found in /proc/locks";
}

// A holder's record up to its line end, quoted.
std::string Quoted(const std::string& record) {
    return '"' + record.substr(0, record.find_first_of(std::string_view("\n\0", 2))) + '"';
}

// One protocol line for a waiter that gives up: the lock file, the holder's record, how long it
// stood, and the holder's process.
void SayGivenUp(const char* lockFile, const char* tidFile, int fd, const std::string& record, int seconds) {
    const std::string line = std::string("TID store ") + tidFile + ": the lock file " + lockFile +
                             " has been held for " + std::to_string(seconds) + " s by " + HolderName(fd) +
                             " with the record " + Quoted(record) + "; the operation gives up and fails";
    WriteProtocol(line.c_str(), "W");
}

// One protocol line for a wait that has lasted long while the lock passed from holder to holder:
// nobody is stuck, but whoever wonders why the operation is slow finds whom it waits for now.
void SayStillWaiting(const char* lockFile, const char* tidFile, int fd, const std::string& record, int seconds) {
    const std::string line = std::string("TID store ") + tidFile + ": the operation has waited " +
                             std::to_string(seconds) + " s for the lock file " + lockFile +
                             " while it passed from holder to holder; " + HolderName(fd) +
                             " holds it now with the record " + Quoted(record) + "; the operation waits on";
    WriteProtocol(line.c_str(), "W");
}

// A lock file that cannot be opened fails every operation of every store on it; its line is
// written once per cause, then counted hourly, until an operation takes the lock again.
CRepeatedLines g_unopenedLines;
std::atomic<bool> g_unopenedSaid{false};

void SayUnopened(const char* lockFile, const char* tidFile, int error) {
    const std::string line = std::string("TID store ") + tidFile + ": the lock file " + lockFile +
                             " cannot be opened (" + std::generic_category().message(error) +
                             "); the operation fails";
    if (g_unopenedLines.Line(lockFile, "open", line, "W")) g_unopenedSaid = true;
}

void ForgetUnopened(const char* lockFile) {
    if (g_unopenedSaid.load(std::memory_order_relaxed)) g_unopenedLines.Forget(lockFile);
}

// A write that fails (a full disk, an I/O error) fails again at every operation while its cause
// stays; its line, about the file, is written once per cause, then counted hourly, until a write
// to that file succeeds again.
CRepeatedLines g_unwrittenLines;
std::atomic<bool> g_unwrittenSaid{false};

void SayUnwritten(const char* file, const std::string& line) {
    if (g_unwrittenLines.Line(file, "write", line, "W")) g_unwrittenSaid = true;
}

void ForgetUnwritten(const char* file) {
    if (g_unwrittenSaid.load(std::memory_order_relaxed)) g_unwrittenLines.Forget(file);
}

// The TID file cannot be `what` ("created", "opened for writing", "written") for `error`.
void SayTidFileUnwritten(const char* tidFile, const char* what, int error) {
    SayUnwritten(tidFile, std::string("TID store ") + tidFile + ": the TID file " + tidFile + " cannot be " + what +
                              " (" + std::generic_category().message(error) + "); the operation fails");
}

// The lock record only tells waiting processes who holds the lock; the flock is the lock, so the
// operation goes on without it.
void SayRecordUnwritten(const char* lockFile, const char* tidFile, int error) {
    SayUnwritten(lockFile, std::string("TID store ") + tidFile + ": the lock record cannot be written to the lock file " +
                               lockFile + " (" + std::generic_category().message(error) + "); the operation goes on");
}

void SyncDirectoryOf(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// What the process knows of one TID file: for every TID in it, its last record. Used only
// while the store's lock is held, and brought up to date at the start of every operation.
// Other processes append records and rewrite the last line in place, so whatever comes
// before the last line known here is known still; a file replaced (a compaction elsewhere),
// cut short, or whose last line now holds another TID is read again from its start.
// The file stays open for reading, so its inode cannot be reused for another file while
// this index refers to it.
class TidIndex {
public:
    enum class Status { Ready, Missing, Failed };
    struct Entry {
        uint64_t offset;      // of the TID's last record
        unsigned char state;  // of that record
        unsigned char length; // of that record, with its line end
    };

    ~TidIndex() { Forget(); }

    // Binds the index to the lock file of an operation for as long as that operation holds
    // the lock: its record tells waiting processes when this one holds the lock for long.
    // Unbound, a descriptor number that passed to another file would be written into.
    class Held {
    public:
        Held(TidIndex& index, int lockFd) : m_index(index) { m_index.m_lockFd = lockFd; }
        ~Held() { m_index.m_lockFd = -1; }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        TidIndex& m_index;
    };

    Status Refresh(const char* name) {
        struct stat st {};
        if (name[0] == '\0' || stat(name, &st) != 0) {
            const bool missing = name[0] == '\0' || errno == ENOENT;
            if (m_fd >= 0) {
                const Compacting compacting(m_lockFd);  // letting go of a large index takes a while
                Forget();
            }
            return missing ? Status::Missing : Status::Failed;
        }
        if (m_fd < 0 || st.st_dev != m_dev || st.st_ino != m_ino) return Rebuild(name) ? Status::Ready : Status::Failed;
        m_size = static_cast<uint64_t>(st.st_size);
        return ReadOn(name) ? Status::Ready : Status::Failed;
    }

    const Entry* Find(const TidKey& key) const {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : &it->second;
    }

    // The file's last line is the record of `key`, and nothing torn follows it.
    bool LastLineIs(const TidKey& key) const {
        return m_hasLast && m_lastState >= 0 && m_lastKey == key && m_end == m_size;
    }
    uint64_t LastStart() const { return m_lastStart; }
    uint64_t LastLength() const { return m_lastLength; }

    // The TID whose last record is CREATED and comes first in the file.
    bool FirstCreated(char* tid) const {
        const TidKey* first = nullptr;
        uint64_t at = 0;
        for (const auto& [key, entry] : m_entries)
            if (entry.state == CTidManager::CREATED && (!first || entry.offset < at)) {
                first = &key;
                at = entry.offset;
            }
        if (first) Unpack(*first, tid);
        return first != nullptr;
    }

    // Compacts when the records that no longer count weigh enough; a failed compaction
    // leaves file and index as they were.
    void CompactIfDue(const char* name) {
        if (Due()) (void)Compact(name);
    }

private:
    void Forget() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        Reset();
    }

    void Reset() {
        m_entries.clear();
        m_size = m_end = m_lastStart = m_lastLength = m_liveBytes = m_otherBytes = 0;
        m_hasLast = false;
        m_lastState = -1;
        m_finalsLeftOut = 0;
    }

    uint64_t Dropped() const { return m_end - m_liveBytes - m_otherBytes; }
    bool Due() const {
        const uint64_t dropped = Dropped();
        return dropped > 0 && dropped >= g_compactionThreshold.load() && dropped >= m_liveBytes + m_otherBytes;
    }

    // Takes in one line. With keepFinal false, a TID whose last record is final is left out.
    void Apply(const Line& line, bool keepFinal) {
        TidKey key;
        const int state = RecordState(line, &key);
        if (state < 0) {
            m_otherBytes += line.length;
        } else {
            auto it = m_entries.find(key);
            if (it != m_entries.end() && !Final(it->second.state)) m_liveBytes -= it->second.length;
            if (Final(state) && !keepFinal) {
                if (it != m_entries.end()) m_entries.erase(it);
                ++m_finalsLeftOut;
            } else {
                const Entry entry{line.start, static_cast<unsigned char>(state), static_cast<unsigned char>(line.length)};
                if (it != m_entries.end())
                    it->second = entry;
                else
                    m_entries.emplace(key, entry);
                if (!Final(state)) m_liveBytes += line.length;
            }
        }
        m_hasLast = true;
        m_lastStart = line.start;
        m_lastLength = line.length;
        m_lastState = state;
        m_lastKey = key;
    }

    bool ScanAll(bool keepFinal) {
        Reset();
        struct stat st {};
        if (fstat(m_fd, &st) != 0) return false;
        m_size = static_cast<uint64_t>(st.st_size);
        return ScanLines(m_fd, 0, kScanBuffer, m_end, [&](const Line& line) { Apply(line, keepFinal); });
    }

    // Reads the file from its start. Records of final TIDs are not kept in memory while
    // reading, so a long history costs no memory; if they weigh enough the file is compacted
    // at once, otherwise it is read again with them.
    bool Rebuild(const char* name) {
        const Compacting compacting(m_lockFd);
        Forget();
        // A compaction runs only under the lock, which is held now: a temporary file is what
        // a crash inside one left.
        (void)unlink((std::string(name) + ".tmp").c_str());
        m_fd = open(name, O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (m_fd < 0 || fstat(m_fd, &st) != 0) {
            Forget();
            return false;
        }
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        if (!ScanAll(false)) {
            Forget();
            return false;
        }
        if (m_finalsLeftOut == 0 || (Due() && Compact(name))) return true;
        if (!ScanAll(true)) {
            Forget();
            return false;
        }
        return true;
    }

    // Reads on from the last line known, which another process may have rewritten in place.
    // What others appended while this process was idle can be long.
    bool ReadOn(const char* name) {
        std::optional<Compacting> compacting;
        if (!m_hasLast) {
            Reset();
            struct stat st {};
            if (fstat(m_fd, &st) != 0) return false;
            m_size = static_cast<uint64_t>(st.st_size);
            if (m_size > kLongRead) compacting.emplace(m_lockFd);
            return ScanLines(m_fd, 0, 4096, m_end, [&](const Line& line) { Apply(line, true); });
        }
        if (m_size <= m_lastStart) return Rebuild(name);
        if (m_size - m_lastStart > kLongRead) compacting.emplace(m_lockFd);
        const uint64_t from = m_lastStart;
        const int lastState = m_lastState;
        const TidKey lastKey = m_lastKey;
        if (lastState < 0) m_otherBytes -= m_lastLength;
        bool sameLine = false, first = true;
        uint64_t end = 0;
        const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(m_size - from, 256, kScanBuffer));
        const bool read = ScanLines(m_fd, from, chunk, end, [&](const Line& line) {
            if (first) {
                first = false;
                TidKey key;
                const int state = RecordState(line, &key);
                sameLine = lastState < 0 || (state >= 0 && key == lastKey);
                if (!sameLine) return;
            }
            if (sameLine) Apply(line, true);
        });
        if (!read) {
            Forget();
            return false;
        }
        // The last line was cut, or holds another TID now: what it held before is unknown.
        if (first || !sameLine) return Rebuild(name);
        m_end = end;
        return true;
    }

    // Writes the lines that still count (every line that is no record, and the last record of
    // each TID that is not final) to a temporary file and renames it into place.
    bool Compact(const char* name) {
        const Compacting compacting(m_lockFd);
        const std::string temp = std::string(name) + ".tmp";
        int out = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return false;
        std::string buffer;
        bool ok = true;
        uint64_t written = 0;
        std::vector<std::pair<Entry*, uint64_t>> moved;
        struct {
            bool has = false;
            uint64_t start = 0, length = 0;
            int state = -1;
            TidKey key;
        } last;
        uint64_t live = 0, other = 0, end = 0;
        auto flush = [&] {
            ok = ok && WriteAll(out, buffer.data(), buffer.size());
            buffer.clear();
        };
        const bool read = ScanLines(m_fd, 0, kScanBuffer, end, [&](const Line& line) {
            if (!ok) return;
            TidKey key;
            const int state = RecordState(line, &key);
            if (state >= 0) {
                auto it = m_entries.find(key);
                if (it == m_entries.end() || it->second.offset != line.start || Final(it->second.state)) return;
                moved.emplace_back(&it->second, written);
                live += line.length;
            } else {
                other += line.length;
            }
            if (line.text.size() == line.length) {
                buffer.append(line.text);
                if (buffer.size() >= kScanBuffer) flush();
            } else {
                flush();
                ok = ok && CopyRange(m_fd, line.start, line.length, out);
            }
            last = {true, written, line.length, state, key};
            written += line.length;
        });
        flush();
        struct stat st {};
        ok = ok && read && fstat(m_fd, &st) == 0;
        // A torn last line goes along as it is; the next record starts a new line after it.
        if (ok && static_cast<uint64_t>(st.st_size) > end)
            ok = CopyRange(m_fd, end, static_cast<uint64_t>(st.st_size) - end, out);
        struct stat outSt {};
        ok = ok && fsync(out) == 0 && fstat(out, &outSt) == 0 && rename(temp.c_str(), name) == 0;
        if (!ok) {
            close(out);
            unlink(temp.c_str());
            return false;
        }
        SyncDirectoryOf(name);
        close(m_fd);
        m_fd = out;
        m_dev = outSt.st_dev;
        m_ino = outSt.st_ino;
        for (auto& [entry, offset] : moved) entry->offset = offset;
        std::erase_if(m_entries, [](const auto& e) { return Final(e.second.state); });
        m_size = static_cast<uint64_t>(outSt.st_size);
        m_end = written;
        m_liveBytes = live;
        m_otherBytes = other;
        m_hasLast = last.has;
        m_lastStart = last.start;
        m_lastLength = last.length;
        m_lastState = last.state;
        m_lastKey = last.key;
        m_finalsLeftOut = 0;
        return true;
    }

    int m_fd = -1;
    int m_lockFd = -1;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    uint64_t m_size = 0;  // of the file when last read
    uint64_t m_end = 0;   // after the last line end
    bool m_hasLast = false;
    uint64_t m_lastStart = 0, m_lastLength = 0;
    int m_lastState = -1;
    TidKey m_lastKey;
    uint64_t m_liveBytes = 0;   // last records of TIDs that are not final
    uint64_t m_otherBytes = 0;  // lines that are no records
    uint64_t m_finalsLeftOut = 0;
    std::unordered_map<TidKey, Entry, TidKeyHash> m_entries;
};

// The indexes of the process, by TID file name; used under this mutex and the store's lock.
std::mutex g_indexMutex;

TidIndex& IndexOf(const char* name) {
    static std::unordered_map<std::string, std::unique_ptr<TidIndex>> indexes;
    std::unique_ptr<TidIndex>& index = indexes[name];
    if (!index) index = std::make_unique<TidIndex>();
    return *index;
}

// What stopped an operation's write to the TID file: taken with errno right after the call that
// failed, said once the file is closed.
struct WriteFailure {
    const char* what = nullptr;
    int error = 0;

    void Take(const char* failed) {
        if (what) return;
        what = failed;
        error = errno;
    }
    // Says the failure, or forgets the file's last one once its record is written.
    void Say(const char* tidFile, int result) const {
        if (what)
            SayTidFileUnwritten(tidFile, what, error);
        else if (result == 0)
            ForgetUnwritten(tidFile);
    }
};

}  // namespace

bool IsValidTid(const char* tid) {
    if (!tid) return false;
    size_t i = 0;
    for (; tid[i] != '\0'; ++i)
        if (i >= kTidLength || !IsHexDigit(tid[i])) return false;
    return i == kTidLength;
}

void CTidManager::SetCompactionThreshold(std::size_t bytes) { g_compactionThreshold = bytes; }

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
    // Each holder is judged on its own: the lock may pass from holder to holder for as long as
    // it takes, and only a record that stands too long fails the wait. A record stands until it
    // changes; any change (another holder, or one going on from its long work) starts it anew.
    std::string holder;                      // the record seen at the last look
    const auto waitStart = velk::SteadyNow();
    auto since = waitStart;                  // when that record was first seen
    int looks = 0;                           // at that record
    bool longWaitSaid = false;
    for (int unopened = 0;;) {
        int fd = m_szLockFile[0] ? open(m_szLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
        const int openError = (fd < 0 && m_szLockFile[0]) ? errno : 0;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ForgetUnopened(m_szLockFile);
            char now[25];
            FormatLocalTime(now);
            std::memset(m_szLine, 0, sizeof m_szLine);
            std::snprintf(m_szLine, sizeof m_szLine, "%s  %s  EXECUTING  \n", now, tid ? tid : "");
            // The record only tells who holds the lock; the flock is the lock. It is written
            // over the last one: emptying the file first would make the close after it
            // start a write-back that the next lock waits for.
            if (PwriteAll(fd, m_szLine, kLockRecord, 0))
                ForgetUnwritten(m_szLockFile);
            else
                SayRecordUnwritten(m_szLockFile, m_szTidFile, errno);
            struct stat st {};
            if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > kLockRecord) (void)!ftruncate(fd, kLockRecord);
            m_nLockFd = fd;
            return 0;
        }
        if (fd < 0) {
            if (++unopened >= kLockAttempts) {
                // A name too long was reported when the store was made; it names no file.
                if (openError != 0) SayUnopened(m_szLockFile, m_szTidFile, openError);
                return 1;
            }
            velk::SleepMs(1);
            continue;
        }
        std::string record = HolderRecord(fd);
        if (record != holder) {
            holder = std::move(record);
            since = velk::SteadyNow();
            looks = 0;
        }
        ++looks;
        // A holder that says it does long work gets kLongestHoldMs; any other is stuck once its
        // record has stood kLockAttempts looks and kStuckHolderMs (a holder that a loaded
        // machine does not schedule for a moment is no stuck holder). A holder that dies
        // releases its flock.
        const bool compacting = holder.find(kCompacting) != std::string::npos;
        const int boundMs = compacting ? kLongestHoldMs : kStuckHolderMs;
        if ((compacting || looks >= kLockAttempts) &&
            velk::SteadyNow() - since >= std::chrono::milliseconds(boundMs)) {
            SayGivenUp(m_szLockFile, m_szTidFile, fd, holder, boundMs / 1000);
            close(fd);
            return 1;
        }
        if (!longWaitSaid && velk::SteadyNow() - waitStart >= std::chrono::milliseconds(kLongWaitMs)) {
            SayStillWaiting(m_szLockFile, m_szTidFile, fd, holder, kLongWaitMs / 1000);
            longWaitSaid = true;
        }
        close(fd);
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

int CTidManager::AppendRecord(const char* tid, int state) {
    return SeekToNewLine(m_nTidFd) && WriteLine(tid, state) == 0 ? 0 : 3;
}

int CTidManager::PutRecord(const char* tid, int state) {
    const TidIndex& index = IndexOf(m_szTidFile);
    if (!index.LastLineIs(Pack(tid))) return AppendRecord(tid, state);
    // Over the TID's own record, the file's last line. A shorter line is cut to its length; a
    // crash before the cut leaves at most a line end and the old line's last characters,
    // which make no record.
    const off_t at = static_cast<off_t>(index.LastStart());
    if (lseek(m_nTidFd, at, SEEK_SET) != at || WriteLine(tid, state) != 0) return 3;
    const size_t length = std::strlen(m_szLine);
    if (length < index.LastLength() && ftruncate(m_nTidFd, at + static_cast<off_t>(length)) != 0) return 3;
    return 0;
}

int CTidManager::Update(const char* tid, int state) {
    if (!IsValidTid(tid) || !ValidState(state)) return 3;
    if (Lock(tid) != 0) return 3;
    int result = 3;
    {
        std::lock_guard<std::mutex> guard(g_indexMutex);
        TidIndex& index = IndexOf(m_szTidFile);
        const TidIndex::Held held(index, m_nLockFd);
        const TidIndex::Status status = index.Refresh(m_szTidFile);
        if (status == TidIndex::Status::Ready || (status == TidIndex::Status::Missing && state == CREATED)) {
            WriteFailure failure;
            m_nTidFd = open(m_szTidFile, O_RDWR | O_CLOEXEC | (state == CREATED ? O_CREAT : 0), 0600);
            if (m_nTidFd < 0)
                failure.Take(status == TidIndex::Status::Missing ? "created" : "opened for writing");
            else if ((result = state == CREATED ? AppendRecord(tid, state) : PutRecord(tid, state)) != 0)
                failure.Take("written");
            if (CloseTidFile() != 0) {
                if (result == 0) failure.Take("written");
                result = 3;
            }
            failure.Say(m_szTidFile, result);
            if (index.Refresh(m_szTidFile) == TidIndex::Status::Ready) index.CompactIfDue(m_szTidFile);
        }
    }
    Unlock();
    return result;
}

int CTidManager::Check(const char* tid) {
    if (!IsValidTid(tid)) return 3;
    if (Lock(tid) != 0) return 3;
    int result = 3;
    {
        std::lock_guard<std::mutex> guard(g_indexMutex);
        TidIndex& index = IndexOf(m_szTidFile);
        const TidIndex::Held held(index, m_nLockFd);
        const TidIndex::Status status = index.Refresh(m_szTidFile);
        const TidIndex::Entry* entry = status == TidIndex::Status::Ready ? index.Find(Pack(tid)) : nullptr;
        if (entry && (entry->state == EXECUTED || entry->state == CONFIRMED)) {
            result = 1;
        } else if (entry && entry->state == CREATED) {
            result = 0;
        } else if (status != TidIndex::Status::Failed) {
            // A file found empty gets the header, as one that Check creates: a full disk left it
            // so when the header could not be written.
            WriteFailure failure;
            const bool missing = status == TidIndex::Status::Missing;
            m_nTidFd = open(m_szTidFile, O_RDWR | O_CLOEXEC | (missing ? O_CREAT | O_EXCL : 0), 0600);
            struct stat st {};
            if (m_nTidFd < 0)
                failure.Take(missing ? "created" : "opened for writing");
            else if (fstat(m_nTidFd, &st) == 0 && st.st_size == 0 && !WriteAll(m_nTidFd, kHeader, sizeof kHeader - 1))
                failure.Take("written");
            else if ((result = entry ? PutRecord(tid, CREATED) : AppendRecord(tid, CREATED)) != 0)
                failure.Take("written");
            const bool opened = m_nTidFd >= 0;
            if (CloseTidFile() != 0) {
                if (result == 0) failure.Take("written");
                result = 3;
            }
            failure.Say(m_szTidFile, result);
            if (opened && index.Refresh(m_szTidFile) == TidIndex::Status::Ready) index.CompactIfDue(m_szTidFile);
        }
    }
    Unlock();
    return result;
}

int CTidManager::SearchCreated(char* tid) {
    std::memset(tid, 0, kTidLength + 1);
    if (Lock(tid) != 0) return 3;
    int result = 3;
    {
        std::lock_guard<std::mutex> guard(g_indexMutex);
        TidIndex& index = IndexOf(m_szTidFile);
        const TidIndex::Held held(index, m_nLockFd);
        switch (index.Refresh(m_szTidFile)) {
        case TidIndex::Status::Ready: result = index.FirstCreated(tid) ? 1 : 0; break;
        case TidIndex::Status::Missing: result = 0; break;
        case TidIndex::Status::Failed: break;
        }
    }
    Unlock();
    return result;
}
