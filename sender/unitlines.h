#pragma once
// Protocol lines that a poll would otherwise write again on every poll: a unit that keeps
// failing the same way, a unit taken up again and again, a type without structure rows. Each
// topic's line is written the first time and whenever its text changes; while it repeats,
// only a count is written, once an hour. The topics a unit leaves behind go when it is sent
// or refused; at most kMaxTopics are kept (the least recent goes first), so the memory does
// not grow with the backlog.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

class CRepeatedLines {
public:
    static constexpr std::size_t kMaxTopics = 10000;
    static constexpr std::chrono::hours kCountEvery{1};

    // A topic is a kind of line about a subject (a unit's key, a type).
    // True when the caller is to write the lines of `text` now: the topic is new or its text
    // changed. Otherwise the repeat is counted, and an hour after the last written line the
    // count is written instead: `text` with "(N times more since <time>)", at `level`.
    bool Repeat(const std::string& subject, const char* kind, const std::string& text, const char* level);
    // Repeat, writing `text` at `level` itself when it is due.
    bool Line(const std::string& subject, const char* kind, const std::string& text, const char* level);
    // Whether the topic's last Repeat was to be written.
    bool LastSaid(const std::string& subject, const char* kind) const;
    // Drops every topic of the subject.
    void Forget(const std::string& subject);
    void Clear() { m_topics.clear(); }
    std::size_t Size() const { return m_topics.size(); }

private:
    struct Entry {
        std::string text;
        long repeats = 0;  // since the last written line
        bool said = true;
        std::chrono::steady_clock::time_point written;
        std::chrono::steady_clock::time_point seen;
        std::string writtenAt;  // local time of the last written line, YYYYMMDDhhmmss
    };
    std::map<std::string, Entry> m_topics;
};

// The sender's lines about units and types.
extern CRepeatedLines g_UnitLines;

// A unit as a subject: its key as read, every part quoted, so that no two units share one.
std::string UnitSubject(const std::string& snummer, const std::string& sdatetime, const std::string& sstation);
