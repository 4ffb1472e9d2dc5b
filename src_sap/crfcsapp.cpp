/*
 * Serves incoming RFC calls for the one CRfcServerApp a process may hold. The constructor installs
 * the static Dispatch as a catch-all server function; Dispatch reads the called name and hands it
 * to Invoke, which finds the registered CRfcServerFunc by name and runs its receive, process and
 * return steps. Run either loops listen and dispatch on the application's own connection, or
 * closes that connection and starts worker threads. Each worker accepts its own registration with
 * the copied arguments and dispatches until cancelled, while the main thread polls their exit
 * codes. One process-wide lock guards the instance count, the function list, name lookups and
 * console output.
 */
#include "crfcsapp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "velk/assert.h"
#include "velk/clock.h"

namespace {

// The name under which Dispatch is installed; the text returned by DispatchDocu says the library
// calls it for any unknown function name.
constexpr CSTR kGlobalServer = "%%USER_GLOBAL_SERVER";
constexpr CSTR kNoFunction = "RFC function does not exist!";
constexpr CSTR kNoMemory = "Failed to allocate memory!";
constexpr CSTR kOnlyOne = "Only one instance can be created!";
constexpr CSTR kNoClone =
    "In CRfcServerApp::Invoke, the clone function CRfcServerApp::clone() has not been implemented in the derived class "
    "of CRfcServerFunc.";
// Run asks for at most this many workers; a request for 5000 starts 1001.
constexpr int kMaxThreads = 1001;
// The supervisor treats a worker as running while its slot still holds this value; ThreadProc
// itself only returns 0, 1 or kExitRfcError.
constexpr int kStillActive = 259;
// Returned for a failed RfcAccept or SNC check; the supervisor prints it as an RFC error rather
// than a plain exit code.
constexpr int kExitRfcError = 99;
// How long the supervisor waits between passes over its workers.
constexpr int kSupervisorPollMs = 1000;

// The application lock: instance count, function list, names of calls, console output.
CRfcCriticalSection& AppLock() {
    // Allocated once and never deleted, so the lock stays usable by code that runs while static
    // objects are being destroyed.
    static CRfcCriticalSection* pLock = new CRfcCriticalSection;
    return *pLock;
}

// Guarded by AppLock; the constructor refuses a second instance while it is 1.
int g_nInstances = 0;
// Atomic so Dispatch on any thread can read it without the lock.
std::atomic<CRfcServerApp*> g_pApplication{nullptr};
// Set by Run only when threads are asked for; Invoke then serves each call on a clone.
std::atomic<bool> g_bMultiThreaded{false};

// What the thread server copies from the connection.
char** g_ppArgv = nullptr;
// These settings are written by StartThreadServer before any worker starts and read by ThreadProc
// under AppLock.
int g_nTraceLevel = 0;
std::string g_strCodePage;
bool g_bCodePage = false;

// The thread that serves each handle (0: the main thread); handles are below 10001.
std::array<std::atomic<int>, 10001> g_ThreadOfHandle{};

// Handles of 10001 and above are not recorded and report thread 0, so their messages print as the
// main thread's; for example hRfc 12000 gives 0.
int ThreadOf(RFC_HANDLE hRfc) { return hRfc < g_ThreadOfHandle.size() ? g_ThreadOfHandle[hRfc].load() : 0; }

// Out-of-range handles are ignored, matching ThreadOf.
void SetThreadOf(RFC_HANDLE hRfc, int nThread) {
    if (hRfc < g_ThreadOfHandle.size()) g_ThreadOfHandle[hRfc] = nThread;
}

void TraceInvokeFailure(CSTR strText) {
    RfcTrace().WriteHeader();
    RfcTrace().Write("CRfcServerApp::Invoke called");
    RfcTrace().Write(strText);
}

// Compares case-insensitively, so "rfcping" matches; a null name becomes empty and never matches.
bool IsPing(CSTR strName) {
    std::string name(strName ? strName : "");
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "RFCPING";
}

// Points a function at the temporary connection of one call, and away from it afterwards.
class ConnectionOfCall {
public:
    // The destructor clears the function's connection even when ReceiveData, Process or ReturnCall
    // throws, so the function never points at a connection that has left scope.
    ConnectionOfCall(CRfcServerFunc& function, CRfcConnection& connection) : m_function(function) {
        m_function.SetConnection(&connection);
    }
    ~ConnectionOfCall() { m_function.SetConnection(nullptr); }
    ConnectionOfCall(const ConnectionOfCall&) = delete;
    ConnectionOfCall& operator=(const ConnectionOfCall&) = delete;

private:
    CRfcServerFunc& m_function;
};

}  // namespace

