/*
 * Reads a single key press from a terminal stdin. It saves the terminal settings, turns off line
 * buffering and echo, reads one byte, then restores the settings. Without a terminal it returns
 * -1.
 */
#include "velk/console.h"

#include <cerrno>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace velk {

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

int WaitForKeyPress() {
    if (!StdinIsTerminal()) return -1;
    std::fflush(stdout);
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return -1;
    unsigned char c = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    // The saved settings are put back whether or not the read succeeded.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? c : -1;
}

}  // namespace velk
