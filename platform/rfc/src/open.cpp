// Opening connections: client logons, server registrations, and their end.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection.h"
#include "conversation.h"
#include "errors.h"
#include "velk/rfc/connect.h"
#include "velk/rfc/timeouts.h"

namespace velk::rfc {
namespace {

// Returns this machine's host name for the attributes announced at logon or registration.
// gethostname gets one byte less than the zero-filled buffer, so even a cut name stays terminated;
// any failure gives "localhost".
std::string OwnHost() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

// Builds the attributes this side announces: the host name plus fixed release strings. Callers
// then fill in client, user and language (logon) or the program ID (registration) before the
// attributes are encoded.
Attributes OwnAttributes() {
    Attributes a;
    a.host = OwnHost();
    a.release = "700";
    a.kernel_release = "700";
    return a;
}

// Longest answer to a logon or registration (the attributes, or an abort).
constexpr std::uint32_t kMaxWelcome = 4096;

// Waits for the gateway's answer to a logon or registration.
bool AwaitWelcome(Connection& c, Kind expected) {
    try {
        // The wait has two bounds, both taken from the current timeouts: WaitReadable limits the
        // time until the first byte arrives, and the same value goes to Receive so that a
        // half-sent answer cannot block either.
        const int wait = CurrentTimeouts().welcome_ms;
        if (!c.channel.WaitReadable(wait)) {
            SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", "no answer from the gateway");
            return false;
        }
        // A gateway that starts its answer and stalls must not hold the opening call forever.
        Frame f = c.channel.Receive(kMaxWelcome, wait);
        // The expected kind stores the gateway's system attributes on the connection;
        // RfcGetAttributes later reports them as the partner's.
        if (f.kind == expected) {
            c.system = DecodeWelcome(f.payload).system;
            return true;
        }
        // An abort from the gateway becomes the last error with the gateway's own group and key;
        // an empty key falls back to the communication key. The connection was never added to the
        // handles, so the caller simply drops it.
        if (f.kind == Kind::Abort) {
            Abort a = DecodeAbort(f.payload);
            SetError(static_cast<int>(a.group), a.key.empty() ? "RFC_ERROR_COMMUNICATION" : a.key, a.text);
            return false;
        }
        // Any other frame kind is raised as a ProtocolError so that it is reported by the same
        // handler as a malformed frame.
        throw ProtocolError("unexpected answer to a logon");
    } catch (const ProtocolError& e) {
        SetError(RFC_ERROR_PROTOCOL, "RFC_ERROR_PROTOCOL", std::string("protocol error: ") + e.what());
    } catch (const ConnectionClosed& e) {
        SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION", e.what());
    }
    return false;
}

// Registers a server program at the gateway. The steps are connect, send Register, then await
// RegisterOk, and the handle is added only after all of them succeed. Any exception while
// connecting or sending ends in a communication error and RFC_HANDLE_NULL.
RFC_HANDLE RegisterServer(const ServerTarget& target) {
    auto c = std::make_shared<Connection>();
    c->registered = true;
    c->dest = target.dest;
    c->trace = target.trace;
    c->own = OwnAttributes();
    c->own.program = target.program_id;
    // The gateway is kept as "host:port"; for example host "gw1" and port 3300 give "gw1:3300".
    // Together with the program ID this identifies which older registrations count as replaced.
    c->gateway = target.host + ":" + std::to_string(target.port);
    try {
        c->channel = Channel::Connect(target.host, target.port);
        c->channel.Send(Kind::Register, Encode(Register{target.program_id, c->own}));
    } catch (const std::exception& e) {
        SetError(RFC_ERROR_COMMUNICATION, "RFC_ERROR_COMMUNICATION",
                 "registration of " + target.program_id + " failed: " + e.what());
        return RFC_HANDLE_NULL;
    }
    if (!AwaitWelcome(*c, Kind::RegisterOk)) return RFC_HANDLE_NULL;
    // Runs only after the gateway accepted, so a failed registration leaves the older
    // registrations of the same program and gateway in place. Because the new connection is not
    // yet among the handles, it cannot be one of those removed.
    RemoveReplacedRegistrations(c->own.program, c->gateway);
    RFC_HANDLE h = AddConnection(c);
    // AddConnection gives RFC_HANDLE_NULL once every handle is taken; the connection is then
    // released together with c.
    if (h == RFC_HANDLE_NULL) SetError(RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "too many open RFC handles");
    return h;
}

}  // namespace
}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

