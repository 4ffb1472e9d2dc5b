#pragma once
// Protocol lines that a loop would otherwise write again on every turn: a unit that keeps
// failing the same way, an IDoc that SAP sends again and again and that fails again, a
// database that still cannot be connected. Each topic's line is written the first time and
// whenever its text changes; while it repeats, only a count is written, once an hour. A
// subject's topics go when its cause is gone (Forget); at most kMaxTopics are kept (the least
// recent goes first), so the memory does not grow with a backlog.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class CRepeatedLines {
public:
    static constexpr std::size_t kMaxTopics = 10000;
    static constexpr std::chrono::hours kCountEvery{1};

    // A topic is a kind of line about a subject (a unit's key, a type, a TID, a data source).
    // True when the caller is to write the lines of `text` now: the topic is new or its text
    // changed. Otherwise the repeat is counted, and an hour after the last written line the
    // count is written instead: `text` with "(N times more since <time>)", at `level`.
    bool Repeat(const std::string& subject, const char* kind, const std::string& text, const char* level);
    // Repeat, writing `text` at `level` itself when it is due.
    bool Line(const std::string& subject, const char* kind, const std::string& text, const char* level);
    // Whether the topic's last Repeat was to be written.
    bool LastSaid(const std::string& subject, const char* kind) const;
    // Whether the topic is held, and with this text: Repeat would only count it. For lines
    // that go with the topic's line and are to be left out with it.
    bool Known(const std::string& subject, const char* kind) const;
    bool Repeats(const std::string& subject, const char* kind, const std::string& text) const;
    // Drops every topic of the subject.
    void Forget(const std::string& subject);
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_topics.clear();
    }
    std::size_t Size() const {
        std::lock_guard lock(m_mutex);
        return m_topics.size();
    }

private:
    struct Entry {
        std::string text;
        long repeats = 0;  // since the last written line
        bool said = true;
        std::chrono::steady_clock::time_point written;
        std::chrono::steady_clock::time_point seen;
        std::string writtenAt;  // local time of the last written line, YYYYMMDDhhmmss
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_topics;
};
