// The worker of talvex: configuration, SAP logon data and the poll loop.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crfcconn.h"
#include "dbconnection.h"
#include "idocglob.h"
#include "protocol.h"
#include "sender.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "unittid.h"
#include "velk/console.h"
#include "velk/eventlog.h"

namespace {

// The name under which this sender claims units: the host and the service, instance or
// registry key it runs as, so that two senders on one buffer never share it.
std::string InstanceName(int argc, char** argv) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    std::string name = ServiceName();
    if (argc > 2 && argv[2] && *argv[2])
        name = argv[2];
    else if (argc == 1 && argv[0] && *argv[0])
        name = argv[0];  // service mode: the full service name
    return std::string(host) + "/" + name;
}

}  // namespace

int ProcessIDoc(CIDoc*) { return 0; }

bool ReadSenderSettings(const char* table) {
    CServiceSettings& s = g_Settings;
    if (!ReadSetting("USER", s.m_szSapUser, table)) {
        WriteProtocol("Entry USER missing!", "A");
        return false;
    }
    if (!ReadSetting("PASSWORD", s.m_szSapPassword, table)) {
        WriteProtocol("Entry PASSWORD missing!", "A");
        return false;
    }
    if (!ReadSetting("CLIENT", s.m_szClient, table)) WriteProtocol("Entry CLIENT missing!", "W");
    if (!ReadSetting("SYSTEM", s.m_szSystem, table)) WriteProtocol("Entry SYSTEM missing!", "W");
    if (!ReadSetting("SAPLOGIN", s.m_szSapLogin, table)) WriteProtocol("Entry SAPLOGIN missing!", "N");
    if (!ReadSetting("LANGUAGE", s.m_szLanguage, table)) {
        WriteProtocol("Entry LANGUAGE missing, set to EN", "I");
        CopySetting(s.m_szLanguage, "EN");
    }
    if (!ReadSetting("IDOCVERSION", s.m_szIDocVersion, table)) {
        WriteProtocol("Entry IDOCVERSION missing, set to 4", "I");
        CopySetting(s.m_szIDocVersion, "4");
    }
    if (s.m_szDebugLevel[0] == '\0' && !ReadSetting("DEBUGLEVEL", s.m_szDebugLevel, table)) {
        // The text names the level that is stored.
        WriteProtocol("Entry DEBUGLEVEL missing, set to 4", "I");
        CopySetting(s.m_szDebugLevel, "4");
    }
    if (s.m_szProtFile[0] == '\0' && !ReadSetting("PROTFILE", s.m_szProtFile, table)) {
        WriteProtocol("Entry PROTFILE missing, set to blank", "I");
        s.m_szProtFile[0] = '\0';
    }
    char wait[CDbConnection::kBufferSize];
    if (ReadSetting("WAIT", wait, table)) {
        s.m_nWait = std::atoi(wait);
    } else {
        WriteProtocol("Entry WAIT (msec) missing, set to 1000", "I");
        s.m_nWait = 1000;
    }
    char flag[CDbConnection::kBufferSize];
    if (ReadSetting("NOEXITONERROR", flag, table)) {
        s.m_bExitOnError = false;
    } else {
        WriteProtocol("Entry NOEXITONERROR missing, not set", "I");
        s.m_bExitOnError = true;
    }
    return true;
}

bool PrepareSapLogon(CRfcConnection& connection) {
    CRfcLogonData logon;
    CRfcConnectData options;
    if (g_Settings.m_bNoSapLogon) return true;
    g_IDocTrace.SetTrace(DebugLevelValue() > 3);
    WriteProtocol("Read RFC parameters", "I");
    options.m_rstrDestination = g_Settings.m_szSystem;
    logon.m_rstrClient = g_Settings.m_szClient;
    logon.m_rstrUser = g_Settings.m_szSapUser;
    logon.m_rstrPassword = g_Settings.m_szSapPassword;
    logon.m_rstrLanguage = g_Settings.m_szLanguage;
    g_Settings.m_nIDocRecordVersion = std::strcmp(g_Settings.m_szIDocVersion, "3") == 0 ? 36867 : 36868;
    options.m_nMode = 4;
    options.m_rstrOptions = g_Settings.m_szSapLogin;
    connection.SetLogonData(logon);
    connection.SetConnectData(options);
    return true;
}

int RunConverter(int argc, char** argv) {
    CServiceSettings& s = g_Settings;
    CopySetting(s.m_szDebugLevel, "5");
    std::printf("%s\n==============================================================\n\n",
                "TALV Converter V 1.30nuc\nvelk, a link of SAP and databases by IDocs\nBuild " __DATE__ " " __TIME__
                "\n");
    std::fflush(stdout);
    s.m_bLoop = true;
    // The unit claims and their ends are transactions; MODE "F" or -f switch them off again.
    s.m_bManualCommit = true;
    ReadRegistrySettings("VELK");
    ReadRegistrySettings(argc > 2 ? argv[2] : argv[0]);
    SetSenderInstance(InstanceName(argc, argv));
    CDbConnection::SetFailureMode(DbFailureMode::ReturnFalse);

    CDbConnection db;
    g_pDbConnection = &db;
    struct Release {
        ~Release() { g_pDbConnection = nullptr; }
    } release;
    if (!db.Connect()) {
        std::printf("ODBC-Error! Check registry DSN entry\n");
        std::fflush(stdout);
        LogEvent("ODBC-Error! Check registry DSN entry\n", velk::EVENTLOG_ERROR_TYPE);
        WaitOrStop(kFailurePauseMs);
        return 0;
    }
    if (!ReadSenderSettings("kesk_config")) {
        WriteProtocol("Problem reading table kesk_config", "A");
        WriteProtocol("Converter can not start", "I");
        // Only a person at a terminal can press a key; a service never waits here.
        if (velk::StdinIsTerminal()) velk::WaitForKeyPress();
        return 0;
    }
    // A wait of 0 or less would neither pause nor see a stop.
    const int wait = std::max(1, s.m_nWait);
    for (;;) {
        if (!PrepareSapLogon(g_RfcConnection)) {
            WriteProtocol("SAP Login Problem!", "W");
        } else {
            bool bPass;
            do {
                bPass = ProcessWorkUnits();
                // A stop during a unit's pause ends the worker as a stop, not as a failed pass.
                if (g_hStopEvent->IsSet()) return 32;
                WriteProtocol("Wait", "N");
                if (!WaitOrStop(wait)) return 32;
                std::printf(".");
                std::fflush(stdout);
            } while (s.m_bLoop && bPass);
            if (bPass) return 1;
            if (s.m_bExitOnError) return 33;
            db.Disconnect();
            while (!db.Connect()) {
                if (!WaitOrStop(wait)) return 32;
                std::printf("#");
                std::fflush(stdout);
            }
        }
        if (!s.m_bLoop) return 1;
    }
}
