// Registered servers: dispatch, transaction hooks, nested calls, cancellation.
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rfc_fixture.h"
#include "velktest/await.h"
#include "velk/rfc/timeouts.h"

namespace {

using namespace rfctest;

// The hooks are plain functions, so the state they share with the tests is global; SetUp resets
// all four before each test.
std::mutex g_mutex;
// Guarded by g_mutex, since functions served on other threads also record events.
std::vector<std::string> g_events;
// Returned by OnCheck: 0 lets the function run, while 1 and -1 both skip it, 1 with an Ok reply
// and -1 with a system failure.
int g_check = 0;
std::string g_throw_in;  // "check", "commit", "rollback" or "confirm": that hook throws

void Event(const std::string& e) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(e);
}
// Returns a copy, so a test compares the events without holding the lock.
std::vector<std::string> Events() {
    std::lock_guard lock(g_mutex);
    return g_events;
}

void MaybeThrow(const char* hook) {
    // Throws std::logic_error, the type that ServeThrowing expects for hook failures.
    if (g_throw_in == hook) throw std::logic_error(hook);
}
int OnCheck(RFC_TID tid) {
    Event(std::string("check ") + tid);
    MaybeThrow("check");
    return g_check;
}
void OnCommit(RFC_TID tid) {
    Event(std::string("commit ") + tid);
    MaybeThrow("commit");
}
void OnRollback(RFC_TID tid) {
    Event(std::string("rollback ") + tid);
    MaybeThrow("rollback");
}
void OnConfirm(RFC_TID tid) {
    Event(std::string("confirm ") + tid);
    MaybeThrow("confirm");
}

// Reads IN (8) and table LINES (entry width 4, created by the library), answers OUT and LINES.
RFC_RC Answering(RFC_HANDLE h) {
    char name[31];
    RfcGetName(h, name);
    char in[8];
    char missing[3] = {'o', 'l', 'd'};
    RFC_INT number = 99;
    // Each entry is name, name length, type, length and buffer, and the empty entry ends the list;
    // MISSING and NUMBER are not in IdocCall, and their buffers start as "old" and 99 so the next
    // check sees whether the library reset them.
    RFC_PARAMETER importing[] = {{"IN", 2, TYPC, 8, in}, {"MISSING", 7, TYPC, 3, missing}, {"NUMBER", 6, TYPINT, 4, &number}, {}};
    // ITAB_NULL has the library create LINES with entries of width 4, so the gateway's six-byte
    // rows "row1xx" and "row2" arrive cut to "row1" and "row2".
    RFC_TABLE tables[] = {{"LINES", 5, TYPC, 4, ITAB_NULL, 0, 0}, {}};
    if (RfcGetData(h, importing, tables) != RFC_OK) return RFC_FAILURE;
    // Imports the caller did not send get their initial value, not what the buffer held.
    if (std::string(missing, 3) != "   " || number != 0) Event("stale import");
    // With IdocCall this gives "function Z_IDOC IN=abc      rows=2 width=4", with IN padded with
    // blanks to its 8 bytes.
    Event(std::string("function ") + name + " IN=" + std::string(in, 8) + " rows=" + std::to_string(ItFill(tables[0].ithandle)) +
          " width=" + std::to_string(ItLeng(tables[0].ithandle)));
    RFC_ATTRIBUTES a{};
    RfcGetAttributes(h, &a);
    // The tests expect "caller release 46C /640 ", the gateway's two releases each followed by a
    // blank.
    Event(std::string("caller release ") + a.partner_rel + "/" + a.kernel_rel);
    char out[3] = {'o', 'u', 't'};
    // The appended row makes three rows in the reply: "row1row2NEW!".
    std::memcpy(ItAppLine(tables[0].ithandle), "NEW!", 4);
    RFC_PARAMETER exporting[] = {{"OUT", 3, TYPC, 3, out}, {}};
    RFC_RC rc = RfcSendData(h, exporting, tables);
    // The table came from RfcGetData, and the function deletes it once the answer is sent.
    ItDelete(tables[0].ithandle);
    return rc;
}

RFC_RC Silent(RFC_HANDLE) {
    // Returns without RfcSendData, so the call ends in a system failure and, when it has a TID, in
    // a rollback.
    Event("function");
    return RFC_OK;
}

RFC_RC Throwing(RFC_HANDLE) {
    Event("function");
    // RfcDispatch answers the gateway first and only then lets this exception out.
    throw std::runtime_error("served function failed");
}

