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
#include "idocglob.h"
#include "idoclink.h"
#include "idocrecv.h"
#include "idoctid.h"
#include "protocol.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "velk/clock.h"
#include "velk/console.h"

namespace {

constexpr int kErrorPauseMs = 3000;
constexpr const char* kStopText = "Service Stop";
constexpr const char* kReconnectFailed = "The database could not be connected again";

void PrintBanner() {
    std::printf("%s\n==============================================================\n\n",
                "ordvik IDOC -> table converter (service) V 1.30nuc\n"
                "velk: SAP IDocs into database tables over ODBC\n"
                "\nBuild " __DATE__ " " __TIME__ "\n");
    std::fflush(stdout);
}

bool StopRequested() { return g_hStopEvent->IsSet(); }

// Registers the program at the gateway; false when the back-off wait after a failure was
// ended by a stop request.
bool Register(int& nBackOff) {
    std::string line = std::string("Try to register to SAP system. Using settings: ") + g_Settings.m_szSystem;
    WriteProtocol(line.c_str(), "I");
    try {
        g_RfcConnection.Accept(g_Settings.m_szSystem);
        WriteProtocol("OK: Register to SAP system", "D");
        nBackOff = 1000;
    } catch (const RFC_ERROR_INFO& e) {
        WriteProtocol(e.message, "E");
        nBackOff += 1000;
        // The receive loop then fails at once for want of a handle and ends the pass.
        if (!WaitOrStop(nBackOff)) return false;
    }
    return true;
}

// Processes the IDocs SAP sends, one link per call, until an error is thrown.
[[noreturn]] void ReceiveLoop(CDbConnection& db, CTidManager& store, int& nReconnectCounter) {
    for (;;) {
        // Calls that follow each other without a pause never reach the idle hook.
        if (StopRequested()) throw kStopText;
        {
            CIDocLink link(CIDocLink::RECEIVE, &g_RfcConnection, &store, IDOC_RECORD_VERSION_3);
            link.GetIDocsFromR3();
        }
        if (g_Settings.m_nDbReconnect > 0) {
            if (nReconnectCounter >= g_Settings.m_nDbReconnect) {
                db.Disconnect();
                if (!db.Connect()) throw kReconnectFailed;
                nReconnectCounter = 0;
            }
            ++nReconnectCounter;
        }
    }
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
        SetIDocReceipts(nullptr);
        SetProcessIDocHook(nullptr);
        g_pDbConnection = nullptr;
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

private:
    COrdvikReceipts m_receipts;
};

}  // namespace

bool ReadConfiguration(const char* table) {
    if (g_Settings.m_szSystem[0] == '\0') {
        if (!ReadSetting("SYSTEM", g_Settings.m_szSystem, table)) {
            WriteProtocol("Entry SYSTEM missing!", "A");
            return false;
        }
    } else {
        const std::string line =
            std::string("SYSTEM ") + g_Settings.m_szSystem + " given by argument (command line)";
        WriteProtocol(line.c_str(), "N");
    }
    if (g_Settings.m_szDebugLevel[0] == '\0' && !ReadSetting("DEBUGLEVEL", g_Settings.m_szDebugLevel, table)) {
        WriteProtocol("Entry DEBUGLEVEL missing, set to 4", "I");
        CopySetting(g_Settings.m_szDebugLevel, "4");
    }
    if (g_Settings.m_szProtFile[0] == '\0' && !ReadSetting("PROTFILE", g_Settings.m_szProtFile, table)) {
        WriteProtocol("Entry PROTFILE missing, set to none", "I");
        g_Settings.m_szProtFile[0] = '\0';
    }
    if (!ReadSetting("ASCII39", g_Settings.m_szAscii39, table)) {
        WriteProtocol("Entry ASCII39 missing, set to '#'", "I");
        CopySetting(g_Settings.m_szAscii39, "#");
    }
    char value[255] = {};
    if (ReadSetting("RFCWAIT", value, table)) {
        g_Settings.m_nWait = std::atoi(value);
    } else {
        WriteProtocol("Entry RFCWAIT missing, set to '10'", "I");
        g_Settings.m_nWait = 10;
    }
    // No wait would never look at the stop request while SAP is silent.
    if (g_Settings.m_nWait <= 0) g_Settings.m_nWait = 1;
    if (ReadSetting("NOEXITONERROR", value, table)) {
        g_Settings.m_bExitOnError = false;
    } else {
        WriteProtocol("Entry NOEXITONERROR missing, not set", "I");
        g_Settings.m_bExitOnError = true;
    }
    return true;
}

int RunConverter(int argc, char** argv) {
    int nBackOff = 100;
    int nReconnectCounter = 1;
    PrintBanner();
    WorkerScope scope;

    for (;;) {
        g_Settings.m_bManualCommit = true;
        g_Settings.m_nDbReconnect = 100;
        ReadRegistrySettings("VELK");
        ReadRegistrySettings(argc > 2 ? argv[2] : (argc > 0 && argv[0] ? argv[0] : ""));

        auto db = std::make_unique<CDbConnection>();
        g_pDbConnection = db.get();
        if (!db->Connect()) {
            LogEvent("ODBC-Error! Check registry DSN entry\n", 1);
            return 0;
        }
        char now[15];
        FormatTimestamp(now);
        WriteProtocol(now, "I");

        std::unique_ptr<CTidManager> store;
        int nResult = 0;
        bool bDisconnected = false;
        try {
            const bool bConfigured = ReadConfiguration("ordvik_config");
            db->EndTransaction(true);  // the settings were only read
            if (!bConfigured) {
                WriteProtocol("Problem reading table ordvik_config", "A");
                WriteProtocol("Converter can not start", "I");
                velk::WaitForKeyPress();
                return 0;
            }
            g_IDocTrace.SetTrace(DebugLevelValue() > 3);
            store = std::make_unique<CTidManager>("ordvik.tid", "ordvik.lck", "don");
            if (!Register(nBackOff)) return 32;
            ReceiveLoop(*db, *store, nReconnectCounter);
        } catch (const RFC_ERROR_INFO& e) {
            PrintRfcErrorInfo(e);
            nResult = 31;
        } catch (const IDOC_ERROR_INFO& e) {
            const std::string line = e.m_strMessage + " " + e.m_strSegmentType;
            WriteProtocol(line.c_str(), "E");
            nResult = 32;
        } catch (const char* text) {
            std::printf("%s\n", text);
            std::fflush(stdout);
            nResult = 33;
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
            std::fflush(stdout);
            nResult = 33;
        }
        if (nResult == 33) {
            db->EndTransaction(false);
            db->Disconnect();
            bDisconnected = true;
        }
        velk::SleepMs(kErrorPauseMs);
        if (g_Settings.m_bExitOnError || StopRequested()) return nResult;
        if (!bDisconnected) {
            db->EndTransaction(false);
            db->Disconnect();
        }
        store.reset();
        g_pDbConnection = nullptr;
    }
}

int OrdvikWorker(int argc, char** argv) {
    const int nResult = RunConverter(argc, argv);
    return nResult == 0 ? 1 : nResult;
}
