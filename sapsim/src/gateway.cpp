/*
 * Simulates an RFC gateway: an accept thread hands each connection to a session thread, whose
 * first frame decides whether it is a client logon or a program registration. Logged-on clients
 * send calls and confirmations that pass through the hooks and the module handler, with
 * transactional calls tracked by TID so each runs at most once. Registered connections are kept in
 * a multimap by program ID; CallRegistered and Confirm pick one, lock it and run a request-reply
 * exchange on it, serving any calls the program makes back meanwhile. m_mutex guards the session
 * and registration lists, m_tid_mutex the TID table, and each registration's own mutex its
 * conversation.
 */
#include "sapsim/gateway.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace sapsim {

using velk::rfc::Channel;
using velk::rfc::ConnectionClosed;
using velk::rfc::Frame;
using velk::rfc::Kind;
using velk::rfc::ProtocolError;

struct Gateway::Session {
    std::shared_ptr<Channel> channel;
    std::thread thread;
    // Set as the session thread's last step, so ReapSessions joins only threads that have already
    // returned.
    std::atomic<bool> done{false};
    // Its connection became a registration, counted there (set under m_mutex): while the
    // thread winds down, the connection must not hold two places.
    bool registered = false;
};

// A program connection that stays open after its registering session thread ends; outbound calls
// use it while holding its mutex.
struct Gateway::Registration {
    std::string program_id;
    std::string peer;
    Attributes attributes;
    std::shared_ptr<Channel> channel;
    std::recursive_mutex mutex;  // held by the thread that talks on the connection
    // Numbers outbound requests on this connection; it is advanced under the registration mutex,
    // and each reply must echo the number sent.
    std::uint32_t next_seq = 1;
    // Set once an exchange has failed or the registration was cancelled; a dead registration is
    // shut down and dropped on the next reap.
    bool dead = false;
};

namespace {

// Registrations whose calls this thread is waiting for, innermost last: a nested call
// that calls the same program again goes over the connection that program is waiting on.
thread_local std::vector<std::shared_ptr<void>> t_active;

// Keeps t_active right also when a nested call's handler or hook throws.
struct ActiveScope {
    explicit ActiveScope(std::shared_ptr<void> reg) { t_active.push_back(std::move(reg)); }
    ~ActiveScope() { t_active.pop_back(); }
    ActiveScope(const ActiveScope&) = delete;
    ActiveScope& operator=(const ActiveScope&) = delete;
};

// Longest logon or registration: four logon fields and the attributes, each at most 64 bytes.
constexpr std::uint32_t kMaxGreeting = 4096;

// Callers use this from inside catch handlers, so it must not throw itself.
void SendAbort(Channel& channel, std::uint32_t group, const std::string& key, const std::string& text) {
    try {
        velk::rfc::Abort a;
        a.group = group;
        a.key = key;
        a.text = text;
        channel.Send(Kind::Abort, velk::rfc::Encode(a));
    } catch (const std::exception&) {
        // The connection is going anyway.
    }
}

}  // namespace

// A null hooks pointer falls back to the member default hooks, so m_hooks is never null.
Gateway::Gateway(GatewayOptions options, ModuleHandler& handler, GatewayHooks* hooks)
    : m_options(std::move(options)), m_handler(handler), m_hooks(hooks ? hooks : &m_default_hooks) {}

Gateway::~Gateway() { Stop(); }

// A second Start returns the bound port without binding again; a bind failure is rethrown as a
// runtime_error.
std::uint16_t Gateway::Start() {
    if (m_started) return m_port;
    try {
        m_listener.Bind(m_options.listen_host, m_options.port);
    } catch (const ConnectionClosed& e) {
        throw std::runtime_error(e.what());
    }
    m_port = m_listener.Port();
    m_started = true;
    m_accept_thread = std::thread([this] { AcceptLoop(); });
    return m_port;
}

