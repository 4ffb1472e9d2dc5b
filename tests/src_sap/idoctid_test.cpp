#include "idoctid.h"

#include "settings.h"
#include "velk/clock.h"
#include "velktest/tempdir.h"
#include "velktest/timezone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const T1 = "0A0B0C0D0E0F101112131415";
const char* const T2 = "FFEEDDCCBBAA998877665544";
const char* const T3 = "000000000000000000000003";
const std::time_t kStart = 1204466589;  // Sun Mar  2 14:03:09 2008 UTC
const char* const kTime = "Sun Mar  2 14:03:09 2008";
const std::string kHeader = "***   TID-MANAGEMENT FOR TRANSACTIONAL RFC (Server Program)   ***\n";
constexpr std::size_t kDefaultThreshold = std::size_t{1} << 20;

std::string Line(const char* time, const std::string& tid, const char* word) {
    return std::string(time) + "  " + tid + "  " + word + "\n";
}
std::string Line(const std::string& tid, const char* word) { return Line(kTime, tid, word); }

// TIDs that share their first digits, as real ones do.
std::string TidOf(long long n) {
    char tid[32];
    std::snprintf(tid, sizeof tid, "0A1B2C3D4E5F%012llX", n & 0xFFFFFFFFFFFFLL);
    return tid;
}

ino_t InodeOf(const char* name) {
    struct stat st {};
    return stat(name, &st) == 0 ? st.st_ino : 0;
}

off_t SizeOf(const char* name) {
    struct stat st {};
    return stat(name, &st) == 0 ? st.st_size : -1;
}

// Bytes this process has read and written through system calls so far.
struct Io {
    long long read = 0, written = 0;
};
Io ProcessIo() {
    std::ifstream in("/proc/self/io");
    Io io;
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") io.read = value;
        if (key == "wchar:") io.written = value;
    }
    return io;
}

// The last state word of every TID in a TID file; lines that are no records are counted.
struct Parsed {
    std::map<std::string, std::string> last;
    int otherLines = 0;
};
Parsed Parse(const std::string& file) {
    Parsed p;
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= 59 && line.substr(24, 2) == "  " && line.substr(50, 2) == "  ")
            p.last[line.substr(26, 24)] = line.substr(52);
        else
            ++p.otherLines;
    }
    return p;
}

// Runs in a fresh working directory, as the programs do, at a fixed UTC time.
class TidStore : public testing::Test {
protected:
    void SetUp() override {
        m_oldDir = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    void TearDown() override {
        CTidManager::SetCompactionThreshold(kDefaultThreshold);
        std::filesystem::current_path(m_oldDir);
    }
    std::string Read(const char* name) { return m_dir.read(name); }
    bool Exists(const char* name) { return std::filesystem::exists(m_dir / name); }

    velktest::TempDir m_dir;
    velktest::ScopedTimeZone m_utc{"UTC"};
    velk::FakeClock m_clock{kStart};
    velk::ScopedClock m_scoped{m_clock};
    std::filesystem::path m_oldDir;
};

struct Step {
    const char* tid;
    int state;
    int result;
};

struct UpdateCase {
    const char* name;
    std::vector<Step> steps;  // step k runs at kStart + k seconds
    std::string file;         // "" when no file may exist
};

TEST_F(TidStore, UpdateSequencesWriteExactBytes) {
    const char* t0 = "Sun Mar  2 14:03:09 2008";
    const char* t1 = "Sun Mar  2 14:03:10 2008";
    const char* t2 = "Sun Mar  2 14:03:11 2008";
    const std::vector<UpdateCase> cases = {
        {"created on a missing file, no header", {{T1, 0, 0}}, Line(t0, T1, "CREATED")},
        {"created then confirmed", {{T1, 0, 0}, {T1, 2, 0}}, Line(t1, T1, "CONFIRMED")},
        {"a TID whose record is not the last line gets a new last record; no other line changes",
         {{T1, 0, 0}, {T2, 0, 0}, {T1, 2, 0}},
         Line(t0, T1, "CREATED") + Line(t1, T2, "CREATED") + Line(t2, T1, "CONFIRMED")},
        {"a shorter line replaces a last line without leftovers",
         {{T1, 0, 0}, {T1, 2, 0}, {T1, 1, 0}},
         Line(t2, T1, "EXECUTED")},
        {"the last record of a TID written twice", {{T1, 0, 0}, {T1, 0, 0}, {T1, 2, 0}},
         Line(t0, T1, "CREATED") + Line(t2, T1, "CONFIRMED")},
        {"a state for an unrecorded TID is appended", {{T1, 0, 0}, {T2, 3, 0}},
         Line(t0, T1, "CREATED") + Line(t1, T2, "ROLLBACK")},
        {"confirmed without a file", {{T1, 2, 3}}, ""},
        {"invalid TIDs and states write nothing",
         {{"0A0B0C0D0E0F10111213141", 0, 3},
          {"0a0b0c0d0e0f101112131415", 0, 3},
          {"0A0B0C0D0E0F10111213141G", 0, 3},
          {"0A0B0C0D0E0F101112131415\n", 0, 3},
          {"", 0, 3},
          {T1, 4, 3},
          {T1, -1, 3}},
         ""},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("ordvik.tid");
        CTidManager store("ordvik.tid", "ordvik.lck", "don");
        for (size_t k = 0; k < c.steps.size(); ++k) {
            m_clock.SetWall(kStart + static_cast<std::time_t>(k));
            EXPECT_EQ(store.Update(c.steps[k].tid, c.steps[k].state), c.steps[k].result) << "step " << k;
        }
        if (c.file.empty())
            EXPECT_FALSE(Exists("ordvik.tid"));
        else
            EXPECT_EQ(Read("ordvik.tid"), c.file);
    }
}

TEST_F(TidStore, FilesAreCreatedPrivateAndTheLockRecordNamesTheHolder) {
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    ASSERT_EQ(store.Lock(T3), 0);
    store.Unlock();
    {
        std::ofstream lengthen("multiinbound.lck", std::ios::app);
        lengthen << std::string(200, 'x');
    }
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T2, 0), 0);
    ASSERT_EQ(store.Update(T1, 2), 0);
    CTidManager::SetCompactionThreshold(0);
    ASSERT_EQ(store.Update(T2, 2), 0);  // drops both: the file is written anew
    EXPECT_EQ(Read("multiinbound.tid"), "");
    for (const char* name : {"multiinbound.tid", "multiinbound.lck"}) {
        struct stat st {};
        ASSERT_EQ(stat(name, &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(Exists("multiinbound.tid.tmp"));
    std::string record = "Sun Mar  2 14:03:09 2008  " + std::string(T2) + "  EXECUTING  \n";
    EXPECT_EQ(Read("multiinbound.lck"), record + std::string(77 - record.size(), '\0'));
    EXPECT_EQ(store.GetSavedFileExtension(), "mms");
}

TEST_F(TidStore, CheckExecutesATidUntilItIsExecutedOrConfirmed) {
    CTidManager store("ordvik.tid", "ordvik.lck", "don");
    const char* t = "Sun Mar  2 14:03:09 2008";
    struct {
        int update;  // state written before the check, -1 none
        int check;
        std::string file;
    } steps[] = {
        {-1, 0, kHeader + Line(t, T1, "CREATED")},
        {-1, 0, kHeader + Line(t, T1, "CREATED")},  // an attempt that did not finish runs again
        {1, 1, kHeader + Line(t, T1, "EXECUTED")},
        {2, 1, kHeader + Line(t, T1, "CONFIRMED")},
        {3, 0, kHeader + Line(t, T1, "CREATED")},
    };
    for (size_t k = 0; k < std::size(steps); ++k) {
        SCOPED_TRACE(k);
        if (steps[k].update >= 0) {
            ASSERT_EQ(store.Update(T1, steps[k].update), 0);
        }
        EXPECT_EQ(store.Check(T1), steps[k].check);
        EXPECT_EQ(Read("ordvik.tid"), steps[k].file);
    }
    EXPECT_EQ(store.Check("not a TID"), 3);
    EXPECT_EQ(store.Check("0A0B0C0D0E0F10111213141G"), 3);
}

TEST_F(TidStore, SearchCreatedFindsATidWhoseLastRecordIsCreated) {
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    char tid[25];
    EXPECT_EQ(store.SearchCreated(tid), 0);
    EXPECT_EQ(std::string(tid), "");
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T2, 0), 0);
    ASSERT_EQ(store.Update(T3, 0), 0);
    ASSERT_EQ(store.Update(T1, 2), 0);
    EXPECT_EQ(store.SearchCreated(tid), 1);
    EXPECT_EQ(std::string(tid), T2);
    ASSERT_EQ(store.Update(T2, 2), 0);
    EXPECT_EQ(store.SearchCreated(tid), 1);
    EXPECT_EQ(std::string(tid), T3);
    ASSERT_EQ(store.Update(T3, 1), 0);
    EXPECT_EQ(store.SearchCreated(tid), 0);
}

