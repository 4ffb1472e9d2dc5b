#pragma once
// The call log: every logon, registration, call and reply that sapsim sees, with every value and
// every table row as received. Tests read it. Passwords are never written.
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
    // An empty path keeps the log in memory only.
    explicit CallLog(const std::filesystem::path& file = {});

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
    std::vector<std::string> m_lines;
    std::ofstream m_file;
};

}  // namespace sapsim
