// sapsim on a loopback socket, met at the frame level of the wire protocol: clients that log on
// and call, and a registered program that receives IDocs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "loopback_sapsim.h"
#include "velk/rfc/channel.h"
#include "velk/rfc/messages.h"
#include "velktest/await.h"
#include "velktest/tempdir.h"

namespace rfc = velk::rfc;
using sapsim::Fault;

namespace {

using sapsimtest::Demo;

// Fixture over the loopback server: each instance writes its call log to calls.log in its own dir.
// With withInbox it also gets an inbox directory whose files go to the program ZVKRECV.
struct Sapsim : sapsimtest::LoopbackSapsim {
    explicit Sapsim(bool withInbox = false, std::vector<std::string> allow = {}) {
        sapsim::ServeOptions o = DefaultOptions();
        o.allow = std::move(allow);
        o.log = (dir / "calls.log").string();
        if (withInbox) {
            o.inbox = (dir / "inbox").string();
            o.sendTo = "ZVKRECV";
            // 3600000 milliseconds is one hour, far longer than any test here runs.
            o.pollMilliseconds = 3600000;  // the test polls itself
        }
        Start(o);
    }

    // Opens a fresh connection for every logon and hands back the first answer frame through the
    // out parameter. The caller can check for LogonOk or Abort and still hold the open channel.
    rfc::Channel Logon(const std::string& password, rfc::Frame& answer) const {
        rfc::Channel c = rfc::Channel::Connect("127.0.0.1", port);
        c.Send(rfc::Kind::Logon, rfc::Encode(rfc::Logon{"100", "demo", password, "E", {}}));
        answer = c.Receive();
        return c;
    }
    // A logon that is not answered with LogonOk is recorded as a non-fatal failure. The channel is
    // returned either way, so the test goes on and later expectations show what followed.
    rfc::Channel LoggedOn() const {
        rfc::Frame f;
        rfc::Channel c = Logon(DemoPassword(), f);
        EXPECT_EQ(f.kind, rfc::Kind::LogonOk);
        return c;
    }
    // Takes the first user of the Demo repository; at(0) throws if the repository lists no users.
    static std::string DemoPassword() { return Demo().Users().at(0).password; }
};

// Sends one call and blocks for exactly one frame. A kind other than Reply or a mismatched seq is
// recorded, but the decoded reply is still returned.
rfc::Reply CallOn(rfc::Channel& c, rfc::Call call) {
    // Shared by every CallOn in the test binary: the first call gets seq 100, the next 101, and so
    // on. No two calls on any channel carry the same seq.
    static std::atomic<std::uint32_t> seq{100};
    call.seq = seq++;
    c.Send(rfc::Kind::Call, rfc::Encode(call));
    const rfc::Frame f = c.Receive();
    EXPECT_EQ(f.kind, rfc::Kind::Reply);
    rfc::Reply r = rfc::DecodeReply(f.payload);
    EXPECT_EQ(r.seq, call.seq);
    return r;
}

// Leaves seq and tid at their defaults. CallOn sets seq; tRFC tests set tid themselves.
rfc::Call MakeCall(const std::string& function, std::vector<rfc::Value> values = {},
                   std::vector<rfc::Table> tables = {}) {
    rfc::Call c;
    c.function = function;
    c.values = std::move(values);
    c.tables = std::move(tables);
    return c;
}

// Reads four bytes at offset in the machine's byte order; memcpy avoids an unaligned read. The
// caller must ensure offset + 4 does not pass the row's end, since no bounds check is made.
std::int32_t Int(std::string_view row, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, row.data() + offset, 4);
    return v;
}

// Builds a ZVKORD01 IDoc of release 46C with one control and one data record. Each record starts
// from its structure's initial record from Demo, and fields are then written by name. The same
// docnum in both records ties the data record to its control record. The dereferences assume Demo
// defines both structures and every named field.
sapsim::FlatIdoc Idoc(const std::string& docnum) {
    const sapsim::Structure& dc = *Demo().FindStructure("EDI_DC40");
    const sapsim::Structure& dd = *Demo().FindStructure("EDI_DD40");
    sapsim::FlatIdoc idoc;
    idoc.type = "ZVKORD01";
    idoc.release = "46C";
    idoc.control = sapsim::InitialRecord(dc.fields, dc.length);
    sapsim::PutText(idoc.control, *dc.FindField("DOCNUM"), docnum);
    sapsim::PutText(idoc.control, *dc.FindField("IDOCTYP"), "ZVKORD01");
    sapsim::PutText(idoc.control, *dc.FindField("DOCREL"), "46C");
    std::string row = sapsim::InitialRecord(dd.fields, dd.length);
    sapsim::PutText(row, *dd.FindField("DOCNUM"), docnum);
    sapsim::PutText(row, *dd.FindField("SEGNAM"), "Z2VKHDR000");
    sapsim::PutText(row, *dd.FindField("SDATA"), "4711");
    idoc.data.push_back(row);
    return idoc;
}

}  // namespace