RFC_RC Depth2(RFC_HANDLE h) {
    char in[16];
    RFC_PARAMETER importing[] = {{"IN", 2, TYPC, 16, in}, {}};
    RfcGetData(h, importing, nullptr);
    // "from the gateway" fills the 16 bytes exactly, so out is 23 characters long.
    std::string out = "depth2:" + std::string(in, 16);
    RFC_PARAMETER exporting[] = {{"OUT", 3, TYPC, static_cast<unsigned>(out.size()), out.data()}, {}};
    return RfcSendData(h, exporting, nullptr);
}

// Calls the gateway while it serves; the gateway calls this program back (DEPTH2).
RFC_RC CallsBack(RFC_HANDLE h) {
    // Takes the call, which carries no parameters, before calling out on the same handle.
    RfcGetData(h, nullptr, nullptr);
    char out[24];
    // OUT is taken into 24 bytes and sent on as 24, so Depth2's 23 characters come back as
    // "depth2:from the gateway " with one blank and Depth3's 21 characters with three.
    RFC_PARAMETER importing[] = {{"OUT", 3, TYPC, 24, out}, {}};
    char* exception = nullptr;
    // The gateway's Z_NESTED calls DEPTH2 on this same registration while this call waits, so the
    // library has to serve that DEPTH2 through the installed functions before this call returns.
    if (RfcCallReceive(h, "Z_NESTED", nullptr, importing, nullptr, &exception) != RFC_OK) return RFC_FAILURE;
    RFC_PARAMETER exporting[] = {{"OUT", 3, TYPC, 24, out}, {}};
    return RfcSendData(h, exporting, nullptr);
}

// Served inside the gateway's DEPTH2 call while this program's own Z_NESTED call waits:
// calls the gateway once more (Z_ECHO) and answers with what came back.
RFC_RC Depth3(RFC_HANDLE h) {
    char in[16];
    RFC_PARAMETER importing[] = {{"IN", 2, TYPC, 16, in}, {}};
    RfcGetData(h, importing, nullptr);
    char echo[16];
    // Sends its IN under the name ECHO; Z_ECHO returns each value under its own name, so back
    // receives the same 16 bytes.
    RFC_PARAMETER send[] = {{"ECHO", 4, TYPC, 16, in}, {}};
    RFC_PARAMETER back[] = {{"ECHO", 4, TYPC, 16, echo}, {}};
    char* exception = nullptr;
    if (RfcCallReceive(h, "Z_ECHO", send, back, nullptr, &exception) != RFC_OK) return RFC_FAILURE;
    std::string out = "echo:" + std::string(echo, 16);
    RFC_PARAMETER exporting[] = {{"OUT", 3, TYPC, static_cast<unsigned>(out.size()), out.data()}, {}};
    return RfcSendData(h, exporting, nullptr);
}

// Receives LINES into rows of 2000 bytes and reports the outcome; answers nothing.
RFC_RC WideReceiver(RFC_HANDLE h) {
    // Asks for rows of width 2000 for data the gateway sends with width 1, so each row is padded
    // on receipt.
    RFC_TABLE tables[] = {{"LINES", 5, TYPC, 2000, ITAB_NULL, 0, 0}, {}};
    RFC_RC rc = RfcGetData(h, nullptr, tables);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    // Gives "rc 0 rows 3" when the table is taken, and "rc 1 group" with the resource group and
    // "rows 0" when the padded size is refused.
    Event("rc " + std::to_string(rc) + (rc == RFC_OK ? std::string() : " group " + std::to_string(e.group)) + " rows " +
          std::to_string(tables[0].ithandle ? ItFill(tables[0].ithandle) : -1));
    if (tables[0].ithandle) ItDelete(tables[0].ithandle);
    return RFC_OK;
}

// Answers with 65 rows of 1 MiB: more than a frame takes.
RFC_RC TooBigAnswer(RFC_HANDLE h) {
    RfcGetData(h, nullptr, nullptr);
    // 65 rows of 1 MiB each make 65 MiB of table data.
    ITAB_H big = ItCreate("BIG", 1u << 20, 0, 0);
    for (int i = 0; i < 65; ++i) ItAppLine(big);
    RFC_TABLE tables[] = {{"BIG", 3, TYPX, 0, big, 0, 0}, {}};
    // The test expects rc 1 here, with the last error in the program group.
    RFC_RC rc = RfcSendData(h, nullptr, tables);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    Event("answer rc " + std::to_string(rc) + " group " + std::to_string(e.group));
    ItDelete(big);
    // The call has not been answered, so the gateway sees a system failure and the TID is rolled
    // back.
    return rc;
}

