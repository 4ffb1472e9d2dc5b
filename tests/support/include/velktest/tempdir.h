#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace velktest {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path m_path;
};

// Whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The lines of a text (a protocol) that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part);

// Folder of the built executables (set by CTest), for tests that run real processes.
std::filesystem::path BinDir();
// Top of the source tree (set by CTest), for tests that read files of demo/.
std::filesystem::path SourceDir();

}  // namespace velktest
