// The gateway at the frame level, without the library: what a misbehaving peer meets.
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sapsim/gateway.h"
#include "velk/rfc/channel.h"
#include "velktest/await.h"

namespace {

using namespace velk::rfc;

// Every reply carries two values, the function name and then the caller: a registered caller's
// program id, otherwise the logged-on user. Tests read values[1] to see whom the gateway took as
// caller.
class EchoModules : public sapsim::ModuleHandler {
public:
    Reply Handle(const Call& call, const sapsim::CallerInfo& caller) override {
        Reply r;
        r.values.push_back({"FUNCTION", call.function});
        r.values.push_back({"USER", caller.registered ? caller.program_id : caller.user});
        return r;
    }
};

// Members initialise in declaration order, so port runs gateway.Start() on an already constructed
// gateway. The logon check admits only DEMO/pw in client 100, and its refusal reason does not
// repeat the password.
struct RawGateway : ::testing::Test {
    EchoModules modules;
    sapsim::Gateway gateway{Options(), modules};
    std::uint16_t port = gateway.Start();

    static sapsim::GatewayOptions Options() {
        sapsim::GatewayOptions o;
        o.system.release = "46C";
        o.check_logon = [](const sapsim::LogonInfo& l, std::string& why) {
            if (l.user == "DEMO" && l.password == "pw" && l.client == "100") return true;
            why = "Name or password is incorrect";
            return false;
        };
        return o;
    }

    // Each call returns a fresh channel that already holds an authenticated session. The welcome
    // payload must carry the configured release.
    Channel LoggedOn() {
        Channel c = Channel::Connect("127.0.0.1", port);
        c.Send(Kind::Logon, Encode(Logon{"100", "DEMO", "pw", "E", {}}));
        Frame f = c.Receive();
        EXPECT_EQ(f.kind, Kind::LogonOk);
        EXPECT_EQ(DecodeWelcome(f.payload).system.release, "46C");
        return c;
    }
};

TEST_F(RawGateway, LogonCallAndRefusedLogon) {
    Channel c = LoggedOn();
    Call call;
    call.seq = 1;
    call.function = "ANY";
    c.Send(Kind::Call, Encode(call));
    Frame f = c.Receive();
    ASSERT_EQ(f.kind, Kind::Reply);
    Reply r = DecodeReply(f.payload);
    EXPECT_EQ(r.seq, 1u);
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[1].data, "DEMO");

    // A wrong password gets group 103 and a text without the password, and then the gateway closes
    // the connection.
    Channel bad = Channel::Connect("127.0.0.1", port);
    bad.Send(Kind::Logon, Encode(Logon{"100", "DEMO", "wrong", "E", {}}));
    Frame a = bad.Receive();
    ASSERT_EQ(a.kind, Kind::Abort);
    Abort abort = DecodeAbort(a.payload);
    EXPECT_EQ(abort.group, 103u);
    EXPECT_EQ(abort.text.find("wrong"), std::string::npos);
    EXPECT_THROW(bad.Receive(), ConnectionClosed);
}

// Each case sends one malformed frame on a logged-on channel and expects group 107 followed by a
// closed connection.
TEST_F(RawGateway, BadFramesCloseWithProtocolError) {
    const std::string name31 = std::string("\x01\x00\x00\x00\x1f", 5) + std::string(31, 'A');
    std::string bad_tid_call = Encode(Call{1, "F", "", {}, {}, {}});
    // This splices a TID field into the encoded call right after the function name 'F', which the
    // gateway must reject.
    bad_tid_call.replace(bad_tid_call.find('F') + 1, 1, std::string("\x01") + "0123456789abcdef01234567");
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"oversized", std::string("\x01\x00\x00\x04\x05", 5)},
        {"unknown kind", std::string("\x00\x00\x00\x00\x2a", 5)},
        {"31-character name", EncodeHeader(Kind::Call, name31.size()) + name31},
        {"bad TID", EncodeHeader(Kind::Call, bad_tid_call.size()) + bad_tid_call},
        {"registration after logon", EncodeHeader(Kind::Register, 0)},
    };
    // Each case needs a new logon, because each bad frame ends its own connection.
    for (const Case& c : cases) {
        Channel ch = LoggedOn();
        ch.SendBytes(c.bytes);
        Frame f = ch.Receive();
        ASSERT_EQ(f.kind, Kind::Abort) << c.what;
        EXPECT_EQ(DecodeAbort(f.payload).group, 107u) << c.what;
        EXPECT_THROW(ch.Receive(), ConnectionClosed) << c.what;
    }
    // The gateway still serves others.
    Channel fine = LoggedOn();
    // Only the offending connections were closed: a new session still gets a Reply.
    fine.Send(Kind::Call, Encode(Call{1, "ANY", "", {}, {}, {}}));
    EXPECT_EQ(fine.Receive().kind, Kind::Reply);
}

