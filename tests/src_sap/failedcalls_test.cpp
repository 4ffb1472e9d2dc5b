// The failed calls of each TID in their file: what a later process reads back, the bound, a
// damaged file, two processes writing one file, and a file that cannot be used: locked
// elsewhere, no regular file, or in a folder that cannot be written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "failedcalls.h"
#include "foreign_lock.h"
#include "settings.h"
#include "velk/clock.h"
#include "velktest/await.h"
#include "velktest/tempdir.h"

namespace {

// A TID as SAP makes them: 24 of [0-9A-F].
std::string Tid(unsigned long n, char prefix = '0') {
    char text[32];
    std::snprintf(text, sizeof text, "%c%023lX", prefix, n);
    return text;
}

class IDocFailedCalls : public testing::Test {
protected:
    void SetUp() override {
        std::strcpy(g_Settings.m_szDebugLevel, "2");
        std::strcpy(g_Settings.m_szProtFile, (m_dir / "prot.txt").c_str());
    }
    void TearDown() override { g_Settings = m_saved; }

    std::string File() const { return (m_dir / "ordvik.failed").string(); }
    std::string Protocol() const { return velktest::ReadFile(m_dir / "prot.txt"); }
    // The W lines written since the last call.
    std::vector<std::string> Warnings() {
        const std::string all = Protocol();
        std::vector<std::string> out;
        std::istringstream lines(all.substr(m_seen));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] == 'W') out.push_back(line);
        m_seen = all.size();
        return out;
    }
    static std::size_t Lines(const std::string& text) {
        std::size_t n = 0;
        for (char c : text) n += c == '\n';
        return n;
    }

    // The one W line written since the last look, which holds `part`.
    void ExpectOneWarning(const std::string& part) {
        const std::vector<std::string> said = Warnings();
        ASSERT_EQ(said.size(), 1u) << Protocol();
        EXPECT_NE(said[0].find(part), std::string::npos) << said[0];
    }

    CServiceSettings m_saved = g_Settings;
    velktest::TempDir m_dir;
    std::size_t m_seen = 0;
};

// Root passes any folder's permissions. This thread does not while the object lives: without
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH it meets them as the folder's owner.
class FolderPermissionsHold {
public:
    FolderPermissionsHold() {
        if (geteuid() != 0) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, m_saved) != 0) return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~FolderPermissionsHold() {
        if (!m_lowered) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        (void)syscall(SYS_capset, &header, m_saved);
    }
    FolderPermissionsHold(const FolderPermissionsHold&) = delete;
    FolderPermissionsHold& operator=(const FolderPermissionsHold&) = delete;

private:
    __user_cap_data_struct m_saved[2] = {};
    bool m_lowered = false;
};

