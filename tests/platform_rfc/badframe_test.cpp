// A partner that breaks the protocol: the library closes the connection with group 107.
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "rfcapi.h"
#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"
#include "velk/rfc/timeouts.h"
#include "velktest/await.h"

namespace {

using namespace velk::rfc;

// Plays the gateway: accepts the logon, reads one call and answers with the given bytes.
class FakeGateway {
public:
    // Binds to port 0 so the system picks a free port, and starts Run only after binding, so
    // Port() is valid as soon as the constructor returns.
    explicit FakeGateway(std::string answer) : m_answer(std::move(answer)) {
        m_listener.Bind("127.0.0.1", 0);
        m_thread = std::async(std::launch::async, [this] { Run(); });
    }
    // Shutdown comes before the wait so that a Run still blocked on the listener or channel can
    // return; waiting keeps the thread from touching members after they are destroyed.
    ~FakeGateway() {
        m_listener.Shutdown();
        m_thread.wait();
    }
    std::uint16_t Port() const { return m_listener.Port(); }
    std::string received_abort;

private:
    // Any exception from the channel ends the run quietly, so each case is judged only by what the
    // library reports.
    void Run() {
        try {
            Channel c = m_listener.Accept();
            c.Receive();  // logon
            c.Send(Kind::LogonOk, Encode(Welcome{}));
            c.Receive();  // the call
            // The answer goes out as raw bytes with no header added, so each case carries its own
            // header, which may be broken.
            c.SendBytes(m_answer);
            Frame f = c.Receive();
            if (f.kind == Kind::Abort) received_abort = DecodeAbort(f.payload).text;
            // Keeps the connection open, so it is the library and not the fake that ends it.
            c.Receive();  // until the library closes
        } catch (const std::exception&) {
        }
    }
    std::string m_answer;
    Listener m_listener;
    std::future<void> m_thread;
};

// Builds a header that states the payload's real size; the oversized case bypasses this to state a
// length of its own.
std::string Frame(Kind kind, const std::string& payload) { return EncodeHeader(kind, payload.size()) + payload; }

TEST(BadFrame, EachKindClosesTheConnectionWithProtocolError) {
    // Reply seq 1, status exception, a 31-character exception name.
    std::string name31 = std::string("\x01\x00\x00\x00\x01\x1f", 6) + std::string(31, 'E') + std::string(8, '\0');
    // A call from the partner with a TID in lower case.
    std::string call = Encode(Call{1, "F", "", {}, {}, {}});
    // Overwrites the one byte after the function name F with a byte 1 and a 24-character TID whose
    // letters are lower case, so the only fault in this call is its TID.
    call.replace(call.find('F') + 1, 1, std::string("\x01") + "0123456789abcdef01234567");
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"oversized frame", std::string("\x01\x00\x00\x04\x06", 5)},
        {"31-character name", Frame(Kind::Reply, name31)},
        {"bad TID", Frame(Kind::Call, call)},
        {"reply to another call", Frame(Kind::Reply, Encode(Reply{}))},  // seq 0, the call had 1
        {"truncated table", Frame(Kind::Reply, std::string("\x01\x00\x00\x00\x00" "\x00\x00\x00\x00" "\x01\x00\x00\x00"
                                                           "\x01T" "\x04\x00\x00\x00" "\xff\xff\x00\x00", 23))},
    };
    // Each case gets a fresh gateway and connection. The library must fail the call as
    // COMMUNICATION_FAILURE in group RFC_ERROR_PROTOCOL, and then drop the handle.
    for (const Case& c : cases) {
        FakeGateway fake(c.bytes);
        std::string cs = "TYPE=3 CLIENT=1 USER=U PASSWD=p LANG=E ASHOST=127.0.0.1 GWSERV=" + std::to_string(fake.Port());
        RFC_HANDLE h = RfcOpenEx(cs.c_str(), nullptr);
        ASSERT_NE(h, RFC_HANDLE_NULL) << c.what;
        char* exception = nullptr;
        EXPECT_EQ(RfcCallReceive(h, "F", nullptr, nullptr, nullptr, &exception), RFC_SYS_EXCEPTION) << c.what;
        EXPECT_STREQ(exception, "COMMUNICATION_FAILURE") << c.what;
        RFC_ERROR_INFO_EX e{};
        RfcLastErrorEx(&e);
        EXPECT_EQ(e.group, RFC_ERROR_PROTOCOL) << c.what << ": " << e.message;
        EXPECT_EQ(RfcCall(h, "F", nullptr, nullptr), RFC_FAILURE) << c.what;  // the handle is gone
    }
}