TEST_F(TidStore, ALockNotObtainedFailsWithoutTouchingTheStore) {
    CTidManager missingDir("ordvik.tid", "nodir/ordvik.lck", "don");
    EXPECT_EQ(missingDir.Update(T1, 0), 3);
    EXPECT_FALSE(Exists("ordvik.tid"));

    std::string longName(65, 'x');
    CTidManager tooLong(longName.c_str(), "ordvik.lck", "don");
    EXPECT_EQ(tooLong.Update(T1, 0), 3);
    EXPECT_FALSE(Exists(longName.c_str()));
}

// Waits at most 60 s for a child; its wait status, or -1 after killing it.
int WaitChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(1000);
    }
    return status;
}

// A child process that runs `step(k)` for each number k the parent sends and answers with
// its result; it ends when the parent closes the pipe.
class StepChild {
public:
    explicit StepChild(std::function<int(int)> step) {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(toChild[1]);
            close(toParent[0]);
            char k;
            while (read(toChild[0], &k, 1) == 1) {
                const char result = static_cast<char>(step(k));
                if (write(toParent[1], &result, 1) != 1) break;
            }
            _exit(0);
        }
        close(toChild[0]);
        close(toParent[1]);
        m_to = toChild[1];
        m_from = toParent[0];
    }
    ~StepChild() { Stop(); }
    // The step's result; -1 when the child does not answer within 60 s.
    int Step(int k) { return Start(k) ? Result() : -1; }
    // Starts step k; Result() waits for it.
    bool Start(int k) {
        const char c = static_cast<char>(k);
        return write(m_to, &c, 1) == 1;
    }
    // The answer to the step started has come.
    bool Answered() {
        pollfd answer{m_from, POLLIN, 0};
        return poll(&answer, 1, 0) == 1;
    }
    pid_t Pid() const { return m_pid; }
    int Result() {
        char result = -1;
        pollfd answer{m_from, POLLIN, 0};
        if (poll(&answer, 1, 60000) != 1 || read(m_from, &result, 1) != 1) return -1;
        return result;
    }
    void Stop() {
        if (m_pid <= 0) return;
        close(m_to);
        close(m_from);
        WaitChild(m_pid);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
};

// Protocol lines go to `name` for as long as it lives.
struct ProtocolFile {
    CServiceSettings saved = g_Settings;
    explicit ProtocolFile(const std::string& name) {
        std::strcpy(g_Settings.m_szDebugLevel, "2");
        std::strcpy(g_Settings.m_szProtFile, name.c_str());
    }
    ~ProtocolFile() { g_Settings = saved; }
    ProtocolFile(const ProtocolFile&) = delete;
    ProtocolFile& operator=(const ProtocolFile&) = delete;
};

// The warning of an operation that gave up behind a holder whose record stood `seconds`, written
// at `at` (UTC).
std::string GivenUpLine(std::time_t at, const char* tidFile, const char* lockFile, int seconds, pid_t pid,
                        const std::string& record) {
    std::tm t{};
    gmtime_r(&at, &t);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    return std::string("W") + stamp + " TID store " + tidFile + ": the lock file " + lockFile + " has been held for " +
           std::to_string(seconds) + " s by process " + std::to_string(pid) + " with the record \"" + record +
           "\"; the operation gives up and fails\n";
}

// The line of an operation that has waited 60 s while the lock passed from holder to holder,
// naming the holder of that moment; written at `at` (UTC).
std::string StillWaitingLine(std::time_t at, const char* tidFile, const char* lockFile, pid_t pid,
                             const std::string& record) {
    std::tm t{};
    gmtime_r(&at, &t);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    return std::string("W") + stamp + " TID store " + tidFile + ": the operation has waited 60 s for the lock file " +
           lockFile + " while it passed from holder to holder; process " + std::to_string(pid) +
           " holds it now with the record \"" + record + "\"; the operation waits on\n";
}

// The store's 24-character form of a time (UTC in these tests).
std::string TimeText(std::time_t at) {
    std::tm t{};
    gmtime_r(&at, &t);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &t);
    return text;
}

// The holder's record in the lock file, up to its line end.
std::string RecordIn(const std::string& lockFile) {
    const std::string record = velktest::ReadFile(lockFile);
    return record.substr(0, record.find('\n'));
}

// A protocol line's timestamp of `at` (UTC).
std::string StampOf(std::time_t at) {
    std::tm t{};
    gmtime_r(&at, &t);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    return stamp;
}

// The line of an operation whose lock file could not be opened for `error`, written at `at` (UTC).
std::string UnopenedLine(std::time_t at, const char* tidFile, const char* lockFile, int error) {
    return "W" + StampOf(at) + " TID store " + tidFile + ": the lock file " + lockFile + " cannot be opened (" +
           std::strerror(error) + "); the operation fails";
}

