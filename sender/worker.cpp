// The worker of talvex: configuration, SAP logon data and the poll loop.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "crfcconn.h"
#include "dbconnection.h"
#include "idocglob.h"
#include "protocol.h"
#include "sender.h"
#include "service_shell.h"
#include "settings.h"
#include "svcrfc.h"
#include "unitlines.h"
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

// Whether the connect-string words name SAP's host themselves (then SYSTEM, the saprfc.ini
// destination, is not needed).
bool NamesHost(const char* sapLogin) {
    std::string word;
    std::istringstream words(sapLogin);
    while (words >> word) {
        std::string key = word.substr(0, word.find('='));
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if ((key == "ASHOST" || key == "GWHOST") && word.size() > key.size() + 1) return true;
    }
    return false;
}

// A whole decimal number that an int holds.
bool WholeNumber(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
}

// The one line that says why the worker ends on an error, and with which exit code. An end
// on a database that cannot be reached or whose connection was lost is left for the next
// start to answer once it is connected.
int EndsWith(int result, const std::string& reason) {
    const std::string line = "talvex ends with exit code " + std::to_string(TalvexExitCode(result)) + ": " + reason;
    WriteProtocol(line.c_str(), "E");
    SetServiceEndReason(reason);
    if (result == kExitDatabaseUnreachable || (result == 33 && g_pDbConnection && g_pDbConnection->IsConnectionLost()))
        RecordDatabaseOutageEnd();
    return result;
}

}  // namespace

int ProcessIDoc(CIDoc*) { return 0; }

namespace {

// How one key of the settings table was read. Failed: the read itself failed (the connection
// lost, say): the key is not missing, no default takes its place, and the reading ends.
// Refused: a value longer than its field, on which the worker ends; it is not missing either.
enum class KeyRead { Found, Missing, Refused, Failed };

template <size_t N>
KeyRead ReadKey(const char* key, char (&dest)[N], const char* table) {
    if (ReadSetting(key, dest, table)) return KeyRead::Found;
    if (SettingReadFailed()) return KeyRead::Failed;
    return SettingRefused() ? KeyRead::Refused : KeyRead::Missing;
}

}  // namespace