TEST(BadFrame, AGatewayOfAnotherProtocolVersionIsRefusedAtOpen) {
    Listener listener;
    listener.Bind("127.0.0.1", 0);
    auto gateway = std::async(std::launch::async, [&] {
        Channel c = listener.Accept();
        // The 30-second limit keeps the gateway thread from blocking forever if the library never
        // logs on.
        c.Receive(kMaxFrame, 30000);  // logon
        Welcome newer;
        newer.version = 3;
        c.Send(Kind::LogonOk, Encode(newer));
        try {
            c.Receive(kMaxFrame, 30000);  // until the library closes
        } catch (const std::exception&) {
        }
    });
    RFC_ERROR_INFO_EX e{};
    const std::string cs = "TYPE=3 CLIENT=1 USER=U PASSWD=p LANG=E ASHOST=127.0.0.1 GWSERV=" + std::to_string(listener.Port());
    EXPECT_EQ(RfcOpenEx(cs.c_str(), &e), RFC_HANDLE_NULL);
    EXPECT_EQ(e.group, RFC_ERROR_PROTOCOL);
    EXPECT_STREQ(e.message, "protocol error: protocol version 3 is not spoken here (only 2)");
    // get waits for the gateway thread before the listener is destroyed and rethrows anything it
    // threw outside its try.
    gateway.get();
}

}  // namespace

namespace {

// A program registered at a gateway that the test plays, with the library's waits shortened.
struct StallingGateway : ::testing::Test {
    // The timeouts are set before RfcAcceptExt so the registration already uses them. The accept
    // thread starts first because RfcAcceptExt waits for the RegisterOk answer.
    StallingGateway() {
        SetTimeouts({20, 300, 30000});  // listen, frame, welcome
        listener.Bind("127.0.0.1", 0);
        auto accepted = std::async(std::launch::async, [this] {
            Channel c = listener.Accept();
            c.Receive();  // registration
            c.Send(Kind::RegisterOk, Encode(Welcome{}));
            return c;
        });
        h = RfcAcceptExt(("-a PROG -g 127.0.0.1 -x " + std::to_string(listener.Port())).c_str());
        gateway = velktest::Await(accepted, "the registration at the stalling gateway");
    }
    // Restores the default timeouts so later tests run with the normal waits.
    ~StallingGateway() override {
        RfcClose(h);
        SetTimeouts(Timeouts{});
    }
    Listener listener;
    RFC_HANDLE h = RFC_HANDLE_NULL;
    Channel gateway;  // the gateway's end
};

// RfcListen until it reports something other than RFC_RETRY, at most `times` calls.
RFC_RC ListenUntilSomething(RFC_HANDLE h, int times) {
    RFC_RC rc = RFC_RETRY;
    // If all calls return RFC_RETRY, or times is zero or less, RFC_RETRY is returned.
    for (int i = 0; i < times && rc == RFC_RETRY; ++i) rc = RfcListen(h);
    return rc;
}

TEST_F(StallingGateway, ListenReportsWholeHeadersOnlyAndDispatchBoundsTheRestOfAFrame) {
    ASSERT_NE(h, RFC_HANDLE_NULL);
    const std::string call = Encode(Call{1, "Z_STALL", "", {}, {}, {}});
    const std::string frame = EncodeHeader(Kind::Call, call.size()) + call;

    // Two bytes of the header alone must not count as a request.
    gateway.SendBytes(frame.substr(0, 2));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(RfcListen(h), RFC_RETRY) << "two bytes of a header are no request";
    // These bytes complete the header and add three bytes of the payload. A whole header is enough
    // for RfcListen to report RFC_OK even though the payload is incomplete.
    gateway.SendBytes(frame.substr(2, kHeaderSize - 2 + 3));  // the header and three bytes of the call
    ASSERT_EQ(ListenUntilSomething(h, 1000), RFC_OK);

    // Runs in another thread so that a dispatch that never returns shows up as a failed 30-second
    // wait rather than a hung test; h is captured by value.
    auto dispatched = std::async(std::launch::async, [h = h] {
        RFC_RC rc = RfcDispatch(h);
        RFC_ERROR_INFO_EX e{};
        RfcLastErrorEx(&e);
        return std::make_pair(rc, std::string(e.message));
    });
    ASSERT_EQ(dispatched.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "RfcDispatch waits on";
    const auto [rc, message] = velktest::Await(dispatched, "RfcDispatch");
    EXPECT_EQ(rc, RFC_CLOSED);
    EXPECT_EQ(message, "no complete frame from the partner in time");
    // Once dispatch has closed the connection, RfcListen keeps reporting it as closed.
    EXPECT_EQ(RfcListen(h), RFC_CLOSED);
}

// Unlike a malformed frame, a header that never completes ends in group RFC_ERROR_COMMUNICATION,
// not RFC_ERROR_PROTOCOL.
TEST_F(StallingGateway, AHeaderThatStaysAPartClosesTheRegistration) {
    ASSERT_NE(h, RFC_HANDLE_NULL);
    gateway.SendBytes(std::string("\x10\x00", 2));
    EXPECT_EQ(ListenUntilSomething(h, 1000), RFC_CLOSED);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_EQ(e.group, RFC_ERROR_COMMUNICATION);
}

}  // namespace
