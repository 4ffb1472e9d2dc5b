// The connection side of the classic API: client calls, transactional RFC, registered
// servers and dispatch.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "errors.h"
#include "itab_internal.h"
#include "structure.h"
#include "velk/rfc/connect.h"

namespace velk::rfc {

// ---------------------------------------------------------------------------------------
// Handles

namespace {

// Registries below are allocated once and never destroyed: objects destroyed at exit (a global
// connection or table parameter) still close and free through them.

constexpr RFC_HANDLE kMaxHandle = 10000;

// Guards both the handle map and g_last_handle.
std::mutex& HandleMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// The map holds shared pointers, so a caller that has found a connection keeps it alive even if
// another thread removes its handle meanwhile.
std::map<RFC_HANDLE, std::shared_ptr<Connection>>& Handles() {
    static auto* h = new std::map<RFC_HANDLE, std::shared_ptr<Connection>>;
    return *h;
}
// The handle given out last; the next search starts after it, so a closed handle is not handed out
// again at once.
RFC_HANDLE g_last_handle = 0;

}  // namespace

RFC_HANDLE AddConnection(std::shared_ptr<Connection> c) {
    std::lock_guard lock(HandleMutex());
    auto& handles = Handles();
    // At most kMaxHandle tries, one per possible handle, so a full table ends in RFC_HANDLE_NULL.
    // The search wraps around: when the last handle was 10000, 10000 % 10000 + 1 gives 1.
    for (RFC_HANDLE i = 0; i < kMaxHandle; ++i) {
        RFC_HANDLE h = g_last_handle % kMaxHandle + 1;
        g_last_handle = h;
        if (!handles.count(h)) {
            c->handle = h;
            handles[h] = std::move(c);
            return h;
        }
    }
    return RFC_HANDLE_NULL;
}

std::shared_ptr<Connection> FindConnection(RFC_HANDLE h) {
    std::lock_guard lock(HandleMutex());
    auto it = Handles().find(h);
    return it == Handles().end() ? nullptr : it->second;
}

void RemoveConnection(RFC_HANDLE h) {
    // The connection is moved out under the lock and dropped only when c leaves scope, after the
    // lock is released. Any work its destructor does therefore never holds up other handle
    // lookups. An unknown handle is ignored.
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(HandleMutex());
        auto it = Handles().find(h);
        if (it == Handles().end()) return;
        c = std::move(it->second);
        Handles().erase(it);
    }
}