// A lock file that cannot be opened fails every operation after 60 attempts 1 ms apart and says
// why in one line: the lock file and the system's reason. The sender makes a store per poll, so
// the line is muted for every store of the process while its cause stays, and counted hourly; a
// new cause is written at once, and so is the old one when it comes back after an operation that
// could lock. Root opens whatever the permissions say, so the causes here are ones that stop root.
TEST_F(TidStore, ALockFileThatCannotBeOpenedIsNamedWithItsReasonOncePerCause) {
    const ProtocolFile protocol((m_dir / "prot.txt").string());
    const std::string before = Line(T1, "CREATED");
    m_dir.write("multiinbound.tid", before);
    const char* const lockFile = "lockdir/multiinbound.lck";
    // Every operation, each on a store of its own, as rounds of polls make them.
    auto failEveryOperation = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            CTidManager store("multiinbound.tid", lockFile, "mms");
            char tid[25];
            EXPECT_EQ(store.Update(T1, CTidManager::CONFIRMED), 3);
            EXPECT_EQ(store.Update(T2, CTidManager::CREATED), 3);
            EXPECT_EQ(store.Check(T2), 3);
            EXPECT_EQ(store.SearchCreated(tid), 3);
        }
        EXPECT_EQ(Read("multiinbound.tid"), before);
    };
    struct Cause {
        const char* name;
        std::function<void()> make;
        int error;
    };
    std::vector<Cause> causes = {
        {"a missing folder", [] {}, ENOENT},
        {"a regular file in place of the folder", [&] { m_dir.write("lockdir", ""); }, ENOTDIR},
        {"a directory at the lock file's path",
         [&] {
             std::filesystem::remove("lockdir");
             std::filesystem::create_directories(lockFile);
         },
         EISDIR},
    };
    if (geteuid() != 0)
        causes.push_back({"a folder without write permission",
                          [&] {
                              std::filesystem::remove(lockFile);
                              std::filesystem::permissions("lockdir", std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_exec);
                          },
                          EACCES});
    std::string lines;
    for (std::size_t k = 0; k < causes.size(); ++k) {
        SCOPED_TRACE(causes[k].name);
        causes[k].make();
        m_clock.SetWall(kStart + static_cast<std::time_t>(10 * k));
        m_clock.ClearSleeps();
        failEveryOperation(3);
        EXPECT_EQ(m_clock.Sleeps(), std::vector<long long>(3 * 4 * 59, 1));
        lines += UnopenedLine(kStart + static_cast<std::time_t>(10 * k), "multiinbound.tid", lockFile,
                              causes[k].error) +
                 "\n";
        EXPECT_EQ(Read("prot.txt"), lines);
    }
    // An hour after its line, the cause that stays is counted.
    const std::time_t lastSaid = kStart + static_cast<std::time_t>(10 * (causes.size() - 1));
    m_clock.Advance(std::chrono::hours(1));
    m_clock.SetWall(lastSaid + 3600);
    failEveryOperation(1);
    lines += UnopenedLine(lastSaid + 3600, "multiinbound.tid", lockFile, causes.back().error) +
             " (12 times more since " + StampOf(lastSaid) + ")\n";
    EXPECT_EQ(Read("prot.txt"), lines);
    failEveryOperation(1);
    EXPECT_EQ(Read("prot.txt"), lines);

    // Once the lock file can be opened, the operations succeed; a cause that comes back is new.
    std::filesystem::permissions("lockdir", std::filesystem::perms::owner_all);
    std::filesystem::remove(lockFile);
    m_clock.SetWall(kStart + 7200);
    {
        CTidManager store("multiinbound.tid", lockFile, "mms");
        EXPECT_EQ(store.Update(T2, CTidManager::CREATED), 0);
    }
    EXPECT_EQ(Read("multiinbound.tid"), before + Line(TimeText(kStart + 7200).c_str(), T2, "CREATED"));
    std::filesystem::remove(lockFile);
    std::filesystem::create_directory(lockFile);
    {
        CTidManager store("multiinbound.tid", lockFile, "mms");
        EXPECT_EQ(store.Update(T2, CTidManager::CONFIRMED), 3);
        EXPECT_EQ(store.Update(T2, CTidManager::CONFIRMED), 3);
    }
    lines += UnopenedLine(kStart + 7200, "multiinbound.tid", lockFile, EISDIR) + "\n";
    EXPECT_EQ(Read("prot.txt"), lines);
}

// A small tmpfs mounted on a folder for as long as it lives, which a test fills: a disk that is
// really full, of blocks or of inodes. Mounting needs root (CI runs so); Mounted() says why not.
class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
        if (::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, "size=64k,nr_inodes=32,mode=0700") == 0)
            m_mounted = true;
        else
            m_why = std::strerror(errno);
    }
    ~SmallDisk() {
        // Lazily: the process's index of a TID file may still hold it open.
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }

    // Writes a file until no block is left.
    void FillBlocks() {
        const int fd = ::open((m_folder / "blocks").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string page(4096, 'x');
        while (::write(fd, page.data(), page.size()) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC);
    }
    // Makes empty files until no inode is left.
    void FillInodes() {
        for (int k = 0;; ++k) {
            const int fd = ::open((m_folder / ("inode" + std::to_string(k))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                return;
            }
            ::close(fd);
            m_inodes = k + 1;
        }
    }
    // Space returns.
    void Free() {
        std::filesystem::remove(m_folder / "blocks");
        for (int k = 0; k < m_inodes; ++k) std::filesystem::remove(m_folder / ("inode" + std::to_string(k)));
        m_inodes = 0;
    }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
    std::string m_why;
    int m_inodes = 0;
};

// The line of a write to the TID file that failed, at `at` (UTC).
std::string UnwrittenLine(std::time_t at, const std::string& tidFile, const char* what, int error) {
    return "W" + StampOf(at) + " TID store " + tidFile + ": the TID file " + tidFile + " cannot be " + what + " (" +
           std::strerror(error) + "); the operation fails";
}

// The line of a lock record that could not be written, at `at` (UTC).
std::string RecordUnwrittenLine(std::time_t at, const std::string& tidFile, const std::string& lockFile, int error) {
    return "W" + StampOf(at) + " TID store " + tidFile + ": the lock record cannot be written to the lock file " +
           lockFile + " (" + std::strerror(error) + "); the operation goes on";
}

// On a full disk every operation fails; what cannot be written (the lock record, the TID file's
// header or record, the TID file itself where no inode is left) is said in one line naming the
// file and the system's reason, once per cause however many operations fail, counted hourly, and
// again when the cause comes back after a write succeeded. Once space returns, the operations
// succeed, and a TID file that the full disk left empty gets its header.
TEST_F(TidStore, AFullDiskIsNamedOncePerCauseAndItsEmptyFileGetsTheHeaderOnceSpaceReturns) {
    SmallDisk disk(m_dir / "disk");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here to fill (" << disk.Why() << "); run as root";
    const ProtocolFile protocol((m_dir / "prot.txt").string());
    const std::string tidFile = "disk/multiinbound.tid", lockFile = "disk/multiinbound.lck";
    const auto lockLine = [&](std::time_t at) { return RecordUnwrittenLine(at, tidFile, lockFile, ENOSPC); };
    const auto written = [&](std::time_t at) { return UnwrittenLine(at, tidFile, "written", ENOSPC); };
    const auto created = [&](std::time_t at) { return UnwrittenLine(at, tidFile, "created", ENOSPC); };
    struct Step {
        const char* what;
        bool blocks;  // else inodes; the lock file is then there from before
        // Said at the first operation, each with how often a round of operations meets it.
        std::vector<std::pair<std::function<std::string(std::time_t)>, int>> lines;
    };
    const Step steps[] = {
        {"no block left", true, {{lockLine, 3}, {written, 3}}},
        {"no inode left", false, {{created, 2}}},
        {"no block left again, after operations that succeeded", true, {{lockLine, 3}, {written, 3}}},
    };
    constexpr int kRounds = 20;
    std::string lines;
    std::time_t at = kStart;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            // Nothing left from the step before, also not in the index of the process.
            std::filesystem::remove(tidFile);
            char tid[25];
            EXPECT_EQ(CTidManager(tidFile.c_str(), lockFile.c_str(), "mms").SearchCreated(tid), 0);
            if (step.blocks) std::filesystem::remove(lockFile);
        }
        if (step.blocks)
            disk.FillBlocks();
        else
            disk.FillInodes();
        if (HasFatalFailure()) return;
        at += 10;
        m_clock.SetWall(at);
        const std::time_t saidAt = at;
        auto failEveryOperation = [&](int rounds) {
            for (int round = 0; round < rounds; ++round) {
                CTidManager store(tidFile.c_str(), lockFile.c_str(), "mms");
                EXPECT_EQ(store.Check(T1), 3);
                EXPECT_EQ(store.Update(T2, CTidManager::CREATED), 3);
                EXPECT_EQ(store.Update(T1, CTidManager::EXECUTED), 3);
            }
        };
        failEveryOperation(kRounds);
        for (const auto& [line, perRound] : step.lines) lines += line(saidAt) + "\n";
        EXPECT_EQ(Read("prot.txt"), lines);
        // An hour after its line, a cause that stays is counted.
        m_clock.Advance(std::chrono::hours(1));
        at += 3600;
        m_clock.SetWall(at);
        failEveryOperation(1);
        for (const auto& [line, perRound] : step.lines)
            lines += line(at) + " (" + std::to_string(perRound * kRounds) + " times more since " +
                     StampOf(saidAt) + ")\n";
        EXPECT_EQ(Read("prot.txt"), lines);
        EXPECT_EQ(SizeOf(tidFile.c_str()), step.blocks ? 0 : -1);

        // Space returns: the operations succeed, and the empty file gets its header.
        disk.Free();
        {
            CTidManager store(tidFile.c_str(), lockFile.c_str(), "mms");
            EXPECT_EQ(store.Check(T1), 0);
            EXPECT_EQ(store.Update(T1, CTidManager::EXECUTED), 0);
            EXPECT_EQ(store.Update(T2, CTidManager::CREATED), 0);
            EXPECT_EQ(store.Check(T1), 1);
        }
        const std::string time = TimeText(at);
        EXPECT_EQ(Read("disk/multiinbound.tid"),
                  kHeader + Line(time.c_str(), T1, "EXECUTED") + Line(time.c_str(), T2, "CREATED"));
        EXPECT_EQ(Read("prot.txt"), lines);
    }
}