// ---- CRfcPingServerFunc ----

CRfcPingServerFunc::CRfcPingServerFunc(CSTR strName) : CRfcServerFunc(strName, false, nullptr, nullptr) {}
// Nothing to do: Invoke's receive and return steps alone answer the ping.
void CRfcPingServerFunc::Process() {}
CSTR CRfcPingServerFunc::GetDescription() { return "RFC Server: RFCRING program."; }

// ---- CRfcServerApp ----

CRfcServerApp::CRfcServerApp(CRfcConnection* pConnection) : m_pConnection(nullptr), m_lstFunctions(0) {
    // Taken before the count check so two constructors running at once cannot both pass it.
    CRfcLockGuard guard(AppLock());
    if (g_nInstances >= 1) {
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcServerApp::CRfcServerApp (CRfcConnection*) called");
        RfcTrace().Write(kOnlyOne);
        throw kOnlyOne;
    }
    ++g_nInstances;
    m_pConnection = pConnection;
    // Dispatch is installed before the instance is published, so a call arriving in between finds
    // no application and is raised as kNoFunction.
    RfcInstallFunction(kGlobalServer, &CRfcServerApp::Dispatch, DispatchDocu());
    g_pApplication = this;
}

// Decrements the count under the lock; the pointer is cleared only while it still names this
// object.
CRfcServerApp::~CRfcServerApp() {
    CRfcLockGuard guard(AppLock());
    --g_nInstances;
    CRfcServerApp* pThis = this;
    g_pApplication.compare_exchange_strong(pThis, nullptr);
}

CRfcServerApp* CRfcServerApp::GetApplication() { return g_pApplication.load(); }
bool CRfcServerApp::IsMultiThreaded() { return g_bMultiThreaded.load(); }

void CRfcServerApp::CloseConnection() {
    if (m_pConnection != nullptr) m_pConnection->Close();
}

// Run's listen loop calls this on every RFC_RETRY and ignores the result.
bool CRfcServerApp::OnIdle() { return true; }

void CRfcServerApp::SetConnection(CRfcConnection* pConnection) {
    CRfcLockGuard guard(AppLock());
    m_pConnection = pConnection;
}

// RFC_HANDLE_NULL without a connection; DispatchOnce and single-threaded Run throw "Invalid RFC
// Handle" on it.
RFC_HANDLE CRfcServerApp::GetHandle() const { return m_pConnection ? m_pConnection->GetHandle() : RFC_HANDLE_NULL; }

// The name is installed with the library before the lock is taken, then the function joins the
// list and learns its application.
void CRfcServerApp::AddServerFunction(CRfcServerFunc* pFunction) {
    RfcInstallFunction(pFunction->GetFunctionName(), nullptr, pFunction->GetDescription());
    CRfcLockGuard guard(AppLock());
    m_lstFunctions.Add(pFunction);
    pFunction->SetServerApp(this);
}

// An empty list returns without locking; an index with no function does nothing.
void CRfcServerApp::RemoveServerFunction(int nIndex) {
    if (m_lstFunctions.GetSize() == 0) return;
    CRfcLockGuard guard(AppLock());
    CRfcServerFunc* pFunction = GetServerFunction(nIndex);
    if (pFunction == nullptr) return;
    // The name is copied into a zeroed local buffer, truncated to 127 characters, before
    // uninstalling and removing the entry.
    char szName[128] = {};
    std::strncpy(szName, pFunction->GetFunctionName(), sizeof szName - 1);
    RfcUninstallFunction(szName);
    m_lstFunctions.RemoveAt(nIndex);
}

// The name is uninstalled from the library even when no list entry carries it.
void CRfcServerApp::RemoveServerFunction(CSTR strName) {
    if (m_lstFunctions.GetSize() == 0) return;
    CRfcLockGuard guard(AppLock());
    RfcUninstallFunction(strName);
    m_lstFunctions.Remove(strName);
}

