#pragma once
// The inbound store: IDocs that callers sent to sapsim, and the TIDs it has executed.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sapsim/flatfile.h"

namespace sapsim {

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

    // An empty outbox keeps the IDocs in memory only. With an outbox, the executed TIDs are kept
    // in its file .sapsim-tids, so that a TID stays executed across restarts; a damaged file
    // is a std::runtime_error naming its line.
    explicit Inbound(std::filesystem::path outbox = {});

    // Writes the IDocs of one call unless its TID was executed before. Returns false for a TID
    // already executed. Throws std::runtime_error when a file cannot be written; the TID then
    // stays open, so that the sender can try again.
    bool Execute(const std::string& tid, const std::string& function, std::vector<FlatIdoc> idocs);
    void Confirm(const std::string& tid);

    bool WasExecuted(const std::string& tid) const;
    bool WasConfirmed(const std::string& tid) const;
    std::vector<Received> ReceivedIdocs() const;
    const std::filesystem::path& Outbox() const { return m_outbox; }

private:
    std::filesystem::path m_outbox;
    mutable std::mutex m_mutex;
    std::set<std::string> m_executed;
    std::set<std::string> m_confirmed;
    std::vector<Received> m_received;
    unsigned long m_untracked = 0;  // calls without TID, for unique file names
};

}  // namespace sapsim