namespace {

// ---------------------------------------------------------------------------------------
// Served functions and transaction hooks (process-wide)

struct Installed {
    // An entry whose function is null counts as not installed; FindFunction then falls back to the
    // global server.
    RFC_ONCALL function = nullptr;
    std::string description;
};

std::mutex& FunctionMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, Installed>& Functions() {  // key: upper-case name
    static auto* f = new std::map<std::string, Installed>;
    return *f;
}

// The four transaction callbacks, each optional. A null hook means its step is skipped; for a null
// check, every transactional call runs its function.
struct Hooks {
    RFC_ON_CHECK_TID check = nullptr;
    RFC_ON_COMMIT commit = nullptr;
    RFC_ON_ROLLBACK rollback = nullptr;
    RFC_ON_CONFIRM_TID confirm = nullptr;
};
std::mutex& HookMutex() {
    static auto* m = new std::mutex;
    return *m;
}
Hooks& InstalledHooks() {
    static auto* h = new Hooks;
    return *h;
}
// Returns a copy taken under the lock, so one served call sees a single consistent set of hooks
// even if they are installed again meanwhile.
Hooks CurrentHooks() {
    std::lock_guard lock(HookMutex());
    return InstalledHooks();
}

// The key of the fallback function, used for any function name that has no installed function of
// its own.
constexpr const char* kGlobalServer = "%%USER_GLOBAL_SERVER";

// ---------------------------------------------------------------------------------------
// Helpers

std::string UpperName(std::string_view s) {
    // Drops trailing blanks and upper-cases the rest, which gives the key under which functions
    // are installed and looked up.
    std::string u(s);
    while (!u.empty() && u.back() == ' ') u.pop_back();
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// A name from the caller's record: nlen or strlen, trailing blanks dropped.
std::string EntryName(const char* name, unsigned nlen) {
    std::string s = nlen ? std::string(name, nlen) : std::string(name);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// Local failures that the caller caused: group and message for the last error.
struct LocalError {
    int group;
    std::string key;
    std::string message;
};

// Records the error and returns RFC_FAILURE, so an API function can report and return in one
// statement.
RFC_RC Fail(int group, const std::string& key, const std::string& message) {
    SetError(group, key, message);
    return RFC_FAILURE;
}

std::shared_ptr<Connection> Lookup(RFC_HANDLE h, const char* function) {
    auto c = FindConnection(h);
    // A missing handle sets an invalid-handle error that names the API function, and the null
    // result lets the caller return at once.
    if (!c) SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_HANDLE", std::string(function) + ": invalid RFC handle " + std::to_string(h));
    return c;
}

std::string OwnHost() {
    char buf[256] = {};
    // A name longer than the buffer is cut but stays terminated, because the buffer is zero-filled
    // and one byte is held back.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

Attributes OwnAttributes() {
    Attributes a;
    a.host = OwnHost();
    a.release = "700";
    a.kernel_release = "700";
    return a;
}

// Marks a connection closed and records why (for the last error now and for RfcListen later).
void CloseWith(Connection& c, int group, const std::string& key, const std::string& message) {
    // The error is set first and then captured as close_reason, so RfcListen and RfcDispatch can
    // report the same reason on later calls. Clearing pending means no reply is awaited on a dead
    // connection.
    SetError(group, key, message);
    c.close_reason = LastErrorEx();
    c.closed = true;
    c.pending.reset();
    c.channel.Close();
}

void SendAbortQuietly(Connection& c, std::uint32_t group, const std::string& key, const std::string& text) {
    try {
        // Any std::exception from encoding or sending is swallowed, because every use is on a
        // connection that is being given up anyway.
        c.channel.Send(Kind::Abort, Encode(Abort{group, key, text}));
    } catch (const std::exception&) {
    }
}

// Values from a caller's RFC_PARAMETER array.
std::vector<Value> ValuesFrom(const RFC_PARAMETER* params, LocalError& err, bool& ok) {
    std::vector<Value> values;
    // The list ends at the first record with a null name. The first bad record stops everything:
    // ok becomes false, err says why, and the result is empty. A value of zero length is sent as
    // empty data even when addr is null.
    for (const RFC_PARAMETER* p = params; p && p->name; ++p) {
        Value v;
        v.name = EntryName(p->name, p->nlen);
        if (!IsValidName(v.name)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "parameter name '" + v.name.substr(0, 40) + "' is not 1 to 30 characters"};
            ok = false;
            return {};
        }
        if (p->leng > 0 && !p->addr) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "parameter " + v.name + " has no value buffer"};
            ok = false;
            return {};
        }
        if (p->leng > 0) v.data.assign(static_cast<const char*>(p->addr), p->leng);
        values.push_back(std::move(v));
    }
    return values;
}

// Tables from a caller's RFC_TABLE array, rows taken from the internal tables.
std::vector<Table> TablesFrom(const RFC_TABLE* tables, LocalError& err, bool& ok) {
    std::vector<Table> out;
    for (const RFC_TABLE* t = tables; t && t->name; ++t) {
        Table w;
        w.name = EntryName(t->name, t->nlen);
        if (!IsValidName(w.name)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table name '" + w.name.substr(0, 40) + "' is not 1 to 30 characters"};
            ok = false;
            return {};
        }
        // Without an internal table the table is sent empty, with leng as its width, or width 1
        // when leng is 0.
        if (t->ithandle == ITAB_NULL) {
            w.width = t->leng ? t->leng : 1;
        } else if (!IsLiveTable(t->ithandle)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + w.name + " has an invalid internal table handle"};
            ok = false;
            return {};
        } else {
            // Copies every row, and sets the width, from the live internal table.
            AppendRowsTo(t->ithandle, w.data, w.width);
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Copies a received value into the caller's buffer, padded or cut to its length.
void FillValue(const RFC_PARAMETER& p, const std::string* data) {
    // A null buffer or zero length leaves nothing to fill. Otherwise min(received, leng) bytes are
    // copied and the rest comes from the type's pad template at the same offsets. For example,
    // leng 10 with 4 received bytes copies 4 bytes and takes bytes 4 to 9 from the template;
    // longer data is cut.
    if (!p.addr || p.leng == 0) return;
    char* dest = static_cast<char*>(p.addr);
    std::size_t n = data ? std::min<std::size_t>(data->size(), p.leng) : 0;
    if (n) std::memcpy(dest, data->data(), n);
    if (n < p.leng) {
        std::string pad = PadTemplate(p.type, p.leng);
        std::memcpy(dest + n, pad.data() + n, p.leng - n);
    }
}

// Rows are padded to the receiver's width, so a frame of narrow rows could otherwise ask
// for many times its own size; each row also costs an allocation of its own.
constexpr std::uint64_t kMaxReceivedTable = 1ull << 30;
constexpr std::uint64_t kRowOverhead = 16;

bool FitsInMemory(const Table& received, unsigned width) {
    // The product is computed in 64 bits against a 1 GiB limit, using the receiver's width plus
    // kRowOverhead for each row.
    return static_cast<std::uint64_t>(received.RowCount()) * (width + kRowOverhead) <= kMaxReceivedTable;
}

// Fills the caller's tables from received ones; a NULL ithandle gets a new table.
// Tables the partner did not send stay as they are unless empty_missing is set.
bool FillTables(RFC_TABLE* tables, const std::vector<Table>& received, bool empty_missing, LocalError& err) {
    for (RFC_TABLE* t = tables; t && t->name; ++t) {
        std::string name = EntryName(t->name, t->nlen);
        const Table* r = nullptr;
        for (const Table& x : received)
            if (SameName(x.name, name)) r = &x;
        if (t->ithandle == ITAB_NULL) {
            unsigned width = t->leng;
            if (width == 0 && t->type >= RFC_FIRST_STRUCTURE_HANDLE) width = RfcStructureLength(t->type);
            if (width == 0 && r) width = r->width;
            // The last resort is a width of 1, so that ItCreate is never asked for a table of
            // width 0.
            if (width == 0) width = 1;
            t->ithandle = ItCreate(name.c_str(), width, 0, 0);
            if (t->ithandle == ITAB_NULL) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "cannot create table " + name};
                return false;
            }
            t->newitab = 1;
        } else if (!IsLiveTable(t->ithandle)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + name + " has an invalid internal table handle"};
            return false;
        }
        if (r) {
            unsigned width = static_cast<unsigned>(ItLeng(t->ithandle));
            if (!FitsInMemory(*r, width)) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE",
                       "table " + name + ": " + std::to_string(r->RowCount()) + " rows of " + std::to_string(width) +
                           " bytes exceed the limit for a received table"};
                return false;
            }
            ReplaceRows(t->ithandle, r->data.data(), r->RowCount(), r->width, PadTemplate(t->type, width));
        } else if (empty_missing) {
            ItFree(t->ithandle);
        }
    }
    return true;
}

// A blocking receive with the channel's default frame limit.
Frame NextFrame(Connection& c) { return c.channel.Receive(); }

const char* CommunicationFailure() { return "COMMUNICATION_FAILURE"; }
const char* SystemFailure() { return "SYSTEM_FAILURE"; }

RFC_RC ServeCall(Connection& c, Call call);
RFC_RC ServeConfirm(Connection& c, const TConfirm& confirm);

// Outcome of waiting for the reply of our own call.
enum class Wait { Reply, Failed };

