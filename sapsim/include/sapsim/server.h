#pragma once
// sapsim as a whole: the gateway on its socket, the modules behind it, the outbound sender, the
// inbox, the call log and the fault switches. Tests start it in-process on port 0.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sapsim/calllog.h"
#include "sapsim/cli.h"
#include "sapsim/faults.h"
#include "sapsim/flatfile.h"
#include "sapsim/modules.h"
#include "sapsim/repository.h"
#include "sapsim/sender.h"

namespace sapsim {

class Gateway;

class Server {
public:
    // Opens the call log (options.log) and creates the outbox and inbox folders when missing.
    // Throws std::runtime_error when that fails.
    Server(Repository repo, ServeOptions options, SendOptions sendOptions = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving (and watching the inbox, when there is one); returns the port.
    std::uint16_t Start();
    void Stop();
    std::uint16_t Port() const;

    // Sends IDocs to a registered program by transactional RFC (for tests and tools).
    IdocSender::Outcome SendIdocs(const std::string& programId, const std::vector<FlatIdoc>& idocs,
                                  RecordWidths widths, const std::string& tid = "");
    // Where sapsim's calls to registered programs go, for a test that makes a call of its own
    // (a synchronous one, without a TID).
    OutboundChannel& Outbound();
    // One pass over the inbox, as the inbox thread makes it.
    Inbox::PassResult PollInbox();
    std::size_t RegistrationCount(const std::string& programId);
    bool CancelRegistration(const std::string& programId);

    const Repository& Repo() const { return m_repo; }
    Faults& FaultSwitches() { return m_faults; }
    CallLog& Log() { return m_log; }
    Inbound& Received() { return m_inbound; }

private:
    class Adapter;
    void InboxLoop();
    bool Stopping();

    Repository m_repo;
    ServeOptions m_options;
    Faults m_faults;
    CallLog m_log;
    Inbound m_inbound;
    Modules m_modules;
    std::unique_ptr<Adapter> m_adapter;
    std::unique_ptr<Gateway> m_gateway;
    std::unique_ptr<IdocSender> m_sender;
    std::unique_ptr<Inbox> m_inbox;
    std::mutex m_inboxMutex;  // one pass at a time

    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_stopping = false;
    std::thread m_inboxThread;
};

}  // namespace sapsim
