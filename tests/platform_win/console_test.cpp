#include "velk/console.h"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Puts `fd` on standard input for the life of the object.
class StdinSwap {
public:
    explicit StdinSwap(int fd) : m_saved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~StdinSwap() {
        dup2(m_saved, STDIN_FILENO);
        close(m_saved);
    }

private:
    int m_saved;
};

}  // namespace

TEST(WinConsole, NoTerminalNeverBlocks) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        // The write end stays open: a read would block for good.
        StdinSwap swap(fds[0]);
        EXPECT_FALSE(velk::StdinIsTerminal());
        EXPECT_EQ(velk::WaitForKeyPress(), -1);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(WinConsole, ReadsOneKeyWithoutEchoAndRestoresTheTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u);
    {
        StdinSwap swap(slave);
        EXPECT_TRUE(velk::StdinIsTerminal());
        int key = 0;
        std::thread reader([&] { key = velk::WaitForKeyPress(); });
        // Type only once echo is off: the terminal echoes on arrival, not on read.
        termios now{};
        do {
            usleep(1000);
            tcgetattr(slave, &now);
        } while (now.c_lflag & ECHO);
        EXPECT_EQ(write(master, "kz", 2), 2);
        reader.join();
        EXPECT_EQ(key, 'k');
    }
    // Nothing echoed back to the terminal.
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(slave);
    close(master);
}