// Waits for the reply with the given seq, serving the partner's calls meanwhile. On
// failure the connection is closed and the last error says why.
Wait AwaitReply(Connection& c, std::uint32_t seq, Reply& reply) {
    try {
        for (;;) {
            Frame f = NextFrame(c);
            switch (f.kind) {
                case Kind::Reply:
                    reply = DecodeReply(f.payload);
                    // Only the reply to the call now awaited is accepted. A mismatched seq is a
                    // protocol error, which aborts and closes the connection.
                    if (reply.seq != seq) throw ProtocolError("reply to a call that was not made");
                    return Wait::Reply;
                case Kind::Call:
                    // The partner may call back while our call waits. Its call is served right
                    // here, and may itself call out, after which waiting resumes, unless serving
                    // closed the connection.
                    if (ServeCall(c, DecodeCall(f.payload)) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::TConfirm:
                    if (ServeConfirm(c, DecodeTConfirm(f.payload)) == RFC_CLOSED) return Wait::Failed;
                    break;
                case Kind::Abort: {
                    Abort a = DecodeAbort(f.payload);
                    CloseWith(c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key,
                              "connection aborted by the partner: " + a.text);
                    return Wait::Failed;
                }
                case Kind::Cancel: {
                    Cancel x = DecodeCancel(f.payload);
                    CloseWith(c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", x.text);
                    return Wait::Failed;
                }
                // Any other frame kind while waiting is treated as a protocol error.
                default:
                    throw ProtocolError("unexpected frame while waiting for a reply");
            }
        }
    } catch (const ProtocolError& e) {
        // The partner is told why before the channel is closed, while it can still be written.
        SendAbortQuietly(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
        return Wait::Failed;
    } catch (const ConnectionClosed& e) {
        // Serving a nested call may already have closed the connection with a more specific
        // reason, which is kept.
        if (!c.closed) CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return Wait::Failed;
    }
}

bool SendFrame(Connection& c, Kind kind, const std::string& payload) {
    // Only ConnectionClosed becomes a false result, after the connection has been closed. Other
    // exceptions pass on to the caller.
    try {
        c.channel.Send(kind, payload);
        return true;
    } catch (const ConnectionClosed& e) {
        CloseWith(c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Serving

void RunHook(void (*hook)(RFC_TID), const std::string& tid) {
    if (!hook) return;
    // The hook gets a NUL-terminated copy of the first RFC_TID_LEN characters of tid, in a buffer
    // it may not keep beyond the call.
    RFC_TID buf;
    std::memcpy(buf, tid.data(), RFC_TID_LEN);
    buf[RFC_TID_LEN] = '\0';
    hook(buf);
}

void RollbackQuietly(const Hooks& hooks, const std::string& tid) {
    // Swallows any exception from the rollback hook. It is called while another exception is on
    // its way, and a second one must not replace it.
    try {
        RunHook(hooks.rollback, tid);
    } catch (...) {
        // The first exception is the one that travels.
    }
}

// Bytes of the REPLY frame's payload that would carry this answer (see Encode(Reply)).
std::uint64_t ReplySize(const Reply& r) {
    // Mirrors the reply encoding without building it. For example, an OK reply with one value "X"
    // of 10 bytes and no tables gives 4 + 1 + 4 + 4 = 13, plus 1 + 1 + 4 + 10 = 16, for 29 bytes.
    std::uint64_t n = 4 + 1 + (r.status == Reply::Status::Exception ? 1 + r.exception.size() : 0) + 4 + 4;
    for (const Value& v : r.values) n += 1 + v.name.size() + 4 + v.data.size();
    for (const Table& t : r.tables) n += 1 + t.name.size() + 4 + 4 + t.data.size();
    return n;
}

// An answer that no frame can carry is refused to the served function, which then has not
// answered: the partner gets SYSTEM_FAILURE and a transaction is rolled back, not committed.
RFC_RC Answer(ServedCall& s, Reply r) {
    const std::uint64_t size = ReplySize(r);
    // On refusal s.reply stays empty. The served function may still answer with less, and
    // otherwise ServeCall treats the call as unanswered.
    if (size > kMaxFrame)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                    "the answer of " + s.call.function + " is " + std::to_string(size) +
                        " bytes long, above the limit of a frame (64 MiB)");
    s.reply = std::move(r);
    return RFC_OK;
}

bool SendReply(Connection& c, Reply reply, std::uint32_t seq) {
    reply.seq = seq;
    std::string payload;
    try {
        payload = Encode(reply);
        // An answer that cannot be encoded, or is too long, is replaced by a SYSTEM_FAILURE with
        // the same seq, so the partner still gets an answer to its call.
        if (payload.size() > kMaxFrame)
            throw ProtocolError("the answer of " + std::to_string(payload.size()) + " bytes exceeds the frame limit");
    } catch (const ProtocolError& e) {
        Reply bad = Reply::SystemFailure("SYSTEM_FAILURE", std::string("invalid answer: ") + e.what());
        bad.seq = seq;
        payload = Encode(bad);
    }
    return SendFrame(c, Kind::Reply, payload);
}

RFC_ONCALL FindFunction(const std::string& name) {
    std::lock_guard lock(FunctionMutex());
    auto& f = Functions();
    // The lookup is by upper-case name, so a call is found whatever case the partner used.
    auto it = f.find(UpperName(name));
    if (it != f.end() && it->second.function) return it->second.function;
    auto global = f.find(kGlobalServer);
    // With neither a matching function nor a global server, the result is null and ServeCall
    // answers the call itself.
    return global != f.end() ? global->second.function : nullptr;
}

// Serves one call of the partner. RFC_CLOSED when the connection is gone afterwards.
RFC_RC ServeCall(Connection& c, Call call) {
    // tid and seq are copied before call is moved into served, because both are needed after the
    // function returns.
    const std::string tid = call.tid;
    const std::uint32_t seq = call.seq;
    const Hooks hooks = CurrentHooks();
    // last_caller lets RfcGetAttributes report the partner of the last served call after serving
    // has ended.
    if (c.registered) c.last_caller = call.caller;

    // For a transactional call the check hook decides first. A positive result means the
    // transaction was already done, so OK is answered without running the function. A negative
    // result refuses it. Zero lets the call run.
    if (!tid.empty() && hooks.check) {
        int check = 0;
        try {
            RFC_TID buf;
            std::memcpy(buf, tid.data(), RFC_TID_LEN);
            buf[RFC_TID_LEN] = '\0';
            check = hooks.check(buf);
        } catch (...) {
            SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the check of transaction " + tid + " failed"), seq);
            // An exception from the check hook is answered as a system failure and then passes on
            // to the caller of RfcDispatch or RfcReceive.
            throw;
        }
        if (check > 0) return SendReply(c, Reply::Ok(), seq) ? RFC_OK : RFC_CLOSED;
        if (check < 0)
            return SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "transaction " + tid + " was refused by the server"), seq)
                       ? RFC_OK
                       : RFC_CLOSED;
    }

    RFC_ONCALL function = FindFunction(call.function);
    if (!function) {
        // RFCPING is answered with OK even when no function is installed for it, so a partner can
        // test the connection.
        Reply r = UpperName(call.function) == "RFCPING"
                      ? Reply::Ok()
                      : Reply::SystemFailure("CALL_FUNCTION_NOT_FOUND", "function module " + call.function + " is not available");
        return SendReply(c, r, seq) ? RFC_OK : RFC_CLOSED;
    }

    ServedCall served{std::move(call), std::nullopt};
    // Served calls form a stack on the connection. Serving() always takes the innermost one, so
    // API calls made inside a nested call act on that call.
    c.serving.push_back(&served);
    // A call that arrives while our own call waits may call the partner itself: its call
    // and answer come and go inside ours, which waits on afterwards.
    struct Pop {
        Connection& c;
        std::optional<std::uint32_t> pending;
        std::string pending_function;
        ~Pop() {
            c.serving.pop_back();
            if (!c.closed) {
                c.pending = pending;
                c.pending_function = std::move(pending_function);
            }
        }
    } pop{c, std::exchange(c.pending, std::nullopt), std::move(c.pending_function)};

    try {
        function(c.handle);
    } catch (...) {
        // When the served function throws, the partner still gets a SYSTEM_FAILURE if the
        // connection is open, and a transaction is rolled back before the exception passes on.
        if (!c.closed) SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the served function " + served.call.function + " failed"), seq);
        if (!tid.empty()) RollbackQuietly(hooks, tid);
        throw;
    }
    // If the function closed the connection, by RfcAbort for example, there is no one left to
    // answer.
    if (c.closed) return RFC_CLOSED;

    if (!served.reply) {
        // Answer first, then roll back; an exception of the rollback hook passes on.
        bool sent = SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "function " + served.call.function + " returned without an answer"), seq);
        if (!tid.empty()) RunHook(hooks.rollback, tid);
        return sent ? RFC_OK : RFC_CLOSED;
    }
    // The commit hook runs before the OK is sent. A failed commit is answered as a system failure
    // and rolled back instead.
    if (!tid.empty() && served.reply->status == Reply::Status::Ok) {
        // Committed before the OK leaves, so an OK always means done.
        try {
            RunHook(hooks.commit, tid);
        } catch (...) {
            SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the commit of transaction " + tid + " failed"), seq);
            RollbackQuietly(hooks, tid);
            throw;
        }
    }
    const bool raised = served.reply->status != Reply::Status::Ok;
    bool sent = SendReply(c, std::move(*served.reply), seq);
    // After a raised exception the answer goes out first and the rollback follows. An exception
    // from this rollback passes on, with the answer already sent.
    if (!tid.empty() && raised) RunHook(hooks.rollback, tid);
    return sent ? RFC_OK : RFC_CLOSED;
}

RFC_RC ServeConfirm(Connection& c, const TConfirm& confirm) {
    // Runs the confirm hook, if any, and then acknowledges with the partner's seq. An exception in
    // the hook is answered as a system failure and passes on.
    const Hooks hooks = CurrentHooks();
    try {
        RunHook(hooks.confirm, confirm.tid);
    } catch (...) {
        SendReply(c, Reply::SystemFailure("SYSTEM_FAILURE", "the confirmation of " + confirm.tid + " failed"), confirm.seq);
        throw;
    }
    return SendReply(c, Reply::Ok(), confirm.seq) ? RFC_OK : RFC_CLOSED;
}

// ---------------------------------------------------------------------------------------
// Opening

// Longest answer to a logon or registration (the attributes, or an abort).
constexpr std::uint32_t kMaxWelcome = 4096;

// Waits for the gateway's answer to a logon or registration.
bool AwaitWelcome(Connection& c, Kind expected) {
    try {
        // The first byte must arrive within 30000 ms, and the whole frame is then read under the
        // same receive timeout.
        if (!c.channel.WaitReadable(30000)) {
            SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "no answer from the gateway");
            return false;
        }
        // A gateway that starts its answer and stalls must not hold the opening call forever.
        c.channel.SetReceiveTimeout(30000);
        Frame f = c.channel.Receive(kMaxWelcome);
        // The receive timeout is set back to 0 once the welcome frame is read, before the
        // connection is used for anything else.
        c.channel.SetReceiveTimeout(0);
        if (f.kind == expected) {
            c.system = DecodeWelcome(f.payload).system;
            return true;
        }
        if (f.kind == Kind::Abort) {
            Abort a = DecodeAbort(f.payload);
            SetError(static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
            return false;
        }
        throw ProtocolError("unexpected answer to a logon");
    } catch (const ProtocolError& e) {
        SetError(RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
    } catch (const ConnectionClosed& e) {
        SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
    }
    return false;
}

RFC_HANDLE RegisterServer(const ServerTarget& target) {
    auto c = std::make_shared<Connection>();
    c->registered = true;
    c->dest = target.dest;
    c->trace = target.trace;
    c->own = OwnAttributes();
    c->own.program = target.program_id;
    // Connects and sends the registration. Any exception from either step ends the attempt with a
    // communication error that names the program ID.
    try {
        c->channel = Channel::Connect(target.host, target.port);
        c->channel.Send(Kind::Register, Encode(Register{target.program_id, c->own}));
    } catch (const std::exception& e) {
        SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                 "registration of " + target.program_id + " failed: " + e.what());
        return RFC_HANDLE_NULL;
    }
    if (!AwaitWelcome(*c, Kind::RegisterOk)) return RFC_HANDLE_NULL;
    // The handle is added only after the gateway accepted the registration.
    RFC_HANDLE h = AddConnection(c);
    if (h == RFC_HANDLE_NULL) SetError(RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "too many open RFC handles");
    return h;
}

// Shared body of RfcReceive and RfcIndirectCallEx after the reply arrived.
RFC_RC TakeReply(Connection& c, Reply& reply, RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception) {
    // Thread-local, so the name handed out through exception stays valid until the next system
    // failure on the same thread.
    static thread_local std::string failure_name;
    switch (reply.status) {
        case Reply::Status::Ok:
        case Reply::Status::Exception: {
            if (reply.status == Reply::Status::Ok) {
                // Only an OK reply fills the importing values; if a name was received twice, the
                // last match wins. Values the partner did not send keep their old contents.
                for (RFC_PARAMETER* p = importing; p && p->name; ++p) {
                    std::string name = EntryName(p->name, p->nlen);
                    const Value* v = nullptr;
                    for (const Value& x : reply.values)
                        if (SameName(x.name, name)) v = &x;
                    if (v) FillValue(*p, &v->data);
                }
            }
            LocalError err;
            // Tables are filled for both OK and exception replies. Tables the partner did not send
            // are left untouched.
            if (!FillTables(tables, reply.tables, false, err)) return Fail(err.group, err.key, err.message);
            if (reply.status == Reply::Status::Ok) return RFC_OK;
            // The exception name is kept on the connection, so the pointer handed to the caller
            // stays valid until the next call clears it in SendCall.
            c.exception = reply.exception;
            if (exception) *exception = c.exception.data();
            // The error key is the first 32 characters of the exception name.
            SetError(RFC_ERROR_APPLICATION_EXCEPTION, reply.exception.substr(0, 32),
                     "function module " + c.pending_function + " raised the exception " + reply.exception);
            return RFC_EXCEPTION;
        }
        case Reply::Status::SystemFailure:
        default: {
            std::string key = reply.key.empty() ? "SYSTEM_FAILURE" : reply.key;
            // A system failure ends the connection: the partner is told, and the connection is
            // closed with the partner's key and text, or defaults when they are empty.
            SendAbortQuietly(c, RFC_ERROR_SYSTEM_FAILURE, "SYSTEM_FAILURE", "closed after a system failure");
            CloseWith(c, RFC_ERROR_SYSTEM_FAILURE, key, reply.text.empty() ? "system failure" : reply.text);
            failure_name = SystemFailure();
            if (exception) *exception = failure_name.data();
            return RFC_SYS_EXCEPTION;
        }
    }
}

// After a failed wait: 3 with COMMUNICATION_FAILURE (the connection is closed).
RFC_RC CommunicationFailed(char** exception) {
    static thread_local std::string name;
    name = CommunicationFailure();
    if (exception) *exception = name.data();
    return RFC_SYS_EXCEPTION;
}

// A client handle whose connection failed is released at once: the caller gets 3 and the
// handle is gone, as after RfcClose.
void ReleaseIfClientClosed(const Connection& c) {
    // Only client handles are released. A registered handle stays, so RfcListen and RfcDispatch
    // can still report why it closed.
    if (c.closed && !c.registered) RemoveConnection(c.handle);
}

RFC_RC SendCall(Connection& c, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables,
                const std::string& tid) {
    // The checks run in this order: open connection, no unanswered call, and for a registered
    // handle a call being served, since it may only call back the program it is serving.
    if (c.closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    if (c.pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "the answer of the previous call has not been received");
    if (c.registered && c.serving.empty())
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "a registered handle can call its partner only while it serves a call");
    if (!function) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "no function name");
    Call call;
    call.function = EntryName(function, 0);
    if (!IsValidName(call.function))
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "function name '" + call.function.substr(0, 40) + "' is not 1 to 30 characters");
    LocalError err;
    bool ok = true;
    call.values = ValuesFrom(exporting, err, ok);
    if (ok) call.tables = TablesFrom(tables, err, ok);
    if (!ok) return Fail(err.group, err.key, err.message);
    call.tid = tid;
    call.caller = c.own;
    // The seq is taken even if the send then fails. pending is set only after a successful send,
    // so a failed call leaves nothing to receive.
    call.seq = c.next_seq++;
    std::string payload;
    try {
        payload = Encode(call);
    } catch (const ProtocolError& e) {
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", std::string("the call cannot be sent: ") + e.what());
    }
    if (payload.size() > kMaxFrame)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                    "the call of " + call.function + " is " + std::to_string(payload.size()) +
                        " bytes long, above the limit of a frame (64 MiB)");
    if (!SendFrame(c, Kind::Call, payload)) return RFC_FAILURE;
    // Clearing the exception name invalidates the pointer that a previous RfcReceive handed out.
    c.exception.clear();
    c.pending = call.seq;
    c.pending_function = call.function;
    return RFC_OK;
}

