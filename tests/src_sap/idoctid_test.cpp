#include "idoctid.h"

#include "velk/clock.h"
#include "velktest/tempdir.h"
#include "velktest/timezone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const T1 = "0A0B0C0D0E0F101112131415";
const char* const T2 = "FFEEDDCCBBAA998877665544";
const char* const T3 = "000000000000000000000003";
const std::time_t kStart = 1204466589;  // Sun Mar  2 14:03:09 2008 UTC
const std::string kHeader = "***   TID-MANAGEMENT FOR TRANSACTIONAL RFC (Server Program)   ***\n";

std::string Line(const char* time, const char* tid, const char* word) {
    return std::string(time) + "  " + tid + "  " + word + "\n";
}

// Runs in a fresh working directory, as the programs do, at a fixed UTC time.
class TidStore : public testing::Test {
protected:
    void SetUp() override {
        m_oldDir = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
    }
    void TearDown() override { std::filesystem::current_path(m_oldDir); }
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
        {"the TID's own line is rewritten, not the last",
         {{T1, 0, 0}, {T2, 0, 0}, {T1, 2, 0}},
         Line(t2, T1, "CONFIRMED") + Line(t1, T2, "CREATED")},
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
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T2, 0), 0);
    ASSERT_EQ(store.Update(T1, 2), 0);  // through a temporary file and a rename
    for (const char* name : {"multiinbound.tid", "multiinbound.lck"}) {
        struct stat st {};
        ASSERT_EQ(stat(name, &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_FALSE(Exists("multiinbound.tid.tmp"));
    std::string record = "Sun Mar  2 14:03:09 2008  " + std::string(T1) + "  EXECUTING  \n";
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
}

TEST_F(TidStore, SearchCreatedFindsATidWhoseLastRecordIsCreated) {
    CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
    char tid[25];
    EXPECT_EQ(store.SearchCreated(tid), 0);
    EXPECT_EQ(std::string(tid), "");
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T1, 0), 0);
    ASSERT_EQ(store.Update(T2, 0), 0);
    ASSERT_EQ(store.Update(T1, 2), 0);
    EXPECT_EQ(store.SearchCreated(tid), 1);
    EXPECT_EQ(std::string(tid), T2);
    ASSERT_EQ(store.Update(T2, 2), 0);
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

// A child process takes the lock and holds it until the parent closes a pipe.
class LockHolder {
public:
    explicit LockHolder(const char* tid) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            close(release[1]);
            CTidManager store("ordvik.tid", "ordvik.lck", "don");
            char ok = store.Lock(tid) == 0 ? 'L' : 'F';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);  // EOF when the parent lets go
            store.Unlock();
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char ok = 0;
        m_locked = read(ready[0], &ok, 1) == 1 && ok == 'L';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    bool Locked() const { return m_locked; }
    void Release() {
        if (m_pid <= 0) return;
        close(m_release);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_locked = false;
};

TEST_F(TidStore, AnotherProcessHoldingTheLockIsWaitedForSixtyAttempts) {
    CTidManager store("ordvik.tid", "ordvik.lck", "don");
    ASSERT_EQ(store.Update(T1, 0), 0);
    std::string before = Read("ordvik.tid");

    LockHolder holder(T3);
    ASSERT_TRUE(holder.Locked());
    m_clock.ClearSleeps();
    EXPECT_EQ(store.Update(T1, 2), 3);
    EXPECT_EQ(store.Update(T2, 0), 3);
    EXPECT_EQ(store.Check(T2), 3);
    char tid[25];
    EXPECT_EQ(store.SearchCreated(tid), 3);
    EXPECT_EQ(Read("ordvik.tid"), before);
    EXPECT_EQ(m_clock.Sleeps(), std::vector<long long>(4 * 59, 1));  // 60 attempts, 1 ms apart
    EXPECT_EQ(Read("ordvik.lck").substr(0, 64), "Sun Mar  2 14:03:09 2008  " + std::string(T3) + "  EXECUTING  \n");

    holder.Release();
    EXPECT_EQ(store.Update(T1, 2), 0);
}

TEST_F(TidStore, TwoProcessesUpdatingOneStoreKeepEveryRecord) {
    constexpr int kUnits = 100;
    auto tidOf = [](int process, int unit) {
        char tid[25];
        std::snprintf(tid, sizeof tid, "%012X%012X", process + 1, unit);
        return std::string(tid);
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            velk::SetClock(nullptr);  // real 1 ms pauses between lock attempts
            CTidManager store("multiinbound.tid", "multiinbound.lck", "mms");
            int refusals = 0;
            for (int u = 0; u < kUnits; ++u)
                for (int state : {0, 2})
                    while (store.Update(tidOf(p, u).c_str(), state) != 0)
                        if (++refusals > 10000) _exit(2);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child gave up on the lock";
    }
    std::istringstream in(Read("multiinbound.tid"));
    std::map<std::string, std::string> states;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_EQ(line.size(), 61u) << line;
        EXPECT_EQ(line.substr(24, 2) + line.substr(50, 2), "    ") << line;
        states[line.substr(26, 24)] = line.substr(52);
    }
    EXPECT_EQ(lines, 2 * kUnits);
    for (int p = 0; p < 2; ++p)
        for (int u = 0; u < kUnits; ++u) EXPECT_EQ(states[tidOf(p, u)], "CONFIRMED") << tidOf(p, u);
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
}

TEST_F(TidStore, DamagedLinesAreNotTrustedAndKeptAsTheyAre) {
    const std::string good = Line("Sun Mar  2 14:03:09 2008", T1, "CONFIRMED");
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] ^= 0x01;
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
        {"flipped byte in the state word", flip(55), 0},
        {"flipped separator", flip(51), 0},
        {"flipped TID digit", flip(26 + 23), 0},  // '5' -> '4': another TID
        {"flipped byte in the time", flip(3), 1},
        {"two records glued", good.substr(0, good.size() - 1) + Line("Sun Mar  2 14:03:09 2008", T1, "CONFIRMED"), 0},
        {"binary garbage", std::string("\0\x01\xff\n", 4), 0},
    };
    const std::string t2 = Line("Sun Mar  2 14:03:09 2008", T2, "CONFIRMED");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dir.write("ordvik.tid", c.damaged + t2);
        CTidManager store("ordvik.tid", "ordvik.lck", "don");
        EXPECT_EQ(store.Check(T1), c.check);
        EXPECT_EQ(store.Check(T2), 1);
        // Rewriting T2's line (shorter, so through a rename) keeps the damaged bytes.
        ASSERT_EQ(store.Update(T2, 1), 0);
        std::string file = Read("ordvik.tid");
        EXPECT_EQ(file.substr(0, c.damaged.size()), c.damaged);
        EXPECT_NE(file.find(Line("Sun Mar  2 14:03:09 2008", T2, "EXECUTED")), std::string::npos);
    }
}

}  // namespace