// ---- Serving calls ----

CSTR CRfcServerApp::DispatchDocu() {
    RfcTrace().Write("CRfcServerApp::DispatchDocu called");
    CRfcLockGuard guard(AppLock());
    return "The RFC library will call this function if any unknown\nRFC function should be executed in this RFC "
           "server program.\n";
}

// Static entry point for every call. It returns RFC_OK after a handled exception, so the library
// goes on serving, and prints the error, tagged with the number of the thread serving that handle.
RFC_RC CRfcServerApp::Dispatch(RFC_HANDLE hRfc) {
    RfcTrace().Write("CRfcServerApp::Dispatch called");
    // Two spare zeroed bytes keep the received name terminated.
    char szName[RFC_NAME_MAX + 2] = {};
    {
        CRfcLockGuard guard(AppLock());
        const RFC_RC rc = RfcGetName(hRfc, szName);
        // A failed name lookup is returned to the library without invoking anything.
        if (rc != RFC_OK) return rc;
    }
    CRfcServerApp* pApp = GetApplication();
    if (pApp == nullptr) {
        // The global server function outlives the application: nothing here serves the call.
        RfcRaise(hRfc, kNoFunction);
        return RFC_OK;
    }
    // Only texts and RFC_ERROR_INFO_EX are caught here; anything else passes back out through the
    // library, where ThreadProc's catch-all takes it on worker threads.
    try {
        pApp->Invoke(hRfc, szName);
    } catch (const char* strText) {
        CRfcLockGuard guard(AppLock());
        std::printf("Exception in CRfcServerApp::Dispatch : %s\n", strText);
        PrintThreadMessage(ThreadOf(hRfc), strText);
    } catch (const RFC_ERROR_INFO_EX& error) {
        CRfcLockGuard guard(AppLock());
        std::string text = "\nRFC call/exception during Invoke of CRfcServerApp\n";
        // strnlen bounds the fixed-size fields, which need not end in a NUL.
        text += "Key         " + std::string(error.key, strnlen(error.key, sizeof error.key)) + "\n";
        text += "Message     " + std::string(error.message, strnlen(error.message, sizeof error.message)) + "\n";
        std::printf("%s", text.c_str());
        PrintThreadMessage(ThreadOf(hRfc), text.c_str());
    }
    return RFC_OK;
}

void CRfcServerApp::Invoke(RFC_HANDLE hRfc, CSTR strName) {
    // A local connection wraps the call's handle only for the length of this call; both paths
    // finish with it before returning.
    CRfcConnection connection;
    connection.Attach(hRfc, false);

    if (IsMultiThreaded()) {
        CRfcServerFunc* pClone = nullptr;
        {
            // The lookup and clone happen under the lock because AddServerFunction and
            // RemoveServerFunction change the same list from other threads.
            CRfcLockGuard guard(AppLock());
            if (!IsPing(strName)) {
                CRfcServerFunc* pFunction = m_lstFunctions[strName];
                if (pFunction == nullptr) {
                    RfcRaise(hRfc, kNoFunction);
                    TraceInvokeFailure(kNoFunction);
                    throw kNoFunction;
                }
                // Each thread works on its own copy; a null clone means the registered class gives
                // no clone, which ends the call with kNoClone.
                pClone = pFunction->clone();
                if (pClone == nullptr) {
                    TraceInvokeFailure(kNoClone);
                    throw kNoClone;
                }
            } else {
                pClone = new (std::nothrow) CRfcPingServerFunc("RFCPING");
                if (pClone == nullptr) {
                    TraceInvokeFailure(kNoMemory);
                    throw kNoMemory;
                }
            }
            // The clone gets the local connection before the lock is released; it stays valid
            // because MultipleThreadDataProcess runs to completion before Invoke returns.
            pClone->SetConnection(&connection);
        }
        pClone->MultipleThreadDataProcess();  // deletes the clone
        return;
    }

    // Owns a ping object so it is deleted on return or throw; a registered function is only
    // borrowed from the list.
    std::unique_ptr<CRfcServerFunc> pPing;
    CRfcServerFunc* pFunction = nullptr;
    if (!IsPing(strName)) {
        pFunction = m_lstFunctions[strName];
        if (pFunction == nullptr) {
            RfcRaise(hRfc, kNoFunction);
            TraceInvokeFailure(kNoFunction);
            throw kNoFunction;
        }
    } else {
        pPing.reset(new (std::nothrow) CRfcPingServerFunc("RFCPING"));
        if (!pPing) {
            TraceInvokeFailure(kNoMemory);
            throw kNoMemory;
        }
        pFunction = pPing.get();
    }
    // The function never keeps the temporary connection beyond this call.
    const ConnectionOfCall ofCall(*pFunction, connection);
    pFunction->ReceiveData();
    // The first call from a partner of unknown release reads the release into the application's
    // connection, and system info if that is asked for, after the data arrives and before Process;
    // later calls find the release known.
    if (m_pConnection != nullptr && m_pConnection->GetConnectData().m_rstrRelease == RELEASE_UNKNOWN) {
        m_pConnection->ReadPartnerRelease();
        if (m_pConnection->GetConnectData().m_bFetchSystemInfo) m_pConnection->GetR3SystemInfo();
    }
    pFunction->Process();
    pFunction->ReturnCall();
}