ServedCall* Serving(Connection& c, const char* function) {
    // Fails with an error that names the API function when no call is being served on this handle.
    if (c.serving.empty()) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", std::string(function) + ": no call is being served on this handle");
        return nullptr;
    }
    return c.serving.back();
}

std::string NewTid() {
    static std::mutex m;
    // The generator is seeded once, from two random_device words mixed with the steady clock. The
    // mutex protects it and the counter, which all threads share.
    static std::mt19937_64 rng([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
               static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }());
    static std::uint32_t counter = 0;
    std::lock_guard lock(m);
    const auto now = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::uint64_t a = rng() ^ now;
    std::uint32_t b = static_cast<std::uint32_t>(rng()) ^ ++counter;
    char buf[32];
    // 16 hex digits of a and 8 of b give 24 upper-case characters. Each ID mixes generator output
    // with the system clock and a running counter.
    std::snprintf(buf, sizeof buf, "%016llX%08X", static_cast<unsigned long long>(a), b);
    return std::string(buf, RFC_TID_LEN);
}

template <std::size_t N>
void CopyText(char (&dest)[N], const std::string& text, std::size_t pad_to = 0) {
    // The text is cut to fit the array with its terminator. Non-empty text shorter than pad_to is
    // padded with blanks when pad_to fits. For example, with N = 5 and pad_to = 4, "7" becomes "7
    // ", while empty text stays empty.
    std::string t = text.substr(0, N - 1);
    if (!t.empty() && t.size() < pad_to && pad_to < N) t.resize(pad_to, ' ');
    std::memcpy(dest, t.data(), t.size());
    dest[t.size()] = '\0';
}

}  // namespace
}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