RFC_HANDLE RfcOpenEx(const char* connect_string, RFC_ERROR_INFO_EX* error) {
    // Every return goes through done, which fills the caller's error record: a zeroed record on
    // success, or the last error on failure.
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
        // A malformed connect string throws ConnectError, which is reported in the program group
        // with the invalid-parameter key.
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
    // The password in the local copy is overwritten as soon as the Logon has been sent, before the
    // possibly long wait for the answer.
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
    // Copies argv up to its NULL terminator, argv[0] included; the resolver decides which entries
    // matter.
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

// Parses a classic argument vector into the caller's option records. argv[0] is skipped when
// present. Options take the form "-xVALUE" or "-x VALUE". The flag -t takes no value, and a lone
// "-" or a word without a dash is ignored. Unknown options still consume a value.
RFC_RC RfcConnArgv3(char** argv, RFC_OPTIONS* options, RFC_CONNOPT_CPIC* cpic, RFC_CONNOPT_R3ONLY* r3only,
                    RFC_CONNOPT_VERSION_3* version3) {
    if (!argv || !options) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcConnArgv3: no arguments");
    const char* host = nullptr;
    const char* gwhost = nullptr;
    const char* gwserv = nullptr;
    int sysnr = 0;
    // When argv[0] is NULL the loop starts at that terminator and ends at once.
    for (char** a = argv + (argv[0] ? 1 : 0); *a; ++a) {
        const char* arg = *a;
        if (arg[0] != '-' || arg[1] == '\0') continue;
        char opt = arg[1];
        if (opt == 't') {
            options->trace = 1;
            continue;
        }
        // An option glued to its value uses the rest of the argument. Otherwise the next argument
        // is consumed, and the loop's ++a then steps past it.
        const char* value = arg[2] ? arg + 2 : (a[1] ? *++a : nullptr);
        if (!value) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_PARAMETER", std::string("option -") + opt + " has no value");
        switch (opt) {
            case 'd': options->destination = value; break;
            case 'c': options->client = value; break;
            case 'u': options->user = value; break;
            case 'p': options->password = value; break;
            case 'l': options->language = value; break;
            case 'h': host = value; break;
            // atoi gives 0 for text that is not a number.
            case 's': sysnr = std::atoi(value); break;
            case 'g': gwhost = value; break;
            case 'x': gwserv = value; break;
            default: break;
        }
    }
    // Host and gateway together select R3ONLY, for example "-h app1 -s 00 -g gw1". Host alone
    // selects VERSION_3, gateway alone CPIC, and neither PARAMETER. The stored strings point into
    // argv, so argv must outlive the option records.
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

// An unknown handle is ignored and sets no error. An open connection first gets an abort, and any
// send failure is swallowed. The handle is removed either way.
void RfcClose(RFC_HANDLE handle) {
    auto c = FindConnection(handle);
    if (!c) return;
    if (!c->closed) SendAbortQuietly(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_CLOSED", "connection closed by the partner program");
    RemoveConnection(handle);
}

void RfcAbort(RFC_HANDLE handle, const char* text) {
    auto c = FindConnection(handle);
    if (!c) return;
    // RfcAbort differs from RfcClose only in its key and in carrying the caller's text, or
    // "aborted" when the text is NULL.
    if (!c->closed) SendAbortQuietly(*c, RFC_ERROR_COMMUNICATION, "RFC_ERROR_ABORTED", text ? text : "aborted");
    RemoveConnection(handle);
}

}  // extern "C"
