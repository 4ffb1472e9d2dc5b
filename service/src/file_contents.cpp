/*
 * Replaces a file's contents by writing a temporary sibling, syncing it and renaming it over the
 * name, so the name holds either the old or the new contents. It also reads a file whole into a
 * string, refusing anything over a byte limit. Both return false on failure, the writer with the
 * system's reason.
 */
#include "file_contents.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ReplaceFileContents(const std::string& name, const std::string& content, std::string& reason) {
    // mkstemp fills in the six X's; the temporary file sits in the target's folder, so the rename
    // stays within one file system.
    std::string temp = name + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const char* p = content.data();
    std::size_t left = content.size();
    bool bOk = true;
    while (bOk && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would otherwise loop forever, so it counts as a failure.
        if (n <= 0) {
            bOk = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (bOk && ::fsync(fd) != 0) bOk = false;
    if (!bOk) reason = std::strerror(errno);
    // close can report a deferred write error, but its reason only replaces the message when
    // nothing failed before.
    if (::close(fd) != 0 && bOk) {
        bOk = false;
        reason = std::strerror(errno);
    }
    if (bOk && ::rename(temp.c_str(), name.c_str()) != 0) {
        bOk = false;
        reason = std::strerror(errno);
    }
    // On any failure the temporary file is removed; after a successful rename it no longer exists
    // under its temporary name.
    if (!bOk) ::unlink(temp.c_str());
    return bOk;
}

bool ReadFileContents(const std::string& name, std::string& content, std::size_t limit) {
    content.clear();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    bool bOk = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bOk = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so content never exceeds the limit; with a limit of 100, 80
        // bytes read and 30 more arriving, the read fails.
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            bOk = false;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!bOk) content.clear();
    return bOk;
}