RFC_HANDLE RfcOpenEx(const char* connect_string, RFC_ERROR_INFO_EX* error) {
    // done fills the caller's error record on every return: a zeroed record on success, the last
    // error on failure.
    auto done = [&](RFC_HANDLE h) {
        if (error) *error = h ? RFC_ERROR_INFO_EX{} : LastErrorEx();
        return h;
    };
    if (!connect_string) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "no connect string");
        return done(RFC_HANDLE_NULL);
    }
    ClientTarget target;
    try {
        target = ResolveClient(connect_string);
    } catch (const ConnectError& e) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_PARAMETER", e.what());
        return done(RFC_HANDLE_NULL);
    }
    auto c = std::make_shared<Connection>();
    c->dest = target.dest;
    c->trace = target.trace;
    c->own = OwnAttributes();
    c->own.client = target.client;
    c->own.user = target.user;
    c->own.language = target.language;
    try {
        c->channel = Channel::Connect(target.host, target.port);
        c->channel.Send(Kind::Logon, Encode(Logon{target.client, target.user, target.password, target.language, c->own}));
    } catch (const ProtocolError&) {
        SetError(RFC_ERROR_LOGON_FAILURE, "RFC_ERROR_LOGON_FAILURE", "client, user, password or language is too long");
        return done(RFC_HANDLE_NULL);
    } catch (const std::exception& e) {
        SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return done(RFC_HANDLE_NULL);
    }
    // The password copy is overwritten right after the Logon has been sent, before the wait for
    // the answer.
    std::fill(target.password.begin(), target.password.end(), '\0');
    if (!AwaitWelcome(*c, Kind::LogonOk)) return done(RFC_HANDLE_NULL);
    RFC_HANDLE h = AddConnection(c);
    if (h == RFC_HANDLE_NULL) SetError(RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "too many open RFC handles");
    return done(h);
}