// Order matters: the accept thread is stopped first so no new sessions appear, the lists are
// emptied under the lock, then connections are shut down outside it so blocked session threads
// wake and can be joined.
void Gateway::Stop() {
    if (!m_started) return;
    {
        std::lock_guard lock(m_mutex);
        // A second Stop, including the one from the destructor, returns here.
        if (m_stopping) return;
        m_stopping = true;
    }
    m_listener.Shutdown();
    if (m_accept_thread.joinable()) m_accept_thread.join();
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::shared_ptr<Registration>> registrations;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
        for (auto& [id, reg] : m_registrations) registrations.push_back(reg);
        m_registrations.clear();
    }
    for (auto& s : sessions) s->channel->Shutdown();
    for (auto& r : registrations) r->channel->Shutdown();
    for (auto& s : sessions)
        if (s->thread.joinable()) s->thread.join();
}

// An empty allow list admits every peer; otherwise the peer address must match an entry exactly.
bool Gateway::PeerAllowed(const std::string& peer) const {
    if (m_options.allowed_peers.empty()) return true;
    return std::find(m_options.allowed_peers.begin(), m_options.allowed_peers.end(), peer) !=
           m_options.allowed_peers.end();
}

// Only sessions with done set are moved out and joined, and the join happens after m_mutex is
// released.
void Gateway::ReapSessions() {
    std::vector<std::shared_ptr<Session>> finished;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::partition(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return !s->done; });
        finished.assign(it, m_sessions.end());
        m_sessions.erase(it, m_sessions.end());
    }
    for (auto& s : finished)
        if (s->thread.joinable()) s->thread.join();
}

// Callers hold m_mutex; a null program_id checks every registration.
void Gateway::ReapRegistrations(const std::string* program_id) {
    auto [begin, end] = program_id ? m_registrations.equal_range(*program_id)
                                   : std::make_pair(m_registrations.begin(), m_registrations.end());
    for (auto it = begin; it != end;) {
        Registration& r = *it->second;
        // try_to_lock skips a registration that is busy in a call, whose connection is in use; a
        // later reap looks at it again.
        std::unique_lock reg_lock(r.mutex, std::try_to_lock);
        // An idle registration has nothing to say: anything readable is its end (or an abort).
        if (reg_lock.owns_lock() && (r.dead || r.channel->WaitReadable(0))) {
            r.channel->Shutdown();
            reg_lock.unlock();
            it = m_registrations.erase(it);
            continue;
        }
        ++it;
    }
}

void Gateway::Refuse(Channel& channel, std::uint32_t group, const std::string& key, const std::string& text) {
    SendAbort(channel, group, key, text);
    channel.Shutdown();
}

