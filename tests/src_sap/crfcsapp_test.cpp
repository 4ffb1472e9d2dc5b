// The server function, the server application and the transactional server application,
// as a program registered at sapsim's gateway.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "crfcconn.h"
#include "crfcsapp.h"
#include "crfcserv.h"
#include "crfcstrc.h"
#include "crfctapp.h"
#include "sap_fixture.h"
#include "server_fixture.h"

using namespace saptest;
using velk::rfc::Reply;

namespace {

// A simulated system plus a connection registered at its gateway under kProgram. The constructor
// waits until the gateway sees the registration, so that calls made right afterwards reach the
// server.
struct Registered {
    TestSap sap;
    CRfcConnection connection;
    explicit Registered(std::string release = "46C", std::string kernel = "640") : sap(release, kernel) {
        // Accept registers the program with the connect string that the simulator builds.
        connection.Accept(sap.Registration(kProgram).c_str());
        EXPECT_TRUE(sap.WaitForRegistrations(kProgram, 1)) << "the registration never reached the gateway";
    }
};

// Process throws what the test hands it.
template <class E>
class ThrowingFunc : public CRfcServerFunc {
public:
    // The value to throw is stored in the function, so a test can throw any copyable type.
    ThrowingFunc(CSTR strName, E e) : CRfcServerFunc(strName), m_e(e) {}
    // Throws a copy of the stored value on every call.
    void Process() override { throw m_e; }

private:
    E m_e;
};

// A type unrelated to the library's own exceptions.
struct ForeignError {
    std::string text;
};

// A call made while the test's thread dispatches it.
std::future<sapsim::OutboundResult> CallAsync(TestSap& sap, velk::rfc::Call call) {
    // The simulator's call blocks until the server replies, so it runs on its own thread while the
    // test thread dispatches. The lambda holds sap by reference, so the TestSap must outlive the
    // future.
    return std::async(std::launch::async, [&sap, call] { return sap.CallProgram(kProgram, call); });
}

sapsim::OutboundResult Result(std::future<sapsim::OutboundResult>& f) {
    // Waits at most 20 seconds, so a server that never answers fails the test instead of hanging
    // it; on a timeout an empty result is returned.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply within 20 s";
        return {};
    }
    return f.get();
}

}  // namespace

