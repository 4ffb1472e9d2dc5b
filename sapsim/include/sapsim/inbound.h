#pragma once
// The inbound store: IDocs that callers sent to sapsim, and the TIDs it has executed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sapsim/flatfile.h"

namespace sapsim {

// Transaction IDs with two marks each (executed, confirmed), held compactly: a TID of 24 hex
// digits takes 13 bytes, so a sapsim that executes millions of them stays small. Other texts
// (callers of Inbound that are no peer) are kept as they are.
class TidRegister {
public:
    enum Mark : std::uint8_t { kExecuted = 1, kConfirmed = 2 };
    bool Has(const std::string& tid, Mark mark) const;
    void Set(const std::string& tid, Mark mark);

private:
    struct Entry {
        std::array<std::uint8_t, 12> key;
        std::uint8_t marks;
    };
    static bool Pack(const std::string& tid, std::array<std::uint8_t, 12>& key);
    Entry* Find(const std::array<std::uint8_t, 12>& key);
    const Entry* Find(const std::array<std::uint8_t, 12>& key) const;

    // Sorted by key; new keys go into the small `m_recent`, merged into `m_sorted` in bulk.
    std::vector<Entry> m_sorted;
    std::vector<Entry> m_recent;
    std::set<std::pair<std::string, std::uint8_t>> m_other;
};

// IDocs received by IDOC_INBOUND_ASYNCHRONOUS and INBOUND_IDOC_PROCESS. Each TID is executed once;
// every IDoc of an executed call becomes a flat file in the outbox.
class Inbound {
public:
    struct Received {
        std::string tid;  // empty for a call without TID
        std::string function;
        FlatIdoc idoc;
        std::filesystem::path file;  // empty when there is no outbox
    };

    // With an outbox, every IDoc becomes a file there and the executed TIDs are kept in its file
    // .sapsim-tids, so that a TID stays executed across restarts; a damaged file is a
    // std::runtime_error naming its line. The last `idocsInMemory` IDocs are also kept in
    // memory for ReceivedIdocs() (tests); none by default, so a sapsim that receives for days
    // stays flat.
    explicit Inbound(std::filesystem::path outbox = {}, std::size_t idocsInMemory = 0);

    // Writes the IDocs of one call unless its TID was executed before. Returns false for a TID
    // already executed. Throws std::runtime_error when a file cannot be written; the TID then
    // stays open, so that the sender can try again.
    bool Execute(const std::string& tid, const std::string& function, std::vector<FlatIdoc> idocs);
    void Confirm(const std::string& tid);

    bool WasExecuted(const std::string& tid) const;
    bool WasConfirmed(const std::string& tid) const;
    // The last IDocs received, at most `idocsInMemory` of them, oldest first.
    std::vector<Received> ReceivedIdocs() const;
    const std::filesystem::path& Outbox() const { return m_outbox; }

private:
    void LoadTids();
    void RecordTid(const std::string& tid);

    std::filesystem::path m_outbox;
    std::size_t m_idocsInMemory;
    mutable std::mutex m_mutex;
    TidRegister m_tids;
    std::deque<Received> m_received;
    unsigned long m_untracked = 0;  // calls without TID, for unique file names
};

}  // namespace sapsim
