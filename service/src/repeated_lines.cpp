#include "repeated_lines.h"

#include "bounded_map.h"
#include "protocol.h"
#include "velk/clock.h"

namespace {

std::string Timestamp() {
    char text[15];
    FormatTimestamp(text);
    return text;
}

// Values read from the database hold no NUL, so it ends a subject.
std::string Topic(const std::string& subject, const char* kind) { return subject + '\0' + kind; }

}  // namespace

bool CRepeatedLines::Repeat(const std::string& subject, const char* kind, const std::string& text, const char* level) {
    std::lock_guard lock(m_mutex);
    const auto now = velk::SteadyNow();
    const std::string topic = Topic(subject, kind);
    auto it = m_topics.find(topic);
    if (it != m_topics.end() && it->second.text == text) {
        Entry& e = it->second;
        e.seen = now;
        e.said = false;
        ++e.repeats;
        if (now - e.written >= kCountEvery) {
            const std::string count =
                text + " (" + std::to_string(e.repeats) + " times more since " + e.writtenAt + ")";
            WriteProtocol(count.c_str(), level);
            e.repeats = 0;
            e.written = now;
            e.writtenAt = Timestamp();
        }
        return false;
    }
    FindOrAddBounded(m_topics, topic, kMaxTopics, [](const Entry& e) { return e.seen; })->second =
        Entry{text, 0, true, now, now, Timestamp()};
    return true;
}

bool CRepeatedLines::Line(const std::string& subject, const char* kind, const std::string& text, const char* level) {
    if (!Repeat(subject, kind, text, level)) return false;
    WriteProtocol(text.c_str(), level);
    return true;
}

bool CRepeatedLines::LastSaid(const std::string& subject, const char* kind) const {
    std::lock_guard lock(m_mutex);
    auto it = m_topics.find(Topic(subject, kind));
    return it == m_topics.end() || it->second.said;
}

bool CRepeatedLines::Known(const std::string& subject, const char* kind) const {
    std::lock_guard lock(m_mutex);
    return m_topics.count(Topic(subject, kind)) != 0;
}

bool CRepeatedLines::Repeats(const std::string& subject, const char* kind, const std::string& text) const {
    std::lock_guard lock(m_mutex);
    auto it = m_topics.find(Topic(subject, kind));
    return it != m_topics.end() && it->second.text == text;
}

void CRepeatedLines::Forget(const std::string& subject) {
    std::lock_guard lock(m_mutex);
    const std::string from = subject + '\0';
    const std::string to = subject + '\1';
    m_topics.erase(m_topics.lower_bound(from), m_topics.lower_bound(to));
}