// Serves one pending call on the application's handle and returns the library's code.
int CRfcServerApp::DispatchOnce() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw "Invalid RFC Handle";
    return RfcDispatch(hRfc);
}

// Resets m_LastError to a fresh CRFC_ERROR_INFO, traces it and throws a copy.
void CRfcServerApp::ThrowRunError() {
    RfcTrace().WriteHeader();
    RfcTrace().Write("CRfcServerApp::Run(void) called");
    m_LastError = CRFC_ERROR_INFO();
    RfcTrace().WriteErrorInfoEx(m_LastError);
    throw m_LastError;
}

// Below 1 thread, listens and dispatches on the application's own handle: RFC_RETRY calls OnIdle
// and listens again, RFC_CLOSED ends with RFC_CLOSED, any other failure throws. Otherwise the
// thread server runs, and Run returns only after every worker has ended.
int CRfcServerApp::Run(int nThreads) {
    if (nThreads < 1) {
        const RFC_HANDLE hRfc = GetHandle();
        if (hRfc == RFC_HANDLE_NULL) throw "Invalid RFC Handle";
        for (;;) {
            RFC_RC rc;
            while ((rc = RfcListen(hRfc)) == RFC_RETRY) OnIdle();
            if (rc == RFC_CLOSED) return RFC_CLOSED;
            if (rc != RFC_OK) ThrowRunError();
            rc = RfcDispatch(hRfc);
            if (rc == RFC_CLOSED) return RFC_CLOSED;
            if (rc != RFC_OK) ThrowRunError();
        }
    }
    g_bMultiThreaded = true;
    const int nStarted = StartThreadServer(nThreads);
    // StartThreadServer counts workers that ended with 0, so 4 asked and 3 successes leads on to
    // the trace and the throw.
    if (nStarted == nThreads) return 0;
    char szLine[64];
    // For that case the line reads "   1 threads failed in this server.".
    std::snprintf(szLine, sizeof szLine, "%4d threads failed in this server.\n", nThreads - nStarted);
    RfcTrace().WriteHeader();
    RfcTrace().Write("CRfcServerApp::Run(void) called");
    RfcTrace().Write(szLine);
    throw "In CRfcServerApp::Run,  some threads failed in this RFC server.";
}

// ---- The thread server ----

