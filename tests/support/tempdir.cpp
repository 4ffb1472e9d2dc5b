/*
 * Provides per-test scratch folders and small file and environment helpers shared by the test
 * support code.
 */
#include "velktest/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace velktest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the X's of the template in place and
    // creates the folder with owner-only permissions.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velktest.XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(m_path / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + (m_path / name).string());
}

std::string TempDir::read(const std::string& name) const { return ReadFile(m_path / name); }

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // When the file cannot be opened, no characters are copied and the result stays empty, with no
    // exception.
    s << in.rdbuf();
    return s.str();
}

static std::filesystem::path FromEnv(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

// The build's own folders stand in when CTest did not pass the variables: test discovery hands only
// the first entry of an ENVIRONMENT list to each test.
std::filesystem::path BinDir() { return FromEnv("VELK_BIN_DIR", VELK_DEFAULT_BIN_DIR); }
std::filesystem::path SourceDir() { return FromEnv("VELK_SOURCE_DIR", VELK_DEFAULT_SOURCE_DIR); }

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    // getline drops the newline, and a last line without one is still checked; an empty `part`
    // matches every line.
    for (std::string line; std::getline(lines, line);)
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace velktest