// Raises an exception and still returns the table LINES, with one row more.
RFC_RC RaisesWithTables(RFC_HANDLE h) {
    // Width 6 matches IdocCall's rows, so "row2" comes back as "row2  " in "row1xxrow2  ERROR!".
    RFC_TABLE tables[] = {{"LINES", 5, TYPC, 6, ITAB_NULL, 0, 0}, {}};
    RfcGetData(h, nullptr, tables);
    std::memcpy(ItAppLine(tables[0].ithandle), "ERROR!", 6);
    // Raises PARTLY_DONE and sends the tables along with the exception; the test then sees a
    // rollback and no commit.
    RFC_RC rc = RfcRaiseTables(h, "PARTLY_DONE", tables);
    ItDelete(tables[0].ithandle);
    return rc;
}

// Reports the width in which LINES came, then fails the call with a reason of its own.
RFC_RC FailsWithReason(RFC_HANDLE h) {
    RFC_TABLE tables[] = {{"LINES", 5, TYPC, 8, ITAB_NULL, 0, 0}, {}};
    RfcGetData(h, nullptr, tables);
    // The rows came with width 6 although the function asked for 8; a table that was not sent
    // reports 0.
    Event("sent width " + std::to_string(RfcReceivedTableWidth(h, "LINES")) + ", absent " +
          std::to_string(RfcReceivedTableWidth(h, "OTHER")));
    ItDelete(tables[0].ithandle);
    // The first call answers the gateway with this text and the key SYSTEM_FAILURE; the second
    // finds the call already answered and gives RFC_FAILURE.
    const RFC_RC rc = RfcRaiseSystemFailure(h, "IDoc 17 refused: no rule");
    Event("second answer rc " + std::to_string(RfcRaiseSystemFailure(h, "again")));
    return rc;
}

RFC_RC Global(RFC_HANDLE h) {
    char name[31];
    RfcGetName(h, name);
    Event(std::string("global ") + name);
    // The text given to RfcRaise becomes the exception name that the gateway sees.
    if (std::string(name) == "Z_RAISE") return RfcRaise(h, "RFC function does not exist!");
    // Every other name is answered with no parameters, which the gateway sees as Ok.
    return RfcSendData(h, nullptr, nullptr);
}

// testing::Test comes first among the bases and GatewayFixture second, so the gateway is already
// running when SetUp registers TESTPROG with it.
struct Server : ::testing::Test, GatewayFixture {
    RFC_HANDLE h = RFC_HANDLE_NULL;
    // 24 characters, the same length as the TID in the frame tests.
    const std::string tid = "00112233445566778899AABB";