TEST_F(TidStore, AnotherProcessHoldingTheLockIsWaitedForTwoSeconds) {
    const ProtocolFile protocol((m_dir / "prot.txt").string());
    CTidManager store("ordvik.tid", "ordvik.lck", "don");
    ASSERT_EQ(store.Update(T1, 0), 0);
    std::string before = Read("ordvik.tid");

    CTidManager other("ordvik.tid", "ordvik.lck", "don");
    StepChild holder([&](int k) { return k == 1 ? other.Lock(T3) : other.Unlock(); });
    ASSERT_EQ(holder.Step(1), 0);
    m_clock.ClearSleeps();
    EXPECT_EQ(store.Update(T1, 2), 3);
    EXPECT_EQ(store.Update(T2, 0), 3);
    EXPECT_EQ(store.Check(T2), 3);
    char tid[25];
    EXPECT_EQ(store.SearchCreated(tid), 3);
    EXPECT_EQ(Read("ordvik.tid"), before);
    // 1 ms apart, until the same holder has stood for 2 s: a holder that is only not scheduled
    // for a moment on a loaded machine is waited for.
    EXPECT_EQ(m_clock.Sleeps(), std::vector<long long>(4 * 2000, 1));
    const std::string record = "Sun Mar  2 14:03:09 2008  " + std::string(T3) + "  EXECUTING  ";
    EXPECT_EQ(Read("ordvik.lck").substr(0, 64), record + "\n");
    // Each operation that gave up names the holder once, in its own line.
    std::string lines;
    for (int k = 1; k <= 4; ++k)
        lines += GivenUpLine(kStart + 2 * k, "ordvik.tid", "ordvik.lck", 2, holder.Pid(), record);
    EXPECT_EQ(Read("prot.txt"), lines);

    ASSERT_EQ(holder.Step(2), 0);
    EXPECT_EQ(store.Update(T1, 2), 0);
    EXPECT_EQ(Read("prot.txt"), lines);
}

// A waiting operation judges each holder on its own. However long the lock passes from holder
// to holder, each of them working (as when several processes in turn read on through much that
// others appended), it waits; it fails, naming that one holder and leaving the TID file as it
// was, only when one holder's record has stood too long: 2 s while it says EXECUTING, a minute
// while it says COMPACTING (a holder that hangs in its long work: stopped, or on a hung mount).
// A wait that reaches a minute without failing names the holder of that moment, once.
TEST_F(TidStore, AnOperationWaitsForHolderAfterHolderAndFailsOnlyBehindOneThatStandsTooLong) {
    const ProtocolFile protocol((m_dir / "prot.txt").string());
    // One stretch of the lock's holding: `holder` holds it for `ms` of the waiting operation's
    // clock (-1: until that operation gives up), its record saying `word`. A stretch of another
    // holder begins with the last one's unlock and its own lock; one of the same holder only
    // changes the record's word (the holder goes on from one long work to the next).
    struct Stretch {
        int holder;
        const char* word;
        long long ms;
    };
    auto inTurn = [](int stretches, const char* word, long long ms) {
        std::vector<Stretch> out;
        for (int k = 0; k < stretches; ++k) out.push_back({k % 2, word, ms});
        return out;
    };
    const char* const E = "EXECUTING  ";
    const char* const C = "COMPACTING ";
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        int result;
        long long waitedMs;
        int seconds;  // that the warning names; its holder is the last stretch's
        int atMinute;  // the stretch whose holder the line of a minute's wait names; -1: no such line
    } cases[] = {
        {"three holders in turn, each compacting for 25 s",
         {{0, C, 25000}, {1, C, 25000}, {2, C, 25000}}, 0, 75000, 0, 2},
        {"holders in turn for 70 s, each executing for 1.5 s", inTurn(47, E, 1500), 0, 70500, 0, 40},
        {"holders in turn for over two minutes, each compacting for 25 s", inTurn(5, C, 25000), 0, 125000, 0, 2},
        {"one holder going on from one long work to the next", {{0, C, 40000}, {0, E, 500}, {0, C, 40000}}, 0, 80500,
         0, 2},
        {"holders in turn for a moment less than a minute", {{0, C, 30000}, {1, C, 29999}}, 0, 59999, 0, -1},
        {"a holder that hangs compacting", {{0, C, -1}}, 3, 60000, 60, -1},
        {"a holder that hangs compacting after one that finished", {{0, C, 25000}, {1, C, -1}}, 3, 85000, 60, 1},
        {"a holder stuck executing after one that compacted", {{0, C, 25000}, {1, E, -1}}, 3, 27000, 2, -1},
    };
    const char* const tids[] = {T1, T2, T3};
    // Writes the word over the record's: the flock stays with its holder.
    auto sayWord = [](const char* word) {
        std::fstream lock("multiinbound.lck", std::ios::in | std::ios::out | std::ios::binary);
        lock.seekp(52);
        lock << word;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("multiinbound.tid");
        std::filesystem::remove("prot.txt");
        m_clock.SetWall(kStart);
        CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
        ASSERT_EQ(store.Update(T1, 0), 0);
        const std::string before = Read("multiinbound.tid");
        std::vector<std::unique_ptr<CTidManager>> stores;
        // A child keeps the pipes of those forked before it: the last one forked ends first.
        struct Holders : std::vector<std::unique_ptr<StepChild>> {
            ~Holders() {
                while (!empty()) pop_back();
            }
        } holders;
        for (int k = 0; k < 3; ++k) {
            stores.push_back(std::make_unique<CTidManager>("multiinbound.tid", "multiinbound.lck", "mms"));
            CTidManager& own = *stores.back();
            const char* tid = tids[k];
            holders.push_back(
                std::make_unique<StepChild>([&own, tid](int step) { return step == 1 ? own.Lock(tid) : own.Unlock(); }));
        }
        // Enters stretch k: the last holder lets go unless it goes on.
        bool entered = true;
        std::vector<std::string> records;  // of the stretches entered
        auto enter = [&](size_t k) {
            const Stretch& s = c.stretches[k];
            if (k == 0 || c.stretches[k - 1].holder != s.holder) {
                if (k > 0) entered = entered && holders[c.stretches[k - 1].holder]->Step(2) == 0;
                entered = entered && holders[s.holder]->Step(1) == 0;
            }
            sayWord(s.word);
            records.push_back(RecordIn("multiinbound.lck"));
        };
        // Stretch k + 1 begins, or the last holder lets go, after ends[k] ms of waiting.
        std::vector<long long> ends;
        for (const Stretch& s : c.stretches) ends.push_back((ends.empty() ? 0 : ends.back()) + s.ms);
        enter(0);
        ASSERT_TRUE(entered);
        m_clock.ClearSleeps();
        size_t next = 0;
        bool released = false;
        m_clock.OnSleep([&](size_t sleep) {
            if (next >= ends.size() || c.stretches[next].ms < 0 || static_cast<long long>(sleep) + 1 != ends[next])
                return;
            if (++next < c.stretches.size())
                enter(next);
            else
                released = holders[c.stretches.back().holder]->Step(2) == 0;
        });
        EXPECT_EQ(store.Update(T2, 0), c.result);
        m_clock.OnSleep(nullptr);
        EXPECT_TRUE(entered);
        EXPECT_EQ(m_clock.Sleeps(), std::vector<long long>(static_cast<size_t>(c.waitedMs), 1));
        ASSERT_EQ(records.size(), c.stretches.size());
        std::string lines;
        if (c.atMinute >= 0)
            lines = StillWaitingLine(kStart + 60, "multiinbound.tid", "multiinbound.lck",
                                     holders[c.stretches[c.atMinute].holder]->Pid(), records[c.atMinute]);
        if (c.result == 0) {
            EXPECT_TRUE(released);
            EXPECT_EQ(Read("multiinbound.tid"),
                      before + Line(TimeText(kStart + c.waitedMs / 1000).c_str(), T2, "CREATED"));
            if (lines.empty())
                EXPECT_FALSE(Exists("prot.txt")) << Read("prot.txt");
            else
                EXPECT_EQ(Read("prot.txt"), lines);
        } else {
            EXPECT_EQ(Read("multiinbound.tid"), before);
            lines += GivenUpLine(kStart + c.waitedMs / 1000, "multiinbound.tid", "multiinbound.lck", c.seconds,
                                 holders[c.stretches.back().holder]->Pid(), records.back());
            EXPECT_EQ(Read("prot.txt"), lines);
            ASSERT_EQ(holders[c.stretches.back().holder]->Step(2), 0);
            EXPECT_EQ(store.Update(T2, 0), 0);
        }
    }
}