TEST(RfcServerApp, AnswersPingAndUnknownNamesAndGoesOn) {
    Registered r;
    TestServerApp app(&r.connection);
    EchoFunc echo;
    // The calls below are made synchronously from this thread, so the server loop has to run
    // elsewhere until Stop.
    RunningServer server(app, r.sap);

    // RFCPING is answered even before any server function is registered.
    sapsim::OutboundResult ping = r.sap.CallProgram(kProgram, CallOf("RFCPING"));
    ASSERT_TRUE(ping.ok) << ping.error;
    EXPECT_EQ(ping.reply.status, Reply::Status::Ok) << "no function is registered yet";
    EXPECT_TRUE(ping.reply.values.empty());

    app.AddServerFunction(&echo);
    // An unregistered name is answered with an exception, and the loop keeps serving.
    sapsim::OutboundResult unknown = r.sap.CallProgram(kProgram, CallOf("Z_NOT_SERVED"));
    ASSERT_TRUE(unknown.ok) << unknown.error;
    EXPECT_EQ(unknown.reply.status, Reply::Status::Exception);
    EXPECT_EQ(unknown.reply.exception, "RFC function does not exist!");

    // The loop has been idle (the hook answered false) before this call comes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls every 5 ms, for up to 20 s, until the idle hook has run at least once.
    while (app.idles.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(app.idles.load(), 0) << "Run never called the idle hook";
    sapsim::OutboundResult served = r.sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", "still here"}}));
    ASSERT_TRUE(served.ok) << served.error;
    EXPECT_EQ(served.reply.status, Reply::Status::Ok) << "an idle hook that answers false does not end Run";
    EXPECT_EQ(ValueOf(served.reply.values, "ECHOTEXT").substr(0, 10), "still here");

    // After Stop, Run is seen to have returned RFC_CLOSED without failing.
    server.Stop();
    EXPECT_FALSE(server.failed);
    EXPECT_EQ(server.result, RFC_CLOSED);
}

// Each call gets the tables the library made for it; the tables of the call before are freed.
TEST(RfcServerFunc, ReceivesFreshTablesForEveryCall) {
    Registered r;
    TestServerApp app(&r.connection);
    EchoFunc echo;
    app.AddServerFunction(&echo);
    RunningServer server(app, r.sap);
    for (int i = 0; i < 3; ++i) {
        // Each call sends two 10-byte rows in LINES, and the echo function appends a third.
        sapsim::OutboundResult out =
            r.sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", "call " + std::to_string(i)}},
                                               {Rows("LINES", 10, {"one", "two"})}));
        ASSERT_TRUE(out.ok) << out.error;
        ASSERT_EQ(out.reply.tables.size(), 1u);
        EXPECT_EQ(out.reply.tables[0].RowCount(), 3u);
        // Row 2 is ADDED padded with blanks to 10 bytes.
        EXPECT_EQ(std::string(out.reply.tables[0].Row(2)), "ADDED     ");
    }
    server.Stop();
    // One table handle is recorded for each call's Process.
    ASSERT_EQ(echo.tablesSeen.size(), 3u);
    for (size_t i = 1; i < echo.tablesSeen.size(); ++i)
        EXPECT_NE(echo.tablesSeen[i], echo.tablesSeen[i - 1]) << "call " << i << " reused the table of the call before";
    // The handle the function still holds belongs to the last call; every other handle must be
    // freed.
    const ITAB_H current = echo.Tables("LINES")->GetHandle();
    for (ITAB_H seen : echo.tablesSeen)
        if (seen != current) {
            // The test takes -1 from ItLeng to mean the handle names no live table.
            EXPECT_EQ(ItLeng(seen), -1) << "the table of an earlier call is still alive";
        }
    // After each call the function drops its pointer to the call's connection.
    EXPECT_EQ(echo.GetConnection(), nullptr) << "no call's connection is kept";
}

TEST(RfcServerApp, ATextFromProcessIsPrintedAndTheCallFails) {
    Registered r;
    TestServerApp app(&r.connection);
    // Throws a C string, which Dispatch catches and prints to stdout.
    ThrowingFunc<const char*> thrower("Z_THROW", "processing failed");
    EchoFunc echo;
    app.AddServerFunction(&thrower);
    app.AddServerFunction(&echo);
    RunningServer server(app, r.sap);
    // Stdout is captured across both calls to catch what Dispatch prints.
    testing::internal::CaptureStdout();
    sapsim::OutboundResult out = r.sap.CallProgram(kProgram, CallOf("Z_THROW"));
    sapsim::OutboundResult next = r.sap.CallProgram(kProgram, CallOf("Z_ECHO", {{"TEXT", "next"}}));
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.reply.status, Reply::Status::SystemFailure) << "Process never answered";
    EXPECT_NE(console.find("Exception in CRfcServerApp::Dispatch : processing failed"), std::string::npos) << console;
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.reply.status, Reply::Status::Ok);
    EXPECT_EQ(std::vector<std::string>(app.Events()), std::vector<std::string>{}) << "no transaction hooks without a TID";
}

