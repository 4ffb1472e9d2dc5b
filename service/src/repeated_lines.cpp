/*
 * Holds back protocol lines that repeat: each topic is a subject and a kind joined by a NUL, kept
 * in a sorted map, with a most-recent-first list that picks which topic to drop when the map is
 * full. Repeat compares a line's digest with the topic's last one and counts an unchanged line
 * instead of writing it, writing a count once kCountEvery has passed. Line writes only what Repeat
 * lets through. Forget, WidestLevel, Holds and Export reach all topics of one subject as the key
 * range starting with the subject and a NUL. Export writes a subject's topics as text, and Import
 * replaces them from that text.
 */
#include "repeated_lines.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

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

// A kind may hold only letters and '_', so it can never contain the ' ' or ';' that separate
// Export's fields and topics.
bool Word(const std::string& w) {
    if (w.empty()) return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
    return true;
}

}  // namespace

// FNV-1a: the same text gives the same digest in every process and build.
std::uint64_t TextDigest(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Returns the existing entry after moving it to the front of m_recency; otherwise it adds a
// default Entry at the front and sets added, so the caller knows to fill it.
CRepeatedLines::Entry& CRepeatedLines::Touch(const std::string& topic, bool& added) {
    auto it = m_topics.find(topic);
    added = it == m_topics.end();
    if (!added) {
        m_recency.splice(m_recency.begin(), m_recency, it->second.recency);
        return it->second;
    }
    // At kMaxTopics topics, the least recently touched one (the back of m_recency) is dropped
    // first, so the count stays at kMaxTopics.
    if (m_topics.size() >= kMaxTopics && !m_recency.empty()) {
        m_topics.erase(m_recency.back());
        m_recency.pop_back();
    }
    m_recency.push_front(topic);
    Entry& e = m_topics[topic];
    e.recency = m_recency.begin();
    return e;
}

// True when the text is new for its topic (first seen or changed), false when it matches the last
// digest; only then is a repeat counted.
bool CRepeatedLines::Repeat(const std::string& subject, const char* kind, const std::string& text, const char* level) {
    std::lock_guard lock(m_mutex);
    const auto now = velk::SteadyNow();
    const std::uint64_t digest = TextDigest(text);
    bool added = false;
    Entry& e = Touch(Topic(subject, kind), added);
    if (level != nullptr && *level != '\0') e.level = *level;
    // A new entry is never compared, so its default digest cannot be taken for a match.
    if (!added && e.digest == digest) {
        e.said = false;
        ++e.repeats;
        // The count line names the repeats since the last write and when that was; both are then
        // reset, so the next count starts from this line.
        if (now - e.written >= kCountEvery) {
            const std::string count =
                text + " (" + std::to_string(e.repeats) + " times more since " + e.writtenAt + ")";
            WriteProtocol(count.c_str(), level);
            e.repeats = 0;
            e.written = now;
            e.writtenWall = velk::GetClock().WallNow();
            e.writtenAt = Timestamp();
        }
        return false;
    }
    e.digest = digest;
    e.repeats = 0;
    e.said = true;
    e.written = now;
    e.writtenWall = velk::GetClock().WallNow();
    e.writtenAt = Timestamp();
    return true;
}

bool CRepeatedLines::Line(const std::string& subject, const char* kind, const std::string& text, const char* level) {
    if (!Repeat(subject, kind, text, level)) return false;
    WriteProtocol(text.c_str(), level);
    return true;
}

// An unknown topic counts as said.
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
    return it != m_topics.end() && it->second.digest == TextDigest(text);
}

void CRepeatedLines::Forget(const std::string& subject) {
    std::lock_guard lock(m_mutex);
    // Every key of this subject starts with subject + NUL and sorts below subject + '\1', e.g.
    // "A\0x" lies between "A\0" and "A\1". Recency entries go first, while the map entries that
    // hold their iterators still exist.
    const auto from = m_topics.lower_bound(subject + '\0');
    const auto to = m_topics.lower_bound(subject + '\1');
    for (auto it = from; it != to; ++it) m_recency.erase(it->second.recency);
    m_topics.erase(from, to);
}

