/*
 * Writes the call log: one line per logon, registration, reply or note, and for a call a header
 * line followed by its values and table rows, each stamped with the UTC time. Every line passes
 * through Write, which appends it under one mutex to the file when there is one and keeps the
 * newest lines in memory for Lines and Text. Bytes are shown through Quote, values whose name
 * holds PASSW are masked, and a call's detail lines stop once kCallBudget bytes of content are
 * spent.
 */
#include "sapsim/calllog.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sapsim {

using namespace model;

namespace {

// UTC to the second in ISO 8601 form with a trailing Z. gmtime_r fills a local tm rather than a
// shared buffer.
std::string Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A value whose name says it holds a password (PASSWORD, NEW_PASSWORD, PASSWD, ...).
bool IsSecret(const std::string& name) {
    // Compared in upper case, so Password and passw_old match as well.
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("PASSW") != std::string::npos;
}

const char* KindText(Reply::Kind kind) {
    switch (kind) {
    case Reply::Kind::Ok: return "OK";
    case Reply::Kind::Exception: return "EXCEPTION";
    case Reply::Kind::SystemFailure: return "SYSTEM_FAILURE";
    }
    return "?";
}

}  // namespace

// An empty path keeps the log in memory only. The file is first created through open with mode
// 0600, so a new file is owner-only; an existing file keeps its mode. The stream then appends in
// binary, and if either step fails the constructor throws.
CallLog::CallLog(const std::filesystem::path& file, std::size_t memory_lines) : m_memory_lines(memory_lines) {
    if (!file.empty()) {
        // Created private: it holds business data.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        m_file.open(file, std::ios::app | std::ios::binary);
        if (fd < 0 || !m_file) throw std::runtime_error(file.string() + ": cannot be opened for writing");
    }
}

// Printable ASCII stays as it is, quote and backslash get a backslash, and every other byte
// becomes \xHH in upper-case hex: a line feed (10) becomes \x0A and byte 200 becomes \xC8.
std::string CallLog::Quote(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out += '"';
    return out;
}

// One lock over the whole batch keeps a call's lines together in the file and in memory. With
// memory_lines N, the deque holds the newest N lines and drops the oldest first. With 0 it keeps
// nothing. The file is flushed once per batch.
void CallLog::Write(const std::vector<std::string>& lines) {
    std::lock_guard lock(m_mutex);
    for (const std::string& line : lines) {
        if (m_file.is_open()) m_file << line << '\n';
        if (m_memory_lines == 0) continue;
        if (m_lines.size() == m_memory_lines) m_lines.pop_front();
        m_lines.push_back(line);
    }
    if (m_file.is_open()) m_file.flush();
}

void CallLog::Logon(const Session& s, bool accepted, const std::string& reason) {
    std::string line = Now() + " LOGON client=" + Quote(s.client) + " user=" + Quote(s.user) +
                       " language=" + Quote(s.language) + " peer=" + s.peer + (accepted ? " accepted" : " refused");
    if (!reason.empty()) line += ": " + reason;
    Write({line});
}

void CallLog::Registration(const std::string& programId, const std::string& peer, bool accepted,
                           const std::string& reason) {
    std::string line = Now() + " REGISTER program=" + Quote(programId) + " peer=" + peer +
                       (accepted ? " accepted" : " refused");
    if (!reason.empty()) line += ": " + reason;
    Write({line});
}

// All values and rows of the call share one budget, and a masked value still spends its real size.
// Once an item is larger than what is left, shortened stays set. Later items are skipped even when
// small, and no further TABLE headers are written. total and rows still count everything for the
// SHORTENED line. With a budget of 100, values of 60, 50 and 10 bytes log only the first.
void CallLog::CallMade(const char* direction, const std::string& partner, const Call& call) {
    std::vector<std::string> lines;
    lines.push_back(Now() + " CALL " + direction + " " + call.function + " partner=" + partner +
                    " tid=" + (call.tid ? *call.tid : "-"));
    // A call of millions of items must not become a log of millions of lines.
    std::size_t budget = kCallBudget;
    bool shortened = false;
    auto fits = [&](std::size_t bytes) {
        shortened = shortened || bytes > budget;
        if (shortened) return false;
        budget -= bytes;
        return true;
    };
    std::size_t total = 0, rows = 0;
    for (const Value& v : call.values) {
        total += v.bytes.size();
        if (fits(v.bytes.size()))
            lines.push_back("  VALUE " + v.name + " " + (IsSecret(v.name) ? std::string("********") : Quote(v.bytes)));
    }
    for (const Table& t : call.tables) {
        rows += t.rows.size();
        if (!shortened)
            lines.push_back("  TABLE " + t.name + " width=" + std::to_string(t.width) +
                            " rows=" + std::to_string(t.rows.size()));
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            total += t.rows[i].size();
            if (fits(t.rows[i].size()))
                lines.push_back("  ROW " + t.name + " " + std::to_string(i + 1) + " " + Quote(t.rows[i]));
        }
    }
    if (shortened)
        lines.push_back("  SHORTENED the call holds " + std::to_string(call.values.size()) + " values, " +
                        std::to_string(call.tables.size()) + " tables and " + std::to_string(rows) + " rows of " +
                        std::to_string(total) + " bytes; the rest is not logged");
    Write(lines);
}

// The exception name goes out as it is; the message is quoted because it is free text.
void CallLog::ReplyGiven(const char* direction, const std::string& function, const Reply& reply) {
    std::string line = Now() + " REPLY " + direction + " " + function + " " + KindText(reply.kind);
    if (!reply.exception.empty()) line += " " + reply.exception;
    if (!reply.message.empty()) line += " " + Quote(reply.message);
    Write({line});
}

void CallLog::Note(const std::string& text) { Write({Now() + " NOTE " + text}); }

// Copied under the lock, so the caller gets a snapshot while other threads keep writing.
std::vector<std::string> CallLog::Lines() const {
    std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

std::string CallLog::Text() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
}

}  // namespace sapsim