    void SetUp() override {
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
            g_check = 0;
            g_throw_in.clear();
        }
        // Calls without a TID run none of these hooks, as the wide-row test shows by recording
        // only the function's own event.
        RfcInstallTransactionControl(OnCheck, OnCommit, OnRollback, OnConfirm);
        h = RfcAcceptExt(Registration("TESTPROG").c_str());
        ASSERT_NE(h, RFC_HANDLE_NULL);
    }
    void TearDown() override {
        RfcClose(h);
        RfcInstallTransactionControl(nullptr, nullptr, nullptr, nullptr);
        // Installations are not tied to a handle, so each name a test may install is removed
        // before the next test.
        for (const char* f : {"Z_IDOC", "Z_OUTER", "DEPTH2", "Z_NAMED", "%%USER_GLOBAL_SERVER"}) RfcUninstallFunction(f);
    }

    sapsim::Call IdocCall(const std::string& with_tid) {
        sapsim::Call c;
        c.function = "Z_IDOC";
        c.tid = with_tid;
        c.values.push_back({"IN", "abc"});
        sapsim::Table t;
        t.name = "LINES";
        t.width = 6;
        t.AddRow("row1xx");
        // "row2" is shorter than width 6, and the receiving side sees it padded, as in "row1xxrow2
        // ERROR!".
        t.AddRow("row2");
        c.tables.push_back(t);
        return c;
    }
    std::future<sapsim::OutboundResult> Send(sapsim::Call c) {
        // CallRegistered blocks until the program answers, so it runs on its own thread while this
        // thread dispatches.
        return std::async(std::launch::async, [this, c] { return gateway.CallRegistered("TESTPROG", c); });
    }
    // Sends `call` and serves it with one RfcDispatch: into `r` the gateway's result, which
    // must be a reply.
    void Serve(const sapsim::Call& call, sapsim::OutboundResult& r) {
        auto result = Send(call);
        ASSERT_EQ(RfcDispatch(h), RFC_OK);
        r = velktest::Await(result, "the gateway's call");
        ASSERT_TRUE(r.ok) << r.error;
    }
    // As Serve, but RfcDispatch lets an exception of the function or a hook out, after the
    // answer: a system failure.
    template <class Exception>
    void ServeThrowing(const sapsim::Call& call) {
        auto result = Send(call);
        // The answer goes out before the exception leaves RfcDispatch, so the gateway's call still
        // completes, with a system failure.
        EXPECT_THROW(RfcDispatch(h), Exception);
        const sapsim::OutboundResult r = velktest::Await(result, "the gateway's call");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.reply.status, sapsim::Reply::Status::SystemFailure);
    }
    // The handle serves the next call as usual.
    void ExpectNextCallServed() {
        // Z_IDOC is installed again with Answering; the call has no TID, so no hook runs.
        RfcInstallFunction("Z_IDOC", Answering, nullptr);
        auto next = Send(IdocCall(""));
        ASSERT_EQ(RfcDispatch(h), RFC_OK);
        EXPECT_EQ(velktest::Await(next, "the next call").reply.status, sapsim::Reply::Status::Ok);
    }
    // Z_OUTER calls back into the gateway, whose DEPTH2 calls `depth2` of ours: into `r` the
    // gateway's result, which must be a good reply.
    void ServeNested(RFC_ONCALL depth2, sapsim::OutboundResult& r) {
        RfcInstallFunction("Z_OUTER", CallsBack, nullptr);
        RfcInstallFunction("DEPTH2", depth2, nullptr);
        sapsim::Call outer;
        outer.function = "Z_OUTER";
        ASSERT_NO_FATAL_FAILURE(Serve(outer, r));
        // The reply's text is printed when the status is not Ok.
        ASSERT_EQ(r.reply.status, sapsim::Reply::Status::Ok) << r.reply.text;
    }
};

TEST_F(Server, TransactionRunsCheckFunctionCommitAndLaterConfirm) {
    RfcInstallFunction("Z_IDOC", Answering, "test function");
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
    ASSERT_EQ(r.reply.status, sapsim::Reply::Status::Ok);
    ASSERT_EQ(r.reply.values.size(), 1u);
    EXPECT_EQ(r.reply.values[0].data, "out");
    ASSERT_EQ(r.reply.tables.size(), 1u);
    EXPECT_EQ(r.reply.tables[0].width, 4u);
    EXPECT_EQ(r.reply.tables[0].data, "row1row2NEW!");
    // IN "abc" arrives padded with five blanks to 8 bytes, and the width is the 4 the function
    // asked for, not the gateway's 6.
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "function Z_IDOC IN=abc      rows=2 width=4",
                                                  "caller release 46C /640 ", "commit " + tid}));

    // Confirm also waits for the program, so it runs on another thread while RfcDispatch serves it
    // and fires the confirm hook.
    auto confirmed = std::async(std::launch::async, [this] { return gateway.Confirm("TESTPROG", tid); });
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    EXPECT_TRUE(velktest::Await(confirmed, "the gateway's confirmation").ok);
    EXPECT_EQ(Events().back(), "confirm " + tid);
}

TEST_F(Server, CheckHookDecidesWhetherTheFunctionRuns) {
    RfcInstallFunction("Z_IDOC", Answering, nullptr);
    struct Case {
        int check;
        sapsim::Reply::Status status;
    } cases[] = {{1, sapsim::Reply::Status::Ok}, {-1, sapsim::Reply::Status::SystemFailure}};
    // Both values keep the function and the commit from running; only the reply's status differs.
    for (const Case& c : cases) {
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
            g_check = c.check;
        }
        sapsim::OutboundResult r;
        ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
        EXPECT_EQ(r.reply.status, c.status) << c.check;
        EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid})) << c.check;  // neither function nor commit
    }
}

TEST_F(Server, FunctionWithoutAnswerGivesSystemFailureAndRollback) {
    RfcInstallFunction("Z_IDOC", Silent, nullptr);
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::SystemFailure);
    // Without an answer there is no commit: the rollback hook runs instead.
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "function", "rollback " + tid}));
}

