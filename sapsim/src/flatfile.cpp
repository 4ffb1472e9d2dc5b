/*
 * Converts a FlatIdoc to and from a text form: three one-word header lines (type, extension,
 * release), a control record line, then fixed-width data records, each ending in a newline.
 * ParseFlatFile chooses the record widths from the control line's length and reports them through
 * its out parameter. ReadFlatFile loads a whole file and parses it, putting the path in front of
 * any error. WriteFileAtomically replaces a file through a temporary in the same directory, and
 * SafeNamePart filters text for use in a file name.
 */
#include "sapsim/flatfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sapsim/layout.h"

namespace sapsim {

namespace {
constexpr const char* kNone = "NOT_APPLICABLE";
}

std::string FormatFlatFile(const FlatIdoc& idoc) {
    std::string out;
    // Empty header fields are written as kNone, because the parser rejects an empty header line.
    out += idoc.type.empty() ? kNone : idoc.type;
    out += '\n';
    out += idoc.extension.empty() ? kNone : idoc.extension;
    out += '\n';
    out += idoc.release.empty() ? kNone : idoc.release;
    out += '\n';
    // Control and data rows are written as they are; their widths are checked only when parsing.
    out += idoc.control;
    out += '\n';
    for (const std::string& row : idoc.data) {
        out += row;
        out += '\n';
    }
    return out;
}

FlatIdoc ParseFlatFile(std::string_view content, RecordWidths& widths) {
    FlatIdoc idoc;
    std::size_t pos = 0;
    std::string header[3];
    for (int line = 0; line < 3; ++line) {
        const std::size_t nl = content.find('\n', pos);
        if (nl == std::string_view::npos)
            throw FlatFileError("line " + std::to_string(line + 1) + ": the header ends early");
        // After RightTrim, a header line must be one non-empty word; any space, tab or carriage
        // return left inside it fails the check.
        header[line] = RightTrim(content.substr(pos, nl - pos));
        if (header[line].empty() || header[line].find_first_of(" \t\r") != std::string::npos)
            throw FlatFileError("line " + std::to_string(line + 1) + ": one word is expected");
        pos = nl + 1;
    }
    idoc.type = header[0];
    // kNone turns back into an empty extension or release.
    idoc.extension = header[1] == kNone ? "" : header[1];
    idoc.release = header[2] == kNone ? "" : header[2];

    const std::size_t nl = content.find('\n', pos);
    // Without a final newline the control length runs to the end of the content, so a wrong length
    // is reported before the missing line end.
    const std::size_t controlLength = nl == std::string_view::npos ? content.size() - pos : nl - pos;
    if (controlLength == kRecords40.control)
        widths = kRecords40;
    else if (controlLength == kRecords30.control)
        widths = kRecords30;
    else
        throw FlatFileError("line 4: a control record of " + std::to_string(kRecords40.control) + " or " +
                            std::to_string(kRecords30.control) + " characters is expected, not " +
                            std::to_string(controlLength));
    if (nl == std::string_view::npos) throw FlatFileError("line 4: the line end is missing");
    idoc.control = std::string(content.substr(pos, controlLength));
    pos = nl + 1;

    std::size_t line = 5;
    while (pos < content.size()) {
        // Each data record must be exactly widths.data characters followed by a newline; with a
        // width of w, the newline must sit at pos + w, and a short or unterminated last record
        // throws.
        if (content.size() - pos < widths.data + 1 || content[pos + widths.data] != '\n')
            throw FlatFileError("line " + std::to_string(line) + ": a data record of " +
                                std::to_string(widths.data) + " characters and a line end is expected");
        idoc.data.emplace_back(content.substr(pos, widths.data));
        pos += widths.data + 1;
        ++line;
    }
    return idoc;
}

FlatIdoc ReadFlatFile(const std::filesystem::path& file, RecordWidths& widths) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw FlatFileError(file.string() + ": cannot be opened for reading");
    std::ostringstream content;
    content << in.rdbuf();
    try {
        return ParseFlatFile(content.str(), widths);
    } catch (const FlatFileError& e) {
        throw FlatFileError(file.string() + ": " + e.what());
    }
}

void WriteFileAtomically(const std::filesystem::path& file, std::string_view content) {
    // The process id plus this counter keep temporary names distinct across threads and processes;
    // O_EXCL makes any collision fail rather than share a file.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temp =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                              std::to_string(counter++) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(temp.string() + ": cannot be created: " + std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A write interrupted by a signal is retried; a write of zero bytes counts as a failure,
        // so the loop cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::runtime_error(temp.string() + ": write failed: " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before the rename, so the new name never points at unwritten
    // content; on failure the temporary is removed and the target is left untouched.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(temp.string() + ": write failed: " + std::strerror(err));
    }
    // The rename swaps the new file into place in one step, so readers see either the old or the
    // new content; the file keeps the temporary's 0600 mode.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(file.string() + ": cannot be put in place: " + std::strerror(err));
    }
}

// Returns empty as soon as any character falls outside letters, digits, underscore and slash, so
// callers can treat empty as rejected; each slash becomes '#' to keep the name in one path
// segment. Example: "/ABC/X1" gives "#ABC#X1", and "A-B" gives empty.
std::string SafeNamePart(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            out += c;
        else if (c == '/')
            out += '#';
        else
            return {};
    }
    return out;
}

}  // namespace sapsim