// CallRegistered blocks until the registered program replies, so it runs on another thread while
// the test plays the program on prog.
TEST_F(RawGateway, CallRegisteredServesNestedCallsAndCancel) {
    Channel prog = Channel::Connect("127.0.0.1", port);
    prog.Send(Kind::Register, Encode(Register{"TESTPROG", {}}));
    ASSERT_EQ(prog.Receive().kind, Kind::RegisterOk);
    EXPECT_EQ(gateway.RegistrationCount("TESTPROG"), 1u);

    Call call;
    call.function = "IDOC_INBOUND_ASYNCHRONOUS";
    call.tid = "00000000000000000000000A";
    auto result = std::async(std::launch::async, [&] { return gateway.CallRegistered("TESTPROG", call); });

    Frame f = prog.Receive();
    ASSERT_EQ(f.kind, Kind::Call);
    Call got = DecodeCall(f.payload);
    EXPECT_EQ(got.tid, call.tid);
    EXPECT_EQ(got.caller.release, "46C");
    // A nested call to the gateway while the outer one waits.
    Call nested;
    nested.seq = 1;
    nested.function = "RFC_GET_FUNCTION_INTERFACE";
    prog.Send(Kind::Call, Encode(nested));
    Frame nf = prog.Receive();
    ASSERT_EQ(nf.kind, Kind::Reply);
    Reply nr = DecodeReply(nf.payload);
    EXPECT_EQ(nr.values[0].data, "RFC_GET_FUNCTION_INTERFACE");
    EXPECT_EQ(nr.values[1].data, "TESTPROG");
    Reply answer;
    // The answer must carry the received call's seq, so the gateway can match it to the waiting
    // CallRegistered.
    answer.seq = got.seq;
    prog.Send(Kind::Reply, Encode(answer));
    sapsim::OutboundResult r = velktest::Await(result, "the gateway's call");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.reply.status, Reply::Status::Ok);

    // Cancelling sends a Cancel frame and removes the registration, after which a call to TESTPROG
    // fails instead of waiting.
    EXPECT_TRUE(gateway.CancelRegistration("TESTPROG"));
    EXPECT_EQ(prog.Receive().kind, Kind::Cancel);
    EXPECT_EQ(gateway.RegistrationCount("TESTPROG"), 0u);
    EXPECT_FALSE(gateway.CallRegistered("TESTPROG", call).ok);
}

// A logon of version 1 and a registration of version 3 are each refused with group 107 and a text
// naming the version. The refused registration is never counted.
TEST_F(RawGateway, AnotherProtocolVersionIsRefused) {
    Logon logon{"100", "DEMO", "pw", "E", {}};
    logon.version = 1;
    Register reg{"TESTPROG", {}};
    reg.version = 3;
    for (const auto& [kind, payload, version] : {std::tuple{Kind::Logon, Encode(logon), 1}, std::tuple{Kind::Register, Encode(reg), 3}}) {
        Channel c = Channel::Connect("127.0.0.1", port);
        c.Send(kind, payload);
        Frame f = c.Receive(kMaxFrame, 10000);
        ASSERT_EQ(f.kind, Kind::Abort) << version;
        const Abort a = DecodeAbort(f.payload);
        EXPECT_EQ(a.group, 107u);
        EXPECT_EQ(a.text, "protocol version " + std::to_string(version) + " is not spoken here (only 2)");
    }
    EXPECT_EQ(gateway.RegistrationCount("TESTPROG"), 0u);
}