TEST(RfcServerApp, AnExceptionOfAnotherTypeLeavesDispatchAndTheNextCallWorks) {
    Registered r;
    TestServerApp app(&r.connection);
    ThrowingFunc<ForeignError> thrower("Z_FOREIGN", ForeignError{"IDoc broken"});
    EchoFunc echo;
    app.AddServerFunction(&thrower);
    app.AddServerFunction(&echo);

    // The call runs on another thread so that this thread can dispatch it and catch the exception.
    auto failing = CallAsync(r.sap, CallOf("Z_FOREIGN"));
    try {
        // Dispatch does not handle ForeignError, so the exception propagates out of DispatchOnce
        // to this caller.
        app.DispatchOnce();
        ADD_FAILURE() << "the exception did not pass";
    } catch (const ForeignError& e) {
        EXPECT_EQ(e.text, "IDoc broken");
    }
    sapsim::OutboundResult out = Result(failing);
    // The calling side still receives a system failure.
    EXPECT_EQ(out.reply.status, Reply::Status::SystemFailure);
    EXPECT_EQ(thrower.GetConnection(), nullptr) << "the function keeps no pointer to the call's connection";

    auto next = CallAsync(r.sap, CallOf("Z_ECHO", {{"TEXT", "again"}}));
    // The next call is served normally on the same connection.
    EXPECT_EQ(app.DispatchOnce(), RFC_OK);
    EXPECT_EQ(ValueOf(Result(next).reply.values, "ECHOTEXT").substr(0, 5), "again");
}

TEST(RfcServerApp, LearnsTheReleaseAtTheFirstCall) {
    {
        Registered r("46C", "640");
        TestServerApp app(&r.connection);
        // The release is unknown until the first call arrives.
        EXPECT_STREQ(r.connection.GetConnectData().m_rstrRelease, RELEASE_UNKNOWN);
        auto ping = CallAsync(r.sap, CallOf("RFCPING"));
        // The first dispatched call takes the release from the calling system's attributes.
        app.DispatchOnce();
        Result(ping);
        EXPECT_STREQ(r.connection.GetConnectData().m_rstrRelease, "46C");
    }
    // No release from SAP's attributes: the server asks SAP by a call nested in the call it serves.
    Registered r("", "");
    // Replaces the simulator's module: the answer shows whether it was reached as a call nested in
    // the registered program's call, and the release carries a trailing blank.
    r.sap.SetModule("RFC_GET_SAP_SYSTEM_PARAMETERS", [](const velk::rfc::Call&, const sapsim::CallerInfo& caller) {
        Reply reply;
        reply.values.push_back({"SAP_SYSTEM_RELEASE", caller.registered ? "45B " : "NOT NESTED"});
        return reply;
    });
    TestServerApp app(&r.connection);
    auto ping = CallAsync(r.sap, CallOf("RFCPING"));
    app.DispatchOnce();
    EXPECT_EQ(Result(ping).reply.status, Reply::Status::Ok);
    // The trailing blank of 45B is stripped.
    EXPECT_STREQ(r.connection.GetConnectData().m_rstrRelease, "45B");
    // The release is asked for only once.
    EXPECT_EQ(r.sap.Calls("RFC_GET_SAP_SYSTEM_PARAMETERS"), 1);
}

