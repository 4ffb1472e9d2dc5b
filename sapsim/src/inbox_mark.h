#pragma once
// The inbox's marks: an entry read whole with what tells it from another entry of its name, and
// the TID file ".NAME.tid" that sapsim keeps beside it. Private to the inbox.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sapsim/flatfile.h"

namespace sapsim::inbox {

// An inbox entry as read once, for its identity and for its IDocs.
struct Entry {
    struct File {
        std::string name;  // a folder's file; empty for an entry that is a file
        std::string bytes;
    };
    std::filesystem::path path;
    bool folder = false;
    std::vector<File> files;  // one for a file; a folder's IDoc files in name order
};

// What tells an entry from a later one of its name: its size and content, which a rename, a copy
// (cp -a, rsync -a, a backup restored by tar in any format) and a touch keep. The modification
// time, device and inode are written for the reader; they decide only for marks written before
// marks held a digest.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t statSize = 0;     // as stat says (a folder's depends on its file system)
    std::int64_t seconds = 0;
    long nanoseconds = 0;   // the modification time
    std::uint64_t size = 0;    // bytes of the IDoc files
    std::uint64_t digest = 0;  // FNV-1a (64 bits) of them; a folder's takes its files' names too

    std::string Line() const;
    // The line of a mark written before marks held a digest: device, inode, stat's size, time.
    std::string EarlierLine() const;
};

// Reads an entry whole: a flat file, or a folder's flat files (names beginning with '.' left
// out) in name order. A FlatFileError names what cannot be read or a folder without files.
Entry ReadEntry(const std::filesystem::path& entry, Identity& identity);
// The IDocs of an entry read whole; a FlatFileError names the file and the line.
std::vector<FlatIdoc> ParseEntry(const Entry& entry, RecordWidths& widths);

// An entry's TID file, ".NAME.tid" beside it:
//   line 1  the TID
//   line 2  the entry it was made for (Identity::Line)
//   line 3  "executed", once the partner has executed the call
// One of the first sapsim has no line 2, and "executed" as its second line. sapsim writes these
// whole (a temporary file renamed into place), so one that it cannot read is damaged.
struct TidFile {
    enum class State { Missing, Damaged, Read };
    State state = State::Missing;
    std::string tid;     // empty when line 1 holds none
    std::string entry;   // line 2; empty in a file of the first sapsim
    std::map<std::string, std::string> fields;  // of line 2
    bool executed = false;
    std::string damage;  // what is wrong with a damaged one

    // Whether it was made for this entry (the same size and digest); a file without line 2 is
    // taken as its entry's.
    bool Names(const Identity& identity) const;
    // Written before marks held a digest (line 2 without one, or none).
    bool Earlier() const { return !fields.contains("fnv1a64"); }
    std::string Describe() const;
};

TidFile ReadTidFile(const std::filesystem::path& file);
std::string FormatTidFile(const std::string& tid, const Identity& identity, bool executed);

}  // namespace sapsim::inbox
