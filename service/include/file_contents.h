#pragma once
#include <cstddef>
#include <string>

// Replaces the file `name` with `content`: written to a new temporary file beside it (mode
// 0600), flushed to disk and renamed into place, so that a reader never sees a half-written
// file. False, with errno's reason in `reason`, on failure; the old file is then unchanged.
bool ReplaceFileContents(const std::string& name, const std::string& content, std::string& reason);
// Reads a whole file of at most `limit` bytes; false when it cannot be opened or read or is larger.
bool ReadFileContents(const std::string& name, std::string& content, std::size_t limit);
