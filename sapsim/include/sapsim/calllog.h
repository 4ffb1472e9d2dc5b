#pragma once
// The call log: every logon, registration, call and reply that sapsim sees, with every value and
// every table row as received (a huge call shortened, with its size). Tests read it. Passwords are
// never written.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sapsim/value.h"

namespace sapsim {

class CallLog {
public:
    // Writes to the file unless the path is empty, and keeps the last memory_lines lines in
    // memory for Lines() and Text() (0: none, so a sapsim that runs for days stays flat).
    explicit CallLog(const std::filesystem::path& file = {}, std::size_t memory_lines = 0);

    // Value and row bytes of one call written at most; the rest is summed up in one line.
    static constexpr std::size_t kCallBudget = 1u << 20;

    void Logon(const model::Session& session, bool accepted, const std::string& reason = "");
    void Registration(const std::string& programId, const std::string& peer, bool accepted,
                      const std::string& reason = "");
    // direction: "IN" for calls sapsim serves, "OUT" for calls it makes to a registered program.
    void CallMade(const char* direction, const std::string& partner, const model::Call& call);
    void ReplyGiven(const char* direction, const std::string& function, const model::Reply& reply);
    void Note(const std::string& text);

    std::vector<std::string> Lines() const;
    std::string Text() const;

    // A value as the log shows it: printable ASCII as is, everything else as \xNN, quoted.
    static std::string Quote(std::string_view bytes);

private:
    void Write(const std::vector<std::string>& lines);
    mutable std::mutex m_mutex;
    std::size_t m_memory_lines;
    std::deque<std::string> m_lines;
    std::ofstream m_file;
};

}  // namespace sapsim