// What one process counted, the next reads: the count and the widest level of each TID; a TID
// taken is gone for the next one too. The file is the process's own (0600).
TEST_F(IDocFailedCalls, ALaterProcessReadsTheCountsAndLevels) {
    const std::string a = Tid(1), b = Tid(2), c = Tid(3);
    {
        CFailedCallCounts counts;
        counts.UseFile(File());
        counts.Count(a, 'E');
        counts.Count(a, 'E');
        counts.Count(a, 'E');
        counts.Count(b, 'W');
        counts.Count(b, 'E');  // the wider
        counts.Count(b, 'I');
        counts.Count(c, 'E');
        EXPECT_EQ(counts.Take(c).calls, 1u);
    }
    struct stat st {};
    ASSERT_EQ(stat(File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    CFailedCallCounts later;
    later.UseFile(File());
    const CFailedCallCounts::Failures fa = later.Take(a), fb = later.Peek(b);
    EXPECT_EQ(fa.calls, 3u);
    EXPECT_EQ(fa.level, 'E');
    EXPECT_EQ(fb.calls, 3u);
    EXPECT_EQ(fb.level, 'E');
    EXPECT_EQ(later.Peek(c).calls, 0u);
    CFailedCallCounts third;
    third.UseFile(File());
    EXPECT_EQ(third.Peek(a).calls, 0u);
    EXPECT_EQ(third.Peek(b).calls, 3u);
    EXPECT_EQ(third.Size(), 1u);
    EXPECT_TRUE(Warnings().empty());
}

// However many TIDs fail, the memory and the file keep the most recent kMaxTids of them; the
// file grows by a line per failure and is written anew only once it holds twice the bound.
TEST_F(IDocFailedCalls, TheFileKeepsTheMostRecentTidsInBoundedSpace) {
    constexpr std::size_t kBound = CFailedCallCounts::kMaxTids;
    constexpr std::size_t kTids = 3 * kBound + kBound / 2;
    CFailedCallCounts counts;
    counts.UseFile(File());
    std::set<ino_t> files;
    std::size_t mostLines = 0;
    for (std::size_t i = 0; i < kTids; ++i) {
        counts.Count(Tid(i), 'E');
        struct stat st {};
        ASSERT_EQ(stat(File().c_str(), &st), 0);
        files.insert(st.st_ino);
        if (i % 997 == 0) mostLines = std::max(mostLines, Lines(velktest::ReadFile(File())));
    }
    mostLines = std::max(mostLines, Lines(velktest::ReadFile(File())));
    EXPECT_LT(mostLines, 2 * kBound);
    // Written anew about once per kBound failures, never at every one.
    EXPECT_LE(files.size(), kTids / kBound + 1);
    EXPECT_GE(files.size(), 2u);
    EXPECT_EQ(counts.Size(), kBound);
    CFailedCallCounts later;
    later.UseFile(File());
    EXPECT_EQ(later.Size(), kBound);
    EXPECT_EQ(later.Peek(Tid(kTids - kBound - 1)).calls, 0u) << "the least recent went";
    EXPECT_EQ(later.Peek(Tid(kTids - kBound)).calls, 1u);
    EXPECT_EQ(later.Peek(Tid(kTids - 1)).calls, 1u);
    EXPECT_TRUE(Warnings().empty());
}

// A damaged or cut file loses only the lines that are damaged, says so in one W line, is written
// anew (a later process finds it whole and says nothing), and takes new counts on lines of their
// own.
TEST_F(IDocFailedCalls, ADamagedFileLosesOnlyItsDamagedLinesAndIsSaidOnce) {
    const std::string a = Tid(0xA), b = Tid(0xB), n = Tid(0xC);
    const std::string before = a + " 2 E\n", after = b + " 5 A\n";
    struct Case {
        const char* name;
        std::string damage;
        std::size_t damaged;
        bool last;  // the damage ends the file, without a line end
    } cases[] = {
        {"garbage", "\x01\x02\xff\xfe garbage\n", 1, false},
        {"NUL bytes", std::string("0000000000000000000000AA\0 3 E\n", 30), 1, false},
        {"overlong", std::string(5000, '7') + "\n", 1, false},
        {"a count that is no number", Tid(0xD) + " 3x E\n", 1, false},
        {"a count too large", Tid(0xD) + " 12345678901 E\n", 1, false},
        {"an unknown level", Tid(0xD) + " 3 Q\n", 1, false},
        {"a NUL for the level", Tid(0xD) + std::string(" 3 \0\n", 5), 1, false},
        {"a carriage return", Tid(0xD) + " 3 E\r\n", 1, false},
        {"a TID too long", "0" + Tid(0xD) + " 3 E\n", 1, false},
        {"a blank too many", Tid(0xD) + "  3 E\n", 1, false},
        {"two damaged lines", "x\ny\n", 2, false},
        {"a line cut short", Tid(0xD) + " 3", 1, true},
        {"an overlong line cut short", std::string(3000, 'Z'), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(File());
        m_dir.write("ordvik.failed", c.last ? before + after + c.damage : before + c.damage + after);
        {
            CFailedCallCounts counts;
            counts.UseFile(File());
            EXPECT_EQ(counts.Peek(a).calls, 2u);
            EXPECT_EQ(counts.Peek(b).calls, 5u);
            EXPECT_EQ(counts.Peek(b).level, 'A');
            EXPECT_EQ(counts.Size(), 2u);
            const std::vector<std::string> said = Warnings();
            ASSERT_EQ(said.size(), 1u) << Protocol();
            EXPECT_NE(said[0].find(" The file of failed calls " + File() + " holds " + std::to_string(c.damaged) +
                                   (c.damaged == 1 ? " damaged line;" : " damaged lines;")),
                      std::string::npos)
                << said[0];
            counts.Count(n, 'E');
        }
        CFailedCallCounts later;
        later.UseFile(File());
        EXPECT_EQ(later.Peek(a).calls, 2u);
        EXPECT_EQ(later.Peek(b).calls, 5u);
        EXPECT_EQ(later.Peek(n).calls, 1u);
        EXPECT_EQ(later.Size(), 3u);
        EXPECT_TRUE(Warnings().empty()) << Protocol();
    }
}

// A file that cannot be made costs one W line and no count: the counts stay in memory.
TEST_F(IDocFailedCalls, AFileThatCannotBeMadeIsSaidOnceAndTheCountsStayInMemory) {
    m_dir.write("notafolder", "");
    CFailedCallCounts counts;
    counts.UseFile((m_dir / "notafolder" / "ordvik.failed").string());
    counts.Count(Tid(1), 'E');
    counts.Count(Tid(1), 'E');
    counts.Count(Tid(2), 'E');
    const std::vector<std::string> said = Warnings();
    ASSERT_EQ(said.size(), 1u) << Protocol();
    EXPECT_NE(said[0].find("cannot be opened: Not a directory"), std::string::npos) << said[0];
    EXPECT_EQ(counts.Take(Tid(1)).calls, 2u);
    EXPECT_EQ(counts.Take(Tid(2)).calls, 1u);
    EXPECT_TRUE(Warnings().empty());
}

// Two processes on one file (two converters started in one folder): each sees what the other
// wrote, and no line of one is lost or torn by the other, also while one of them writes the file
// anew. Each TID fails once, so a line lost would never be written again; a TID of each process
// fails and goes through between them, so the file passes its bound of lines on the way.
TEST_F(IDocFailedCalls, TwoProcessesShareTheFileWithoutLosingACount) {
    constexpr int kTids = 4900;  // both together below the bound of TIDs
    // Failed calls that went through in the other process.
    {
        CFailedCallCounts counts;
        counts.UseFile(File());
        for (int t = 0; t < kTids; t += 100) {
            counts.Count(Tid(static_cast<unsigned long>(t), 'C'), 'E');
            counts.Count(Tid(static_cast<unsigned long>(t), 'D'), 'E');
        }
    }
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            const char own = p ? 'B' : 'A';
            CFailedCallCounts counts;
            counts.UseFile(File());
            for (int t = 0; t < kTids; ++t) {
                counts.Count(Tid(static_cast<unsigned long>(t), own), p ? 'W' : 'E');
                counts.Count(Tid(0, p ? 'Y' : 'X'), 'E');
                counts.Take(Tid(0, p ? 'Y' : 'X'));
                if (t % 100 == 0) counts.Take(Tid(static_cast<unsigned long>(t), p ? 'C' : 'D'));
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CFailedCallCounts later;
    later.UseFile(File());
    EXPECT_EQ(later.Size(), 2u * kTids);
    std::size_t lost = 0;
    for (int t = 0; t < kTids; ++t) {
        const CFailedCallCounts::Failures a = later.Peek(Tid(static_cast<unsigned long>(t), 'A'));
        const CFailedCallCounts::Failures b = later.Peek(Tid(static_cast<unsigned long>(t), 'B'));
        lost += (a.calls != 1 || a.level != 'E') + (b.calls != 1 || b.level != 'W');
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_TRUE(Warnings().empty()) << Protocol();
}

// Another process holds the file's lock for an hour (flock(1) here; a converter stopped inside an
// update alike): the first operation waits 2 s for it, the ones after it go on from memory
// without waiting, and only after a pause that grows is the lock waited for again; one W line
// says so. Once the lock is free the next operation writes what was counted meanwhile, over
// what the file holds, and says so; a later process answers it.
TEST_F(IDocFailedCalls, ALockHeldElsewhereCostsAFewWaitsAndWhatIsCountedMeanwhileReachesTheFile) {
    const std::string a = Tid(1), b = Tid(2), c = Tid(3);
    struct Case {
        const char* name;
        bool heldAtStart;  // before the file is taken into use, so nothing of it is read
    } cases[] = {{"held once the file is in use", false}, {"held when the file is taken into use", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove(File());
        m_dir.write("ordvik.failed", a + " 1 E\n" + c + " 1 W\n");
        velk::FakeClock clock;
        velk::ScopedClock scoped(clock);
        CFailedCallCounts counts;
        {
            std::unique_ptr<idoctest::ForeignLock> holder;
            if (!k.heldAtStart) counts.UseFile(File());
            holder = std::make_unique<idoctest::ForeignLock>(File().c_str());
            ASSERT_TRUE(holder->Locked());
            if (k.heldAtStart) counts.UseFile(File());
            // An hour of calls, one every 10 s: a TID that fails at each, and a good call.
            for (int i = 0; i < 360; ++i) {
                counts.Count(b, 'E');
                EXPECT_EQ(counts.Peek(Tid(100 + static_cast<unsigned long>(i))).calls, 0u);
                clock.Advance(std::chrono::seconds(10));
            }
            counts.Count(a, 'A');
            EXPECT_EQ(counts.Take(c).calls, k.heldAtStart ? 0u : 1u);
            EXPECT_EQ(counts.Peek(b).calls, 360u);
            // A handful of bounded waits for the hour, not one for each of its 722 operations.
            EXPECT_GE(clock.TotalSleptMs(), 2000);
            EXPECT_LE(clock.TotalSleptMs(), 8 * 2000);
            ExpectOneWarning(" The file of failed calls " + File() +
                             " is locked by another process for more than 2 s; the failed calls of the TIDs are "
                             "kept in memory meanwhile and written to it once its lock is free");
            EXPECT_EQ(velktest::ReadFile(File()), a + " 1 E\n" + c + " 1 W\n");
        }
        clock.ClearSleeps();
        EXPECT_EQ(counts.Peek(a).calls, 2u);
        EXPECT_EQ(clock.TotalSleptMs(), 0);
        ExpectOneWarning(" The file of failed calls " + File() +
                         " is used again; the failed calls counted in memory meanwhile are written to it");
        CFailedCallCounts later;
        later.UseFile(File());
        EXPECT_EQ(later.Peek(a).calls, 2u) << "counted before and while the lock was held";
        EXPECT_EQ(later.Peek(a).level, 'A');
        EXPECT_EQ(later.Peek(b).calls, 360u);
        EXPECT_EQ(later.Peek(c).calls, k.heldAtStart ? 1u : 0u);
        EXPECT_TRUE(Warnings().empty()) << Protocol();
    }
}

// A FIFO, a directory, a socket or a link (to a FIFO, a device or a regular file) in place of the
// file is never opened for writing: a FIFO's buffer would be filled by the counts of a few
// thousand failed calls and block the next one for ever. One W line names it and its kind; the
// counts stay in memory, and once a regular file can be made in its place they are written there.
TEST_F(IDocFailedCalls, WhatIsNoRegularFileIsNotWrittenAndTheCountsWaitForOne) {
    const std::string elsewhere = (m_dir / "elsewhere").string();
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(File().c_str(), 0600), 0); }},
        {"a directory", [&] { std::filesystem::create_directory(File()); }},
        {"a socket",
         [&] {
             const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(File().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, File().c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(fd);
         }},
        {"a symbolic link",
         [&] {
             ASSERT_EQ(mkfifo(elsewhere.c_str(), 0600), 0);
             std::filesystem::create_symlink(elsewhere, File());
         }},
        {"a symbolic link", [&] { std::filesystem::create_symlink("/dev/null", File()); }},
        {"a symbolic link",
         [&] {
             m_dir.write("elsewhere", Tid(7) + " 1 E\n");
             std::filesystem::create_symlink(elsewhere, File());
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        std::filesystem::remove(File());
        std::filesystem::remove(elsewhere);
        k.make();
        struct stat before {};
        (void)stat(File().c_str(), &before);
        // (A FIFO is not read: that would wait for a writer.)
        const bool bRegular = std::filesystem::is_regular_file(std::filesystem::symlink_status(elsewhere));
        const std::string inElsewhere = bRegular ? velktest::ReadFile(elsewhere) : "";
        CFailedCallCounts counts;
        // Some 150 KB of lines: more than a FIFO's buffer takes.
        std::future<void> counted = std::async(std::launch::async, [&] {
            counts.UseFile(File());
            for (unsigned long i = 0; i < 5000; ++i) counts.Count(Tid(i % 50), 'E');
        });
        velktest::Await(counted, std::string("5000 failed calls counted with ") + k.kind + " in place of the file");
        EXPECT_EQ(counts.Peek(Tid(1)).calls, 100u);
        EXPECT_EQ(counts.Take(Tid(2)).calls, 100u);
        ExpectOneWarning(" The file of failed calls " + File() + " is " + k.kind +
                         ", not a regular file; the failed calls of the TIDs are kept in memory meanwhile");
        struct stat after {};
        (void)stat(File().c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (bRegular) {
            EXPECT_EQ(velktest::ReadFile(elsewhere), inElsewhere) << "what a link leads to is not touched";
        }

        // Gone: the next operation makes the file and writes what was counted meanwhile.
        std::filesystem::remove(File());
        counts.Count(Tid(1), 'W');
        ExpectOneWarning(" is used again;");
        CFailedCallCounts later;
        later.UseFile(File());
        EXPECT_EQ(later.Size(), 49u);
        EXPECT_EQ(later.Peek(Tid(1)).calls, 101u);
        EXPECT_EQ(later.Peek(Tid(2)).calls, 0u);
        EXPECT_EQ(later.Peek(Tid(49)).calls, 100u);
        EXPECT_TRUE(Warnings().empty()) << Protocol();
    }
}

// A folder that cannot be written holding a file that can: the file cannot be written anew once
// it reaches its bound of lines, so it takes no more lines however many calls fail, and the
// counts stay in memory; one W line says so. The folder writable again, the file is written anew
// from memory at the next try, a pause after the last one; a later process reads it.
TEST_F(IDocFailedCalls, AFileThatCannotBeWrittenAnewTakesNoMoreLinesUntilItCan) {
    constexpr std::size_t kBound = CFailedCallCounts::kMaxTids;
    const std::filesystem::path folder = m_dir / "work";
    std::filesystem::create_directory(folder);
    const std::string file = (folder / "ordvik.failed").string();
    const std::string repeated = Tid(0, 'B');
    // As an earlier process left it, a few lines below its bound.
    std::string lines;
    for (std::size_t i = 0; i < 2 * kBound - 10; ++i) lines += Tid(i % kBound, 'F') + " 1 E\n";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fwrite(lines.data(), 1, lines.size(), out);
        std::fclose(out);
    }
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    velk::FakeClock clock;
    velk::ScopedClock scoped(clock);
    {
        const FolderPermissionsHold hold;
        const std::string probe = (folder / "probe").string();
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
            chmod(folder.c_str(), 0700);
            GTEST_SKIP() << "a folder of mode 0500 can be written here (root with CAP_DAC_OVERRIDE it cannot drop)";
        }
        CFailedCallCounts counts;
        counts.UseFile(file);
        const std::size_t most = lines.size() + 10 * (24 + 5);
        std::size_t largest = 0;
        for (std::size_t i = 0; i < 3 * kBound; ++i) {
            counts.Count(Tid(i, 'A'), 'E');
            if (i % 1000 == 0) {
                counts.Count(repeated, 'E');
                largest = std::max(largest, velktest::ReadFile(file).size());
            }
            clock.Advance(std::chrono::seconds(1));
        }
        largest = std::max(largest, velktest::ReadFile(file).size());
        EXPECT_LE(largest, most) << "the file grew past its bound";
        EXPECT_LT(Lines(velktest::ReadFile(file)), 2 * kBound);
        ExpectOneWarning(" The file of failed calls " + file +
                         " cannot be written anew: Permission denied; it takes no more lines, and the failed calls "
                         "of the TIDs are kept in memory until it can be");
        EXPECT_EQ(counts.Peek(Tid(3 * kBound - 1, 'A')).calls, 1u);
        EXPECT_EQ(counts.Peek(repeated).calls, 30u);

        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        clock.Advance(std::chrono::minutes(30));
        EXPECT_EQ(counts.Size(), kBound);
        ExpectOneWarning(" The file of failed calls " + file + " is used again;");
        EXPECT_EQ(Lines(velktest::ReadFile(file)), kBound);
    }
    CFailedCallCounts later;
    later.UseFile(file);
    EXPECT_EQ(later.Size(), kBound);
    EXPECT_EQ(later.Peek(repeated).calls, 30u);
    EXPECT_EQ(later.Peek(Tid(3 * kBound - 1, 'A')).calls, 1u);
    EXPECT_EQ(later.Peek(Tid(0, 'F')).calls, 0u) << "forgotten for more recent ones";
    EXPECT_TRUE(Warnings().empty()) << Protocol();
}

}  // namespace
