#pragma once
// Protocol lines that a loop would otherwise write again on every turn: a unit that keeps
// failing the same way, an IDoc that SAP sends again and again and that fails again, a
// database that still cannot be connected. Each topic's line is written the first time and
// whenever its text changes; while it repeats, only a count is written, once an hour. A
// subject's topics go when its cause is gone (Forget); at most kMaxTopics are kept (the least
// recent goes first), so the memory does not grow with a backlog. A caller whose subjects
// outnumber that bound keeps each subject's topics elsewhere (Export, Import) while it is not
// at work on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>

// A digest of `text` that is the same in every process and build, for a text kept elsewhere
// (a file, a database row) and compared by a later process.
std::uint64_t TextDigest(const std::string& text);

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
    // Whether any topic of the subject is held.
    bool Holds(const std::string& subject) const;
    // Of the levels at which the subject's topics were written, the one written at the most
    // DEBUGLEVELs (A before D, E, W, I, N, X); '\0' when none is held. For a line that answers
    // them (WriteProtocolAnswer).
    char WidestLevel(const std::string& subject) const;
    // The subject's topics as one line of text (empty: none), which Import takes back, also in
    // another process: what was written is kept by a digest of its text, when by the wall clock.
    std::string Export(const std::string& subject) const;
    // The subject's topics from Export, in place of those held; a text that is not Export's
    // leaves the subject without topics, so its lines are written once more rather than lost.
    void Import(const std::string& subject, const std::string& exported);
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_topics.clear();
        m_recency.clear();
    }
    std::size_t Size() const {
        std::lock_guard lock(m_mutex);
        return m_topics.size();
    }

private:
    struct Entry {
        std::uint64_t digest = 0;  // of the text last written
        char level = 'I';          // at which it was written
        long repeats = 0;          // since the last written line
        bool said = true;
        std::chrono::steady_clock::time_point written;
        std::time_t writtenWall = 0;
        std::string writtenAt;  // local time of the last written line, YYYYMMDDhhmmss
        std::list<std::string>::iterator recency;
    };
    // The topic's entry, made the most recent; added when missing, the least recent topic going
    // when the memory is full.
    Entry& Touch(const std::string& topic, bool& added);
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_topics;
    std::list<std::string> m_recency;  // topics, most recent first
};