bool ReadSenderSettings(const char* table) {
    CServiceSettings& s = g_Settings;
    KeyRead r = ReadKey("USER", s.m_szSapUser, table);
    if (r != KeyRead::Found) {
        if (r == KeyRead::Missing) WriteProtocol("Entry USER missing!", "A");
        return false;
    }
    r = ReadKey("PASSWORD", s.m_szSapPassword, table);
    if (r != KeyRead::Found) {
        if (r == KeyRead::Missing) WriteProtocol("Entry PASSWORD missing!", "A");
        return false;
    }
    if ((r = ReadKey("CLIENT", s.m_szClient, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Missing) WriteProtocol("Entry CLIENT missing!", "W");
    const KeyRead system = ReadKey("SYSTEM", s.m_szSystem, table);
    if (system == KeyRead::Failed) return false;
    if ((r = ReadKey("SAPLOGIN", s.m_szSapLogin, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Missing) WriteProtocol("Entry SAPLOGIN missing!", "N");
    // SYSTEM finds SAP only where the connect string names no host and logon data are sent.
    if (system != KeyRead::Found && !SettingRefused() && !s.m_bNoSapLogon && !NamesHost(s.m_szSapLogin))
        WriteProtocol("Entry SYSTEM missing!", "W");
    if ((r = ReadKey("LANGUAGE", s.m_szLanguage, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Missing) {
        WriteProtocol("Entry LANGUAGE missing, set to EN", "I");
        CopySetting(s.m_szLanguage, "EN");
    }
    if ((r = ReadKey("IDOCVERSION", s.m_szIDocVersion, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Missing) {
        WriteProtocol("Entry IDOCVERSION missing, set to 4", "I");
        CopySetting(s.m_szIDocVersion, "4");
    }
    if (s.m_szDebugLevel[0] == '\0') {
        if ((r = ReadKey("DEBUGLEVEL", s.m_szDebugLevel, table)) == KeyRead::Failed) return false;
        if (r == KeyRead::Missing) {
            // The text names the level that is stored.
            WriteProtocol("Entry DEBUGLEVEL missing, set to 4", "I");
            CopySetting(s.m_szDebugLevel, "4");
        }
    }
    if (s.m_szProtFile[0] == '\0') {
        if ((r = ReadKey("PROTFILE", s.m_szProtFile, table)) == KeyRead::Failed) return false;
        if (r == KeyRead::Missing) {
            WriteProtocol("Entry PROTFILE missing, set to blank", "I");
            s.m_szProtFile[0] = '\0';
        }
    }
    char wait[SettingBytes(254)];
    if ((r = ReadKey("WAIT", wait, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Found && !WholeNumber(wait, s.m_nWait)) {
        const std::string line = std::string("Entry WAIT (msec) '") + wait + "' is no number, set to 1000";
        WriteProtocol(line.c_str(), "W");
        s.m_nWait = 1000;
    } else if (r == KeyRead::Missing) {
        WriteProtocol("Entry WAIT (msec) missing, set to 1000", "I");
        s.m_nWait = 1000;
    }
    char flag[SettingBytes(254)];
    if ((r = ReadKey("NOEXITONERROR", flag, table)) == KeyRead::Failed) return false;
    if (r == KeyRead::Found) {
        s.m_bExitOnError = false;
    } else if (r == KeyRead::Missing) {
        WriteProtocol("Entry NOEXITONERROR missing, not set", "I");
        s.m_bExitOnError = true;
    }
    return true;
}

bool PrepareSapLogon(CRfcConnection& connection) {
    return PrepareServiceLogon(connection, 3, true);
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
    if (const std::string refused = TakeRefusedSetting(); !refused.empty()) return EndsWith(0, refused);
    // A DSN that the driver manager never takes is a setting to mend, not a database away.
    if (const std::string unusable = UnusableDataSourceName(s.m_szDsn); !unusable.empty()) {
        LogEvent("ODBC-Error! Check registry DSN entry\n", velk::EVENTLOG_ERROR_TYPE);
        return EndsWith(0, unusable);
    }
    SetSenderInstance(InstanceName(argc, argv));
    WatchDatabaseOutageRecord(argc > 2 ? argv[2] : argv[0]);
    CDbConnection::SetFailureMode(DbFailureMode::ReturnFalse);
    // A worker says each cause once from its start. What it said of units is kept in their
    // rows, which hold over a start.
    ForgetRepeatedDatabaseFailures();
    g_UnitLines.Clear();

    CDbConnection db;
    g_pDbConnection = &db;
    struct Release {
        ~Release() { g_pDbConnection = nullptr; }
    } release;
    if (!db.Connect()) {
        // The hint sends the operator to the settings: only where they are the cause.
        if (db.ConnectFailedForConfiguration()) {
            std::printf("ODBC-Error! Check registry DSN entry\n");
            std::fflush(stdout);
            LogEvent("ODBC-Error! Check registry DSN entry\n", velk::EVENTLOG_ERROR_TYPE);
        }
        WaitOrStop(kFailurePauseMs);
        // A database that is down comes back: its unit starts the service again.
        if (!db.ConnectFailedForConfiguration())
            return EndsWith(kExitDatabaseUnreachable, "the database of DSN " + ShownDataSource(s.m_szDsn) +
                                                          " cannot be reached: " + LastDatabaseDiagnostic());
        return EndsWith(0, "no connection to the database of DSN " + ShownDataSource(s.m_szDsn) + ": " +
                               LastDatabaseDiagnostic());
    }
    const bool bConfigured = ReadSenderSettings("kesk_config");
    // Settings that could not be read for a lost connection are no configuration error.
    if (db.IsConnectionLost())
        return EndsWith(kExitDatabaseUnreachable, "the database of DSN " + ShownDataSource(s.m_szDsn) +
                                                      " cannot be reached: " + LastDatabaseDiagnostic());
    AnswerDatabaseOutageRecord();
    if (const std::string refused = TakeRefusedSetting(); !refused.empty()) return EndsWith(0, refused);
    if (!bConfigured) {
        // A table that cannot be read (none of that name, no right to read it) has said why.
        const bool unreadable = SettingReadFailed();
        if (!unreadable) WriteProtocol("Problem reading table kesk_config (no USER or PASSWORD)", "A");
        WriteProtocol("Converter can not start", "I");
        // Only a person at a terminal can press a key; a service never waits here.
        if (velk::StdinIsTerminal()) velk::WaitForKeyPress();
        if (unreadable) return EndsWith(0, "the settings cannot be read from kesk_config: " + LastDatabaseDiagnostic());
        return EndsWith(0, "USER or PASSWORD could not be read from kesk_config");
    }
    if (!CheckUnitMemoryColumns()) {
        // A database gone meanwhile comes back; a table that lacks the sender's columns does not.
        const std::string why = LastDatabaseDiagnostic();
        if (db.IsConnectionLost())
            return EndsWith(kExitDatabaseUnreachable,
                            "the database of DSN " + ShownDataSource(s.m_szDsn) + " cannot be reached: " + why);
        return EndsWith(0, "the units' records in talvex_unit_tid cannot be written (a table made before the columns "
                           "failures, due, lines and digest: docs/database.md): " +
                               why);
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
                WriteProgressMark(".");
            } while (s.m_bLoop && bPass);
            // A logon refused before SAP ever took a unit is a setting to mend: starting again
            // would only repeat it (and lock the SAP user).
            if (!bPass && LastUnitFailureIsUnreadableSapLogin())
                return EndsWith(0, "SAPLOGIN cannot be read, SAP was not contacted (check SAPLOGIN and SYSTEM in "
                                   "kesk_config): " +
                                       LastPassFailure());
            if (!bPass && LastUnitFailureIsSapLogonSetting())
                return EndsWith(0, "SAP refused the logon (check SAPLOGIN, USER and PASSWORD in kesk_config): " +
                                       LastPassFailure());
            // A unit that failed alone let the pass go on; a scheduler must still see it.
            if (bPass && !LastPassFailure().empty())
                return EndsWith(33, "the single pass did not finish: " + LastPassFailure());
            if (bPass) {
                // Units that wait out their pause were not tried again, nor said again; the
                // work is not done all the same.
                const long waiting = CountFailedUnits();
                if (waiting < 0)
                    return EndsWith(33, "the single pass did not finish: the failed work units could not be counted: " +
                                            LastDatabaseDiagnostic());
                if (waiting > 0)
                    return EndsWith(33, "the single pass did not finish: " + std::to_string(waiting) +
                                            (waiting == 1 ? " failed work unit waits for its pause"
                                                          : " failed work units wait for their pause") +
                                            " (status 07)");
                return 1;
            }
            // A scheduler must see that a single pass left work undone.
            if (!s.m_bLoop) return EndsWith(33, "the single pass did not finish: " + LastPassFailure());
            if (s.m_bExitOnError) return EndsWith(33, LastPassFailure() + " (NOEXITONERROR is not set)");
            // A gateway that turned the logon away is not asked again at once.
            if (LastUnitFailureSapNotReached() && !WaitOrStop(kFailurePauseMs)) return 32;
            db.Disconnect();
            while (!db.Connect()) {
                if (!WaitOrStop(wait)) return 32;
                WriteProgressMark("#");
            }
        }
        if (!s.m_bLoop) return 1;
    }
}
