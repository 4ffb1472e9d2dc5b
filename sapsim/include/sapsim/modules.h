#pragma once
// The function modules sapsim serves to its callers, over the call model of value.h.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sapsim/calllog.h"
#include "sapsim/faults.h"
#include "sapsim/flatfile.h"
#include "sapsim/repository.h"
#include "sapsim/value.h"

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

// The modules by name. Unknown modules raise FUNCTION_NOT_FOUND.
class Modules {
public:
    // Keeps references; all four must outlive this object.
    Modules(const Repository& repo, Inbound& inbound, Faults& faults, CallLog& log);
    Modules(const Modules&) = delete;
    Modules& operator=(const Modules&) = delete;

    // Runs one call under the fault switches that act on execution (fail before, fail after).
    model::Reply Execute(const model::Call& call);
    // Execute with the call and its reply in the call log.
    model::Reply Serve(const model::Call& call, const std::string& partner = "client");
    // The confirmation of a TID that this side executed.
    void Confirm(const std::string& tid);

    // The names of the modules with behaviour of their own.
    static std::vector<std::string> Names();

    const Repository& Repo() const { return m_repo; }

private:
    model::Reply Dispatch(const model::Call& call);

    const Repository& m_repo;
    Inbound& m_inbound;
    Faults& m_faults;
    CallLog& m_log;
};

}  // namespace sapsim
