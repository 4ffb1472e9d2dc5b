#pragma once
// The network core of sapsim: one listener that takes client logons and server
// registrations and speaks our RFC wire protocol (velk/rfc/messages.h).
//
// How to use it:
//   sapsim::GatewayOptions opt;                 // 127.0.0.1, port 0 (ephemeral)
//   opt.system.release = "46C";                 // what clients and servers learn of "SAP"
//   opt.check_logon = [&](const sapsim::LogonInfo& l, std::string& why) { ... };
//   MyModules modules;                          // implements sapsim::ModuleHandler
//   sapsim::Gateway gw(opt, modules);
//   std::uint16_t port = gw.Start();            // clients use ASHOST=127.0.0.1 with
//                                               // GWSERV=<port>; servers -g 127.0.0.1 -x <port>
//   ...
//   gw.Stop();                                  // also done by the destructor
//
// - Every client CALL goes to ModuleHandler::Handle on the connection's own thread.
//   An exception thrown there is answered SYSTEM_FAILURE. Unknown modules are the
//   handler's business (answer Reply::RaiseException).
// - Transactional calls (Call::tid not empty) that reach the gateway are executed at most
//   once per TID until the sender confirms it: a repeated TID is answered OK without calling
//   the handler. A TID whose module answered OK counts as executed even when the answer was
//   lost (CallFault::DropReply, FailAfter); one whose module failed is forgotten, so a retry
//   runs it again. So the handler never sees an executed TID twice.
// - CallRegistered(progid, call) sends a CALL (set call.tid for tRFC) to a program that
//   registered with that program ID and waits for its REPLY. The CALLs the program makes
//   meanwhile on the same connection are served by the same handler (CallerInfo::registered
//   is true); from inside such a nested call the handler may call CallRegistered again for
//   the same program ID, which then goes over that same connection. Confirm(progid, tid)
//   sends TCONFIRM afterwards. CancelRegistration(progid) ends every registration of it.
// - GatewayHooks are the seams for fault switches and the call log; every method has a
//   harmless default. LogCall sees each call as received (module, values, rows), before
//   anything else happens to it; no password ever reaches a hook or a handler except
//   check_logon's LogonInfo.
// - Logons with no check_logon installed are refused: there is no built-in user.
// - allowed_peers (numeric addresses) limits logons and registrations; empty = anyone
//   who can reach the listen address.
// - A peer cannot hold the gateway: connections beyond max_sessions (open sessions and
//   live registrations) are refused with an ABORT of group 110, the first frame must arrive
//   within greeting_timeout_ms, every later frame that has begun within frame_timeout_ms,
//   and a connection whose thread cannot start is refused (group 106); sapsim goes on.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"