// Each lock writes its record over the last one, so whoever looks at the lock file finds a
// whole record; emptying the file first also made every lock wait for the disk.
TEST_F(TidStore, TheLockRecordIsWrittenOverTheLastOne) {
    CTidManager store("ordvik.tid", "ordvik.lck", "don");
    ASSERT_EQ(store.Lock(T1), 0);
    store.Unlock();
    const ino_t inode = InodeOf("ordvik.lck");
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, partial{0};
    std::thread reader([&] {
        const int fd = open("ordvik.lck", O_RDONLY | O_CLOEXEC);
        char record[77];
        while (!done) {
            if (pread(fd, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) ++partial;
            ++reads;
        }
        close(fd);
    });
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(store.Lock(i % 2 ? T1 : T2), 0);
        store.Unlock();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reads < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads, some found the lock file emptied";
    EXPECT_EQ(InodeOf("ordvik.lck"), inode);
    std::string record = "Sun Mar  2 14:03:09 2008  " + std::string(T1) + "  EXECUTING  \n";
    EXPECT_EQ(Read("ordvik.lck"), record + std::string(77 - record.size(), '\0'));
}

// The history is read once, when the process first uses the store; after that an operation
// reads and writes only around the file's last line, and never writes the file anew.
TEST_F(TidStore, OperationsCostTheSameWhateverTheHistory) {
    constexpr long long kRecords = 20000;  // 1.2 MB, longer than one read of the file
    std::string file;
    for (long long n = 0; n < kRecords; ++n) file += Line(TidOf(n), "EXECUTED");
    m_dir.write("multiinbound.tid", file);
    const ino_t inode = InodeOf("multiinbound.tid");

    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    ASSERT_EQ(store.Check(TidOf(0).c_str()), 1);
    // Every record that runs across a multiple of 4 KiB, wherever the file's reads end.
    const long long length = static_cast<long long>(Line(TidOf(0), "EXECUTED").size());
    for (long long at = 4096; at < kRecords * length; at += 4096)
        if (at % length != 0) {
            EXPECT_EQ(store.Check(TidOf(at / length).c_str()), 1) << at / length;
        }
    EXPECT_EQ(store.Check(TidOf(kRecords - 1).c_str()), 1);

    const Io before = ProcessIo();
    for (long long k = 0; k < 50; ++k) {
        const std::string old = TidOf(k * 397 % kRecords), fresh = TidOf(kRecords + k);
        EXPECT_EQ(store.Check(old.c_str()), 1);
        EXPECT_EQ(store.Update(old.c_str(), CTidManager::CONFIRMED), 0);
        EXPECT_EQ(store.Check(fresh.c_str()), 0);
        EXPECT_EQ(store.Update(fresh.c_str(), CTidManager::CONFIRMED), 0);
    }
    const Io after = ProcessIo();
    EXPECT_LT(after.read - before.read, static_cast<long long>(file.size() / 10));
    EXPECT_LT(after.written - before.written, static_cast<long long>(file.size() / 10));

    EXPECT_EQ(InodeOf("multiinbound.tid"), inode) << "the file was written anew";
    const std::string now = Read("multiinbound.tid");
    EXPECT_EQ(now.substr(0, file.size()), file);
    const Parsed parsed = Parse(now);
    for (long long k = 0; k < 50; ++k) {
        EXPECT_EQ(parsed.last.at(TidOf(k * 397 % kRecords)), "CONFIRMED");
        EXPECT_EQ(parsed.last.at(TidOf(kRecords + k)), "CONFIRMED");
    }
    EXPECT_EQ(parsed.otherLines, 0);
}

// History: TIDs confirmed long ago. What counts: the header, a damaged line, and the last
// record of every TID that is not confirmed.
TEST_F(TidStore, ACompactionKeepsOnlyWhatStillCounts) {
    const std::string damaged = "Sun Mar  2 14:03:09 2008  0A0B0C0D0E0F1011121314\n";
    std::string history;
    for (long long n = 0; n < 200; ++n) history += Line(TidOf(n), "CREATED") + Line(TidOf(n), "CONFIRMED");
    const std::string file = kHeader + Line(T1, "CREATED") + damaged + Line(T2, "CREATED") + history +
                             Line(T2, "EXECUTED") + Line(T3, "ROLLBACK") + Line(TidOf(5), "CREATED") +
                             Line(TidOf(300), "CREATED") + Line(TidOf(300), "CONFIRMED");
    const std::string compacted = kHeader + Line(T1, "CREATED") + damaged + Line(T2, "EXECUTED") +
                                  Line(T3, "ROLLBACK") + Line(TidOf(5), "CREATED");
    struct {
        const char* name;
        std::size_t threshold;
        std::string after;
        int checkConfirmed;  // Check of a TID confirmed in the history
    } cases[] = {
        {"below the threshold: left as it is", kDefaultThreshold, file, 1},
        // A TID confirmed before the compaction is forgotten: exactly once is the database's.
        {"above the threshold: compacted", 4096, compacted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("ordvik.tid");
        m_dir.write("ordvik.tid", file);
        CTidManager::SetCompactionThreshold(c.threshold);
        CTidManager store("ordvik.tid", "ordvik.lck", "don");
        char tid[25];
        ASSERT_EQ(store.SearchCreated(tid), 1);
        EXPECT_EQ(std::string(tid), T1);
        EXPECT_EQ(Read("ordvik.tid"), c.after);
        EXPECT_FALSE(Exists("ordvik.tid.tmp"));
        EXPECT_EQ(store.Check(T1), 0);
        EXPECT_EQ(store.Check(T2), 1);
        EXPECT_EQ(store.Check(TidOf(5).c_str()), 0);
        EXPECT_EQ(store.Check(TidOf(7).c_str()), c.checkConfirmed);
        EXPECT_EQ(store.Check(T3), 0);
        EXPECT_EQ(Parse(Read("ordvik.tid")).last.at(T3), "CREATED");
    }
}

// The sender makes a store per work unit; the file stays small however many units pass.
TEST_F(TidStore, TheStoreIsCompactedWhenWhatNoLongerCountsPassesTheThreshold) {
    CTidManager::SetCompactionThreshold(4096);
    {
        CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
        ASSERT_EQ(store.Update(T1, CTidManager::CREATED), 0);
        ASSERT_EQ(store.Update(T1, CTidManager::EXECUTED), 0);
    }
    off_t largest = 0;
    int compactions = 0;
    ino_t inode = InodeOf("multiinbound.tid");
    for (long long u = 0; u < 1000; ++u) {
        CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
        ASSERT_EQ(store.Update(TidOf(u).c_str(), CTidManager::CREATED), 0);
        ASSERT_EQ(store.Update(TidOf(u).c_str(), CTidManager::CONFIRMED), 0);
        largest = std::max(largest, SizeOf("multiinbound.tid"));
        if (InodeOf("multiinbound.tid") != inode) ++compactions;
        inode = InodeOf("multiinbound.tid");
    }
    EXPECT_LE(largest, 4096 + 2 * 62 + 61);
    EXPECT_GE(compactions, 10);
    const std::string file = Read("multiinbound.tid");
    EXPECT_EQ(file.substr(0, 61), Line(T1, "EXECUTED"));
    EXPECT_EQ(file.substr(file.size() - 62), Line(TidOf(999), "CONFIRMED"));
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    EXPECT_EQ(store.Check(T1), 1);
    EXPECT_EQ(store.Check(TidOf(999).c_str()), 1);
}

// Another program changes the file between two operations of this process.
TEST_F(TidStore, WhatAnotherProgramWroteIsSeenByTheNextOperation) {
    const std::string t1 = Line(T1, "CREATED"), t2 = Line(T2, "EXECUTED");
    struct {
        const char* name;
        std::function<void()> change;
        std::vector<std::pair<const char*, int>> checks;
        std::string after;
    } cases[] = {
        {"records appended",
         [&] { m_dir.write("ordvik.tid", t1 + t2 + Line(T3, "EXECUTED")); },
         {{T3, 1}, {T1, 0}, {T2, 1}},
         t1 + t2 + Line(T3, "EXECUTED")},
        {"the last line rewritten in place, same length",
         [&] { m_dir.write("ordvik.tid", t1 + Line(T2, "ROLLBACK")); },
         {{T2, 0}, {T1, 0}},
         t1 + Line(T2, "CREATED")},
        {"the last line replaced by another TID's record",
         [&] { m_dir.write("ordvik.tid", t1 + Line(T3, "EXECUTED")); },
         {{T3, 1}, {T2, 0}},
         t1 + Line(T3, "EXECUTED") + Line(T2, "CREATED")},
        {"the last line torn",
         [&] { m_dir.write("ordvik.tid", t1 + t2.substr(0, 30)); },
         {{T2, 0}},
         t1 + t2.substr(0, 30) + "\n" + Line(T2, "CREATED")},
        {"the file replaced",
         [&] {
             m_dir.write("new.tid", Line(T3, "EXECUTED"));
             std::filesystem::rename("new.tid", "ordvik.tid");
         },
         {{T3, 1}, {T1, 0}},
         Line(T3, "EXECUTED") + Line(T1, "CREATED")},
        {"the file cut short", [&] { m_dir.write("ordvik.tid", t1); }, {{T2, 0}, {T1, 0}}, t1 + Line(T2, "CREATED")},
        // Check gives a file it finds empty the header, as one it creates.
        {"the file emptied", [&] { m_dir.write("ordvik.tid", ""); }, {{T1, 0}}, kHeader + Line(T1, "CREATED")},
        {"the file removed",
         [&] { std::filesystem::remove("ordvik.tid"); },
         {{T2, 0}},
         kHeader + Line(T2, "CREATED")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("ordvik.tid");
        CTidManager store("ordvik.tid", "ordvik.lck", "don");
        ASSERT_EQ(store.Update(T1, CTidManager::CREATED), 0);
        ASSERT_EQ(store.Update(T2, CTidManager::CREATED), 0);
        ASSERT_EQ(store.Update(T2, CTidManager::EXECUTED), 0);
        ASSERT_EQ(Read("ordvik.tid"), t1 + t2);
        c.change();
        for (const auto& [tid, expected] : c.checks) EXPECT_EQ(store.Check(tid), expected) << tid;
        EXPECT_EQ(Read("ordvik.tid"), c.after);
    }
}

// Another process that has used the store goes on with the compacted file.
TEST_F(TidStore, AProcessThatHoldsTheStoreFollowsACompactionByAnother) {
    CTidManager::SetCompactionThreshold(1024);
    CTidManager other("multiinbound.tid", "multiinbound.lck", "mms");
    StepChild child([&](int k) {
        switch (k) {
        case 1: return other.Update(T2, CTidManager::CREATED);
        case 2: return other.Update(T2, CTidManager::EXECUTED);
        case 3: return other.Check(T1);
        default: return -1;
        }
    });
    ASSERT_EQ(child.Step(1), 0);
    const ino_t first = InodeOf("multiinbound.tid");
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    for (long long u = 0; u < 100 && InodeOf("multiinbound.tid") == first; ++u) {
        ASSERT_EQ(store.Update(TidOf(u).c_str(), CTidManager::CREATED), 0);
        ASSERT_EQ(store.Update(TidOf(u).c_str(), CTidManager::CONFIRMED), 0);
    }
    ASSERT_NE(InodeOf("multiinbound.tid"), first) << "no compaction";
    ASSERT_EQ(store.Update(T1, CTidManager::CREATED), 0);
    ASSERT_EQ(store.Update(T1, CTidManager::EXECUTED), 0);

    EXPECT_EQ(child.Step(2), 0);
    EXPECT_EQ(child.Step(3), 1) << "the other process reads the new file";
    child.Stop();
    EXPECT_EQ(store.Check(T2), 1) << "the other process wrote into the new file";
    const Parsed parsed = Parse(Read("multiinbound.tid"));
    EXPECT_EQ(parsed.last.at(T2), "EXECUTED");
    EXPECT_EQ(parsed.last.at(T1), "EXECUTED");
}

// A store of `live` TIDs awaiting their confirmations after a history of `history` TIDs
// confirmed long ago, as an earlier version leaves it.
std::string LongHistory(long long history, long long live) {
    std::string file;
    file.reserve(static_cast<std::size_t>(history * 123 + live * 61));
    for (long long n = 0; n < history; ++n) file += Line(TidOf(n), "CREATED") + Line(TidOf(n), "CONFIRMED");
    for (long long n = 0; n < live; ++n) file += Line(TidOf(history + n), "EXECUTED");
    return file;
}

// Bytes the process `pid` has read through system calls so far; -1 when unknown.
long long BytesReadBy(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Stops the child `pid`; it stays stopped when `inside()` then holds, and goes on otherwise.
bool StopInside(pid_t pid, const std::function<bool()>& inside) {
    int status = 0;
    if (kill(pid, SIGSTOP) != 0 || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
    if (inside()) return true;
    kill(pid, SIGCONT);
    return false;
}

// Real time, except while the test keeps a holder stopped: then every pause of the waiting
// process passes at once, and after `releaseAfter` of them the holder is let go. The holder so
// holds the lock for seconds of the waiter's clock while no real second passes; once let go,
// it is waited for in real time, as on a loaded machine.
class FastForwardClock : public velk::Clock {
public:
    FastForwardClock(long long releaseAfter, std::function<void()> release)
        : m_releaseAfter(releaseAfter), m_release(std::move(release)) {}
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now() + m_ahead; }
    std::time_t WallNow() override { return kStart; }
    void Sleep(std::chrono::milliseconds duration) override {
        if (!m_forwarding) {
            std::this_thread::sleep_for(duration);
            return;
        }
        m_ahead += duration;
        if (++m_forwarded == m_releaseAfter) Release();
    }
    void Release() {
        if (!m_forwarding) return;
        m_forwarding = false;
        m_release();
    }
    long long Forwarded() const { return m_forwarded; }

private:
    long long m_releaseAfter;
    std::function<void()> m_release;
    bool m_forwarding = true;
    long long m_forwarded = 0;
    std::chrono::milliseconds m_ahead{0};
};

// A process holds the lock for long: reading a long history at its first operation and
// compacting it, compacting after a write, reading on through what others appended while it
// was idle (with an index of the file's lines, or of a file that had none), letting go of the
// index of a removed file. The test stops it inside that work, and another process's operations
// wait for it through more than the 2 s after which a holder is taken to be stuck: none fails.
TEST_F(TidStore, OperationsWaitForAnotherProcessThatHoldsTheLockForLong) {
    constexpr long long kHistory = 20000, kLive = 10000;  // 3 MB, 0.6 MB of which count
    constexpr long long kChunk = 256 << 10;                // what the store reads at a time
    const std::string whole = LongHistory(kHistory, kLive);
    const std::string history = LongHistory(kHistory, 0);
    // Letting go of an index is quick unless it is large.
    const std::string manyLive = LongHistory(kHistory, 10 * kLive).substr(history.size());
    const std::string lastLive = TidOf(kHistory + kLive - 1);
    const std::string pending = TidOf(1LL << 40);
    auto append = [&](const std::string& text) {
        std::ofstream out("multiinbound.tid", std::ios::app | std::ios::binary);
        out << text;
    };
    // The holder, stopped, has read `from` to `to` bytes of its operation's reads.
    auto reading = [](long long from, long long to) {
        return [from, to](pid_t pid, long long readBefore) {
            const long long read = BytesReadBy(pid) - readBefore;
            return read > from && read < to;
        };
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;  // the file before the holder's first operation
        std::function<bool(CTidManager&)> first;
        std::function<void()> change;  // what others did while the holder was idle
        std::function<bool(CTidManager&)> hold;
        std::function<bool(pid_t, long long)> inside;  // the stopped holder is in its long work
        std::size_t threshold;
        bool liveKept;
        const char* pending;  // its last state at the end; nullptr: not looked at
    } cases[] = {
        {"a first operation reads a long history and compacts it",
         [&] { m_dir.write("multiinbound.tid", whole); },
         nullptr,
         nullptr,
         [&](CTidManager& s) { return s.Update(pending.c_str(), CTidManager::CREATED) == 0; },
         reading(kChunk, static_cast<long long>(history.size())),
         kDefaultThreshold,
         true,
         "CREATED"},
        {"a write makes a compaction due",
         [&] { m_dir.write("multiinbound.tid", whole + Line(pending, "CREATED")); },
         [&](CTidManager& s) { return s.Check(lastLive.c_str()) == 1; },
         nullptr,
         [&](CTidManager& s) { return s.Update(pending.c_str(), CTidManager::CONFIRMED) == 0; },
         [&](pid_t, long long) { return Exists("multiinbound.tid.tmp"); },
         history.size() + 1,
         true,
         nullptr},
        {"reading on through lines others appended",
         [&] { m_dir.write("multiinbound.tid", Line(T1, "EXECUTED")); },
         [&](CTidManager& s) { return s.Check(T1) == 1; },
         [&] { append(whole); },
         [&](CTidManager& s) { return s.Check(lastLive.c_str()) == 1; },
         reading(kChunk, static_cast<long long>(whole.size()) - kChunk),
         kDefaultThreshold,
         true,
         nullptr},
        {"reading from the start a file that had no line",
         [&] { m_dir.write("multiinbound.tid", ""); },
         [&](CTidManager& s) {
             char tid[25];
             return s.SearchCreated(tid) == 0;
         },
         [&] { append(whole); },
         [&](CTidManager& s) { return s.Check(lastLive.c_str()) == 1; },
         reading(kChunk, static_cast<long long>(whole.size()) - kChunk),
         kDefaultThreshold,
         true,
         nullptr},
        {"letting go of the index of a removed file",
         [&] { m_dir.write("multiinbound.tid", manyLive); },
         [&](CTidManager& s) { return s.Check(lastLive.c_str()) == 1; },
         [&] { std::filesystem::remove("multiinbound.tid"); },
         [&](CTidManager& s) { return s.Update(pending.c_str(), CTidManager::CREATED) == 0; },
         // Before the file is written anew: letting go of the index, the only long work.
         [&](pid_t, long long) {
             return !Exists("multiinbound.tid") && Read("multiinbound.lck").find("COMPACTING") != std::string::npos;
         },
         kDefaultThreshold,
         false,
         "CREATED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTidManager::SetCompactionThreshold(c.threshold);
        // The test looks at the holder every moment; a look that a loaded machine delays long
        // enough can miss the work, which is then done again.
        bool caught = false;
        for (int tries = 0; tries < 10 && !caught; ++tries) {
            std::filesystem::remove("multiinbound.tid");
            std::filesystem::remove("multiinbound.tid.tmp");
            c.prepare();
            CTidManager holderStore("multiinbound.tid", "multiinbound.lck", "mms");
            StepChild holder([&](int k) { return k == 1 ? (c.first ? c.first(holderStore) : true) : c.hold(holderStore); });
            ASSERT_EQ(holder.Step(1), 1);
            if (c.change) c.change();
            const pid_t pid = holder.Pid();
            const long long readBefore = BytesReadBy(pid);
            ASSERT_TRUE(holder.Start(2));
            while (!caught && !holder.Answered()) {
                caught = StopInside(pid, [&] { return c.inside(pid, readBefore); });
                if (!caught) usleep(50);
            }
            if (!caught) {
                EXPECT_EQ(holder.Result(), 1);
                continue;
            }
            FastForwardClock clock(2500, [&] { kill(pid, SIGCONT); });
            {
                velk::ScopedClock scoped(clock);
                CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
                for (long long k = 0; k < 3; ++k) {
                    const std::string fresh = TidOf(2LL << 40 | k);
                    EXPECT_EQ(store.Update(fresh.c_str(), CTidManager::CREATED), 0) << k;
                    EXPECT_EQ(store.Update(fresh.c_str(), k % 2 ? CTidManager::CONFIRMED : CTidManager::EXECUTED), 0)
                        << k;
                    EXPECT_EQ(store.Check(fresh.c_str()), 1) << k;
                }
            }
            clock.Release();
            EXPECT_GE(clock.Forwarded(), 2500) << "the operations did not meet the stopped holder";
            EXPECT_EQ(holder.Result(), 1) << "the holder's own operation";
            holder.Stop();
        }
        ASSERT_TRUE(caught) << "the holder was never found inside its long work";
        Parsed parsed = Parse(Read("multiinbound.tid"));
        EXPECT_FALSE(Exists("multiinbound.tid.tmp"));
        EXPECT_EQ(parsed.otherLines, 0);
        for (long long n = 0; n < kLive; n += 97) {
            auto it = parsed.last.find(TidOf(kHistory + n));
            EXPECT_EQ(it != parsed.last.end() ? it->second : "", c.liveKept ? "EXECUTED" : "") << n;
        }
        if (c.pending) {
            EXPECT_EQ(parsed.last[pending], c.pending);
        }
        for (long long k = 0; k < 3; ++k) {
            // A confirmed TID may have gone with a compaction.
            auto it = parsed.last.find(TidOf(2LL << 40 | k));
            if (k % 2 == 0 || it != parsed.last.end()) {
                EXPECT_EQ(it != parsed.last.end() ? it->second : "", k % 2 ? "CONFIRMED" : "EXECUTED") << k;
            }
        }
    }
}

// `processes` senders of `units` units each on multiinbound.tid, all started together, each
// with a store per unit as the sender makes them. A unit's TID goes CREATED, then EXECUTED
// (every third unit: its confirmation never comes) or CONFIRMED. No operation may fail; an
// executed TID is done at once and at the end, and so are the `live` TIDs from
// TidOf(liveFrom) on that the store held before. Returns the file as they left it.
std::string RunSenders(int processes, int units, long long liveFrom, long long live) {
    auto tidOf = [](int process, int unit) { return TidOf((process + 1LL) << 32 | unit); };
    auto stateOf = [](int unit) { return unit % 3 == 0 ? CTidManager::EXECUTED : CTidManager::CONFIRMED; };
    int go[2];
    if (pipe(go) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);  // all start together
            velk::SetClock(nullptr);     // real 1 ms pauses between lock attempts
            for (int u = 0; u < units; ++u) {
                CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
                const std::string tid = tidOf(p, u);
                if (store.Update(tid.c_str(), CTidManager::CREATED) != 0) _exit(2);
                if (store.Update(tid.c_str(), stateOf(u)) != 0) _exit(2);
                if (stateOf(u) == CTidManager::EXECUTED && store.Check(tid.c_str()) != 1) _exit(3);
            }
            CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
            for (int u = 0; u < units; u += 3)
                if (store.Check(tidOf(p, u).c_str()) != 1) _exit(3);
            for (long long n = 0; n < live; n += 97)
                if (store.Check(TidOf(liveFrom + n).c_str()) != 1) _exit(4);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : children) {
        const int status = WaitChild(pid);
        EXPECT_NE(status, -1) << "a child did not end within 60 s";
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2) << "an operation failed";
        EXPECT_NE(WEXITSTATUS(status), 3) << "an executed TID was not found done";
        EXPECT_NE(WEXITSTATUS(status), 4) << "a TID awaiting its confirmation was lost";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string file = velktest::ReadFile("multiinbound.tid");
    const Parsed parsed = Parse(file);
    EXPECT_EQ(parsed.otherLines, 0);
    for (long long n = 0; n < live; ++n) {
        auto it = parsed.last.find(TidOf(liveFrom + n));
        EXPECT_TRUE(it != parsed.last.end() && it->second == "EXECUTED") << TidOf(liveFrom + n);
    }
    for (int p = 0; p < processes; ++p)
        for (int u = 0; u < units; ++u) {
            auto it = parsed.last.find(tidOf(p, u));
            if (stateOf(u) == CTidManager::EXECUTED) {
                EXPECT_TRUE(it != parsed.last.end() && it->second == "EXECUTED") << tidOf(p, u);
            } else if (it != parsed.last.end()) {
                EXPECT_EQ(it->second, "CONFIRMED") << tidOf(p, u);
            }
        }
    return file;
}

TEST_F(TidStore, TwoProcessesOnOneStoreKeepEveryStateThroughCompactions) {
    constexpr int kUnits = 300;
    CTidManager::SetCompactionThreshold(2048);
    EXPECT_LT(RunSenders(2, kUnits, 0, 0).size(), 2u * kUnits * 62) << "never compacted";
}

// Senders on one store that holds many TIDs awaiting their confirmations, started on a long
// history: every operation succeeds through the compactions, no state is lost, none returns.
TEST_F(TidStore, SendersOnOneLargeStoreNeverFailThroughCompactions) {
    constexpr long long kHistory = 40000, kLive = 5000;  // 5 MB, 0.3 MB of which count
    CTidManager::SetCompactionThreshold(64 << 10);
    for (int processes : {2, 4}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        std::filesystem::remove("multiinbound.tid");
        m_dir.write("multiinbound.tid", LongHistory(kHistory, kLive));
        EXPECT_LT(RunSenders(processes, 2000, kHistory, kLive).size(), static_cast<std::size_t>(kHistory * 123))
            << "never compacted";
    }
}

// A crash inside a compaction leaves its temporary file; the next process to open the store
// removes it.
TEST_F(TidStore, ATemporaryFileLeftByACrashIsRemovedWhenTheStoreIsOpened) {
    const std::string file = Line(T1, "EXECUTED") + Line(T2, "CREATED");
    m_dir.write("multiinbound.tid", file);
    m_dir.write("multiinbound.tid.tmp", file.substr(0, 70));
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    EXPECT_EQ(store.Check(T1), 1);
    EXPECT_FALSE(Exists("multiinbound.tid.tmp"));
    EXPECT_EQ(Read("multiinbound.tid"), file);
}

TEST_F(TidStore, ATornLastLineIsNeverGluedToTheNextRecord) {
    std::string torn = Line("Sun Mar  2 14:03:09 2008", T1, "CONFIRMED").substr(0, 55);
    m_dir.write("ordvik.tid", torn);
    CTidManager store("ordvik.tid", "ordvik.lck", "don");
    const char* t = "Sun Mar  2 14:03:09 2008";
    ASSERT_EQ(store.Update(T2, 0), 0);
    EXPECT_EQ(Read("ordvik.tid"), torn + "\n" + Line(t, T2, "CREATED"));
    // The torn line is no record: T1 is not known to be done.
    EXPECT_EQ(store.Check(T1), 0);
    EXPECT_EQ(Read("ordvik.tid"), torn + "\n" + Line(t, T2, "CREATED") + Line(t, T1, "CREATED"));

    m_dir.write("ordvik.tid", torn);
    ASSERT_EQ(store.Update(T1, 2), 0);
    EXPECT_EQ(Read("ordvik.tid"), torn + "\n" + Line(t, T1, "CONFIRMED"));

    // A record cut just before its line end stays no record: the line end would make it T1's
    // last, and CREATED again.
    const std::string cut = Line(t, T1, "EXECUTED") + Line(t, T1, "CREATED").substr(0, 59);
    m_dir.write("ordvik.tid", cut);
    ASSERT_EQ(store.Update(T2, 0), 0);
    EXPECT_EQ(Read("ordvik.tid"), cut + " \n" + Line(t, T2, "CREATED"));
    EXPECT_EQ(store.Check(T1), 1);
}

// Damaged lines are no records: skipped when reading, kept through a compaction, and no
// other TID's state is lost.
TEST_F(TidStore, DamagedLinesAreNotTrustedAndKeptAsTheyAre) {
    const std::string good = Line(T1, "EXECUTED");
    auto with = [&](size_t at, char c) {
        std::string s = good;
        s[at] = c;
        return s;
    };
    struct {
        const char* name;
        std::string damaged;
        int check;  // Check(T1): 1 when the record still counts
    } cases[] = {
        {"intact", good, 1},
        {"truncated", good.substr(0, 40) + "\n", 0},
        {"truncated state word", good.substr(0, 58) + "\n", 0},
        {"overlong", good.substr(0, good.size() - 1) + "XYZ\n", 0},
        {"flipped byte in the state word", with(55, 'c'), 0},
        {"flipped separator", with(51, '!'), 0},
        {"flipped TID digit", with(26 + 23, '4'), 0},  // another TID
        {"TID digit beyond F", with(26 + 23, 'G'), 0},
        {"NUL in the TID", with(30, '\0'), 0},
        {"flipped byte in the time", with(3, 'x'), 1},
        {"line end CR LF", good.substr(0, good.size() - 1) + "\r\n", 0},
        {"two records glued", good.substr(0, good.size() - 1) + good, 0},
        {"binary garbage", std::string("\0\x01\xff\n", 4), 0},
        {"a line longer than one read of the file", std::string(1500000, 'x') + "\n", 0},
    };
    CTidManager::SetCompactionThreshold(0);
    const std::string t2 = Line(T2, "EXECUTED");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Enough history after them that the first operation compacts the file.
        std::string history;
        while (history.size() < c.damaged.size() + 2 * t2.size()) history += Line(T3, "CREATED") + Line(T3, "CONFIRMED");
        std::filesystem::remove("ordvik.tid");
        m_dir.write("ordvik.tid", c.damaged + t2 + history);
        CTidManager store("ordvik.tid", "ordvik.lck", "don");
        EXPECT_EQ(store.Check(T1), c.check);
        EXPECT_EQ(store.Check(T2), 1);
        EXPECT_EQ(Read("ordvik.tid"), c.damaged + t2 + (c.check ? "" : Line(T1, "CREATED")));
        ASSERT_EQ(store.Update(T3, CTidManager::EXECUTED), 0);
        EXPECT_EQ(store.Check(T3), 1);
        EXPECT_EQ(store.Check(T2), 1);
        EXPECT_EQ(Read("ordvik.tid").substr(0, c.damaged.size()), c.damaged);
    }
}

}  // namespace