TEST_F(Server, SystemFailureWithAReasonRollsBackAndKeepsTheHandle) {
    RfcInstallFunction("Z_IDOC", FailsWithReason, nullptr);
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::SystemFailure);
    EXPECT_EQ(r.reply.key, "SYSTEM_FAILURE");
    EXPECT_EQ(r.reply.text, "IDoc 17 refused: no rule");
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "sent width 6, absent 0",
                                                  "second answer rc " + std::to_string(RFC_FAILURE), "rollback " + tid}));

    // A system failure raised by the function leaves the registration serving.
    ExpectNextCallServed();
}

TEST_F(Server, ExceptionLeavesDispatchAfterTheAnswerAndTheHandleStaysUsable) {
    RfcInstallFunction("Z_IDOC", Throwing, nullptr);
    ASSERT_NO_FATAL_FAILURE(ServeThrowing<std::runtime_error>(IdocCall(tid)));
    // The rollback still runs before the exception reaches the test.
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "function", "rollback " + tid}));

    ExpectNextCallServed();
}

TEST_F(Server, ExceptionWithTablesAndRollback) {
    RfcInstallFunction("Z_IDOC", RaisesWithTables, nullptr);
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::Exception);
    EXPECT_EQ(r.reply.exception, "PARTLY_DONE");
    ASSERT_EQ(r.reply.tables.size(), 1u);
    EXPECT_EQ(r.reply.tables[0].data, "row1xxrow2  ERROR!");
    // An exception raised with RfcRaiseTables runs the rollback, and the function records no event
    // of its own.
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "rollback " + tid}));
}

TEST_F(Server, HookExceptionsPassOutAfterTheAnswer) {
    struct Case {
        const char* hook;
        RFC_ONCALL function;
        std::vector<std::string> events;
    } cases[] = {
        {"check", Answering, {"check " + tid}},
        {"commit", Answering, {"check " + tid, "commit " + tid, "rollback " + tid}},
        {"rollback", Silent, {"check " + tid, "function", "rollback " + tid}},
    };
    // A throwing check runs nothing more, a throwing commit is followed by a rollback, and a
    // throwing rollback comes last, so each expected list ends with the hooks around the throw.
    for (const Case& c : cases) {
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
            g_throw_in = c.hook;
        }
        SCOPED_TRACE(c.hook);
        RfcInstallFunction("Z_IDOC", c.function, nullptr);
        ASSERT_NO_FATAL_FAILURE(ServeThrowing<std::logic_error>(IdocCall(tid)));
        std::vector<std::string> events;
        // Drops Answering's function and caller events, so each list holds only hook events and
        // Silent's "function".
        for (const std::string& e : Events())
            if (e.rfind("function Z_IDOC", 0) != 0 && e.rfind("caller", 0) != 0) events.push_back(e);
        EXPECT_EQ(events, c.events) << c.hook;
    }
    // Confirmation is served by a later dispatch, so the confirm hook's exception leaves that
    // RfcDispatch while the gateway's confirm ends in a system failure.
    g_throw_in = "confirm";
    auto confirmed = std::async(std::launch::async, [this] { return gateway.Confirm("TESTPROG", tid); });
    EXPECT_THROW(RfcDispatch(h), std::logic_error);
    sapsim::OutboundResult r = velktest::Await(confirmed, "the gateway's confirmation");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::SystemFailure);
}

TEST_F(Server, NestedCallsAtDepthTwo) {
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(ServeNested(Depth2, r));
    EXPECT_EQ(r.reply.values.at(0).data, "depth2:from the gateway ");
}

TEST_F(Server, NestedCallsAtDepthThree) {
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(ServeNested(Depth3, r));
    EXPECT_EQ(r.reply.values.at(0).data, "echo:from the gateway   ");

    // The handle is idle again: the next call is served as usual.
    ExpectNextCallServed();
}

TEST_F(Server, AnswerLongerThanAFrameBecomesASystemFailure) {
    RfcInstallFunction("Z_IDOC", TooBigAnswer, nullptr);
    sapsim::OutboundResult r;
    ASSERT_NO_FATAL_FAILURE(Serve(IdocCall(tid), r));
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::SystemFailure);
    // Not answered, so rolled back and never committed.
    EXPECT_EQ(Events(), (std::vector<std::string>{"check " + tid, "answer rc 1 group " + std::to_string(RFC_ERROR_PROGRAM),
                                                  "rollback " + tid}));
    // RFC_RETRY means that nothing is waiting and the registration still stands.
    EXPECT_EQ(RfcListen(h), RFC_RETRY);  // the registration goes on
}