// Only a header announcing a megabyte is sent, so the Abort must come from the announced length
// alone, before any payload.
TEST_F(RawGateway, FirstFrameLongerThanALogonIsRefusedBeforeItsBytesArrive) {
    for (Kind kind : {Kind::Logon, Kind::Register}) {
        Channel c = Channel::Connect("127.0.0.1", port);
        c.SendBytes(EncodeHeader(kind, 1u << 20));  // and not one byte of the megabyte
        Frame f = c.Receive();
        ASSERT_EQ(f.kind, Kind::Abort);
        EXPECT_EQ(DecodeAbort(f.payload).group, 107u);
        EXPECT_THROW(c.Receive(), ConnectionClosed);
    }
}

// Hooks that fail: the call log for Z_LOG_FAILS, the fault switch once for Z_SWITCH_FAILS.
class ThrowingHooks : public sapsim::GatewayHooks {
public:
    void LogCall(const Call& call, const sapsim::CallerInfo&) override {
        if (call.function == "Z_LOG_FAILS") throw std::runtime_error("call log is full");
    }
    // exchange(true) returns false only on its first call, so the switch throws once and the retry
    // below gets through.
    sapsim::CallFault OnCall(const Call& call, const sapsim::CallerInfo&) override {
        if (call.function == "Z_SWITCH_FAILS" && !switch_failed.exchange(true)) throw std::runtime_error("switch broke");
        return sapsim::CallFault::None;
    }
    std::atomic<bool> switch_failed{false};
};

// A failing log or a failing switch each ends its connection with group 104, and the fixture's
// gateway is not involved.
TEST_F(RawGateway, FailingHookEndsOneConnectionAndLeavesTheTidUnexecuted) {
    ThrowingHooks hooks;
    sapsim::Gateway hooked(Options(), modules, &hooks);
    const std::uint16_t p = hooked.Start();
    auto logged_on = [p] {
        Channel c = Channel::Connect("127.0.0.1", p);
        c.Send(Kind::Logon, Encode(Logon{"100", "DEMO", "pw", "E", {}}));
        EXPECT_EQ(c.Receive().kind, Kind::LogonOk);
        return c;
    };
    // The fields are given by position: seq, function and TID, then three empty members. Only the
    // switch call carries a TID.
    const Call failing_log{1, "Z_LOG_FAILS", "", {}, {}, {}};
    const Call failing_switch{1, "Z_SWITCH_FAILS", "0000000000000000000000AB", {}, {}, {}};
    for (const Call& call : {failing_log, failing_switch}) {
        Channel c = logged_on();
        c.Send(Kind::Call, Encode(call));
        Frame f = c.Receive();
        ASSERT_EQ(f.kind, Kind::Abort) << call.function;
        EXPECT_EQ(DecodeAbort(f.payload).group, 104u) << call.function;
    }
    // The same TID again: it was never executed, so it runs now.
    Channel retry = logged_on();
    // The first attempt threw before the module ran, so the TID is still unknown and the call
    // executes now, returning EchoModules' two values.
    retry.Send(Kind::Call, Encode(failing_switch));
    Frame f = retry.Receive();
    ASSERT_EQ(f.kind, Kind::Reply);
    Reply r = DecodeReply(f.payload);
    EXPECT_EQ(r.status, Reply::Status::Ok);
    ASSERT_EQ(r.values.size(), 2u);  // the module's answer, not the answer for a known TID
    EXPECT_EQ(r.values[0].data, "Z_SWITCH_FAILS");
}

// Logs on to a gateway; the answer's kind, or the ABORT's group when refused.
std::uint32_t TryLogon(std::uint16_t port) {
    // Any answer other than an Abort yields 0, including LogonOk.
    Channel c = Channel::Connect("127.0.0.1", port);
    c.Send(Kind::Logon, Encode(Logon{"100", "DEMO", "pw", "E", {}}));
    Frame f = c.Receive(kMaxFrame, 10000);
    return f.kind == Kind::Abort ? DecodeAbort(f.payload).group : 0;
}