RFC_HANDLE RfcAccept(char** argv) {
    if (!argv) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "no argument vector");
        return RFC_HANDLE_NULL;
    }
    std::vector<std::string> args;
    // argv is copied up to its NULL terminator, argv[0] included.
    for (char** a = argv; *a; ++a) args.emplace_back(*a);
    try {
        return RegisterServer(ResolveServerArgv(args));
    } catch (const ConnectError& e) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_PARAMETER", e.what());
        return RFC_HANDLE_NULL;
    }
}

RFC_HANDLE RfcAcceptExt(const char* text) {
    if (!text) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "no registration text");
        return RFC_HANDLE_NULL;
    }
    try {
        return RegisterServer(ResolveServer(text));
    } catch (const ConnectError& e) {
        SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_PARAMETER", e.what());
        return RFC_HANDLE_NULL;
    }
}

RFC_RC RfcConnArgv3(char** argv, RFC_OPTIONS* options, RFC_CONNOPT_CPIC* cpic, RFC_CONNOPT_R3ONLY* r3only,
                    RFC_CONNOPT_VERSION_3* version3) {
    if (!argv || !options) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcConnArgv3: no arguments");
    const char* host = nullptr;
    const char* gwhost = nullptr;
    const char* gwserv = nullptr;
    int sysnr = 0;
    // argv[0] is skipped when present. Values come glued ("-cVALUE") or in the next argument, and
    // -t alone sets tracing.
    for (char** a = argv + (argv[0] ? 1 : 0); *a; ++a) {
        const char* arg = *a;
        if (arg[0] != '-' || arg[1] == '\0') continue;
        char opt = arg[1];
        if (opt == 't') {
            options->trace = 1;
            continue;
        }
        const char* value = arg[2] ? arg + 2 : (a[1] ? *++a : nullptr);
        if (!value) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_PARAMETER", std::string("option -") + opt + " has no value");
        switch (opt) {
            case 'd': options->destination = value; break;
            case 'c': options->client = value; break;
            case 'u': options->user = value; break;
            case 'p': options->password = value; break;
            case 'l': options->language = value; break;
            case 'h': host = value; break;
            case 's': sysnr = std::atoi(value); break;
            case 'g': gwhost = value; break;
            case 'x': gwserv = value; break;
            default: break;
        }
    }
    // Host and gateway together select R3ONLY, host alone VERSION_3, gateway alone CPIC, and
    // neither PARAMETER. The records point into argv.
    if (host && gwhost) {
        options->mode = RFC_MODE_R3ONLY;
        if (r3only) *r3only = RFC_CONNOPT_R3ONLY{host, sysnr, gwhost, gwserv};
    } else if (host) {
        options->mode = RFC_MODE_VERSION_3;
        if (version3) *version3 = RFC_CONNOPT_VERSION_3{host, sysnr, 0, nullptr, nullptr, nullptr, 0};
    } else if (gwhost) {
        options->mode = RFC_MODE_CPIC;
        if (cpic) *cpic = RFC_CONNOPT_CPIC{gwhost, gwserv};
    } else {
        options->mode = RFC_MODE_PARAMETER;
    }
    return RFC_OK;
}

void RfcClose(RFC_HANDLE handle) {
    auto c = FindConnection(handle);
    if (!c) return;
    // The partner gets an abort unless the connection is already closed, and send errors are
    // ignored. An unknown handle sets no error.
    if (!c->closed) SendAbortQuietly(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "connection closed by the partner program");
    RemoveConnection(handle);
}