int CRfcServerApp::StartThreadServer(int nThreads) {
    // Without a connection there are no arguments to copy for the workers, so this throws before
    // any thread starts.
    if (m_pConnection == nullptr) {
        constexpr CSTR kNoConnection =
            "In CRfcServerApp::StartThreadServer, no RFC connection established yet for the application!";
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcServerApp::StartThreadServer called");
        RfcTrace().Write(kNoConnection);
        throw kNoConnection;
    }
    // Copied before Close, since the workers read these values after the connection is closed.
    g_ppArgv = m_pConnection->GetArgv();
    g_nTraceLevel = m_pConnection->GetTrace();
    g_bCodePage = m_pConnection->GetCodePage() != nullptr;
    g_strCodePage = g_bCodePage ? m_pConnection->GetCodePage() : "";
    // The application's own registration from Accept would take calls that no thread
    // serves; each thread registers anew with the same arguments.
    m_pConnection->Close();
    nThreads = std::min(nThreads, kMaxThreads);
    PrintThreadMessage(0, "StartThreadServer");

    // Each worker sits in its own heap block, so the pointer its lambda captures stays valid while
    // the vector grows.
    struct Worker {
        std::thread thread;
        std::atomic<int> exitCode{kStillActive};
        bool started = false;
        bool done = false;
    };
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 1; i <= nThreads; ++i) {
        auto pWorker = std::make_unique<Worker>();
        Worker* w = pWorker.get();
        try {
            // std::thread throws std::system_error, derived from std::exception, when a thread
            // cannot be created; started then stays false.
            w->thread = std::thread([w, i] { w->exitCode = ThreadProc(i); });
            w->started = true;
        } catch (const std::exception&) {
            // A thread that cannot start counts as one whose state cannot be read.
        }
        workers.push_back(std::move(pWorker));
    }

    int nSuccesses = 0, nErrors = 0;
    // The first pass runs at once; each later pass waits kSupervisorPollMs.
    for (bool bFirst = true;; bFirst = false) {
        if (!bFirst) velk::SleepMs(kSupervisorPollMs);
        bool bRunning = false;
        for (size_t i = 0; i < workers.size(); ++i) {
            Worker& w = *workers[i];
            const int nThread = static_cast<int>(i) + 1;
            if (w.done) continue;
            // A worker that never started is reported once with return code 3 and counted as an
            // error.
            if (!w.started) {
                std::printf("\n\n Main Thread:  Thread %d returned %d\n", nThread, 3);
                ++nErrors;
                w.done = true;
                continue;
            }
            // The worker stores ThreadProc's result when it ends, so join is called only for a
            // thread whose work is already over.
            const int nCode = w.exitCode.load();
            if (nCode == kStillActive) {
                bRunning = true;
                continue;
            }
            w.thread.join();
            w.done = true;
            if (nCode == 0) {
                ++nSuccesses;
            } else {
                if (nCode == kExitRfcError)
                    std::printf("\n\n Main Thread:  RFC-ERROR OCCURS  ==>  Thread %d exited\n", nThread);
                else
                    std::printf("\n\n Main Thread:  Thread %d exited with rc=%d\n", nThread, nCode);
                ++nErrors;
            }
        }
        std::fflush(stdout);
        // Each pass marks finished workers done; the loop ends once no worker still holds
        // kStillActive.
        if (!bRunning) break;
    }
    if (nSuccesses > 0) std::printf("\n\n Main Thread:  %d thread(s) successfully terminated.\n", nSuccesses);
    if (nErrors > 0) std::printf("\n\n Main Thread:  %d thread(s) terminated with an error.\n", nErrors);
    std::fflush(stdout);
    return nSuccesses;
}

// Each pass accepts a fresh registration with the shared arguments, applying trace level and code
// page under the lock, then dispatches until a call fails. A cancelled close ends the thread with
// 0; any other end closes the handle and registers again.
int CRfcServerApp::ThreadProc(int nThread) {
    for (;;) {
        RFC_HANDLE hRfc;
        {
            CRfcLockGuard guard(AppLock());
            hRfc = RfcAccept(g_ppArgv);
            if (hRfc != RFC_HANDLE_NULL) {
                RfcSetTrace(hRfc, g_nTraceLevel);
                if (g_bCodePage) RfcSetCodePage(hRfc, g_strCodePage.c_str());
            }
        }
        char szLine[64];
        // The handle is printed even when it is null, before that case is handled.
        std::snprintf(szLine, sizeof szLine, "RfcAccept          handle = %u", hRfc);
        PrintThreadMessage(nThread, szLine);
        if (hRfc == RFC_HANDLE_NULL) {
            PrintLastError("RfcAccept", nThread);
            return kExitRfcError;
        }
        // Recorded so Dispatch, AbortCall and CheckSncPartner print this thread's number for calls
        // on the handle.
        SetThreadOf(hRfc, nThread);
        RFC_RC rc;
        try {
            do {
                PrintThreadMessage(nThread, "Wait for next RFC call with RfcDispatch..........");
                rc = RfcDispatch(hRfc);
            } while (rc == RFC_OK);
        } catch (...) {
            // An exception that no handler took would end the process from this thread.
            PrintThreadMessage(nThread, "Unexpected exception from RfcDispatch");
            SetThreadOf(hRfc, 0);
            RfcClose(hRfc);
            return 1;
        }
        RFC_ERROR_INFO_EX error{};
        RfcLastErrorEx(&error);
        // The registration is over either way: its handle is released before a new one.
        SetThreadOf(hRfc, 0);
        RfcClose(hRfc);
        // Any other ending falls through to a new RfcAccept.
        if (rc == RFC_CLOSED && error.group == RFC_ERROR_CANCELLED) return 0;
    }
}

