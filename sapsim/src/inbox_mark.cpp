#include "inbox_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "velk/rfc/frame.h"

namespace sapsim::inbox {

namespace {

constexpr const char* kExecuted = "executed";
constexpr std::string_view kEntryPrefix = "entry ";
// Content longer than this makes the file damaged.
constexpr std::size_t kTidFileMax = 4096;  // ours hold about 120 bytes

// The offset basis and prime of 64-bit FNV-1a.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// The running hash is passed in, so several pieces can be fed into one digest in sequence.
std::uint64_t Fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

// The nanoseconds always have nine digits: 5 s and 42 ns give "5.000000042", the only shape
// ParseMtime accepts.
std::string Mtime(std::int64_t seconds, long nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(seconds), nanoseconds);
    return text;
}

// Fills only the stat-derived fields; the size and digest of the bytes are set by the caller.
void TakeStat(const struct stat& st, Identity& identity) {
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;
    identity.statSize = st.st_size;
    identity.seconds = st.st_mtim.tv_sec;
    identity.nanoseconds = st.st_mtim.tv_nsec;
}

// The bytes of one file, read through one descriptor so that `st` describes what was read.
std::string ReadWhole(const std::filesystem::path& file, struct stat* st) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FlatFileError(file.string() + ": cannot be opened for reading: " + std::strerror(errno));
    std::string bytes;
    int err = 0;
    // fstat on the same descriptor that is then read. Reads interrupted by a signal are retried,
    // and any other error stops the loop and throws once the descriptor is closed.
    if (st && ::fstat(fd, st) != 0) err = errno;
    char buffer[65536];
    while (err == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) throw FlatFileError(file.string() + ": cannot be read: " + std::strerror(err));
    return bytes;
}

