#pragma once
// What the rest of the library needs of the internal tables beyond the public functions.
#include <cstddef>
#include <string>

#include "rfcapi.h"
#include "velk/rfc/frame.h"

namespace velk::rfc {

// Widest row an internal table takes (also the wire limit for a row).
inline constexpr unsigned kMaxRowWidth = 64u << 20;

bool IsLiveTable(ITAB_H itab);

// Replaces every row by `rows` rows of `width` bytes starting at data. Each row is cut to
// the table's width, or padded from pad_row, which holds at least the table's width. The
// table's rows are reused: their addresses stay, and now hold the new rows.
void ReplaceRows(ITAB_H itab, const char* data, std::size_t rows, std::size_t width,
                 const std::string& pad_row);

// Appends the bytes of every row to out, or splices every row into it (the rows must then stay
// as they are until out is sent).
void AppendRowsTo(ITAB_H itab, std::string& out);
void SpliceRowsTo(ITAB_H itab, Gather& out);

}  // namespace velk::rfc