TEST_F(Server, GatewayRefusesACallLongerThanAFrameAndKeepsTheRegistration) {
    RfcInstallFunction("Z_IDOC", Answering, nullptr);
    sapsim::Call big = IdocCall("");
    // 65 rows of 1 MiB, the same 65 MiB that TooBigAnswer sends the other way; the gateway refuses
    // the call itself and reports the frame limit.
    big.tables[0].width = 1u << 20;
    big.tables[0].data.assign(65u << 20, 'x');
    sapsim::OutboundResult refused = gateway.CallRegistered("TESTPROG", big);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("frame limit"), std::string::npos) << refused.error;
    ExpectNextCallServed();
}

TEST_F(Server, NarrowRowsThatWouldPadBeyondTheLimitAreRefused) {
    RfcInstallFunction("Z_IDOC", WideReceiver, nullptr);
    struct Case {
        std::size_t rows;
        std::string event;
    } cases[] = {
        {3, "rc 0 rows 3"},
        // 1 MB on the wire would take 2 GB once padded to 2000 bytes a row.
        {1000000, "rc 1 group " + std::to_string(RFC_ERROR_RESOURCE) + " rows 0"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        sapsim::Call call;
        call.function = "Z_IDOC";
        sapsim::Table t;
        t.name = "LINES";
        t.width = 1;
        // A width of 1 makes each byte of data one row, so 1000000 bytes are 1000000 rows.
        t.data.assign(c.rows, 'x');
        call.tables.push_back(std::move(t));
        auto result = Send(call);
        ASSERT_EQ(RfcDispatch(h), RFC_OK);
        // ok only says that the gateway got an answer; the outcome of the receive is read from the
        // event.
        EXPECT_TRUE(velktest::Await(result, "the gateway's call").ok);
        EXPECT_EQ(Events(), std::vector<std::string>{c.event}) << c.rows;
    }
}

TEST_F(Server, ListenReportsTheCancellation) {
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
    // Cancelling returns at once; the loop below waits until the handle learns of it.
    ASSERT_TRUE(gateway.CancelRegistration("TESTPROG"));
    RFC_RC rc = RFC_RETRY;
    while (rc == RFC_RETRY) {  // returns as soon as the cancellation is there
        rc = RfcListen(h);
        if (rc == RFC_RETRY) std::this_thread::yield();
    }
    // After the cancellation both listening and dispatching report RFC_CLOSED, with the cancelled
    // group in the last error.
    EXPECT_EQ(rc, RFC_CLOSED);
    RFC_ERROR_INFO_EX e{};
    RfcLastErrorEx(&e);
    EXPECT_EQ(e.group, RFC_ERROR_CANCELLED);
    EXPECT_EQ(RfcListen(h), RFC_CLOSED);
    EXPECT_EQ(RfcDispatch(h), RFC_CLOSED);
}

TEST_F(Server, ListenSeesAWaitingCall) {
    RfcInstallFunction("Z_IDOC", Answering, nullptr);
    auto result = Send(IdocCall(""));
    RFC_RC rc = RFC_RETRY;
    while (rc == RFC_RETRY) {  // returns as soon as the call is there
        rc = RfcListen(h);
        if (rc == RFC_RETRY) std::this_thread::yield();
    }
    ASSERT_EQ(rc, RFC_OK);
    // Listening does not take the call; it stays waiting until RfcDispatch serves it.
    EXPECT_EQ(RfcListen(h), RFC_OK);  // still waiting until dispatched
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    EXPECT_TRUE(velktest::Await(result, "the gateway's call").ok);
    EXPECT_EQ(RfcListen(h), RFC_RETRY);
}

TEST_F(Server, ListenWaitsForARequestAndOneThatArrivesEndsTheWait) {
    // Idle, each call waits its short time: a loop of RfcListen and an idle hook does not spin.
    int calls = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(RfcListen(h), RFC_RETRY);
        ++calls;
    }
    // Ten calls in 300 ms means each RfcListen waited about 30 ms on average, while a listen that
    // returned at once would allow far more.
    EXPECT_LE(calls, 10) << "RfcListen returns at once";

    // A request ends even a long wait at once.
    velk::rfc::Timeouts patient;
    // 600000 ms is ten minutes, far beyond the 30 seconds allowed below, so only the arriving call
    // can end the wait in time.
    patient.listen_ms = 600000;
    velk::rfc::SetTimeouts(patient);
    RfcInstallFunction("Z_IDOC", Answering, nullptr);
    auto listened = std::async(std::launch::async, [this] { return RfcListen(h); });
    auto result = Send(IdocCall(""));
    const bool woke = listened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The defaults are restored before any assertion, so a failure does not leave the long wait in
    // place for later tests.
    velk::rfc::SetTimeouts(velk::rfc::Timeouts{});
    ASSERT_TRUE(woke) << "the call did not end RfcListen's wait";
    EXPECT_EQ(velktest::Await(listened, "RfcListen"), RFC_OK);
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    EXPECT_TRUE(velktest::Await(result, "the gateway's call").ok);
}