void RfcAbort(RFC_HANDLE handle, const char* text) {
    auto c = FindConnection(handle);
    if (!c) return;
    // Like RfcClose, but with the aborted key and the caller's text.
    if (!c->closed) SendAbortQuietly(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_ABORTED", text ? text : "aborted");
    RemoveConnection(handle);
}

RFC_RC RfcGetAttributes(RFC_HANDLE handle, RFC_ATTRIBUTES* attributes) {
    auto c = Lookup(handle, "RfcGetAttributes");
    if (!c) return RFC_FAILURE;
    if (!attributes) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcGetAttributes: no record");
    RFC_ATTRIBUTES a{};
    // On a server handle the partner is the caller of the call served now or last.
    Attributes partner = c->system;
    if (c->registered) {
        const Attributes& caller = c->serving.empty() ? c->last_caller : c->serving.back()->call.caller;
        if (!caller.release.empty() || !caller.kernel_release.empty()) {
            partner.release = caller.release;
            partner.kernel_release = caller.kernel_release;
        }
        // A server handle reports the caller's user only while a call is being served.
        if (!c->serving.empty()) CopyText(a.user, c->serving.back()->call.caller.user);
        CopyText(a.progname, c->own.program);
    } else {
        CopyText(a.user, c->own.user);
    }
    CopyText(a.dest, c->dest);
    CopyText(a.own_host, c->own.host);
    // Without a partner host name from the welcome, the channel's peer address is reported
    // instead.
    CopyText(a.partner_host, partner.host.empty() ? c->channel.PeerAddress() : partner.host);
    CopyText(a.sysid, partner.sysid);
    // A server reports the partner's client and a client handle its own client.
    CopyText(a.client, c->registered ? partner.client : c->own.client);
    CopyText(a.language, c->own.language);
    a.trace = c->trace;
    CopyText(a.own_codepage, "1100");
    CopyText(a.partner_codepage, "1100");
    a.rfc_role = c->registered ? 'S' : 'C';
    a.own_type = 'E';
    a.partner_type = '3';
    // The release strings are padded with blanks to 4 characters when they are shorter and not
    // empty.
    CopyText(a.own_rel, c->own.release, 4);
    CopyText(a.partner_rel, partner.release, 4);
    CopyText(a.kernel_rel, partner.kernel_release, 4);
    *attributes = a;
    return RFC_OK;
}

RFC_RC RfcSetTrace(RFC_HANDLE handle, int level) {
    auto c = Lookup(handle, "RfcSetTrace");
    if (!c) return RFC_FAILURE;
    c->trace = level;
    return RFC_OK;
}

RFC_RC RfcSetCodePage(RFC_HANDLE handle, const char* codepage) {
    auto c = Lookup(handle, "RfcSetCodePage");
    if (!c) return RFC_FAILURE;
    // A null code page is stored as an empty string.
    c->codepage = codepage ? codepage : "";
    return RFC_OK;
}

RFC_RC RfcAllowStartProgram(const char*) { return RFC_OK; }  // this library never starts programs

RFC_RC RfcSncMode(RFC_HANDLE handle, RFC_SNC_MODE* mode) {
    if (!Lookup(handle, "RfcSncMode")) return RFC_FAILURE;
    // After the handle check, the mode is always reported as off.
    if (mode) *mode = RFC_SNC_MODE_OFF;
    return RFC_OK;
}

RFC_RC RfcSncPartnerName(RFC_HANDLE, char*, unsigned) {
    // Fails without looking at the handle, as SNC is never active in this library.
    return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_SNC_NOT_ACTIVE", "SNC is not active");
}

RFC_RC RfcSncPartnerAclKey(RFC_HANDLE, unsigned char*, unsigned, unsigned*) {
    return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_SNC_NOT_ACTIVE", "SNC is not active");
}

RFC_RC RfcCall(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcCall");
    if (!c) return RFC_FAILURE;
    RFC_RC rc = SendCall(*c, function, exporting, tables, "");
    // A send that closed a client connection also releases its handle, so the caller must not use
    // it again.
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcReceive(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables, char** exception) {
    auto c = Lookup(handle, "RfcReceive");
    if (!c) return RFC_FAILURE;
    if (!c->pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcReceive: no call is waiting for its answer");
    Reply reply;
    Wait w = AwaitReply(*c, *c->pending, reply);
    // pending is cleared whatever the wait brought, so a failed receive cannot be retried on the
    // same call.
    c->pending.reset();
    RFC_RC rc = w == Wait::Reply ? TakeReply(*c, reply, importing, tables, exception) : CommunicationFailed(exception);
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcCallReceive(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_PARAMETER* importing,
                      RFC_TABLE* tables, char** exception) {
    RFC_RC rc = RfcCall(handle, function, exporting, tables);
    if (rc != RFC_OK) return rc;
    // The same tables record is sent and then refilled from the answer.
    return RfcReceive(handle, importing, tables, exception);
}

RFC_RC RfcCreateTransID(RFC_HANDLE handle, RFC_TID tid) {
    auto c = Lookup(handle, "RfcCreateTransID");
    if (!c) return RFC_FAILURE;
    if (!tid) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcCreateTransID: no TID buffer");
    if (c->closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    // A new TID is made locally without contacting the partner; only the handle being open is
    // checked.
    std::string t = NewTid();
    std::memcpy(tid, t.data(), RFC_TID_LEN);
    tid[RFC_TID_LEN] = '\0';
    return RFC_OK;
}

RFC_RC RfcIndirectCallEx(RFC_HANDLE handle, const char* function, RFC_PARAMETER* exporting, RFC_TABLE* tables,
                         RFC_TID tid) {
    auto c = Lookup(handle, "RfcIndirectCallEx");
    if (!c) return RFC_FAILURE;
    // strnlen reads at most one character more than a TID holds. A longer string then gives 25
    // characters, which IsValidTid refuses, and no read goes past that point.
    std::string t = tid ? std::string(tid, strnlen(tid, RFC_TID_LEN + 1)) : std::string();
    if (!IsValidTid(t)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_TID", "the TID is not 24 hexadecimal digits");
    RFC_RC rc = SendCall(*c, function, exporting, tables, t);
    if (rc != RFC_OK) {
        ReleaseIfClientClosed(*c);
        return rc;
    }
    Reply reply;
    Wait w = AwaitReply(*c, *c->pending, reply);
    c->pending.reset();
    if (w == Wait::Failed) {
        rc = RFC_SYS_EXCEPTION;
    } else if (reply.status == Reply::Status::Exception) {
        // An application exception fails the call without filling any tables and returns
        // RFC_FAILURE rather than RFC_EXCEPTION.
        rc = Fail(RFC_ERROR_APPLICATION_EXCEPTION, reply.exception.substr(0, 32),
                  "function module " + c->pending_function + " raised the exception " + reply.exception);
    } else {
        // Only an OK or system-failure reply reaches here. OK fills nothing, because no records
        // are passed, and a system failure closes the connection.
        rc = TakeReply(*c, reply, nullptr, nullptr, nullptr);
    }
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcConfirmTransID(RFC_HANDLE handle, RFC_TID tid) {
    auto c = Lookup(handle, "RfcConfirmTransID");
    if (!c) return RFC_FAILURE;
    std::string t = tid ? std::string(tid, strnlen(tid, RFC_TID_LEN + 1)) : std::string();
    if (!IsValidTid(t)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_TID", "the TID is not 24 hexadecimal digits");
    if (c->closed) return Fail(RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "the connection is closed");
    if (c->pending) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "the answer of the previous call has not been received");
    // The confirmation takes its own seq and waits for its answer like a call, serving any
    // callbacks meanwhile.
    TConfirm confirm{c->next_seq++, t};
    if (!SendFrame(*c, Kind::TConfirm, Encode(confirm))) {
        ReleaseIfClientClosed(*c);
        return RFC_FAILURE;
    }
    Reply reply;
    Wait w = AwaitReply(*c, confirm.seq, reply);
    RFC_RC rc = RFC_OK;
    // A failed wait has already closed the connection and set the error. A non-OK answer is
    // reported with the partner's key, cut to 32 characters.
    if (w == Wait::Failed) rc = RFC_FAILURE;
    else if (reply.status != Reply::Status::Ok)
        rc = Fail(RFC_ERROR_SYSTEM_FAILURE, reply.key.empty() ? "SYSTEM_FAILURE" : reply.key.substr(0, 32),
                  reply.text.empty() ? "the confirmation failed" : reply.text);
    ReleaseIfClientClosed(*c);
    return rc;
}

RFC_RC RfcInstallFunction(const char* name, RFC_ONCALL function, const char* description) {
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcInstallFunction: no name");
    // The key is the upper-case name without trailing blanks. Installing a name again replaces the
    // earlier function and description.
    std::string n = UpperName(EntryName(name, 0));
    if (!IsValidName(n)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcInstallFunction: invalid name");
    std::lock_guard lock(FunctionMutex());
    Functions()[n] = Installed{function, description ? description : ""};
    return RFC_OK;
}

RFC_RC RfcUninstallFunction(const char* name) {
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcUninstallFunction: no name");
    std::lock_guard lock(FunctionMutex());
    // The name is normalised as at install, so uninstalling works whatever case the caller uses.
    if (Functions().erase(UpperName(EntryName(name, 0))) == 0)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcUninstallFunction: " + EntryName(name, 0) + " is not installed");
    return RFC_OK;
}

RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID check, RFC_ON_COMMIT commit, RFC_ON_ROLLBACK rollback,
                                    RFC_ON_CONFIRM_TID confirm) {
    std::lock_guard lock(HookMutex());
    // All four hooks are replaced together; a null argument disables its step.
    InstalledHooks() = Hooks{check, commit, rollback, confirm};
    return RFC_OK;
}

RFC_RC RfcListen(RFC_HANDLE handle) {
    auto c = Lookup(handle, "RfcListen");
    if (!c) return RFC_FAILURE;
    // A closed handle reports its stored close reason again on each call.
    if (c->closed) {
        SetError(c->close_reason.group, c->close_reason.key, c->close_reason.message);
        return RFC_CLOSED;
    }
    // A zero wait means RfcListen never blocks: RFC_RETRY just says nothing has arrived yet.
    if (!c->channel.WaitReadable(0)) return RFC_RETRY;
    if (c->channel.PeerClosed()) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "connection closed by the partner");
        return RFC_CLOSED;
    }
    // Only the gateway's short goodbyes are read here; a call (perhaps still arriving, and
    // up to 64 MiB) is left to RfcDispatch, so RfcListen never waits for bytes.
    Kind kind;
    std::uint32_t length = 0;
    // A frame that is not a cancel or an abort, or a header that is not yet complete, gives RFC_OK
    // and is left for RfcDispatch to read.
    if (!c->channel.PeekHeader(kind, length) || (kind != Kind::Cancel && kind != Kind::Abort)) return RFC_OK;
    try {
        Frame f = c->channel.Receive();
        if (f.kind == Kind::Cancel) {
            CloseWith(*c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", DecodeCancel(f.payload).text);
        } else {
            Abort a = DecodeAbort(f.payload);
            CloseWith(*c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
        }
    } catch (const ProtocolError& e) {
        SendAbortQuietly(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
    } catch (const ConnectionClosed& e) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
    }
    // Every path that reads a frame here ends with the connection closed.
    return RFC_CLOSED;
}

RFC_RC RfcDispatch(RFC_HANDLE handle) {
    auto c = Lookup(handle, "RfcDispatch");
    if (!c) return RFC_FAILURE;
    // A closed handle reports its stored close reason again on each call.
    if (c->closed) {
        SetError(c->close_reason.group, c->close_reason.key, c->close_reason.message);
        return RFC_CLOSED;
    }
    try {
        // Blocks until a whole frame arrives. Exceptions thrown by the served function or by the
        // transaction hooks pass on to the caller.
        Frame f = NextFrame(*c);
        switch (f.kind) {
            case Kind::Call:
                return ServeCall(*c, DecodeCall(f.payload));
            case Kind::TConfirm:
                return ServeConfirm(*c, DecodeTConfirm(f.payload));
            case Kind::Cancel:
                CloseWith(*c, RFC_ERROR_CANCELLED, "RFC_ERROR_CANCELLED", DecodeCancel(f.payload).text);
                return RFC_CLOSED;
            case Kind::Abort: {
                Abort a = DecodeAbort(f.payload);
                CloseWith(*c, static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
                return RFC_CLOSED;
            }
            default:
                throw ProtocolError("unexpected frame for a server");
        }
    } catch (const ProtocolError& e) {
        SendAbortQuietly(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", e.what());
        CloseWith(*c, RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
        // A protocol error closes the connection but returns RFC_FAILURE, while a lost connection
        // returns RFC_CLOSED.
        return RFC_FAILURE;
    } catch (const ConnectionClosed& e) {
        CloseWith(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
        return RFC_CLOSED;
    }
}

RFC_RC RfcGetName(RFC_HANDLE handle, char* name) {
    auto c = Lookup(handle, "RfcGetName");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcGetName");
    if (!s) return RFC_FAILURE;
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcGetName: no buffer");
    // The name is cut to RFC_NAME_MAX characters and terminated, so the buffer must hold
    // RFC_NAME_MAX + 1 bytes.
    std::size_t n = std::min<std::size_t>(s->call.function.size(), RFC_NAME_MAX);
    std::memcpy(name, s->call.function.data(), n);
    name[n] = '\0';
    return RFC_OK;
}

RFC_RC RfcGetData(RFC_HANDLE handle, RFC_PARAMETER* importing, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcGetData");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcGetData");
    if (!s) return RFC_FAILURE;
    for (RFC_PARAMETER* p = importing; p && p->name; ++p) {
        const Value* v = s->call.FindValue(EntryName(p->name, p->nlen));
        // A value the partner did not send gets the initial value of its type.
        FillValue(*p, v ? &v->data : nullptr);  // a value not sent gets the initial value
    }
    LocalError err;
    // empty_missing is true here, so a table the partner did not send goes to ItFree instead of
    // keeping old rows.
    if (!FillTables(tables, s->call.tables, true, err)) return Fail(err.group, err.key, err.message);
    return RFC_OK;
}

RFC_RC RfcSendData(RFC_HANDLE handle, RFC_PARAMETER* exporting, RFC_TABLE* tables) {
    auto c = Lookup(handle, "RfcSendData");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcSendData");
    if (!s) return RFC_FAILURE;
    // A served call can be answered only once; a second RfcSendData or RfcRaise fails.
    if (s->reply) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcSendData: the call has been answered already");
    LocalError err;
    bool ok = true;
    Reply r;
    r.values = ValuesFrom(exporting, err, ok);
    if (ok) r.tables = TablesFrom(tables, err, ok);
    if (!ok) return Fail(err.group, err.key, err.message);
    // Answer stores the reply only if it fits a frame; otherwise the call stays unanswered.
    return Answer(*s, std::move(r));
}

RFC_RC RfcRaiseTables(RFC_HANDLE handle, const char* exception, RFC_TABLE* tables) {
    // Errors name "RfcRaise", because RfcRaise also arrives here.
    auto c = Lookup(handle, "RfcRaise");
    if (!c) return RFC_FAILURE;
    ServedCall* s = Serving(*c, "RfcRaise");
    if (!s) return RFC_FAILURE;
    if (s->reply) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcRaise: the call has been answered already");
    std::string name = exception ? EntryName(exception, 0) : std::string();
    if (!IsValidName(name))
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcRaise: the exception name is not 1 to 30 characters");
    LocalError err;
    bool ok = true;
    // Only tables travel with a raised exception. TablesFrom runs even with a NULL record and then
    // gives none.
    Reply r = Reply::RaiseException(name);
    r.tables = TablesFrom(tables, err, ok);
    if (!ok) return Fail(err.group, err.key, err.message);
    return Answer(*s, std::move(r));
}

// RfcRaise raises with no tables.
RFC_RC RfcRaise(RFC_HANDLE handle, const char* exception) { return RfcRaiseTables(handle, exception, nullptr); }

}  // extern "C"