namespace sapsim {

using velk::rfc::Attributes;
using velk::rfc::Call;
using velk::rfc::Reply;
using velk::rfc::Table;
using velk::rfc::Value;

struct LogonInfo {
    std::string client, user, password, language;
    std::string peer;  // numeric address of the client
};

struct CallerInfo {
    bool registered = false;  // true: a nested call of a registered program during CallRegistered
    std::string peer;         // numeric address
    std::string client, user, language;  // of a client logon
    std::string program_id;              // of a registered program
    Attributes attributes;               // as the caller sent them with the call
};

// Serves the function modules. Called from the gateway's threads, possibly several at once.
class ModuleHandler {
public:
    virtual ~ModuleHandler() = default;
    virtual Reply Handle(const Call& call, const CallerInfo& caller) = 0;
    // What the gateway calls: the call is the handler's to take apart (a handler that answers
    // with the rows it got moves them instead of copying). The default hands it to Handle.
    virtual Reply Take(Call&& call, const CallerInfo& caller) { return Handle(call, caller); }
};

// What a fault switch does to one served call.
enum class CallFault {
    None,
    FailBefore,  // answer SYSTEM_FAILURE without executing
    FailAfter,   // execute, then answer SYSTEM_FAILURE instead of the module's reply
    DropReply,   // execute, then close the connection without answering
    Close,       // close the connection without executing
};

class GatewayHooks {
public:
    virtual ~GatewayHooks() = default;
    // Every call as received, before anything else (the call log).
    virtual void LogCall(const Call&, const CallerInfo&) {}
    // Fault switch for a served call (client calls and nested calls of registered programs).
    virtual CallFault OnCall(const Call&, const CallerInfo&) { return CallFault::None; }
    // true refuses a logon that the check accepted.
    virtual bool RefuseLogon(const LogonInfo&) { return false; }
    // Every registration, accepted or refused (why), with its peer address (the call log).
    virtual void Registered(const std::string& /*program_id*/, const std::string& /*peer*/, bool /*accepted*/,
                            const std::string& /*why*/) {}
    // true answers a client's TCONFIRM with SYSTEM_FAILURE (the TID stays known).
    virtual bool FailConfirm(const std::string& /*tid*/, const CallerInfo&) { return false; }
};

struct GatewayOptions {
    std::string listen_host = "127.0.0.1";
    std::uint16_t port = 0;
    std::vector<std::string> allowed_peers;
    Attributes system;  // sysid, host, release, kernel_release reported to partners
    // Checks a client logon; false refuses it (why: the message the client gets; it must
    // not contain the password). Unset: every logon is refused.
    std::function<bool(const LogonInfo&, std::string& why)> check_logon;
    std::size_t max_sessions = 200;
    int greeting_timeout_ms = 5000;   // a real client sends its logon or registration at once
    int frame_timeout_ms = 60000;     // as the library waits for the rest of a frame
    // A registered program that sends nothing for this long while sapsim waits for its answer
    // has failed the call; its connection is closed.
    int reply_timeout_ms = 60000;
    // Starts the thread of a connection; tests replace it to play a system out of threads.
    std::function<std::thread(std::function<void()>)> start_thread;
    // Runs on a registration's connection thread once the registration counts, before that
    // thread ends; tests hold that moment open.
    std::function<void()> after_registration;
};

// Result of a call sent to a registered program.
struct OutboundResult {
    bool ok = false;      // a reply arrived (which may still be an exception or a system failure)
    Reply reply;
    std::string error;    // when !ok: why no reply arrived
};

class Gateway {
public:
    // handler and hooks must outlive the gateway.
    Gateway(GatewayOptions options, ModuleHandler& handler, GatewayHooks* hooks = nullptr);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Binds and starts accepting; returns the port. Throws std::runtime_error when it cannot bind.
    std::uint16_t Start();
    // Closes the listener and every connection and joins the threads.
    void Stop();
    std::uint16_t Port() const { return m_port; }

    // Live registrations of a program ID (dead connections are dropped first).
    std::size_t RegistrationCount(const std::string& program_id);

    OutboundResult CallRegistered(const std::string& program_id, Call call);
    OutboundResult Confirm(const std::string& program_id, const std::string& tid);
    // Sends CANCEL to every registration of the program ID and closes them; false if none.
    bool CancelRegistration(const std::string& program_id);

private:
    struct Session;
    struct Registration;

    void AcceptLoop();
    void RunSession(std::shared_ptr<Session> session);
    void ServeClient(Session& session, const velk::rfc::Logon& logon);
    // Serves one CALL frame, its answer encoded in payload (kept by the caller from call to
    // call): false when the connection must close.
    bool ServeCall(velk::rfc::Channel& channel, Call& call, const CallerInfo& caller, velk::rfc::Gather& payload);
    bool ServeConfirm(velk::rfc::Channel& channel, const velk::rfc::TConfirm& confirm, const CallerInfo& caller);
    struct Picked;
    // An idle registration of the program, locked for the caller; a busy one (to wait for)
    // when all are busy; none when the program is not registered.
    Picked PickRegistration(const std::string& program_id);
    OutboundResult Exchange(Registration& reg, velk::rfc::Kind kind, const std::string& payload, std::uint32_t seq);
    bool PeerAllowed(const std::string& peer) const;
    void ReapSessions();
    // Drops registrations whose connection has ended; the caller holds m_mutex.
    void ReapRegistrations(const std::string* program_id);
    // Refuses a connection that gets no session, with an ABORT that says why.
    void Refuse(velk::rfc::Channel& channel, std::uint32_t group, const std::string& key, const std::string& text);

    GatewayOptions m_options;
    ModuleHandler& m_handler;
    GatewayHooks m_default_hooks;
    GatewayHooks* m_hooks;
    std::uint16_t m_port = 0;

    velk::rfc::Listener m_listener;
    std::thread m_accept_thread;
    bool m_started = false;

    std::mutex m_mutex;  // sessions, registrations, stopping
    bool m_stopping = false;
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::multimap<std::string, std::shared_ptr<Registration>> m_registrations;

    std::mutex m_tid_mutex;
    std::map<std::string, bool> m_tids;  // client TIDs: true executed, false in progress
};

}  // namespace sapsim
