#pragma once
// Test helpers: the protocol file of a test, read back as (level, message) entries.
#include "skcall.h"
#include "skelmo.h"
#include "velktest/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sktest {

struct Entry {
    char level;
    std::string message;
    bool operator==(const Entry&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.level << " \"" << e.message << "\"";
}

// Splits a protocol file into entries: every line "<L> <14 digits> <message>" starts one,
// other lines continue the message before.
std::vector<Entry> ParseProtocol(const std::string& text);

// A test with its own folder, every protocol level written into <folder>/prot.txt, and a
// call state emptied of what an earlier test in the same process left.
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<Entry> Protocol() const;
    // Entries after the "Command: " line of the last statement run.
    std::vector<Entry> Run(const std::string& statement, bool* result = nullptr);
    velktest::TempDir dir;
};

}  // namespace sktest