// Covers an accepted logon, a wrong password answered by Abort group 103, and the RefuseLogon
// switch. The switch refuses only the next logon, so the one after it succeeds again. The log
// records the logon but neither password.
TEST(SapsimServer, LogonOkRefusedAndNoPasswordInTheLog) {
    Sapsim s;
    rfc::Frame answer;
    rfc::Channel ok = s.Logon(Sapsim::DemoPassword(), answer);
    ASSERT_EQ(answer.kind, rfc::Kind::LogonOk);
    EXPECT_EQ(rfc::DecodeWelcome(answer.payload).system.release, "46C");

    rfc::Channel wrong = s.Logon("not-the-password", answer);
    ASSERT_EQ(answer.kind, rfc::Kind::Abort);
    EXPECT_EQ(rfc::DecodeAbort(answer.payload).group, 103u);

    // Armed without a count; the two logons that follow show it takes effect exactly once.
    s.server->FaultSwitches().Arm(Fault::RefuseLogon);
    rfc::Channel refused = s.Logon(Sapsim::DemoPassword(), answer);
    EXPECT_EQ(answer.kind, rfc::Kind::Abort);
    rfc::Channel again = s.Logon(Sapsim::DemoPassword(), answer);
    EXPECT_EQ(answer.kind, rfc::Kind::LogonOk);

    // A value that holds the password text is data; the logon's password never appears.
    CallOn(ok, MakeCall("STFC_CONNECTION", {{"REQUTEXT", "hello"}}));
    // Stopping first means the log is read after the server is done with it.
    s.server->Stop();
    const std::string log = velktest::ReadFile(s.dir / "calls.log");
    EXPECT_NE(log.find("LOGON client=\"100\" user=\"demo\""), std::string::npos) << log;
    EXPECT_NE(log.find("refused: Name or password is incorrect"), std::string::npos) << log;
    EXPECT_NE(log.find("VALUE REQUTEXT \"hello\""), std::string::npos) << log;
    EXPECT_EQ(log.find(Sapsim::DemoPassword()), std::string::npos) << log;
    EXPECT_EQ(log.find("not-the-password"), std::string::npos) << log;
    // Masked with perms::all, the mode must be exactly owner read and write (0600), so no group or
    // other bit is set.
    EXPECT_EQ(std::filesystem::status(s.dir / "calls.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The allow list guards registrations as well as logons. Both refusals are Abort frames on a
// connection that was accepted at the socket level.
TEST(SapsimServer, OnlyAllowedPeersLogOnOrRegister) {
    Sapsim elsewhere(false, {"10.11.12.13"});
    rfc::Frame answer;
    rfc::Channel c = elsewhere.Logon(Sapsim::DemoPassword(), answer);
    EXPECT_EQ(answer.kind, rfc::Kind::Abort);
    rfc::Channel r = rfc::Channel::Connect("127.0.0.1", elsewhere.port);
    r.Send(rfc::Kind::Register, rfc::Encode(rfc::Register{"ZVKRECV", {}}));
    EXPECT_EQ(r.Receive().kind, rfc::Kind::Abort);

    Sapsim here(false, {"10.11.12.13", "127.0.0.1"});
    rfc::Channel ok = here.Logon(Sapsim::DemoPassword(), answer);
    EXPECT_EQ(answer.kind, rfc::Kind::LogonOk);

    // Every registration is in the call log with its program ID and peer, accepted or not:
    // registering takes no password, so the log is how one sees who took a program ID.
    rfc::Channel taken = rfc::Channel::Connect("127.0.0.1", here.port);
    taken.Send(rfc::Kind::Register, rfc::Encode(rfc::Register{"ZVKRECV", {}}));
    EXPECT_EQ(taken.Receive().kind, rfc::Kind::RegisterOk);
    elsewhere.server->Stop();
    here.server->Stop();
    const std::string refused = velktest::ReadFile(elsewhere.dir / "calls.log");
    // The expected line begins with a space and ends with a newline. It matches after any prefix,
    // and the refusal text must make up the rest of the line.
    EXPECT_NE(refused.find(" REGISTER program=\"ZVKRECV\" peer=127.0.0.1 refused: registration from 127.0.0.1 is not "
                           "allowed\n"),
              std::string::npos)
        << refused;
    const std::string accepted = velktest::ReadFile(here.dir / "calls.log");
    EXPECT_NE(accepted.find(" REGISTER program=\"ZVKRECV\" peer=127.0.0.1 accepted\n"), std::string::npos) << accepted;
}

// The caller chooses the PARAMS row width (168 here). The reply keeps that width and describes
// STFC_CONNECTION in three rows: the first row starts with the nine bytes IREQUTEXT and holds the
// native int 255 at offset 60.
TEST(SapsimServer, ModuleRowsTravelAtTheCallersWidth) {
    Sapsim s;
    rfc::Channel c = s.LoggedOn();
    rfc::Table params{"PARAMS", 168, ""};
    const rfc::Reply r = CallOn(c, MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", "STFC_CONNECTION"}}, {params}));
    ASSERT_EQ(r.status, rfc::Reply::Status::Ok);
    ASSERT_EQ(r.tables.size(), 1u);
    EXPECT_EQ(r.tables[0].width, 168u);
    ASSERT_EQ(r.tables[0].RowCount(), 3u);
    EXPECT_EQ(r.tables[0].Row(0).substr(0, 9), "IREQUTEXT");
    EXPECT_EQ(Int(r.tables[0].Row(0), 60), 255);

    // Each special function yields a different reply status: an exception with its name,
    // FUNCTION_NOT_FOUND for an unserved name, and SystemFailure for Z_SAPSIM_ABORT.
    const rfc::Reply raise = CallOn(c, MakeCall("Z_SAPSIM_RAISE"));
    EXPECT_EQ(raise.status, rfc::Reply::Status::Exception);
    EXPECT_EQ(raise.exception, "SAPSIM_TEST_EXCEPTION");
    const rfc::Reply unknown = CallOn(c, MakeCall("Z_NOT_SERVED"));
    EXPECT_EQ(unknown.exception, "FUNCTION_NOT_FOUND");
    const rfc::Reply abort = CallOn(c, MakeCall("Z_SAPSIM_ABORT"));
    EXPECT_EQ(abort.status, rfc::Reply::Status::SystemFailure);
}

// tRFC with a fixed TID. FailAfterExecute makes the first reply a SystemFailure after the IDoc was
// stored, and two resends of the same call both answer Ok. Exactly one IDoc is received and
// exactly one .idoc file lands in outbox, so the TID is executed once.
TEST(SapsimServer, TheSameTidTwiceIsExecutedOnce) {
    Sapsim s;
    rfc::Channel c = s.LoggedOn();
    const sapsim::FlatIdoc idoc = Idoc("1");
    rfc::Table control{"IDOC_CONTROL_REC_40", 524, ""};
    control.AddRow(idoc.control);
    rfc::Table data{"IDOC_DATA_REC_40", 1063, ""};
    data.AddRow(idoc.data[0]);
    rfc::Call call = MakeCall("IDOC_INBOUND_ASYNCHRONOUS", {}, {control, data});
    // Reused unchanged by all three sends and by the TConfirm below.
    call.tid = "C0FFEE0123456789ABCDEF01";
    // The first answer is lost after the IDoc was stored: the caller sends again.
    s.server->FaultSwitches().Arm(Fault::FailAfterExecute);
    EXPECT_EQ(CallOn(c, call).status, rfc::Reply::Status::SystemFailure);
    EXPECT_EQ(CallOn(c, call).status, rfc::Reply::Status::Ok);
    EXPECT_EQ(CallOn(c, call).status, rfc::Reply::Status::Ok);
    EXPECT_EQ(s.server->Received().ReceivedIdocs().size(), 1u);
    int files = 0;
    // Only files with the .idoc extension count, so other files in outbox do not affect the
    // result.
    for (const auto& f : std::filesystem::directory_iterator(s.dir / "outbox"))
        files += f.path().extension() == ".idoc";
    EXPECT_EQ(files, 1);

    // The confirmation has its own seq, 900, and is answered with a Reply frame; afterwards the
    // server reports the TID as confirmed.
    rfc::TConfirm confirm{900, call.tid};
    c.Send(rfc::Kind::TConfirm, rfc::Encode(confirm));
    EXPECT_EQ(c.Receive().kind, rfc::Kind::Reply);
    EXPECT_TRUE(s.server->Received().WasConfirmed(call.tid));
}

// The frame is built by hand to declare 8000000 values. The server answers with Abort group 107,
// naming the count against the limit of 10000. A new connection is then still served, and the log
// stays under 100000 bytes, which 8 million logged values could not.
TEST(SapsimServer, AFrameOfMillionsOfEmptyValuesIsRefusedAndSapsimServesOn) {
    Sapsim s;
    rfc::Channel c = s.LoggedOn();
    std::string payload;
    rfc::Writer w(payload);
    w.U32(1);
    w.Short("STFC_CONNECTION");
    w.U8(0);
    w.U32(8000000);
    // 8000000 values of 7 bytes each make a payload of 56000000 bytes.
    for (int i = 0; i < 8000000; ++i) payload.append("\x01V\0\0\0\0\0", 7);  // name V, type C, no bytes
    // The header is encoded separately and sent raw, bypassing Encode(Call).
    c.SendBytes(rfc::EncodeHeader(rfc::Kind::Call, payload.size()) + payload);
    const rfc::Frame f = c.Receive(rfc::kMaxFrame, 60000);
    ASSERT_EQ(f.kind, rfc::Kind::Abort);
    const rfc::Abort abort = rfc::DecodeAbort(f.payload);
    EXPECT_EQ(abort.group, 107u);
    EXPECT_EQ(abort.text, "8000000 values exceed the limit of 10000");

    rfc::Channel next = s.LoggedOn();
    EXPECT_EQ(CallOn(next, MakeCall("STFC_CONNECTION", {{"REQUTEXT", "hello"}})).status, rfc::Reply::Status::Ok);
    EXPECT_LT(std::filesystem::file_size(s.dir / "calls.log"), 100000u);
}

// Armed with count 1 for STFC_CONNECTION only, the switch makes the server drop the connection
// instead of replying. Receive then throws ConnectionClosed.
TEST(SapsimServer, FaultSwitchClosesTheConnectionMidCall) {
    Sapsim s;
    rfc::Channel c = s.LoggedOn();
    s.server->FaultSwitches().Arm(Fault::CloseMidCall, 1, "STFC_CONNECTION");
    rfc::Call call = MakeCall("STFC_CONNECTION");
    call.seq = 1;
    c.Send(rfc::Kind::Call, rfc::Encode(call));
    EXPECT_THROW(c.Receive(), rfc::ConnectionClosed);
}

namespace {

// A registered program at the frame level: answers each IDoc call, asking sapsim for the
// interface over the same connection first, as a receiving program does.
struct Receiver {
    // The connection that registered as ZVKRECV; it carries calls in both directions.
    rfc::Channel channel;
    // The TID of each incoming call in arrival order, retries included, so a repeated TID shows up
    // twice.
    std::vector<std::string> tids;
    // The TIDs of the TConfirm frames, in arrival order.
    std::vector<std::string> confirmed;
    // Row count of the first table of each incoming call, taken as its control records.
    std::vector<std::size_t> controlRows;
    // Row count of the PARAMS table in the reply to each nested interface call, or 0 when that
    // reply has no table.
    std::vector<std::uint32_t> nestedParamRows;
    // Number of incoming calls still to be answered with SystemFailure before answers turn to Ok.
    int failFirst = 0;

    // Registers on its own connection. Only RegisterOk is checked; whether the server already
    // counts the registration is awaited separately by the tests.
    explicit Receiver(std::uint16_t port) : channel(rfc::Channel::Connect("127.0.0.1", port)) {
        channel.Send(rfc::Kind::Register, rfc::Encode(rfc::Register{"ZVKRECV", {}}));
        EXPECT_EQ(channel.Receive().kind, rfc::Kind::RegisterOk);
    }

    // Serves until the given number of confirmations arrived or the connection ends.
    void Serve(std::size_t confirmations) {
        // Nested calls are numbered from 5000 on this channel, apart from CallOn's counter.
        std::uint32_t seq = 5000;
        try {
            while (confirmed.size() < confirmations) {
                if (!channel.WaitReadable(60000)) return;  // a hang guard, not a timing check
                const rfc::Frame f = channel.Receive();
                // A confirmation is answered with an empty Reply that carries the confirmation's
                // seq, and it counts towards the loop's end.
                if (f.kind == rfc::Kind::TConfirm) {
                    const rfc::TConfirm t = rfc::DecodeTConfirm(f.payload);
                    confirmed.push_back(t.tid);
                    rfc::Reply ok;
                    ok.seq = t.seq;
                    channel.Send(rfc::Kind::Reply, rfc::Encode(ok));
                    continue;
                }
                // Any frame other than TConfirm or Call ends serving.
                if (f.kind != rfc::Kind::Call) return;
                const rfc::Call call = rfc::DecodeCall(f.payload);
                tids.push_back(call.tid);
                controlRows.push_back(call.tables.at(0).RowCount());
                // The nested call goes out on the same channel before the incoming call is
                // answered, so the server must serve a call from the program while its own call
                // waits. Width 208 differs from the 168 used above.
                rfc::Call nested = MakeCall("RFC_GET_FUNCTION_INTERFACE", {{"FUNCNAME", call.function}},
                                            {rfc::Table{"PARAMS", 208, ""}});
                nested.seq = seq++;
                channel.Send(rfc::Kind::Call, rfc::Encode(nested));
                // The frame kind is not checked; the payload is decoded as a reply.
                const rfc::Reply n = rfc::DecodeReply(channel.Receive().payload);
                nestedParamRows.push_back(n.tables.empty() ? 0 : static_cast<std::uint32_t>(n.tables[0].RowCount()));
                // With failFirst 1, the first call sees 1 > 0 and gets SystemFailure, leaving 0.
                // The second sees 0 and gets Ok, and the count then keeps falling below zero, so
                // every later call is answered Ok.
                rfc::Reply r = failFirst-- > 0 ? rfc::Reply::SystemFailure("DB_ERROR", "database busy") : rfc::Reply{};
                r.seq = call.seq;
                channel.Send(rfc::Kind::Reply, rfc::Encode(r));
            }
        } catch (const rfc::ConnectionClosed&) {
        }
    }
};

}  // namespace

// The inbox file goes out, fails once with DB_ERROR, and is resent under the same TID. It is
// confirmed once and then moved to inbox/sent.
TEST(SapsimServer, InboxFileGoesToTheRegisteredProgramWithRetryAndConfirm) {
    Sapsim s(true);
    Receiver receiver(s.port);
    receiver.failFirst = 1;
    // Serve runs on its own thread because this thread drives PollInbox meanwhile.
    auto served = std::async(std::launch::async, [&] { receiver.Serve(1); });
    // PollInbox needs a registered ZVKRECV to send to. Waiting for the server's count keeps the
    // poll from running before the registration is known.
    ASSERT_TRUE(velktest::WaitUntil([&] { return s.server->RegistrationCount("ZVKRECV") != 0; }));
    sapsim::WriteFileAtomically(s.dir / "inbox" / "order.idoc", sapsim::FormatFlatFile(Idoc("7")));

    const sapsim::Inbox::PassResult pass = s.server->PollInbox();
    EXPECT_EQ(pass.sent, 1);
    velktest::Await(served, "the receiving program");
    ASSERT_EQ(receiver.tids.size(), 2u);  // failed once, then accepted under the same TID
    EXPECT_EQ(receiver.tids[0], receiver.tids[1]);
    EXPECT_EQ(receiver.confirmed, std::vector<std::string>{receiver.tids[0]});
    EXPECT_EQ(receiver.controlRows, (std::vector<std::size_t>{1, 1}));
    // Each of the two attempts asked for the interface of its function and got two PARAMS rows.
    EXPECT_EQ(receiver.nestedParamRows, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_TRUE(std::filesystem::exists(s.dir / "inbox" / "sent" / "order.idoc"));
}

// With a 200 ms reply timeout, the silent first registration costs one attempt. The second attempt
// goes to the Receiver and is confirmed.
TEST(SapsimServer, AReceiverThatStopsAnsweringCostsOneAttemptAndTheTidGoesAgain) {
    sapsimtest::LoopbackSapsim s;
    sapsim::ServeOptions o = s.DefaultOptions();
    o.replyTimeoutMilliseconds = 200;
    s.Start(o);
    // Registered first, so the first attempt goes to it; it takes the call and says nothing.
    rfc::Channel hung = rfc::Channel::Connect("127.0.0.1", s.port);
    hung.Send(rfc::Kind::Register, rfc::Encode(rfc::Register{"ZVKRECV", {}}));
    ASSERT_EQ(hung.Receive().kind, rfc::Kind::RegisterOk);
    Receiver receiver(s.port);
    auto served = std::async(std::launch::async, [&] { receiver.Serve(1); });
    // SendIdocs runs on its own thread so this thread can bound the wait to 60 seconds.
    auto sent = std::async(std::launch::async, [&] { return s.server->SendIdocs("ZVKRECV", {Idoc("3")}, sapsim::kRecords40); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "sapsim still waits for the hung receiver";
    const sapsim::IdocSender::Outcome out = sent.get();
    velktest::Await(served, "the receiving program");
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(out.attempts, 2);
    // The unanswered first call is still waiting on the hung socket. Its TID equals the outcome's,
    // so the second attempt reused the TID.
    EXPECT_EQ(rfc::DecodeCall(hung.Receive().payload).tid, out.tid);
    EXPECT_EQ(receiver.tids, std::vector<std::string>{out.tid});
    EXPECT_EQ(receiver.confirmed, std::vector<std::string>{out.tid});
}

// With CancelRegistration armed, the send fails and the registered program receives a Cancel frame
// on its connection.
TEST(SapsimServer, CancelledRegistrationEndsTheProgramsConnection) {
    Sapsim s;
    Receiver receiver(s.port);
    ASSERT_TRUE(velktest::WaitUntil([&] { return s.server->RegistrationCount("ZVKRECV") != 0; }));
    s.server->FaultSwitches().Arm(Fault::CancelRegistration);
    const auto out = s.server->SendIdocs("ZVKRECV", {Idoc("1")}, sapsim::kRecords40);
    EXPECT_FALSE(out.sent);
    const rfc::Frame f = receiver.channel.Receive();
    EXPECT_EQ(f.kind, rfc::Kind::Cancel);
}

// Runs the built executable. A bad repository exits with 1 and names the file and the key path,
// --help exits with 0, and an unknown option exits with 2. std::system returns a wait status,
// hence WEXITSTATUS.
TEST(SapsimServer, ExecutableNamesTheBadRepositoryAndHelps) {
    velktest::TempDir dir;
    // users[0].client is given as the number 100 where text is expected.
    dir.write("bad.json", "{\n  \"system\": { \"sysid\": \"X\", \"release\": \"46C\" },\n  \"users\": [ { \"client\": 100 } ]\n}\n");
    const std::string bin = (velktest::BinDir() / "sapsim").string();
    const std::string err = (dir / "err.txt").string();
    const int rc = std::system((bin + " serve --listen 127.0.0.1:0 --repo " + (dir / "bad.json").string() + " 2>" + err).c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    const std::string message = velktest::ReadFile(err);
    EXPECT_NE(message.find("bad.json: key users[0].client: a text is expected"), std::string::npos) << message;

    const std::string out = (dir / "help.txt").string();
    EXPECT_EQ(WEXITSTATUS(std::system((bin + " --help >" + out).c_str())), 0);
    EXPECT_NE(velktest::ReadFile(out).find("sapsim serve --repo FILE"), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(std::system((bin + " serve --repo x --bogus 2>/dev/null").c_str())), 2);
}

namespace {

// The executable as a child process; its first output line tells the port it took.
struct Child {
    // -1 means no running child: fork was not reached, or Stop already reaped it.
    pid_t pid = -1;
    // Read end of the child's standard output.
    FILE* out = nullptr;
    std::uint16_t port = 0;

    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            const std::string bin = (velktest::BinDir() / "sapsim").string();
            argv.push_back(const_cast<char*>(bin.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // Reached only if execv fails; _exit keeps the child from running on in the test's
            // code.
            _exit(127);
        }
        // The parent closes its copy of the write end, so reading sees end of file once the child
        // is gone.
        close(fds[1]);
        out = fdopen(fds[0], "r");
        char line[512] = {};
        if (out && fgets(line, sizeof line, out)) {
            const std::string text = line;
            const auto colon = text.rfind(':', text.find(" (release"));
            if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
        }
    }
    // Sends SIGTERM and returns the child's wait status for WIFEXITED checks, or -1 when no child
    // runs. Resetting pid and out makes a second call do nothing, which lets the destructor follow
    // an explicit Stop.
    int Stop() {
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            status = velktest::AwaitExit(pid, "sapsim after SIGTERM");
            pid = -1;
        }
        if (out) fclose(out);
        out = nullptr;
        return status;
    }
    ~Child() { Stop(); }
};

}  // namespace

TEST(SapsimServer, ExecutableSendsAnInboxFileToARegisteredProgram) {
    velktest::TempDir dir;
    Child child({"serve", "--listen", "127.0.0.1:0", "--repo",
                 sapsimtest::DemoRepositoryPath(), "--inbox", (dir / "in").string(),
                 "--send-to", "ZVKRECV", "--outbox", (dir / "out").string(), "--poll", "20", "--log",
                 (dir / "log").string()});
    ASSERT_NE(child.port, 0);
    Receiver receiver(child.port);
    // Copied under a dot name and then renamed, so the .idoc name appears only once the copy is
    // complete.
    std::filesystem::copy_file(velktest::SourceDir() / "demo" / "idoc" / "zvkord01-4711.idoc", dir / "in" / ".x.tmp");
    std::filesystem::rename(dir / "in" / ".x.tmp", dir / "in" / "order.idoc");
    receiver.Serve(1);  // returns once the TID is confirmed
    ASSERT_EQ(receiver.tids.size(), 1u);
    EXPECT_EQ(receiver.confirmed, receiver.tids);
    EXPECT_EQ(receiver.nestedParamRows, std::vector<std::uint32_t>{2});
    // The file moves to sent/ right after the confirmation.
    EXPECT_TRUE(velktest::WaitUntil([&] { return std::filesystem::exists(dir / "in" / "sent" / "order.idoc"); }));
    const int status = child.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = velktest::ReadFile(dir / "log");
    // The outgoing call is logged with its partner and the TID the receiver saw.
    EXPECT_NE(log.find("CALL OUT IDOC_INBOUND_ASYNCHRONOUS partner=ZVKRECV tid=" + receiver.tids[0]), std::string::npos) << log;
}

// SIGTERM while the inbox is being worked through: the call in flight ends, and no further
// file is tried (each would cost its attempts and their waits).
TEST(SapsimServer, ExecutableStopsBetweenTwoInboxFiles) {
    // Twenty inbox files and a program that takes the first call without answering. After SIGTERM
    // the executable exits with 0 and has logged exactly one outgoing call, the hung one, and all
    // twenty .idoc files are still in the inbox.
    velktest::TempDir dir;
    std::filesystem::create_directories(dir / "in");
    for (int i = 0; i < 20; ++i) {
        const std::string name = "order" + std::to_string(100 + i) + ".idoc";
        sapsim::WriteFileAtomically(dir / "in" / name, sapsim::FormatFlatFile(Idoc(std::to_string(i + 1))));
    }
    Child child({"serve", "--listen", "127.0.0.1:0", "--repo", sapsimtest::DemoRepositoryPath(), "--inbox",
                 (dir / "in").string(), "--send-to", "ZVKRECV", "--poll", "20", "--log", (dir / "log").string()});
    ASSERT_NE(child.port, 0);
    // A program that takes the first call and never answers it.
    rfc::Channel hung = rfc::Channel::Connect("127.0.0.1", child.port);
    hung.Send(rfc::Kind::Register, rfc::Encode(rfc::Register{"ZVKRECV", {}}));
    ASSERT_EQ(hung.Receive().kind, rfc::Kind::RegisterOk);
    ASSERT_TRUE(hung.WaitReadable(60000)) << "no call came";
    const std::string tid = rfc::DecodeCall(hung.Receive().payload).tid;
    const int status = child.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string log = velktest::ReadFile(dir / "log");
    std::size_t calls = 0;
    // Counts occurrences; searching from at + 1 moves past the match just found.
    for (std::size_t at = log.find("CALL OUT "); at != std::string::npos; at = log.find("CALL OUT ", at + 1)) ++calls;
    EXPECT_EQ(calls, 1u) << log;
    EXPECT_NE(log.find("tid=" + tid), std::string::npos) << log;
    int left = 0;
    // The iteration does not recurse, so only files still directly in in/ count, not any moved to
    // in/sent.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in")) left += entry.path().extension() == ".idoc";
    EXPECT_EQ(left, 20);
}

// --fault refuse-logon behaves like the in-process switch: the first logon gets Abort, and the
// second gets LogonOk. The user is given in capitals here, and that logon is accepted too.
TEST(SapsimServer, ExecutableArmsFaultSwitchesFromTheCommandLine) {
    Child child({"serve", "--listen", "127.0.0.1:0", "--repo",
                 sapsimtest::DemoRepositoryPath(), "--fault", "refuse-logon"});
    ASSERT_NE(child.port, 0);
    for (rfc::Kind expected : {rfc::Kind::Abort, rfc::Kind::LogonOk}) {
        rfc::Channel c = rfc::Channel::Connect("127.0.0.1", child.port);
        c.Send(rfc::Kind::Logon, rfc::Encode(rfc::Logon{"100", "DEMO", Sapsim::DemoPassword(), "E", {}}));
        EXPECT_EQ(c.Receive().kind, expected);
    }
}

namespace {

// Logs on to the child and calls STFC_CONNECTION; the answer's status, or nothing when the
// logon is refused.
std::optional<rfc::Reply::Status> LogonAndCall(std::uint16_t port) {
    // Both receives wait with 30000 as their limit. A refused logon returns nullopt; otherwise the
    // reply's status is returned.
    rfc::Channel c = rfc::Channel::Connect("127.0.0.1", port);
    c.Send(rfc::Kind::Logon, rfc::Encode(rfc::Logon{"100", "DEMO", Sapsim::DemoPassword(), "E", {}}));
    if (c.Receive(rfc::kMaxFrame, 30000).kind != rfc::Kind::LogonOk) return std::nullopt;
    rfc::Call call = MakeCall("STFC_CONNECTION", {{"REQUTEXT", "still there?"}});
    call.seq = 1;
    c.Send(rfc::Kind::Call, rfc::Encode(call));
    return rfc::DecodeReply(c.Receive(rfc::kMaxFrame, 30000).payload).status;
}

// waitpid with WNOHANG returns 0 only while the child is still running; if it has exited, this
// call reaps it.
bool Running(const Child& child) { return child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0; }

}  // namespace

// Sockets that never say a word fill the places only until the first frame is overdue: a real
// client gets in soon after, while they are still open.
TEST(SapsimServer, ExecutableFreesThePlacesOfSilentSockets) {
    // Three places and a 200 ms greeting timeout: the three silent sockets fill every place. A
    // logon is retried every 10 ms until one is accepted.
    Child child({"serve", "--listen", "127.0.0.1:0", "--repo", sapsimtest::DemoRepositoryPath(), "--max-sessions", "3",
                 "--greeting-timeout", "200"});
    ASSERT_NE(child.port, 0);
    std::vector<rfc::Channel> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(rfc::Channel::Connect("127.0.0.1", child.port));
    std::optional<rfc::Reply::Status> status;
    // The result of WaitUntil is not asserted; the expectation on status reports a failure.
    velktest::WaitUntil([&] {
        status = LogonAndCall(child.port);
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status.has_value();
    });
    EXPECT_EQ(status, rfc::Reply::Status::Ok) << "the silent sockets still hold every place";
}

// With 20 places, each connection from the 21st on is answered at once with Abort group 110,
// giving 1000 − 20 = 980 refusals. The executable keeps running and serves a logon once the 20
// held sockets close.
TEST(SapsimServer, ExecutableHoldsAThousandIdleConnectionsAndServesOn) {
    // The first 20 keep their places however long a loaded machine takes for the thousand.
    Child child({"serve", "--listen", "127.0.0.1:0", "--repo", sapsimtest::DemoRepositoryPath(), "--max-sessions", "20",
                 "--greeting-timeout", "600000"});
    ASSERT_NE(child.port, 0);
    std::vector<rfc::Channel> idle;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(rfc::Channel::Connect("127.0.0.1", child.port));
        // Those beyond the limit are refused at once; the others wait for a logon.
        if (i >= 20 && idle.back().WaitReadable(30000)) {
            const rfc::Frame f = idle.back().Receive(rfc::kMaxFrame, 30000);
            refused += f.kind == rfc::Kind::Abort && rfc::DecodeAbort(f.payload).group == 110;
            idle.pop_back();
        }
    }
    EXPECT_EQ(refused, 980);
    ASSERT_TRUE(Running(child));
    // Closing the 20 held sockets frees their places for the logon below.
    idle.clear();
    std::optional<rfc::Reply::Status> status;
    velktest::WaitUntil([&] {
        status = LogonAndCall(child.port);
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status.has_value();
    });
    EXPECT_EQ(status, rfc::Reply::Status::Ok);
    const int exit = child.Stop();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
}