// Tries to log on until it works or the suite's wait limit is gone; false then.
bool LogonSoon(std::uint16_t port) {
    // The predicate repeats until it holds or WaitUntil's limit passes, with 10 ms between failed
    // attempts.
    return velktest::WaitUntil([port] {
        if (TryLogon(port) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    });
}

// With max_sessions 3, the registration and two idle connections fill every place, so another
// logon gets group 110. Freeing a place may take the gateway a moment, hence LogonSoon.
TEST_F(RawGateway, ConnectionsBeyondTheLimitAreRefusedUntilOneEnds) {
    sapsim::GatewayOptions o = Options();
    o.max_sessions = 3;
    // The idle ones keep their places however slowly a loaded machine runs this test.
    o.greeting_timeout_ms = 120000;
    sapsim::Gateway limited(o, modules);
    const std::uint16_t p = limited.Start();
    Channel prog = Channel::Connect("127.0.0.1", p);
    prog.Send(Kind::Register, Encode(Register{"TESTPROG", {}}));
    ASSERT_EQ(prog.Receive(kMaxFrame, 10000).kind, Kind::RegisterOk);
    // Two that never say a word, and the registration: the limit.
    std::vector<Channel> idle;
    // These connections never send a frame; the long greeting timeout keeps the gateway from
    // dropping them and freeing places early.
    for (int i = 0; i < 2; ++i) idle.push_back(Channel::Connect("127.0.0.1", p));
    EXPECT_EQ(TryLogon(p), 110u);
    // Destroying the last idle Channel ends one connection, and a logon must succeed once the
    // gateway notices.
    idle.pop_back();
    EXPECT_TRUE(LogonSoon(p)) << "the ended connection's place was not given free";
    prog.Close();
    EXPECT_TRUE(LogonSoon(p)) << "the ended registration's place was not given free";
}

// A connection that became a registration holds one place, also in the moment its thread
// still runs after the registration was counted: held open here, a client gets the other place.
TEST_F(RawGateway, ARegistrationWhoseThreadStillEndsHoldsOnePlace) {
    sapsim::GatewayOptions o = Options();
    o.max_sessions = 2;
    o.greeting_timeout_ms = 120000;
    std::promise<void> reached, release;
    std::shared_future<void> released = release.get_future().share();
    // The hook runs on the registration's thread after it was counted. It signals reached and then
    // blocks on the shared future until the test releases it.
    o.after_registration = [&reached, released] {
        reached.set_value();
        released.wait();
    };
    sapsim::Gateway limited(o, modules);
    // Let go before the gateway stops, whatever fails.
    struct Release {
        std::promise<void>& promise;
        // letGo is declared after limited, so it is destroyed first and unblocks the hook before
        // the gateway stops.
        ~Release() { promise.set_value(); }
    } letGo{release};
    const std::uint16_t p = limited.Start();
    Channel prog = Channel::Connect("127.0.0.1", p);
    prog.Send(Kind::Register, Encode(Register{"TESTPROG", {}}));
    ASSERT_EQ(prog.Receive(kMaxFrame, 10000).kind, Kind::RegisterOk);
    std::future<void> held = reached.get_future();
    velktest::Await(held, "the registration's thread");
    // With the thread held in the hook and only 2 places, the client still fits, which proves the
    // registration holds one place.
    EXPECT_EQ(TryLogon(p), 0u) << "the registration held two places";
}

// With one place and a greeting timeout of 100, a connection that sends nothing, part of a header
// or part of a logon must be closed without any frame.
TEST_F(RawGateway, AGreetingThatIsNotCompleteInTimeEndsTheConnection) {
    sapsim::GatewayOptions o = Options();
    o.greeting_timeout_ms = 100;
    o.max_sessions = 1;
    sapsim::Gateway impatient(o, modules);
    const std::uint16_t p = impatient.Start();
    const std::string logon = Encode(Logon{"100", "DEMO", "pw", "E", {}});
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"part of a header", EncodeHeader(Kind::Logon, logon.size()).substr(0, 2)},
        {"part of a logon", EncodeHeader(Kind::Logon, logon.size()) + logon.substr(0, 5)},
    };
    for (const Case& c : cases) {
        // The one place may still be held by the logon before, which ends a moment later.
        std::string refusal;
        // A busy answer (group 110) means the previous case's connection still holds the place, so
        // the attempt repeats. Any other frame is recorded as wrong, and a close by the partner is
        // the wanted ending.
        const bool ended = velktest::WaitUntil([&] {
            Channel ch = Channel::Connect("127.0.0.1", p);
            ch.SendBytes(c.bytes);
            try {
                Frame f = ch.Receive(kMaxFrame, 10000);
                if (f.kind != Kind::Abort || DecodeAbort(f.payload).group != 110u) {
                    refusal = "an answer other than busy";
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            } catch (const ConnectionClosed& e) {
                EXPECT_STREQ(e.what(), "connection closed by the partner") << c.what;
                return true;
            }
        });
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(refusal, "") << c.what;
        // After each case, the single place must become free again.
        EXPECT_TRUE(LogonSoon(p)) << c.what;  // the one place is free again
    }
}