TEST(RfcTransServerApp, ChecksProcessesCommitsAndLaterConfirms) {
    Registered r;
    auto pApp = std::make_unique<TestServerApp>(&r.connection);
    EchoFunc echo;
    // Records process among the transaction hooks so their order can be checked.
    echo.onProcess = [&] { pApp->Note("process"); };
    pApp->AddServerFunction(&echo);
    // A transaction ID makes the call transactional.
    const std::string tid = "0123456789ABCDEF01234567";

    auto call = CallAsync(r.sap, CallOf("Z_ECHO", {{"TEXT", "tRFC"}}, {}, tid));
    EXPECT_EQ(pApp->DispatchOnce(), RFC_OK);
    EXPECT_EQ(Result(call).reply.status, Reply::Status::Ok);
    // First the TID is checked, then Process runs, then the commit follows.
    EXPECT_EQ(pApp->Events(), (std::vector<std::string>{"check " + tid, "process", "commit " + tid}));

    // The confirmation arrives as a separate request and needs a dispatch of its own.
    auto confirm = std::async(std::launch::async, [&] { return r.sap.Gateway().Confirm(kProgram, tid); });
    EXPECT_EQ(pApp->DispatchOnce(), RFC_OK);
    EXPECT_EQ(Result(confirm).reply.status, Reply::Status::Ok);
    EXPECT_EQ(pApp->Events().back(), "confirm " + tid);

    // A check that refuses: nothing runs.
    pApp->checkResult = -1;
    // A check answering -1 refuses the TID: Process and the commit are skipped, and the caller
    // sees a system failure.
    auto refused = CallAsync(r.sap, CallOf("Z_ECHO", {{"TEXT", "no"}}, {}, "ABCDEF0123456789ABCDEF01"));
    pApp->DispatchOnce();
    EXPECT_EQ(Result(refused).reply.status, Reply::Status::SystemFailure);
    EXPECT_EQ(pApp->Events().back(), "check ABCDEF0123456789ABCDEF01");

    // Without an application the callbacks stay installed and refuse, and no call is served.
    pApp.reset();
    // Destroying the application clears the global application pointer.
    EXPECT_EQ(CRfcServerApp::GetApplication(), nullptr);
    auto orphan = CallAsync(r.sap, CallOf("Z_ECHO", {{"TEXT", "orphan"}}, {}, "FEDCBA9876543210FEDCBA98"));
    // Dispatching on the bare handle still reaches the installed transaction callbacks, which
    // refuse because there is no application.
    RfcDispatch(r.connection.GetHandle());
    EXPECT_EQ(Result(orphan).reply.status, Reply::Status::SystemFailure) << "the check answers -1";
    auto plain = CallAsync(r.sap, CallOf("Z_ECHO", {{"TEXT", "orphan"}}));
    EXPECT_EQ(RfcDispatch(r.connection.GetHandle()), RFC_OK);
    sapsim::OutboundResult out = Result(plain);
    // A plain call finds no server function and is answered as unknown.
    EXPECT_EQ(out.reply.status, Reply::Status::Exception);
    EXPECT_EQ(out.reply.exception, "RFC function does not exist!");
}

TEST(RfcServerApp, OneInstanceAtATime) {
    CRfcConnection connection;
    {
        // Constructing the application registers it as the single global application.
        CRfcServerApp first(&connection);
        EXPECT_EQ(CRfcServerApp::GetApplication(), &first);
        // A second instance throws and leaves the first one registered.
        EXPECT_EQ(ThrownText([&] { CRfcServerApp second(&connection); }), "Only one instance can be created!");
        EXPECT_EQ(CRfcServerApp::GetApplication(), &first);
    }
    EXPECT_EQ(CRfcServerApp::GetApplication(), nullptr) << "the base class clears the pointer";
    CRfcServerApp again(&connection);
    EXPECT_EQ(CRfcServerApp::GetApplication(), &again);
    // A connection that was never opened or accepted has no valid handle, so DispatchOnce and Run
    // both throw.
    EXPECT_EQ(ThrownText([&] { again.DispatchOnce(); }), "Invalid RFC Handle");
    EXPECT_EQ(ThrownText([&] { again.Run(0); }), "Invalid RFC Handle");
    // The SNC partner check answers 99 for the arbitrary handle 9999 and 0 for a live connection's
    // handle.
    EXPECT_EQ(CRfcServerApp::CheckSncPartner(9999), 99);
}