// ---- Console helpers ----

void CRfcServerApp::PrintThreadMessage(int nThread, CSTR strText) {
    // Thread 0 prints as the main thread.
    if (nThread != 0)
        std::printf("\n Thread %3d:  %s", nThread, strText);
    else
        std::printf("\n Main Thread  %s", strText);
    std::fflush(stdout);
}

void CRfcServerApp::PrintLastError(CSTR strCall, int nThread) {
    RFC_ERROR_INFO_EX error{};
    RfcLastErrorEx(&error);
    char szText[1024];
    std::snprintf(szText, sizeof szText,
                  "\n RfcLastErrorEx\n\n\nRFC call/exception: %s\nGroup       Error group %d\nKey         %.*s\nMessage     %.*s\n",
                  strCall, error.group, static_cast<int>(strnlen(error.key, sizeof error.key)), error.key,
                  static_cast<int>(strnlen(error.message, sizeof error.message)), error.message);
    PrintThreadMessage(nThread, szText);
    RfcClose(RFC_HANDLE_NULL);
}

void CRfcServerApp::AbortCall(RFC_HANDLE hRfc, CSTR strText) {
    // A null text is printed as empty but passed to RfcAbort unchanged.
    const std::string line = std::string("RfcAbort         ") + (strText ? strText : "") + "\n";
    PrintThreadMessage(ThreadOf(hRfc), line.c_str());
    RfcAbort(hRfc, strText);
}

// Returns 0 when SNC is off or the partner is accepted. It returns kExitRfcError when a lookup
// fails or when the partner name equals the single refused name, after aborting the call. The ACL
// key prints as hex, capped at 256 bytes, so bytes 0x0A 0xFF print as "0AFF".
int CRfcServerApp::CheckSncPartner(RFC_HANDLE hRfc) {
    const int nThread = ThreadOf(hRfc);
    RFC_SNC_MODE mode = RFC_SNC_MODE_OFF;
    if (RfcSncMode(hRfc, &mode) != RFC_OK) {
        PrintLastError("RfcSncMode", nThread);
        return kExitRfcError;
    }
    if (mode == RFC_SNC_MODE_OFF) return 0;
    char szName[256] = {};
    if (RfcSncPartnerName(hRfc, szName, sizeof szName) != RFC_OK) {
        PrintLastError("RfcSncPartnerName", nThread);
        return kExitRfcError;
    }
    // Keeps the name terminated even when the library fills all 256 bytes.
    szName[sizeof szName - 1] = '\0';
    PrintThreadMessage(nThread, (std::string("SNC-PartnerName  ") + szName).c_str());
    unsigned char key[256];
    // Blank-filled so bytes the library does not write are defined.
    std::memset(key, ' ', sizeof key);
    unsigned nKeyLength = 0;
    if (RfcSncPartnerAclKey(hRfc, key, sizeof key, &nKeyLength) != RFC_OK) {
        PrintLastError("RfcSncPartnerAclKey", nThread);
        return kExitRfcError;
    }
    std::string line = "PartnerAclKey    ";
    for (unsigned i = 0; i < std::min<unsigned>(nKeyLength, sizeof key); ++i) {
        char szHex[3];
        std::snprintf(szHex, sizeof szHex, "%02X", key[i]);
        line += szHex;
    }
    PrintThreadMessage(nThread, line.c_str());
    if (std::strcmp(szName, "not_authorized_snc_name") == 0) {
        const std::string text = std::string("SNC name '") + szName + "' is not authorized for calling this program";
        AbortCall(hRfc, text.c_str());
        return kExitRfcError;
    }
    return 0;
}