TEST_F(Server, NameOnlyFunctionsAndUnknownNamesGoToTheGlobalServer) {
    sapsim::Call ping;
    ping.function = "RFCPING";
    // No RFCPING is installed, so the library answers it itself.
    auto pong = Send(ping);  // answered by the library when nothing is installed
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    EXPECT_EQ(velktest::Await(pong, "the ping").reply.status, sapsim::Reply::Status::Ok);

    sapsim::Call unknown;
    unknown.function = "Z_UNKNOWN";
    auto refused = Send(unknown);
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    // With no global server installed, an unknown name ends in a system failure.
    EXPECT_EQ(velktest::Await(refused, "the refused call").reply.status, sapsim::Reply::Status::SystemFailure);

    // Z_NAMED has a description but no function, so it too goes to the global server, as the
    // events show.
    RfcInstallFunction("Z_NAMED", nullptr, "known by name");
    RfcInstallFunction("%%USER_GLOBAL_SERVER", Global, "catch-all");
    for (const char* name : {"Z_NAMED", "Z_UNKNOWN"}) {
        sapsim::Call c;
        c.function = name;
        auto r = Send(c);
        ASSERT_EQ(RfcDispatch(h), RFC_OK);
        EXPECT_EQ(velktest::Await(r, name).reply.status, sapsim::Reply::Status::Ok) << name;
    }
    sapsim::Call raise;
    raise.function = "Z_RAISE";
    auto raised = Send(raise);
    ASSERT_EQ(RfcDispatch(h), RFC_OK);
    sapsim::OutboundResult r = velktest::Await(raised, "the raising call");
    EXPECT_EQ(r.reply.status, sapsim::Reply::Status::Exception);
    // The text given to RfcRaise comes back as the exception name.
    EXPECT_EQ(r.reply.exception, "RFC function does not exist!");
    EXPECT_EQ(Events(), (std::vector<std::string>{"global Z_NAMED", "global Z_UNKNOWN", "global Z_RAISE"}));
}

TEST_F(Server, OneRegistrationPerThread) {
    RfcInstallFunction("Z_IDOC", Answering, nullptr);
    RfcClose(h);
    h = RFC_HANDLE_NULL;
    // The fixture's registration must be gone first, or it would count as one of the two below.
    while (gateway.RegistrationCount("TESTPROG") > 0) std::this_thread::yield();
    // Each thread serves its own registration until the gateway cancels it; which registration
    // takes which call is the gateway's choice.
    auto serve = [this] {
        // The PROGID/GWHOST/GWSERV form of the registration text, beside the -a/-g/-x form that
        // SetUp uses.
        RFC_HANDLE mine = RfcAcceptExt(("PROGID=TESTPROG GWHOST=127.0.0.1 GWSERV=" + std::to_string(port)).c_str());
        if (mine == RFC_HANDLE_NULL) return -1;
        // RfcDispatch returns something other than RFC_OK once the gateway cancels the
        // registration, and that ends the count.
        int served = 0;
        while (RfcDispatch(mine) == RFC_OK) ++served;
        RfcClose(mine);
        return served;
    };
    auto t1 = std::async(std::launch::async, serve);
    auto t2 = std::async(std::launch::async, serve);
    while (gateway.RegistrationCount("TESTPROG") < 2) std::this_thread::yield();
    // Both registrations already stand here, so the gateway has two to choose from for these
    // calls.
    auto r1 = Send(IdocCall(""));
    auto r2 = Send(IdocCall(""));
    auto o1 = velktest::Await(r1, "the first call");
    auto o2 = velktest::Await(r2, "the second call");
    EXPECT_TRUE(o1.ok) << o1.error;
    EXPECT_TRUE(o2.ok) << o2.error;
    EXPECT_TRUE(gateway.CancelRegistration("TESTPROG"));
    const int s1 = velktest::Await(t1, "the first program"), s2 = velktest::Await(t2, "the second program");
    EXPECT_GE(s1, 0);
    EXPECT_GE(s2, 0);
    // However the gateway splits them, the two calls are served exactly once in total.
    EXPECT_EQ(s1 + s2, 2);
}

