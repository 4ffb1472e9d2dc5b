/*
 * Links the network gateway to the simulator's modules and to outbound sending. The nested Adapter
 * converts incoming wire calls to the model, runs them through the modules, turns replies back
 * into wire form and applies the fault switches at each hook. It also serves as the
 * OutboundChannel through which IdocSender reaches registered programs. The constructor wires
 * repository, log, modules, adapter, gateway, sender and an optional inbox in that order. Start
 * launches the gateway and the inbox thread. Stop sets m_stopping under m_stopMutex, wakes every
 * wait on m_stopCv, stops the gateway and joins the thread, while m_inboxMutex keeps inbox passes
 * from overlapping.
 */
#include "sapsim/server.h"

#include <algorithm>

#include "sapsim/gateway.h"

namespace sapsim {

namespace rfc = velk::rfc;

namespace {

// Compares without leaving the position of the first difference in the time it takes.
bool SameSecret(const std::string& a, const std::string& b) {
    // Differing sizes start diff at 1, so a matching prefix such as "abc" against "abcd" still
    // fails even though the shorter side is padded with zero bytes.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    // Walking the longer length with no early exit makes the time depend only on that length,
    // never on where the strings first differ.
    for (std::size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Names compare without case and without trailing blanks on the wire; the modules see them in
// their dictionary form.
std::string DictionaryName(std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // The cast to unsigned char keeps toupper defined for bytes above 127; "rfc_ping  " becomes
    // "RFC_PING".
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Type codes: the model's -1 (unknown) and 5 (a structure) travel as a record.
int ModelType(std::uint8_t wire) { return wire == rfc::kRecordType ? -1 : wire; }
// Codes outside 0..255, including the model's -1, and codes the library does not accept as value
// types are all sent as the record type, which ModelType reads back as -1.
std::uint8_t WireType(int model) {
    return model >= 0 && model < 256 && rfc::IsValidValueType(static_cast<std::uint8_t>(model))
               ? static_cast<std::uint8_t>(model)
               : rfc::kRecordType;
}

model::Call ToModel(const rfc::Call& in, const CallerInfo& caller) {
    model::Call out;
    out.function = DictionaryName(in.function);
    // An empty wire TID leaves the model's optional TID unset rather than holding an empty string.
    if (!in.tid.empty()) out.tid = in.tid;
    for (const rfc::Value& v : in.values) out.values.push_back({DictionaryName(v.name), v.data, ModelType(v.type)});
    for (const rfc::Table& t : in.tables) {
        model::Table mt{DictionaryName(t.name), t.width, {}};
        for (std::size_t i = 0; i < t.RowCount(); ++i) mt.rows.emplace_back(t.Row(i));
        out.tables.push_back(std::move(mt));
    }
    out.session.peer = caller.peer;
    // A registered program has no logon, so its program id stands in as the session user and
    // client and language come from its registration attributes.
    if (caller.registered) {
        out.session.user = caller.program_id;
        out.session.language = caller.attributes.language;
        out.session.client = caller.attributes.client;
    } else {
        out.session.client = caller.client;
        out.session.user = caller.user;
        out.session.language = caller.language;
    }
    return out;
}

rfc::Table ToWire(const model::Table& t) {
    rfc::Table out;
    out.name = t.name;
    std::size_t width = t.width;
    // A width of 0 is derived from the longest row, so rows "AB" and "ABCD" give 4; with no rows
    // at all the width is clamped to 1.
    if (width == 0)
        for (const std::string& r : t.rows) width = std::max(width, r.size());
    out.width = static_cast<std::uint32_t>(std::max<std::size_t>(width, 1));
    for (const std::string& r : t.rows) out.AddRow(r);
    return out;
}

rfc::Reply ToWire(const model::Reply& in) {
    rfc::Reply out;
    switch (in.kind) {
    case model::Reply::Kind::Ok:
        out.status = rfc::Reply::Status::Ok;
        break;
    case model::Reply::Kind::Exception:
        out = rfc::Reply::RaiseException(in.exception);
        break;
    case model::Reply::Kind::SystemFailure:
        // The failure key is cut to at most 32 characters and the text to at most 511 before they
        // go on the wire.
        out = rfc::Reply::SystemFailure(in.exception.substr(0, 32), in.message.substr(0, 511));
        break;
    }
    for (const model::Value& v : in.values) out.values.push_back({v.name, v.bytes, WireType(v.type)});
    for (const model::Table& t : in.tables) out.tables.push_back(ToWire(t));
    return out;
}

model::Reply ToModel(const rfc::Reply& in) {
    model::Reply out;
    // An Ok status leaves the default-constructed model reply as it is; only values and tables are
    // copied into it.
    switch (in.status) {
    case rfc::Reply::Status::Ok:
        break;
    case rfc::Reply::Status::Exception:
        out = model::Reply::Raise(in.exception);
        break;
    case rfc::Reply::Status::SystemFailure:
        out = model::Reply::Failure(in.key, in.text);
        break;
    }
    for (const rfc::Value& v : in.values) out.values.push_back({v.name, v.data, ModelType(v.type)});
    for (const rfc::Table& t : in.tables) {
        model::Table mt{t.name, t.width, {}};
        for (std::size_t i = 0; i < t.RowCount(); ++i) mt.rows.emplace_back(t.Row(i));
        out.tables.push_back(std::move(mt));
    }
    return out;
}

// Produces the partner label for the call log, such as "program ID@peer" or "client/user@peer".
std::string Partner(const CallerInfo& caller) {
    if (caller.registered) return "program " + caller.program_id + "@" + caller.peer;
    return caller.client + "/" + caller.user + "@" + caller.peer;
}

}  // namespace

// Everything the gateway calls back, and the way out to registered programs.
class Server::Adapter : public ModuleHandler, public GatewayHooks, public OutboundChannel {
public:
    explicit Adapter(Server& server) : m_server(server) {}
    // Set by the Server constructor right after the Gateway is built; Send and Confirm dereference
    // it without a check.
    Gateway* gateway = nullptr;

    bool CheckLogon(const LogonInfo& logon, std::string& why) {
        model::Session session{logon.client, logon.user, logon.language, logon.peer};
        const User* user = m_server.m_repo.FindUser(logon.client, logon.user);
        // An unknown user and a wrong password give the same message below.
        bool ok = user && SameSecret(user->password, logon.password);
        if (!ok) {
            why = "Name or password is incorrect";
        } else if (m_server.m_faults.Take(Fault::RefuseLogon)) {
            ok = false;
            why = "Logon refused (fault switch)";
        }
        m_server.m_log.Logon(session, ok, ok ? "" : why);
        return ok;
    }

    // Logs only the reply; the inbound call itself is logged separately through LogCall.
    Reply Handle(const rfc::Call& call, const CallerInfo& caller) override {
        const model::Call mc = ToModel(call, caller);
        const model::Reply reply = m_server.m_modules.Execute(mc);
        m_server.m_log.ReplyGiven("IN", mc.function, reply);
        return ToWire(reply);
    }

    void LogCall(const rfc::Call& call, const CallerInfo& caller) override {
        m_server.m_log.CallMade("IN", Partner(caller), ToModel(call, caller));
    }

    CallFault OnCall(const rfc::Call& call, const CallerInfo&) override {
        const std::string fn = DictionaryName(call.function);
        // CloseMidCall is checked first, so when both switches are armed for the same function,
        // this call uses up only CloseMidCall.
        if (m_server.m_faults.Take(Fault::CloseMidCall, fn)) {
            m_server.m_log.Note("closing the connection instead of serving " + fn + " (fault switch)");
            return CallFault::Close;
        }
        if (m_server.m_faults.Take(Fault::DropReply, fn)) {
            m_server.m_log.Note("dropping the reply to " + fn + " (fault switch)");
            return CallFault::DropReply;
        }
        return CallFault::None;
    }

    void Registered(const std::string& programId, const std::string& peer, bool accepted,
                    const std::string& why) override {
        m_server.m_log.Registration(programId, peer, accepted, why);
    }

    // A true return means the confirmation failed; the modules confirm the TID only when the fault
    // is not taken.
    bool FailConfirm(const std::string& tid, const CallerInfo&) override {
        if (m_server.m_faults.Take(Fault::FailConfirm)) {
            m_server.m_log.Note("CONFIRM IN tid=" + tid + " failed (fault switch)");
            return true;
        }
        m_server.m_modules.Confirm(tid);
        return false;
    }

    Result Send(const std::string& programId, const model::Call& call) override {
        // The send below is still attempted after the registration has been cancelled.
        if (m_server.m_faults.Take(Fault::CancelRegistration, call.function)) {
            m_server.m_log.Note("cancelling the registration of " + programId + " (fault switch)");
            gateway->CancelRegistration(programId);
        }
        rfc::Call wire;
        wire.function = call.function;
        wire.tid = call.tid.value_or("");
        for (const model::Value& v : call.values) wire.values.push_back({v.name, v.bytes, WireType(v.type)});
        for (const model::Table& t : call.tables) wire.tables.push_back(ToWire(t));
        const Repository& repo = m_server.m_repo;
        wire.caller.sysid = repo.System().sysid;
        wire.caller.host = repo.System().host;
        wire.caller.release = repo.System().release;
        wire.caller.kernel_release = repo.System().kernelRelease;
        wire.caller.program = "sapsim";
        OutboundResult r = gateway->CallRegistered(programId, std::move(wire));
        Result out;
        out.delivered = r.ok;
        out.error = r.error;
        // The reply is converted only for a delivered call; otherwise it stays default and only
        // the error is meaningful.
        if (r.ok) out.reply = ToModel(r.reply);
        return out;
    }

    bool Confirm(const std::string& programId, const std::string& tid, std::string& error) override {
        OutboundResult r = gateway->Confirm(programId, tid);
        if (!r.ok) {
            error = r.error;
            return false;
        }
        // A delivered confirmation that carries a non-Ok status still counts as failed, with "key:
        // text" as the error.
        if (r.reply.status != rfc::Reply::Status::Ok) {
            error = r.reply.key + ": " + r.reply.text;
            return false;
        }
        return true;
    }

private:
    Server& m_server;
};

Server::Server(Repository repo, ServeOptions options, SendOptions sendOptions)
    : m_repo(std::move(repo)),
      m_options(std::move(options)),
      m_log(m_options.log, m_options.logLinesInMemory),
      m_inbound(m_options.outbox, m_options.idocsInMemory),
      m_modules(m_repo, m_inbound, m_faults, m_log),
      m_adapter(std::make_unique<Adapter>(*this)) {
    // The release is overridden before the gateway options copy System().release below, so the
    // gateway announces the overridden release.
    if (!m_options.release.empty()) m_repo.OverrideRelease(m_options.release);
    m_repo.PlayCodePage(m_options.codepage);
    for (const ArmedFault& f : m_options.faults) m_faults.Arm(f.fault, f.times, f.function, f.skip);
    // Outbox and inbox are created if they are missing; an empty setting is skipped, and a path
    // that cannot become a folder stops construction.
    for (const std::string& dir : {m_options.outbox, m_options.inbox}) {
        if (dir.empty()) continue;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec || !std::filesystem::is_directory(dir))
            throw std::runtime_error(dir + ": not a folder that can be created (" + ec.message() + ")");
    }
    GatewayOptions g;
    g.listen_host = m_options.host;
    g.port = m_options.port;
    g.allowed_peers = m_options.allow;
    g.max_sessions = static_cast<std::size_t>(m_options.maxSessions);
    g.reply_timeout_ms = m_options.replyTimeoutMilliseconds;
    g.greeting_timeout_ms = m_options.greetingTimeoutMilliseconds;
    g.system.sysid = m_repo.System().sysid;
    g.system.host = m_repo.System().host;
    g.system.release = m_repo.System().release;
    g.system.kernel_release = m_repo.System().kernelRelease;
    g.system.program = "sapsim";
    g.system.codepage = m_options.codepage;
    g.check_logon = [this](const LogonInfo& l, std::string& why) { return m_adapter->CheckLogon(l, why); };
    // The adapter serves the gateway both as the module handler and as the hooks object.
    m_gateway = std::make_unique<Gateway>(std::move(g), *m_adapter, m_adapter.get());
    m_adapter->gateway = m_gateway.get();
    // A stop ends the retry waits and further attempts at once.
    if (!sendOptions.sleep)
        sendOptions.sleep = [this](std::chrono::milliseconds wait) {
            std::unique_lock lock(m_stopMutex);
            m_stopCv.wait_for(lock, wait, [this] { return m_stopping; });
        };
    if (!sendOptions.stopping) sendOptions.stopping = [this] { return Stopping(); };
    // The adapter is the outbound channel, so sends go through gateway->CallRegistered, which is
    // valid from this point on.
    m_sender = std::make_unique<IdocSender>(*m_adapter, m_faults, m_log, std::move(sendOptions));
    if (!m_options.inbox.empty())
        m_inbox = std::make_unique<Inbox>(m_options.inbox, *m_sender, m_options.sendTo, m_log);
}

// Stop runs on destruction so that the inbox thread is joined before the members it uses are
// destroyed.
Server::~Server() { Stop(); }

std::uint16_t Server::Start() {
    const std::uint16_t port = m_gateway->Start();
    m_log.Note("listening on " + m_options.host + ":" + std::to_string(port));
    // The joinable check stops a second Start from launching a second inbox thread.
    if (m_inbox && !m_inboxThread.joinable()) m_inboxThread = std::thread([this] { InboxLoop(); });
    return port;
}

void Server::Stop() {
    {
        // The flag is set under the mutex so that any wait_for predicate checking it cannot miss
        // the notify that follows.
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCv.notify_all();
    // The gateway first: a call that the inbox is making then returns at once.
    if (m_gateway) m_gateway->Stop();
    // The join comes after the gateway stops, so a pass blocked in an outbound call returns first.
    if (m_inboxThread.joinable()) m_inboxThread.join();
}

std::uint16_t Server::Port() const { return m_gateway->Port(); }

bool Server::Stopping() {
    std::lock_guard lock(m_stopMutex);
    return m_stopping;
}

void Server::InboxLoop() {
    std::unique_lock lock(m_stopMutex);
    while (!m_stopping) {
        // The stop mutex is released for the whole pass, so Stop and the sender's stopping check
        // can take it meanwhile.
        lock.unlock();
        // Only when the receiver is there: otherwise every file would use up its attempts.
        if (m_gateway->RegistrationCount(m_options.sendTo) > 0) {
            // Serialises this pass with PollInbox calls made from other threads.
            std::lock_guard pass(m_inboxMutex);
            m_inbox->Poll([this] { return Stopping(); });
        }
        lock.lock();
        // Waits one poll interval, or less if Stop sets m_stopping first.
        m_stopCv.wait_for(lock, std::chrono::milliseconds(m_options.pollMilliseconds), [this] { return m_stopping; });
    }
}

IdocSender::Outcome Server::SendIdocs(const std::string& programId, const std::vector<FlatIdoc>& idocs,
                                      RecordWidths widths, const std::string& tid) {
    // Without an executed callback no TID file is written, and an empty tid makes Send pick a new
    // one.
    return m_sender->Send(programId, idocs, widths, tid);
}

Inbox::PassResult Server::PollInbox() {
    if (!m_inbox) return {};
    std::lock_guard pass(m_inboxMutex);
    // No stopping function is passed, so this pass handles every entry even while the server is
    // stopping.
    return m_inbox->Poll();
}

OutboundChannel& Server::Outbound() { return *m_adapter; }

std::size_t Server::RegistrationCount(const std::string& programId) {
    return m_gateway->RegistrationCount(programId);
}

bool Server::CancelRegistration(const std::string& programId) { return m_gateway->CancelRegistration(programId); }

}  // namespace sapsim