bool ParseUnsigned(std::string_view text, std::uint64_t& value, int base = 10) {
    // More than 20 characters is rejected at once, since 20 digits is the decimal width of the
    // largest 64-bit value; an overflow within that width is still caught by ec.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "SEC.NSEC" as this sapsim writes it: nine digits of nanoseconds, seconds perhaps negative.
bool ParseMtime(std::string_view text, std::int64_t& seconds, long& nanoseconds) {
    const std::size_t dot = text.find('.');
    // "-3.000000001" is accepted, while "3.5" and "3" are rejected.
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
    const std::string_view sec = text.substr(0, dot), nsec = text.substr(dot + 1);
    // The digit check keeps a sign out of the nanoseconds, which from_chars would accept for a
    // signed type.
    if (sec.empty() || nsec.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const auto [send, sec1] = std::from_chars(sec.data(), sec.data() + sec.size(), seconds);
    const auto [nend, nec] = std::from_chars(nsec.data(), nsec.data() + nsec.size(), nanoseconds);
    return sec1 == std::errc() && send == sec.data() + sec.size() && nec == std::errc() &&
           nend == nsec.data() + nsec.size();
}

// Upper-case digits only, and exactly count of them.
bool IsHexDigits(std::string_view text, std::size_t count) {
    return text.size() == count && text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

// The fields of line 2: a mark with a digest, or one of the sapsim before, which named its
// entry by device, inode, size and modification time. False for anything else.
bool ParseEntryLine(std::string_view line, std::map<std::string, std::string>& fields) {
    // The caller has already checked that the line starts with the prefix.
    line.remove_prefix(kEntryPrefix.size());
    while (!line.empty()) {
        // Fields are separated by single blanks. Two blanks in a row produce an empty field with
        // no '=', which rejects the line.
        const std::size_t blank = line.find(' ');
        const std::string_view field = line.substr(0, blank);
        line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string key(field.substr(0, eq)), value(field.substr(eq + 1));
        std::uint64_t number = 0;
        std::int64_t seconds = 0;
        long nanoseconds = 0;
        bool valid = false;
        if (key == "dev" || key == "ino" || key == "size")
            valid = ParseUnsigned(value, number);
        else if (key == "mtime")
            valid = ParseMtime(value, seconds, nanoseconds);
        else if (key == "fnv1a64")
            valid = IsHexDigits(value, 16);
        // An unknown key leaves valid false, and a key given twice fails the emplace, so either
        // one rejects the whole line.
        if (!valid || !fields.emplace(key, value).second) return false;
    }
    // Both forms need size and mtime. The digest form also needs fnv1a64, and the earlier form
    // needs dev and ino.
    if (!fields.contains("size") || !fields.contains("mtime")) return false;
    return fields.contains("fnv1a64") || (fields.contains("dev") && fields.contains("ino"));
}

}  // namespace

std::string Identity::Line() const {
    char digestText[17];
    // Sixteen zero-padded upper-case hex digits, the shape IsHexDigits checks when the line is
    // read back.
    std::snprintf(digestText, sizeof digestText, "%016llX", static_cast<unsigned long long>(digest));
    return std::string(kEntryPrefix) + "dev=" + std::to_string(dev) + " ino=" + std::to_string(ino) +
           " size=" + std::to_string(size) + " mtime=" + Mtime(seconds, nanoseconds) + " fnv1a64=" + digestText;
}

// Uses statSize where Line uses the count of bytes read, and has no digest.
std::string Identity::EarlierLine() const {
    return std::string(kEntryPrefix) + "dev=" + std::to_string(dev) + " ino=" + std::to_string(ino) +
           " size=" + std::to_string(statSize) + " mtime=" + Mtime(seconds, nanoseconds);
}

Entry ReadEntry(const std::filesystem::path& path, Identity& identity) {
    Entry entry;
    entry.path = path;
    identity = {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error(path.filename().string() + ": " + std::strerror(errno));
    // lstat fills st only for the error check; for a file, st is later replaced by the fstat done
    // in ReadWhole.
    entry.folder = std::filesystem::is_directory(path);
    if (!entry.folder) {
        // A file's identity is the one of the bytes read, also if it was replaced meanwhile.
        entry.files.push_back({"", ReadWhole(path, &st)});
        TakeStat(st, identity);
        identity.size = entry.files[0].bytes.size();
        identity.digest = Fnv1a(kFnvOffset, entry.files[0].bytes);
        return entry;
    }
    // For a folder, the stat fields are the folder's own, and size becomes the sum of the file
    // sizes.
    TakeStat(st, identity);
    std::vector<std::filesystem::path> files;
    for (const auto& file : std::filesystem::directory_iterator(path)) {
        const std::string name = file.path().filename().string();
        // Names starting with a dot and anything that is not a regular file are skipped. Sorting
        // makes the digest independent of the order the directory lists its files.
        if (!name.empty() && name[0] != '.' && file.is_regular_file()) files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) throw FlatFileError(path.filename().string() + ": a folder without IDoc files");
    std::uint64_t digest = kFnvOffset;
    for (const auto& file : files) {
        Entry::File f{file.filename().string(), ReadWhole(file, nullptr)};
        // The name and the length go in too, so that bytes moved between files make another digest.
        char length[8];
        // The length as eight bytes, least significant first: 300 bytes gives 2C 01 00 00 00 00 00
        // 00.
        for (std::size_t i = 0; i < sizeof length; ++i) length[i] = static_cast<char>(f.bytes.size() >> (8 * i));
        digest = Fnv1a(digest, f.name);
        // A NUL byte ends the name, so a name and the bytes after it cannot run together into
        // another name.
        digest = Fnv1a(digest, std::string_view("\0", 1));
        digest = Fnv1a(digest, std::string_view(length, sizeof length));
        digest = Fnv1a(digest, f.bytes);
        identity.size += f.bytes.size();
        entry.files.push_back(std::move(f));
    }
    identity.digest = digest;
    return entry;
}

// Every file must have the record widths of the first one. On return, widths holds those widths.
std::vector<FlatIdoc> ParseEntry(const Entry& entry, RecordWidths& widths) {
    std::vector<FlatIdoc> idocs;
    for (const Entry::File& file : entry.files) {
        RecordWidths w{};
        try {
            idocs.push_back(ParseFlatFile(file.bytes, w));
        } catch (const FlatFileError& e) {
            // The parse error is prefixed with the file's name inside a folder, or with the path
            // for a single file.
            throw FlatFileError((entry.folder ? file.name : entry.path.string()) + ": " + e.what());
        }
        if (idocs.size() > 1 && (w.control != widths.control || w.data != widths.data))
            throw FlatFileError(file.name + ": records of another version than the folder's first file");
        widths = w;
    }
    return idocs;
}

bool TidFile::Names(const Identity& identity) const {
    // A TID file without an entry line matches any identity.
    if (entry.empty()) return true;
    // An earlier-form line matches only if its whole text is equal, including device, inode, stat
    // size and modification time.
    if (Earlier()) return entry == identity.EarlierLine();
    // The same bytes under the name are the same entry. The modification time is left out: tar
    // in its default and ustar formats keeps it only to the second, and touch changes it.
    std::uint64_t size = 0, digest = 0;
    return ParseUnsigned(fields.at("size"), size) && ParseUnsigned(fields.at("fnv1a64"), digest, 16) &&
           size == identity.size && digest == identity.digest;
}

std::string TidFile::Describe() const {
    if (tid.empty()) return "it holds no TID";
    return "tid=" + tid + (executed ? " executed" : "");
}

TidFile ReadTidFile(const std::filesystem::path& file) {
    TidFile t;
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so its problem is reported by open. A
    // missing file returns the default TidFile with no damage.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw std::runtime_error(file.filename().string() + " cannot be read: " + ec.message());
        return t;
    }
    // Read through a descriptor, so that what stops it (a directory in its place, a link loop, no
    // right) is said by the system's reason.
    std::string content;
    int err = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
    char buffer[kTidFileMax + 1];
    // Reads at most kTidFileMax + 1 bytes, which is enough to tell that a file is too long without
    // reading all of it.
    while (err == 0 && content.size() <= kTidFileMax) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer - content.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (err != 0) throw std::runtime_error(file.filename().string() + " cannot be read: " + std::strerror(err));
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < content.size();) {
        const std::size_t end = content.find('\n', from);
        lines.push_back(content.substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? content.size() : end + 1;
    }
    // The file counts as damaged until every check below has passed.
    t.state = TidFile::State::Damaged;
    if (content.empty()) {
        t.damage = "it is empty";
        return t;
    }
    if (content.size() > kTidFileMax) {
        t.damage = "longer than a TID file";
        if (velk::rfc::IsValidTid(lines[0])) t.tid = lines[0];
        return t;
    }
    if (!velk::rfc::IsValidTid(lines[0])) {
        t.damage = "line 1 is no TID";
        return t;
    }
    t.tid = lines[0];
    if (content.back() != '\n') {
        t.damage = "its last line is cut";
        return t;
    }
    std::size_t i = 1;
    if (i < lines.size() && lines[i].starts_with(kEntryPrefix)) {
        if (!ParseEntryLine(lines[i], t.fields)) {
            t.damage = "line 2 names no entry that can be read";
            return t;
        }
        t.entry = lines[i++];
    }
    if (i < lines.size() && lines[i] == kExecuted) {
        t.executed = true;
        ++i;
    }
    if (i < lines.size()) {
        t.damage = "line " + std::to_string(i + 1) + " is neither the entry nor \"executed\"";
        return t;
    }
    t.state = TidFile::State::Read;
    return t;
}

// The result is three lines, the TID, the entry line and "executed", each ending in a newline; the
// third line is omitted when executed is false.
std::string FormatTidFile(const std::string& tid, const Identity& identity, bool executed) {
    return tid + "\n" + identity.Line() + "\n" + (executed ? std::string(kExecuted) + "\n" : "");
}

}  // namespace sapsim::inbox