TEST_F(Server, CallsOnAnIdleRegisteredHandleAreRefused) {
    char* exception = nullptr;
    // The idle handle has no call to answer or name, and the call never reaches Z_COUNT.
    EXPECT_EQ(RfcCallReceive(h, "Z_COUNT", nullptr, nullptr, nullptr, &exception), RFC_FAILURE);
    char name[31];
    EXPECT_EQ(RfcGetName(h, name), RFC_FAILURE);
    EXPECT_EQ(RfcSendData(h, nullptr, nullptr), RFC_FAILURE);
    EXPECT_EQ(modules.count, 0);
}

TEST_F(Server, RegistrationErrors) {
    struct Case {
        std::string text;
        int group;
    } cases[] = {
        {"-a TESTPROG -g 127.0.0.1", RFC_ERROR_PROGRAM},
        {"-g 127.0.0.1 -x " + std::to_string(port), RFC_ERROR_PROGRAM},
        {"-a TESTPROG -g 127.0.0.1 -x sapgwXY", RFC_ERROR_PROGRAM},
        {"PROGID=TESTPROG GWHOST=127.0.0.1 GWSERV=" + std::to_string(port) + " MSHOST=x", RFC_ERROR_PROGRAM},
    };
    // The four texts lack -x, lack -a, give the service as a name and not a port, and add MSHOST
    // to the PROGID form; each is refused with the program group.
    for (const Case& c : cases) {
        EXPECT_EQ(RfcAcceptExt(c.text.c_str()), RFC_HANDLE_NULL) << c.text;
        RFC_ERROR_INFO_EX e{};
        RfcLastErrorEx(&e);
        EXPECT_EQ(e.group, c.group) << c.text;
    }
    char prog[] = "prog", a[] = "-a", id[] = "TESTPROG", g[] = "-g", host[] = "127.0.0.1", x[] = "-x";
    std::string p = std::to_string(port);
    // RfcAccept takes the same options as an argv array ending in nullptr, with argv[0] as the
    // program name.
    char* argv[] = {prog, a, id, g, host, x, p.data(), nullptr};
    RFC_HANDLE second = RfcAccept(argv);
    EXPECT_NE(second, RFC_HANDLE_NULL);
    RfcClose(second);
}

}  // namespace

namespace {

// A thread that registers again after each failure, without closing the failed handle (as
// a thread server does), must not run out of handles.
TEST(Registration, ARegistrationReplacesTheClosedOneOfItsThread) {
    constexpr int kTimes = 10001;  // one more than there are handles
    velk::rfc::Listener listener;
    listener.Bind("127.0.0.1", 0);
    auto gateway = std::async(std::launch::async, [&] {
        // Accepts each registration and ends it at once.
        for (int i = 0; i < kTimes; ++i) {
            velk::rfc::Channel c = listener.Accept();
            // Reads the REGISTER frame, up to kMaxFrame bytes, before answering it.
            c.Receive(velk::rfc::kMaxFrame, 30000);
            c.Send(velk::rfc::Kind::RegisterOk, velk::rfc::Encode(velk::rfc::Welcome{}));
        }
    });
    const std::string text = "-a TESTPROG -g 127.0.0.1 -x " + std::to_string(listener.Port());
    RFC_HANDLE h = RFC_HANDLE_NULL;
    // h is overwritten on each pass without RfcClose, so each new registration runs on the same
    // thread while the earlier handle is still open.
    for (int i = 0; i < kTimes; ++i) {
        h = RfcAcceptExt(text.c_str());
        ASSERT_NE(h, RFC_HANDLE_NULL) << "registration " << i + 1;
        ASSERT_EQ(RfcDispatch(h), RFC_CLOSED) << "registration " << i + 1;
    }
    // get rethrows anything that the accept loop threw.
    gateway.get();
    // Only the last handle is closed.
    RfcClose(h);
}

}  // namespace