TEST(RfcServerFunc, OwnDescriptionCopyAndArrays) {
    Registered r;
    EchoFunc echo;
    // A hand-written function has no description until one is created from a repository.
    EXPECT_EQ(echo.GetDescription(), nullptr);
    echo.SetConnection(&r.connection);
    EXPECT_EQ(ThrownText([&] { echo.ReturnCall(); }), "Failed to allocate memory!") << "no table array before ReceiveData";
    EXPECT_EQ(CRfcServerApp::CheckSncPartner(r.connection.GetHandle()), 0);

    // ThrowingFunc does not override clone, so the base clone throws a text that names this duty.
    CRfcServerFunc* pNoClone = new ThrowingFunc<int>("Z_X", 1);
    EXPECT_EQ(ThrownText([&] { pNoClone->clone(); }),
              "You have to implement the clone function CRfcServerFunc::clone() in the derived class of CRfcServerFunc.");
    delete pNoClone;

    struct Described : CRfcServerFunc {
        // Auto-creation with an empty interface name yields no parameters, and OwnsParams answers
        // 0.
        explicit Described(CRfcConnection* pRepository) : CRfcServerFunc("Z_EMPTY", true, pRepository, "") {}
        void Process() override {}
    } described(&r.connection);
    EXPECT_EQ(described.GetImportCount() + described.GetExportCount() + described.GetTableCount(), 0);
    EXPECT_EQ(described.OwnsParams(), 0);
}

// A copy for the thread server keeps a structure a structure.
TEST(RfcServerFunc, ACloneCopiesEveryParameterInItsKind) {
    EchoFunc echo;
    CRfcStructParam mix("MIX", 0);
    RFC_FIELD_INFO fields[] = {{"CODE", 0, 0, TYPC, 3, 0}, {"COUNT", 1, 0, TYPINT, 4, 0}};
    mix.AddFieldInfo(fields, 2);
    // The function refers to mix itself, since CODE written after AddImport still reaches the
    // clone.
    echo.AddImport(mix);
    mix.FieldValue("CODE") = "XYZ";
    echo.Tables("LINES")->Create();
    // Adds one 10-byte row so the clone's table copy has content to carry.
    std::memcpy(echo.Tables("LINES")->AppendEmptyRow(), "ROW1      ", 10);

    // The clone copies each parameter in its own kind and copies the table's rows.
    std::unique_ptr<CRfcServerFunc> pClone(echo.clone());
    auto* pMix = dynamic_cast<CRfcStructParam*>(pClone->Importing("MIX"));
    ASSERT_NE(pMix, nullptr) << "the structure became something else";
    EXPECT_NE(pMix, &mix);
    EXPECT_EQ(pMix->GetFieldCount(), 2);
    EXPECT_STREQ(static_cast<CSTR>(pMix->FieldValue("CODE")), "XYZ");
    EXPECT_EQ(pClone->Tables("LINES")->GetRowCount(), 1);
    // The clone holds a table object of its own, not a shared one.
    EXPECT_NE(pClone->Tables("LINES"), echo.Tables("LINES"));
}

TEST(RfcServerFunc, AutoCreatedFromTheRepository) {
    Sapsim sap;
    CRfcConnection repository;
    // Configure points the connection at the simulator, and Open logs on as a client.
    sap.Configure(repository);
    repository.Open();
    class Mine : public CRfcServerFunc {
    public:
        using CRfcServerFunc::CRfcServerFunc;
        void Process() override {}
    };
    // The function keeps the name Z_MINE but takes its interface from the repository's description
    // of Z_SAPSIM_ECHO, and it owns the parameters created from it.
    Mine mine("Z_MINE", true, &repository, "Z_SAPSIM_ECHO");
    EXPECT_STREQ(mine.GetFunctionName(), "Z_MINE");
    EXPECT_EQ(mine.OwnsParams(), 1);
    EXPECT_EQ(mine.GetImportCount(), 2);
    EXPECT_EQ(mine.GetExportCount(), 3);
    ASSERT_EQ(mine.GetTableCount(), 1);

    *static_cast<CRfcSimpleParam*>(mine.Importing("TEXT"))->GetDataPtr() = "as a client";
    char* exception = nullptr;
    EXPECT_EQ(mine.CallReceive(&exception), 0) << "the interface's module is called through the repository";
    // The echo module copied TEXT into ECHOTEXT.
    EXPECT_STREQ(static_cast<CSTR>(*static_cast<CRfcSimpleParam*>(mine.Exporting("ECHOTEXT"))->GetDataPtr()),
                 "as a client");
}
