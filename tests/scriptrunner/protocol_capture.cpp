/*
 * Reads a test's protocol file back as entries and gives statement tests a known starting state.
 * SetUp points the protocol at prot.txt in the test's folder at debug level 9 and clears the
 * output file and call data. TearDown closes them again and unsets the protocol file. Protocol and
 * Run parse the whole file on each call.
 */
#include "protocol_capture.h"

#include "velktest/tempdir.h"

#include <cctype>
#include <sstream>

namespace sktest {

static bool StartsEntry(const std::string& line) {
    // An entry head is an uppercase letter, a blank, 14 digits and a blank, with the message from
    // index 17. For example, "N 12345678901234 Remark: one" gives level 'N' and "Remark: one".
    if (line.size() < 17 || !std::isupper(static_cast<unsigned char>(line[0])) || line[1] != ' ' || line[16] != ' ')
        return false;
    for (int i = 2; i < 16; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

std::vector<Entry> ParseProtocol(const std::string& text) {
    std::vector<Entry> entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (StartsEntry(line))
            entries.push_back({line[0], line.substr(17)});
        else if (!entries.empty())
            entries.back().message += "\n" + line;
        else
            entries.push_back({'?', line});
    }
    return entries;
}

void ScriptTest::SetUp() {
    SetDebugLevel("9");
    SetProtocolFile((dir / "prot.txt").string());
    CloseOutputFile();
    ResetCallData();
    Call().functionModule.clear();
    Call().handle = RFC_HANDLE_NULL;
}

void ScriptTest::TearDown() {
    CloseOutputFile();
    ResetCallData();
    SetProtocolFile("");
}

std::vector<Entry> ScriptTest::Protocol() const { return ParseProtocol(dir.read("prot.txt")); }

std::vector<Entry> ScriptTest::Run(const std::string& statement, bool* result) {
    std::string text = statement;
    // ExecuteStatement takes a non-const reference, so it works on a copy and the caller's
    // statement stays untouched.
    const bool ok = ExecuteStatement(text);
    if (result) *result = ok;
    std::vector<Entry> all = Protocol();
    size_t start = all.size();
    while (start > 0 && all[start - 1].message.rfind("Command: ", 0) != 0) --start;
    // The result includes that Command entry. For [open, Command: REM a, Remark: a] the loop stops
    // at 2, start becomes 1, and the last two are returned. With no Command entry, the whole
    // protocol comes back.
    if (start > 0) --start;
    return std::vector<Entry>(all.begin() + static_cast<long>(start), all.end());
}

}  // namespace sktest
