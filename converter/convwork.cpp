// The worker of ordvik: each pass reads the registry and the settings table, connects the
// database, registers at SAP and then receives IDocs, one link per call, until an error ends
// the pass; NOEXITONERROR decides whether a new pass begins. A stop request always ends it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "converter.h"
#include "crfcconn.h"
#include "idocglob.h"
#include "idoclink.h"
#include "idocrecv.h"
#include "protocol.h"
#include "repeated_lines.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "velk/clock.h"
#include "velk/console.h"
#include "velk/eventlog.h"

namespace {

constexpr int kErrorPauseMs = 3000;
constexpr int kDefaultWaitMs = 10;
constexpr const char* kStopText = "Service Stop";
constexpr const char* kReconnectFailed = "The database could not be connected again";
// In the working directory: the failed calls of each TID, which the next start answers.
constexpr const char* kFailedCallsFile = "ordvik.failed";

// The worker's lines that a lasting outage would repeat on every attempt.
CRepeatedLines g_WorkerLines;

void PrintBanner() {
    std::printf("%s\n==============================================================\n\n",
                "ordvik IDOC -> table converter (service) V 1.30nuc\n"
                "velk: SAP IDocs into database tables over ODBC\n"
                "\nBuild " __DATE__ " " __TIME__ "\n");
    std::fflush(stdout);
}

bool StopRequested() { return g_hStopEvent->IsSet(); }

std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Thrown when the registration failed and its back-off wait is over: the pass ends as after
// an IDoc error (32), with the registration's own message.
struct RegistrationFailed {
    std::string message;
};

// Thrown when SYSTEM cannot be read as a registration (no program ID, no gateway service, an
// item that is not KEY=VALUE, a gateway service that is no port): SAP was never asked, and
// no restart mends it.
struct SystemUnreadable {
    std::string message;
};

// Registers the program at the gateway; false when the back-off wait after a failure was
// ended by a stop request. A failure that waited its back-off throws RegistrationFailed.
bool Register(int& nBackOff) {
    std::string line = std::string("Try to register to SAP system. Using settings: ") + g_Settings.m_szSystem;
    WriteProtocol(line.c_str(), "I");
    try {
        g_RfcConnection.Accept(g_Settings.m_szSystem);
        WriteProtocol("OK: Register to SAP system", "D");
        nBackOff = 1000;
        g_WorkerLines.Forget("registration");
        g_WorkerLines.Forget("pass");
    } catch (const RFC_ERROR_INFO& e) {
        const std::string message = Text(e.message, sizeof e.message);
        if (Text(e.key, sizeof e.key) == "RFC_ERROR_INVALID_PARAMETER") throw SystemUnreadable{message};
        g_WorkerLines.Line("registration", "failure", message, "E");
        nBackOff += 1000;
        if (!WaitOrStop(nBackOff)) return false;
        throw RegistrationFailed{message};
    }
    return true;
}

// Processes the IDocs SAP sends until an error is thrown. One link serves the registration:
// its server functions keep their field descriptions and the metadata stays loaded from call
// to call; a new pass registers again and makes a new link. The converter hands the link no
// TID store: the record in the database answers for every TID.
[[noreturn]] void ReceiveLoop(CDbConnection& db, int& nReconnectCounter) {
    if (StopRequested()) throw kStopText;
    CIDocLink link(CIDocLink::RECEIVE, &g_RfcConnection, nullptr, IDOC_RECORD_VERSION_3);
    for (;;) {
        link.GetIDocsFromR3();
        link.EndCall();
        if (db.IsConnectionLost()) throw IDOC_DATABASE_LOST;
        if (g_Settings.m_nDbReconnect > 0) {
            if (nReconnectCounter >= g_Settings.m_nDbReconnect) {
                db.Disconnect();
                if (!db.Connect()) throw kReconnectFailed;
                nReconnectCounter = 0;
            }
            ++nReconnectCounter;
        }
        // Calls that follow each other without a pause never reach the idle hook.
        if (StopRequested()) throw kStopText;
    }
}

// Each IDoc's rows and its record in ordvik_idoc_tid are one transaction on one connection,
// so autocommit (MODE F, -f) and a connection per statement (MODE M, -ms) do not apply.
void KeepOneTransactionPerIDoc(bool& bWarned) {
    if (g_Settings.m_bManualCommit && !g_Settings.m_bOwnConnection) return;
    if (!bWarned)
        WriteProtocol("MODE F and M (-f, -ms) do not apply to ordvik: each IDoc is stored in one transaction "
                      "on one connection",
                      "W");
    bWarned = true;
    g_Settings.m_bManualCommit = true;
    g_Settings.m_bOwnConnection = false;
}

// The worker ends on an error: one E line with the reason and the process's exit code. An end
// on a database outage is left for the next start to answer once it is connected.
int EndOnError(int nResult, const std::string& reason, bool bDatabaseOutage = false) {
    const std::string line = "ordvik ends with exit code " + std::to_string(nResult == 0 ? 1 : nResult) + ": " + reason;
    WriteProtocol(line.c_str(), "E");
    SetServiceEndReason(reason);
    if (bDatabaseOutage) RecordDatabaseOutageEnd();
    return nResult;
}

// Process-wide objects that the worker installs for its run.
class WorkerScope {
public:
    WorkerScope() {
        CDbConnection::SetFailureMode(DbFailureMode::Throw);
        SetProcessIDocHook(&ProcessIDoc);
        SetIDocReceipts(&m_receipts);
    }
    ~WorkerScope() {
        KeepFailedCallsIn("");
        SetIDocReceipts(nullptr);
        SetProcessIDocHook(nullptr);
        g_pDbConnection = nullptr;
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    COrdvikReceipts m_receipts;
};

// A decimal number with an optional sign and nothing else.
bool IsDecimal(const char* text) {
    const char* p = text + (text[0] == '-' || text[0] == '+' ? 1 : 0);
    if (*p == '\0') return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return std::strlen(text) < 10;
}

}  // namespace

bool ReadConfiguration(const char* table) {
    if (g_Settings.m_szSystem[0] == '\0') {
        if (!ReadSetting("SYSTEM", g_Settings.m_szSystem, table)) {
            if (!SettingRefused()) WriteProtocol("Entry SYSTEM missing!", "A");
            return false;
        }
    } else {
        const std::string line =
            std::string("SYSTEM ") + g_Settings.m_szSystem + " given by argument (command line)";
        WriteProtocol(line.c_str(), "N");
    }
    // A value refused for its length is not missing: the worker ends on it.
    if (g_Settings.m_szDebugLevel[0] == '\0' && !ReadSetting("DEBUGLEVEL", g_Settings.m_szDebugLevel, table) &&
        !SettingRefused()) {
        WriteProtocol("Entry DEBUGLEVEL missing, set to 4", "I");
        CopySetting(g_Settings.m_szDebugLevel, "4");
    }
    if (g_Settings.m_szProtFile[0] == '\0' && !ReadSetting("PROTFILE", g_Settings.m_szProtFile, table) &&
        !SettingRefused()) {
        WriteProtocol("Entry PROTFILE missing, set to none", "I");
        g_Settings.m_szProtFile[0] = '\0';
    }
    // Only its first character counts: a longer ASCII39 is cut after whole characters.
    char value[SettingBytes(254)] = {};
    if (ReadSetting("ASCII39", value, table)) {
        CopySetting(g_Settings.m_szAscii39, value);
    } else if (!SettingRefused()) {
        WriteProtocol("Entry ASCII39 missing, set to '#'", "I");
        CopySetting(g_Settings.m_szAscii39, "#");
    }
    if (!ReadSetting("RFCWAIT", value, table)) {
        if (!SettingRefused()) WriteProtocol("Entry RFCWAIT missing, set to '10'", "I");
        g_Settings.m_nWait = kDefaultWaitMs;
    } else if (!IsDecimal(value)) {
        // Read as a number it would be 0: the listen loop would never pause.
        const std::string line = std::string("Entry RFCWAIT '") + value + "' is no number, set to '10'";
        WriteProtocol(line.c_str(), "W");
        g_Settings.m_nWait = kDefaultWaitMs;
    } else {
        g_Settings.m_nWait = std::atoi(value);
    }
    // No wait would never look at the stop request while SAP is silent.
    if (g_Settings.m_nWait <= 0) g_Settings.m_nWait = 1;
    if (ReadSetting("NOEXITONERROR", value, table)) {
        g_Settings.m_bExitOnError = false;
    } else if (!SettingRefused()) {
        WriteProtocol("Entry NOEXITONERROR missing, not set", "I");
        g_Settings.m_bExitOnError = true;
    }
    return true;
}

bool PrepareSapLogonData(CRfcConnection& connection) {
    return PrepareServiceLogon(connection, 2, false);
}

int RunConverter(int argc, char** argv) {
    int nBackOff = 100;
    int nReconnectCounter = 1;
    bool bFirstPass = true;
    bool bWarnedMode = false;
    bool bFailedCallsKept = false;
    PrintBanner();
    WorkerScope scope;
    // A worker says each cause once from its start.
    g_WorkerLines.Clear();
    ForgetRepeatedDatabaseFailures();
    WatchDatabaseOutageRecord(argc > 2 ? argv[2] : (argc > 0 && argv[0] ? argv[0] : ""));

    for (;; bFirstPass = false) {
        g_Settings.m_bManualCommit = true;
        g_Settings.m_nDbReconnect = 100;
        ReadRegistrySettings("VELK");
        ReadRegistrySettings(argc > 2 ? argv[2] : (argc > 0 && argv[0] ? argv[0] : ""));
        if (const std::string refused = TakeRefusedSetting(); !refused.empty()) return EndOnError(0, refused);
        // A DSN that the driver manager never takes is a setting to mend, not a database away.
        if (const std::string unusable = UnusableDataSourceName(g_Settings.m_szDsn); !unusable.empty()) {
            LogEvent("ODBC-Error! Check registry DSN entry\n", velk::EVENTLOG_ERROR_TYPE);
            return EndOnError(0, unusable);
        }
        KeepOneTransactionPerIDoc(bWarnedMode);

        auto db = std::make_unique<CDbConnection>();
        g_pDbConnection = db.get();
        while (!db->Connect()) {
            if (bFirstPass) {
                const std::string dsn = ShownDataSource(g_Settings.m_szDsn);
                // A database that is down comes back: its unit starts the service again.
                if (!db->ConnectFailedForConfiguration())
                    return EndOnError(kExitDatabaseUnreachable,
                                      "the database of DSN " + dsn + " cannot be reached: " + LastDatabaseDiagnostic(),
                                      true);
                // The hint sends the operator to the settings: only where they are the cause.
                LogEvent("ODBC-Error! Check registry DSN entry\n", velk::EVENTLOG_ERROR_TYPE);
                return EndOnError(0, "the database cannot be connected (DSN " + dsn + "): " + LastDatabaseDiagnostic());
            }
            // A database that went away comes back: wait for it, as a service should. Said
            // once with the driver's reason, then counted while it stays away.
            const std::string diagnostic = LastDatabaseDiagnostic();
            g_WorkerLines.Line("database", "reconnect",
                               "The database cannot be connected" + (diagnostic.empty() ? "" : " (" + diagnostic + ")") +
                                   "; next try in 3 seconds",
                               "E");
            if (!WaitOrStop(kErrorPauseMs)) return 33;
        }
        g_WorkerLines.Forget("database");
        char now[15];
        FormatTimestamp(now);
        WriteProtocol(now, "I");

        int nResult = 0;
        std::string reason;
        bool bDisconnected = false;
        try {
            const bool bConfigured = ReadConfiguration("ordvik_config");
            db->EndTransaction(true);  // the settings were only read
            AnswerDatabaseOutageRecord();
            if (const std::string refused = TakeRefusedSetting(); !refused.empty()) return EndOnError(0, refused);
            if (!bConfigured) {
                WriteProtocol("Problem reading table ordvik_config (no SYSTEM)", "A");
                WriteProtocol("Converter can not start", "I");
                velk::WaitForKeyPress();
                return EndOnError(0, "the settings table ordvik_config names no SYSTEM");
            }
            g_IDocTrace.SetTrace(DebugLevelValue() > 3);
            // Read once the protocol's settings are known, as a damaged file is said there, and
            // before SAP can send a call.
            if (!bFailedCallsKept) KeepFailedCallsIn(kFailedCallsFile);
            bFailedCallsKept = true;
            if (!Register(nBackOff)) return 32;
            ReceiveLoop(*db, nReconnectCounter);
        } catch (const SystemUnreadable& e) {
            g_RfcConnection.Close();
            return EndOnError(0, std::string("the setting SYSTEM '") + g_Settings.m_szSystem +
                                     "' cannot be read: " + e.message);
        } catch (const RegistrationFailed& e) {
            reason = "the registration at SAP failed: " + e.message;
            nResult = 32;
        } catch (const RFC_ERROR_INFO& e) {
            PrintRfcErrorInfo(e);
            reason = "RFC error " + Text(e.key, sizeof e.key) + ": " + Text(e.message, sizeof e.message);
            nResult = 31;
        } catch (const IDOC_ERROR_INFO& e) {
            reason = DescribeIDocError(e);
            WriteProtocol(reason.c_str(), "E");
            nResult = 32;
        } catch (const char* text) {
            std::printf("%s\n", text);
            std::fflush(stdout);
            reason = DescribeDatabaseError(text);
            nResult = 33;
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
            std::fflush(stdout);
            reason = e.what();
            nResult = 33;
        }
        // A registration that serves nothing any more must not take SAP's calls meanwhile.
        g_RfcConnection.Close();
        // The pass ended on its database: the connection is gone, or it could not be made again.
        const bool bDatabaseLost =
            nResult == 33 && (db->IsConnectionLost() || (reason == kReconnectFailed && !db->ConnectFailedForConfiguration()));
        if (nResult == 33) {
            db->EndTransaction(false, false, "the pass ends: " + reason);
            db->Disconnect();
            bDisconnected = true;
        }
        velk::SleepMs(kErrorPauseMs);
        if (StopRequested()) return nResult;
        if (g_Settings.m_bExitOnError) return EndOnError(nResult, reason, bDatabaseLost);
        const std::string line = "The pass ends (" + std::to_string(nResult) + "): " + reason + "; a new pass begins";
        g_WorkerLines.Line("pass", "end", line, "E");
        if (!bDisconnected) {
            db->EndTransaction(false, false, "the pass ends: " + reason);
            db->Disconnect();
        }
        g_pDbConnection = nullptr;
    }
}

int OrdvikWorker(int argc, char** argv) {
    const int nResult = RunConverter(argc, argv);
    return nResult == 0 ? 1 : nResult;
}
