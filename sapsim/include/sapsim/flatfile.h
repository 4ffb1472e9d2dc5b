#pragma once
// IDoc flat files: three header lines (IDoc type, extension or NOT_APPLICABLE, release), the
// control record, then one data record per line, each record exactly its record length and every
// line ended by a line feed.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sapsim {

class FlatFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RecordWidths {
    std::size_t control;
    std::size_t data;
};
inline constexpr RecordWidths kRecords40{524, 1063};  // EDI_DC40 / EDI_DD40
inline constexpr RecordWidths kRecords30{464, 1055};  // EDI_DC / EDI_DD

struct FlatIdoc {
    std::string type;
    std::string extension;  // empty for none
    std::string release;
    std::string control;
    std::vector<std::string> data;
};

std::string FormatFlatFile(const FlatIdoc& idoc);
// Reads a file of either record version, told apart by the length of the control record line.
// Every record must have its full length; anything else is a FlatFileError naming the line.
FlatIdoc ParseFlatFile(std::string_view content, RecordWidths& widths);
FlatIdoc ReadFlatFile(const std::filesystem::path& file, RecordWidths& widths);

// Writes the content to a temporary file in the same folder (mode 0600) and renames it into place.
void WriteFileAtomically(const std::filesystem::path& file, std::string_view content);

// A file name part made from outside text: [A-Za-z0-9_] kept, '/' becomes '#'; anything else, or
// an empty text, gives an empty result (the caller refuses it).
std::string SafeNamePart(std::string_view text);

}  // namespace sapsim