char CRepeatedLines::WidestLevel(const std::string& subject) const {
    std::lock_guard lock(m_mutex);
    const std::string prefix = subject + '\0';
    // A subject with no topics gives '\0'.
    char widest = '\0';
    for (auto it = m_topics.lower_bound(prefix); it != m_topics.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        widest = WiderLevel(widest, it->second.level);
    return widest;
}

bool CRepeatedLines::Holds(const std::string& subject) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_topics.lower_bound(subject + '\0');
    return it != m_topics.end() && it->first.compare(0, subject.size() + 1, subject + '\0') == 0;
}

// "<kind> <level> <digest> <repeats> <said> <written, seconds since 1970> <written, local time>",
// the topics separated by ';'.
std::string CRepeatedLines::Export(const std::string& subject) const {
    std::lock_guard lock(m_mutex);
    std::string out;
    const std::string prefix = subject + '\0';
    for (auto it = m_topics.lower_bound(prefix); it != m_topics.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        const Entry& e = it->second;
        char digest[17];
        // Sixteen lowercase hex digits, the only form Import accepts.
        std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(e.digest));
        if (!out.empty()) out += ';';
        out += it->first.substr(prefix.size()) + ' ' + e.level + ' ' + digest + ' ' + std::to_string(e.repeats) + ' ' +
               (e.said ? "1" : "0") + ' ' + std::to_string(static_cast<long long>(e.writtenWall)) + ' ' + e.writtenAt;
    }
    return out;
}

// The subject's topics are forgotten before parsing, so one malformed topic ends the import with
// none of them left.
void CRepeatedLines::Import(const std::string& subject, const std::string& exported) {
    Forget(subject);
    struct Parsed {
        std::string kind;
        Entry entry;
    };
    std::vector<Parsed> topics;
    std::istringstream all(exported);
    for (std::string one; std::getline(all, one, ';');) {
        std::istringstream fields(one);
        Parsed p;
        std::string level, digest, said, at, rest;
        long long wall = 0;
        // Any field after the seventh refuses the topic.
        if (!(fields >> p.kind >> level >> digest >> p.entry.repeats >> said >> wall >> at) || (fields >> rest) ||
            !Word(p.kind) || level.size() != 1 || !IsProtocolLevel(level[0]) || digest.size() != 16 || digest.find_first_not_of("0123456789abcdef") != std::string::npos ||
            p.entry.repeats < 0 || (said != "0" && said != "1") || at.size() != 14 ||
            at.find_first_not_of("0123456789") != std::string::npos)
            return;
        p.entry.level = level[0];
        p.entry.digest = std::stoull(digest, nullptr, 16);
        p.entry.said = said == "1";
        p.entry.writtenWall = static_cast<std::time_t>(wall);
        p.entry.writtenAt = at;
        topics.push_back(std::move(p));
    }
    std::lock_guard lock(m_mutex);
    const auto now = velk::SteadyNow();
    const std::time_t wallNow = velk::GetClock().WallNow();
    for (Parsed& p : topics) {
        // The hour of the count runs on from when the line was written; a wall clock set back
        // since then restarts it rather than holding the count for longer.
        const long long ago = wallNow >= p.entry.writtenWall ? static_cast<long long>(wallNow - p.entry.writtenWall) : 0;
        bool added = false;
        Entry& e = Touch(Topic(subject, p.kind.c_str()), added);
        // The imported Entry carries no list position; the one Touch gave is kept.
        const auto recency = e.recency;
        e = p.entry;
        e.recency = recency;
        // The steady time is set back by the wall-clock age: a line written 600 s ago gets now
        // minus 600 s, so kCountEvery runs on from its first write.
        e.written = now - std::chrono::seconds(ago);
    }
}
