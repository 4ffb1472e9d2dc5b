/*
 * Stores the IDocs of inbound calls and remembers each transaction ID, so that a call repeated
 * under the same TID is not stored twice. TidRegister keeps marks (executed, confirmed) per TID. A
 * TID of 24 upper-case hex digits is packed into a 12-byte key held in two sorted vectors, and any
 * other string goes to a separate ordered container. Inbound writes each IDoc as a file in the
 * outbox and then appends the TID to a list file there, which the constructor reads back so that
 * executed TIDs survive a restart. Every public Inbound method takes one mutex, and the most
 * recent IDocs are also kept in memory up to a limit.
 */
#include "sapsim/inbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "velk/rfc/frame.h"

namespace sapsim {

namespace {

// Name of the list file inside the outbox; it holds one executed TID per line.
constexpr const char* kTidFile = ".sapsim-tids";
// New TIDs wait in a small sorted list; this many are merged into the big one at once.
constexpr std::size_t kRecentTids = 4096;

// Only upper-case hex is accepted, so a TID written in lower case is not packed and is kept as a
// plain string instead.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- TidRegister ----

bool TidRegister::Pack(const std::string& tid, std::array<std::uint8_t, 12>& key) {
    // Each pair of characters becomes one byte, high digit first: "0A" gives 10 and "FF" gives
    // 255.
    if (tid.size() != 24) return false;
    for (std::size_t i = 0; i < 12; ++i) {
        const int hi = HexValue(tid[2 * i]), lo = HexValue(tid[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

const TidRegister::Entry* TidRegister::Find(const std::array<std::uint8_t, 12>& key) const {
    auto less = [](const Entry& e, const std::array<std::uint8_t, 12>& k) { return e.key < k; };
    // The recent list is searched first. A key lives in at most one of the two lists, because Set
    // inserts a key only when Find misses it.
    for (const std::vector<Entry>* list : {&m_recent, &m_sorted}) {
        auto it = std::lower_bound(list->begin(), list->end(), key, less);
        if (it != list->end() && it->key == key) return &*it;
    }
    return nullptr;
}

TidRegister::Entry* TidRegister::Find(const std::array<std::uint8_t, 12>& key) {
    // Delegates to the const overload; casting the const away is valid because this object is not
    // const.
    return const_cast<Entry*>(static_cast<const TidRegister*>(this)->Find(key));
}

bool TidRegister::Has(const std::string& tid, Mark mark) const {
    std::array<std::uint8_t, 12> key;
    if (!Pack(tid, key)) {
        // TIDs that cannot be packed, because of a wrong length or non-hex characters, are looked
        // up by their text.
        auto it = m_other.lower_bound({tid, 0});
        return it != m_other.end() && it->first == tid && (it->second & mark);
    }
    const Entry* e = Find(key);
    return e && (e->marks & mark);
}

void TidRegister::Set(const std::string& tid, Mark mark) {
    std::array<std::uint8_t, 12> key;
    if (!Pack(tid, key)) {
        // An existing entry is replaced by one carrying the union of its old marks and the new
        // one.
        auto it = m_other.lower_bound({tid, 0});
        std::uint8_t marks = mark;
        if (it != m_other.end() && it->first == tid) {
            marks |= it->second;
            m_other.erase(it);
        }
        m_other.insert({tid, marks});
        return;
    }
    if (Entry* e = Find(key)) {
        e->marks |= mark;
        return;
    }
    auto less = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    const Entry entry{key, mark};
    // Inserting keeps m_recent sorted. Once it holds kRecentTids keys, both lists are merged in
    // linear time into a new m_sorted, so the large vector is rebuilt only once per 4096 new TIDs.
    m_recent.insert(std::upper_bound(m_recent.begin(), m_recent.end(), entry, less), entry);
    if (m_recent.size() >= kRecentTids) {
        std::vector<Entry> merged;
        merged.reserve(m_sorted.size() + m_recent.size());
        std::merge(m_sorted.begin(), m_sorted.end(), m_recent.begin(), m_recent.end(), std::back_inserter(merged),
                   less);
        m_sorted.swap(merged);
        m_recent.clear();
    }
}

// ---- Inbound ----

Inbound::Inbound(std::filesystem::path outbox, std::size_t idocsInMemory)
    : m_outbox(std::move(outbox)), m_idocsInMemory(idocsInMemory) {
    // With no outbox, nothing is loaded or written, and executed TIDs are known only until the
    // process ends.
    if (!m_outbox.empty()) LoadTids();
}

void Inbound::LoadTids() {
    const std::filesystem::path file = m_outbox / kTidFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    // n is the 1-based line number used in error messages. Any complete line that is not a valid
    // TID throws, and so does the constructor.
    std::size_t start = 0;
    for (int n = 1; start < text.size(); ++n) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) {
            // A TID's line is appended after its IDocs were stored and before the call is
            // answered: a line cut by a crash is dropped (the call goes again) unless it is whole.
            if (::truncate(file.c_str(), static_cast<off_t>(start)) != 0)
                throw std::runtime_error(file.string() + ": a cut last line cannot be removed: " + std::strerror(errno));
            // After the truncate, a whole TID without its newline is appended again by RecordTid,
            // this time ending in a newline.
            if (velk::rfc::IsValidTid(line)) RecordTid(line);
            break;
        }
        if (!velk::rfc::IsValidTid(line))
            throw std::runtime_error(file.string() + ": line " + std::to_string(n) + " is no transaction ID");
        // Loaded TIDs get only the executed mark, because confirmations are never written to the
        // file.
        m_tids.Set(line, TidRegister::kExecuted);
        start = end + 1;
    }
}

// Appends the TID's line; one write, so other lines are never touched.
void Inbound::RecordTid(const std::string& tid) {
    const std::filesystem::path file = m_outbox / kTidFile;
    const std::string line = tid + "\n";
    // O_APPEND sends each write to the current end of the file; the file is created readable and
    // writable only by its owner.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(file.string() + ": cannot be opened: " + std::strerror(errno));
    // The length before the write, kept so that a partial write can be cut off again.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // Success needs both the full line written and fsync to succeed. errno is saved before close,
    // which may change it.
    const bool ok = n == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    const int err = errno;
    // A part of a line would glue to the next one: take it back.
    if (!ok && n > 0 && before >= 0) {
        const int cut = ::ftruncate(fd, before);
        static_cast<void>(cut);
    }
    ::close(fd);
    if (!ok) throw std::runtime_error(file.string() + ": write failed: " + std::strerror(err));
    // The in-memory mark is set only after the line is on disk, so a failed write leaves the TID
    // unexecuted and a repeated call stores it again.
    m_tids.Set(tid, TidRegister::kExecuted);
}

// Returns false and stores nothing for a TID already executed. An empty TID is never tracked: each
// such call gets its own batch name, NOTID1, NOTID2 and so on, counted per process.
bool Inbound::Execute(const std::string& tid, const std::string& function, std::vector<FlatIdoc> idocs) {
    std::lock_guard lock(m_mutex);
    if (!tid.empty() && m_tids.Has(tid, TidRegister::kExecuted)) return false;
    std::vector<Received> received;
    const std::string batch = tid.empty() ? "NOTID" + std::to_string(++m_untracked) : tid;
    std::size_t index = 0;
    std::vector<std::filesystem::path> written;
    try {
        for (FlatIdoc& idoc : idocs) {
            Received r{tid, function, std::move(idoc), {}};
            if (!m_outbox.empty()) {
                const std::string type = SafeNamePart(r.idoc.type.empty() ? "NOTYPE" : r.idoc.type);
                if (type.empty())
                    throw std::runtime_error("IDoc type '" + r.idoc.type + "' cannot be part of a file name");
                // Example: type T, batch NOTID1, second IDoc gives T_NOTID1_2.idoc, or
                // T_NOTID1_2_2.idoc if that file already exists.
                const std::string base = type + "_" + batch + "_" + std::to_string(++index);
                std::filesystem::path file = m_outbox / (base + ".idoc");
                for (int k = 2; std::filesystem::exists(file); ++k)
                    file = m_outbox / (base + "_" + std::to_string(k) + ".idoc");
                WriteFileAtomically(file, FormatFlatFile(r.idoc));
                written.push_back(file);
                r.file = file;
            }
            received.push_back(std::move(r));
        }
        // Not recorded as executed, so not stored either: the repetition writes them anew.
        if (!tid.empty()) {
            if (!m_outbox.empty())
                RecordTid(tid);
            else
                m_tids.Set(tid, TidRegister::kExecuted);
        }
    } catch (...) {
        // All or nothing: the sender repeats the whole call under the same TID.
        std::error_code ec;
        // Removal errors go into ec and are ignored, so the original exception is the one
        // rethrown.
        for (const auto& file : written) std::filesystem::remove(file, ec);
        throw;
    }
    // The in-memory list changes only after the whole call succeeded. A limit of 0 keeps nothing,
    // and when the list is full the oldest IDoc is dropped.
    for (Received& r : received) {
        if (m_idocsInMemory == 0) break;
        if (m_received.size() == m_idocsInMemory) m_received.pop_front();
        m_received.push_back(std::move(r));
    }
    return true;
}

// The confirmed mark is kept only in memory, so after a restart WasConfirmed is false for every
// TID.
void Inbound::Confirm(const std::string& tid) {
    std::lock_guard lock(m_mutex);
    m_tids.Set(tid, TidRegister::kConfirmed);
}

bool Inbound::WasExecuted(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_tids.Has(tid, TidRegister::kExecuted);
}

bool Inbound::WasConfirmed(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_tids.Has(tid, TidRegister::kConfirmed);
}

std::vector<Inbound::Received> Inbound::ReceivedIdocs() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can read it without holding the lock.
    return {m_received.begin(), m_received.end()};
}

}  // namespace sapsim