// Runs on the accept thread until Stop; a failed Accept leaves channel closed, which leads to a
// short sleep and another try unless stopping.
void Gateway::AcceptLoop() {
    for (;;) {
        Channel channel;
        try {
            channel = m_listener.Accept();
        } catch (const ConnectionClosed&) {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            // Out of descriptors or similar: try again shortly.
        }
        if (!channel.IsOpen()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Finished sessions are joined before the new connection is counted, so the limit counts
        // only live ones.
        ReapSessions();
        auto session = std::make_shared<Session>();
        session->channel = std::make_shared<Channel>(std::move(channel));
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        ReapRegistrations(nullptr);
        // Registered sessions are skipped because their connections are counted through
        // m_registrations. Example: with max_sessions 4, two client sessions and two registrations
        // give open 4, so the new connection is refused as busy.
        const auto sessions = std::count_if(m_sessions.begin(), m_sessions.end(),
                                            [](const auto& s) { return !s->registered; });
        const std::size_t open = static_cast<std::size_t>(sessions) + m_registrations.size();
        if (open >= m_options.max_sessions) {
            Refuse(*session->channel, 110, "RFC_ERROR_BUSY",
                   "sapsim serves " + std::to_string(open) + " connections, its limit; try again later");
            continue;
        }
        try {
            // The lambda holds a shared_ptr to the session, keeping it alive even after Stop swaps
            // the list away.
            auto run = [this, session] { RunSession(session); };
            session->thread = m_options.start_thread ? m_options.start_thread(run) : std::thread(run);
        } catch (const std::exception& e) {
            Refuse(*session->channel, 106, "RFC_ERROR_RESOURCE", std::string("no thread for the connection: ") + e.what());
            continue;
        }
        // Still under m_mutex taken above, so Stop either finds this session in the list or was
        // already seen through m_stopping.
        m_sessions.push_back(session);
    }
}

void Gateway::RunSession(std::shared_ptr<Session> session) {
    Channel& channel = *session->channel;
    const std::string peer = channel.PeerAddress();
    // The outcome is copied here because it is needed after the lock at registration has been
    // released.
    bool registered = false;
    try {
        // Nobody is logged on yet: a logon or registration is small, so a longer first frame
        // is refused before its bytes are read.
        Frame first = channel.Receive(kMaxGreeting, m_options.greeting_timeout_ms);
        if (first.kind == Kind::Logon) {
            velk::rfc::Logon logon = velk::rfc::DecodeLogon(first.payload);
            LogonInfo info{logon.client, logon.user, logon.password, logon.language, peer};
            std::string why;
            bool ok = false;
            if (!PeerAllowed(peer)) {
                why = "logon from " + peer + " is not allowed";
            } else if (!m_options.check_logon) {
                why = "no users are configured";
            } else {
                ok = m_options.check_logon(info, why);
                if (ok && m_hooks->RefuseLogon(info)) {
                    ok = false;
                    why = "logon refused";
                }
                // A check_logon that refuses without giving a reason gets the generic message.
                if (!ok && why.empty()) why = "Name or password is incorrect";
            }
            // Both password copies are overwritten with zero bytes once the check is done.
            info.password.assign(info.password.size(), '\0');
            logon.password.assign(logon.password.size(), '\0');
            if (!ok) {
                SendAbort(channel, 103, "RFC_ERROR_LOGON_FAILURE", why);
            } else {
                channel.Send(Kind::LogonOk, velk::rfc::Encode(velk::rfc::Welcome{m_options.system}));
                // Runs on this thread until the client aborts, the connection closes, or an error
                // ends the session.
                ServeClient(*session, logon);
            }
        } else if (first.kind == Kind::Register) {
            velk::rfc::Register reg = velk::rfc::DecodeRegister(first.payload);
            if (!PeerAllowed(peer)) {
                const std::string why = "registration from " + peer + " is not allowed";
                m_hooks->Registered(reg.program_id, peer, false, why);
                SendAbort(channel, 101, "RFC_ERROR_REGISTER", why);
            } else {
                auto r = std::make_shared<Registration>();
                r->program_id = reg.program_id;
                r->peer = peer;
                r->attributes = reg.attributes;
                r->channel = session->channel;
                // Anyone who may reach the gateway may register any program ID, as at a gateway
                // without an access list: the log shows who did.
                m_hooks->Registered(reg.program_id, peer, true, "");
                // Published under m_mutex and only when not stopping, so Stop never misses a
                // registration whose connection it must shut down; otherwise registered stays
                // false and the connection is closed below.
                std::lock_guard lock(m_mutex);
                if (!m_stopping) {
                    // RegisterOk goes out before the registration becomes visible, so no outbound
                    // call can reach the program ahead of its acknowledgement.
                    channel.Send(Kind::RegisterOk, velk::rfc::Encode(velk::rfc::Welcome{m_options.system}));
                    m_registrations.emplace(r->program_id, r);
                    session->registered = true;
                    registered = true;
                }
            }
        } else {
            throw ProtocolError("the first frame must be a logon or a registration");
        }
    } catch (const ProtocolError& e) {
        SendAbort(channel, 107, "RFC_ERROR_PROTOCOL", e.what());
    } catch (const ConnectionClosed&) {
    } catch (const std::exception& e) {
        // A hook failed (the call log, say): this connection ends, sapsim goes on.
        SendAbort(channel, 104, "SYSTEM_FAILURE", std::string("internal error: ") + e.what());
    }
    // A registered connection is left open: it now belongs to the Registration, and this thread
    // just ends.
    if (!registered) channel.Shutdown();
    if (registered && m_options.after_registration) m_options.after_registration();
    session->done = true;
}

void Gateway::ServeClient(Session& session, const velk::rfc::Logon& logon) {
    Channel& channel = *session.channel;
    CallerInfo caller;
    caller.peer = channel.PeerAddress();
    caller.client = logon.client;
    caller.user = logon.user;
    caller.language = logon.language;
    // Kept from call to call, so a client's big calls do not take fresh memory each time.
    velk::rfc::Buffer inbox;
    velk::rfc::Gather outbox;
    for (;;) {
        // A client may idle between calls, but not inside a frame.
        const Kind kind = channel.ReceiveNext(inbox, velk::rfc::kMaxFrame, m_options.frame_timeout_ms);
        switch (kind) {
            case Kind::Call: {
                Call call = velk::rfc::DecodeCall(inbox.View());
                // Caller attributes travel with each call, so they are refreshed call by call.
                caller.attributes = call.caller;
                // A false result means the hook chose to close the connection or withhold the
                // reply.
                if (!ServeCall(channel, call, caller, outbox)) {
                    channel.Shutdown();
                    return;
                }
                break;
            }
            case Kind::TConfirm:
                if (!ServeConfirm(channel, velk::rfc::DecodeTConfirm(inbox.View()), caller)) return;
                break;
            // An abort from the client ends the session quietly.
            case Kind::Abort:
                channel.Shutdown();
                return;
            default:
                throw ProtocolError("unexpected frame from a client");
        }
    }
}

// Returns false only when the hook chose Close or DropReply; in every other case a reply is sent,
// and exceptions other than an invalid answer propagate to the session.
bool Gateway::ServeCall(Channel& channel, Call& call, const CallerInfo& caller, velk::rfc::Gather& payload) {
    m_hooks->LogCall(call, caller);
    // The handler may take the call; what is needed afterwards is kept here.
    const std::string tid = call.tid;
    const std::string function = call.function;
    const std::uint32_t seq = call.seq;
    const bool transactional = !tid.empty();
    // In m_tids, false marks a transaction in progress and true one executed successfully but not
    // yet confirmed. A repeated TID is not executed again: if it has finished it gets Ok, and if
    // it is still running it gets TID_IN_PROCESS. Example: a client resends TID X after losing the
    // reply; X maps to true, so it sees Ok without the handler running again.
    if (transactional) {
        std::lock_guard lock(m_tid_mutex);
        auto it = m_tids.find(tid);
        if (it != m_tids.end()) {
            Reply r = it->second ? Reply::Ok()
                                 : Reply::SystemFailure("TID_IN_PROCESS", "transaction " + tid + " is being processed");
            r.seq = seq;
            channel.Send(Kind::Reply, velk::rfc::Encode(r));
            return true;
        }
        m_tids[tid] = false;
    }
    CallFault fault = CallFault::None;
    try {
        fault = m_hooks->OnCall(call, caller);
    } catch (...) {
        if (transactional) {
            std::lock_guard lock(m_tid_mutex);
            m_tids.erase(tid);  // not executed: a retry may run it
        }
        throw;
    }
    bool executed_ok = false;
    Reply reply;
    // With FailBefore the handler is not called and a failure is reported; with Close it is not
    // called at all.
    if (fault == CallFault::FailBefore) {
        reply = Reply::SystemFailure("SYSTEM_FAILURE", "call of " + function + " failed before it was executed");
    } else if (fault != CallFault::Close) {
        try {
            reply = m_handler.Take(std::move(call), caller);
        } catch (const std::exception& e) {
            reply = Reply::SystemFailure("SYSTEM_FAILURE", e.what());
        } catch (...) {
            reply = Reply::SystemFailure("SYSTEM_FAILURE", "unknown error in " + function);
        }
        // Taken before FailAfter replaces the reply, so a call that ran still counts as executed
        // even though the caller sees a failure.
        executed_ok = reply.status == Reply::Status::Ok;
        if (fault == CallFault::FailAfter)
            reply = Reply::SystemFailure("SYSTEM_FAILURE", "call of " + function + " failed after it was executed");
    }
    if (transactional) {
        std::lock_guard lock(m_tid_mutex);
        if (executed_ok) m_tids[tid] = true;  // at most once, even when the answer is lost
        else m_tids.erase(tid);
    }
    if (fault == CallFault::Close || fault == CallFault::DropReply) return false;
    reply.seq = seq;
    Reply bad;
    try {
        // The reply's rows go to the socket from where they are.
        velk::rfc::Encode(reply, payload);
        if (payload.Size() > velk::rfc::kMaxFrame) throw ProtocolError("the answer exceeds the frame limit");
    } catch (const ProtocolError& e) {
        bad = Reply::SystemFailure("SYSTEM_FAILURE", std::string("invalid answer of ") + function + ": " + e.what());
        bad.seq = seq;
        velk::rfc::Encode(bad, payload);
    }
    channel.Send(Kind::Reply, payload);
    // Cleared after sending so the outbox can be reused for the next reply.
    payload.Clear();
    return true;
}

// A confirmation removes the TID, so a later call with that TID would run again; when the hook
// fails the confirmation, the TID is kept and a failure reply is sent. It always returns true.
bool Gateway::ServeConfirm(Channel& channel, const velk::rfc::TConfirm& confirm, const CallerInfo& caller) {
    Reply r;
    if (m_hooks->FailConfirm(confirm.tid, caller)) {
        r = Reply::SystemFailure("SYSTEM_FAILURE", "confirmation of " + confirm.tid + " failed");
    } else {
        std::lock_guard lock(m_tid_mutex);
        m_tids.erase(confirm.tid);
    }
    r.seq = confirm.seq;
    channel.Send(Kind::Reply, velk::rfc::Encode(r));
    return true;
}

// Dead or closed registrations of this program are reaped first, so the count covers only
// connections still usable.
std::size_t Gateway::RegistrationCount(const std::string& program_id) {
    std::lock_guard lock(m_mutex);
    ReapRegistrations(&program_id);
    return m_registrations.count(program_id);
}

// The lock travels with the result, keeping the registration reserved for the caller until Picked
// is destroyed.
struct Gateway::Picked {
    std::shared_ptr<Registration> reg;
    std::unique_lock<std::recursive_mutex> lock;
};

// A call to a program this thread is already waiting on reuses that connection; its recursive
// mutex is already held by this thread, so locking again does not block. Otherwise an idle
// registration is taken, and if every one is busy, the first busy one is waited for after m_mutex
// is released.
Gateway::Picked Gateway::PickRegistration(const std::string& program_id) {
    for (auto it = t_active.rbegin(); it != t_active.rend(); ++it) {
        auto reg = std::static_pointer_cast<Registration>(*it);
        if (reg->program_id == program_id && !reg->dead) return Picked{reg, std::unique_lock(reg->mutex)};
    }
    RegistrationCount(program_id);  // drops dead connections
    std::shared_ptr<Registration> busy;
    {
        std::lock_guard lock(m_mutex);
        auto [begin, end] = m_registrations.equal_range(program_id);
        for (auto it = begin; it != end; ++it) {
            // Taken while the list is locked, so two senders never pick the same idle one.
            std::unique_lock reg_lock(it->second->mutex, std::try_to_lock);
            if (reg_lock.owns_lock()) return Picked{it->second, std::move(reg_lock)};
            if (!busy) busy = it->second;
        }
    }
    // No registration for the program gives an empty Picked, which callers report as not
    // registered.
    if (!busy) return Picked{};
    return Picked{busy, std::unique_lock(busy->mutex)};  // all busy: wait for one
}

// Sends one request, then reads frames until the reply with the matching seq arrives. Calls and
// confirmations the program sends meanwhile are served on the same connection, so a program may
// call back before answering. Any failure marks the registration dead and shuts it down, because
// the conversation can no longer be trusted to line up.
OutboundResult Gateway::Exchange(Registration& reg, Kind kind, const std::string& payload, std::uint32_t seq) {
    OutboundResult result;
    auto fail = [&](const std::string& why) {
        reg.dead = true;
        reg.channel->Shutdown();
        result.ok = false;
        result.error = why;
        return result;
    };
    try {
        reg.channel->Send(kind, payload);
        for (;;) {
            // Each frame wait, including the one after a nested call, is bounded by
            // reply_timeout_ms.
            Frame f = reg.channel->Receive(velk::rfc::kMaxFrame, m_options.reply_timeout_ms);
            if (f.kind == Kind::Reply) {
                Reply reply = velk::rfc::DecodeReply(f.payload);
                if (reply.seq != seq) throw ProtocolError("reply to a call that was not made");
                result.ok = true;
                result.reply = std::move(reply);
                return result;
            }
            if (f.kind == Kind::Call) {
                Call nested = velk::rfc::DecodeCall(f.payload);
                CallerInfo caller;
                caller.registered = true;
                caller.peer = reg.peer;
                caller.program_id = reg.program_id;
                caller.attributes = nested.caller;
                velk::rfc::Gather out;
                // Each nested call gets its own outbox, because the caller's outbox may be in use
                // further up the stack.
                if (!ServeCall(*reg.channel, nested, caller, out)) return fail("connection closed during a nested call");
                continue;
            }
            if (f.kind == Kind::TConfirm) {
                CallerInfo caller;
                caller.registered = true;
                caller.peer = reg.peer;
                caller.program_id = reg.program_id;
                ServeConfirm(*reg.channel, velk::rfc::DecodeTConfirm(f.payload), caller);
                continue;
            }
            if (f.kind == Kind::Abort) {
                velk::rfc::Abort a = velk::rfc::DecodeAbort(f.payload);
                return fail("program aborted the call: " + a.text);
            }
            throw ProtocolError("unexpected frame from a registered program");
        }
    } catch (const ProtocolError& e) {
        SendAbort(*reg.channel, 107, "RFC_ERROR_PROTOCOL", e.what());
        return fail(std::string("protocol error: ") + e.what());
    } catch (const ConnectionClosed& e) {
        return fail("program " + reg.program_id + ": " + e.what());
    } catch (const std::exception& e) {
        // A hook of a nested call failed: the program still waits for that answer, so the
        // conversation cannot go on.
        SendAbort(*reg.channel, 104, "SYSTEM_FAILURE", std::string("internal error: ") + e.what());
        return fail(std::string("internal error: ") + e.what());
    }
}

OutboundResult Gateway::CallRegistered(const std::string& program_id, Call call) {
    Picked picked = PickRegistration(program_id);
    std::shared_ptr<Registration> reg = picked.reg;
    if (!reg) return OutboundResult{false, {}, "program " + program_id + " is not registered"};
    if (reg->dead) return OutboundResult{false, {}, "connection to program " + program_id + " is closed"};
    // The sequence number is taken while the registration lock is held, so concurrent callers
    // never share one.
    call.seq = reg->next_seq++;
    // A call with no caller system details is stamped with the gateway's own system.
    if (call.caller.sysid.empty() && call.caller.release.empty()) call.caller = m_options.system;
    std::string payload;
    try {
        payload = velk::rfc::Encode(call);
        if (payload.size() > velk::rfc::kMaxFrame) throw ProtocolError("the call exceeds the frame limit");
    } catch (const ProtocolError& e) {
        return OutboundResult{false, {}, std::string("invalid call: ") + e.what()};
    }
    // Stays on t_active for the whole exchange, so a handler calling this program again reaches it
    // over this same connection.
    ActiveScope active(reg);
    return Exchange(*reg, Kind::Call, payload, call.seq);
}

OutboundResult Gateway::Confirm(const std::string& program_id, const std::string& tid) {
    if (!velk::rfc::IsValidTid(tid)) return OutboundResult{false, {}, "invalid TID"};
    Picked picked = PickRegistration(program_id);
    std::shared_ptr<Registration> reg = picked.reg;
    if (!reg) return OutboundResult{false, {}, "program " + program_id + " is not registered"};
    if (reg->dead) return OutboundResult{false, {}, "connection to program " + program_id + " is closed"};
    velk::rfc::TConfirm c;
    c.seq = reg->next_seq++;
    c.tid = tid;
    ActiveScope active(reg);
    return Exchange(*reg, Kind::TConfirm, velk::rfc::Encode(c), c.seq);
}

// Matching entries are removed from the list first, so no new caller can pick them; each is then
// locked, which waits for any call in progress, before Cancel is sent and the connection shut
// down. Returns whether any registration was found.
bool Gateway::CancelRegistration(const std::string& program_id) {
    std::vector<std::shared_ptr<Registration>> regs;
    {
        std::lock_guard lock(m_mutex);
        auto [begin, end] = m_registrations.equal_range(program_id);
        for (auto it = begin; it != end; ++it) regs.push_back(it->second);
        m_registrations.erase(begin, end);
    }
    for (auto& r : regs) {
        std::lock_guard reg_lock(r->mutex);
        try {
            r->channel->Send(Kind::Cancel, velk::rfc::Encode(velk::rfc::Cancel{"registration of " + program_id + " cancelled"}));
        } catch (const std::exception&) {
        }
        r->dead = true;
        r->channel->Shutdown();
    }
    return !regs.empty();
}

}  // namespace sapsim