// The replaced start_thread throws a system_error for the second connection only. That connection
// gets group 106, and the third logs on normally.
TEST_F(RawGateway, AConnectionWithoutAThreadIsRefusedAndTheGatewayGoesOn) {
    sapsim::GatewayOptions o = Options();
    std::atomic<int> started{0};
    o.start_thread = [&started](std::function<void()> run) {
        // started counts every call to start_thread, so exactly the second call throws.
        if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(run));
    };
    sapsim::Gateway starved(o, modules);
    const std::uint16_t p = starved.Start();
    EXPECT_EQ(TryLogon(p), 0u);
    EXPECT_EQ(TryLogon(p), 106u);
    EXPECT_EQ(TryLogon(p), 0u);
}

// The program never answers. CallRegistered must fail with an error mentioning 'in time', the
// registration must be dropped, and the program sees the call and then a closed connection.
TEST_F(RawGateway, AProgramThatDoesNotAnswerInTimeFailsTheCallAndIsDropped) {
    sapsim::GatewayOptions o = Options();
    o.reply_timeout_ms = 200;
    sapsim::Gateway g(o, modules);
    const std::uint16_t p = g.Start();
    Channel prog = Channel::Connect("127.0.0.1", p);
    prog.Send(Kind::Register, Encode(Register{"TESTPROG", {}}));
    ASSERT_EQ(prog.Receive(kMaxFrame, 10000).kind, Kind::RegisterOk);
    Call call;
    call.function = "Z_ANY";
    call.tid = "0000000000000000000000AA";
    auto result = std::async(std::launch::async, [&] { return g.CallRegistered("TESTPROG", call); });
    // Bounding the wait at 30 seconds makes a gateway that ignores its timeout fail here, instead
    // of hanging inside Await.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the gateway still waits";
    const sapsim::OutboundResult r = velktest::Await(result, "the gateway's call");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("in time"), std::string::npos) << r.error;
    EXPECT_EQ(g.RegistrationCount("TESTPROG"), 0u);
    EXPECT_EQ(DecodeCall(prog.Receive(kMaxFrame, 10000).payload).tid, call.tid);  // the call did go out
    EXPECT_THROW(prog.Receive(kMaxFrame, 10000), ConnectionClosed);
}

// allowed_peers lists only an address other than the loopback used here, so both a registration
// and a logon are aborted and nothing gets registered.
TEST_F(RawGateway, RegistrationFromUnlistedPeerIsRefused) {
    EchoModules m;
    sapsim::GatewayOptions o = Options();
    o.allowed_peers = {"192.0.2.1"};
    sapsim::Gateway limited(o, m);
    std::uint16_t p = limited.Start();
    Channel prog = Channel::Connect("127.0.0.1", p);
    prog.Send(Kind::Register, Encode(Register{"TESTPROG", {}}));
    EXPECT_EQ(prog.Receive().kind, Kind::Abort);
    Channel client = Channel::Connect("127.0.0.1", p);
    client.Send(Kind::Logon, Encode(Logon{"100", "DEMO", "pw", "E", {}}));
    EXPECT_EQ(client.Receive().kind, Kind::Abort);
    EXPECT_EQ(limited.RegistrationCount("TESTPROG"), 0u);
}

}  // namespace
