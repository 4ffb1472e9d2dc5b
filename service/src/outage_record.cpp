/*
 * Keeps one small file per key that records a database outage: a fixed header line, a protocol
 * level and a DSN. The path comes from a folder and the key flattened into a plain file name. Add
 * merges with a record already there for the same DSN, keeping the wider level, and replaces the
 * file whole. Read accepts only the exact three-line form, and Remove treats a missing file as
 * already removed.
 */
#include "outage_record.h"

#include "file_contents.h"
#include "protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kHeader = "velk database outage";
// A record is three short lines; anything much longer is no record of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

CDatabaseOutageRecord::CDatabaseOutageRecord(const std::filesystem::path& folder, const std::string& key)
    : m_path(folder / FileName(key)) {}

// Only the part after the last slash is kept. Letters, digits, '_', '-' and any '.' after the
// first character pass through; anything else becomes %XX. For example, "db/a b" becomes "a%20b"
// plus the suffix. A leading dot is escaped, so no name can be "." or ".." or hidden.
std::string CDatabaseOutageRecord::FileName(const std::string& key) {
    const std::size_t slash = key.find_last_of('/');
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i != 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out + kSuffix;
}

std::optional<DatabaseOutage> CDatabaseOutageRecord::Read() const {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO,
    // which the S_ISREG check then rejects.
    const int fd = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes;
    // One byte beyond the limit, so a file that grew after fstat is caught by the size check.
    char buffer[kMaxRecordBytes + 1];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxRecordBytes) ok = false;
    }
    close(fd);
    if (!ok) return std::nullopt;
    // Exactly: the header, the level, the DSN, each ended by a line end.
    const std::string head = std::string(kHeader) + "\nlevel=";
    // Requires the level character and at least one byte after it. For "velk database
    // outage\nlevel=E\ndsn=x\n", the level is 'E', rest is "\ndsn=x\n", and the DSN is "x".
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 2) return std::nullopt;
    DatabaseOutage outage;
    outage.level = text[head.size()];
    if (!IsProtocolLevel(outage.level)) return std::nullopt;
    const std::string rest = text.substr(head.size() + 1);
    if (rest.compare(0, 5, "\ndsn=") != 0 || rest.back() != '\n') return std::nullopt;
    outage.dsn = rest.substr(5, rest.size() - 6);
    if (outage.dsn.find('\n') != std::string::npos || outage.dsn.find('\0') != std::string::npos) return std::nullopt;
    return outage;
}

bool CDatabaseOutageRecord::Exists() const {
    struct stat st {};
    return lstat(m_path.c_str(), &st) == 0;
}

std::string CDatabaseOutageRecord::Add(const std::string& dsn, char level) const {
    DatabaseOutage outage{dsn, level};
    // Line ends and NULs become spaces so that Read accepts what Add writes.
    for (char& c : outage.dsn)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    // A record for a different DSN is simply overwritten.
    if (const auto before = Read(); before && before->dsn == outage.dsn) outage.level = WiderLevel(before->level, level);
    if (!IsProtocolLevel(outage.level)) outage.level = 'E';
    const std::string text = std::string(kHeader) + "\nlevel=" + outage.level + "\ndsn=" + outage.dsn + "\n";
    std::string why;
    return ReplaceFileContents(m_path.string(), text, why) ? std::string() : why;
}

std::string CDatabaseOutageRecord::Remove() const {
    // A record that is already gone counts as removed.
    if (unlink(m_path.c_str()) == 0 || errno == ENOENT) return {};
    return Reason(errno);
}
