#pragma once
// The one settings record of a service and the sources that fill it.
#include <string>
#include <vector>

class CServiceSettings {
public:
    bool m_bExitOnError;
    char m_szDsn[255];
    char m_szDbUser[255];
    char m_szDbPassword[255];
    char m_szDebugLevel[20];
    char m_szProtFile[255];
    char m_szSystem[255];
    char m_szSapUser[255];
    char m_szSapPassword[255];
    char m_szSapLogin[260];
    char m_szClient[255];
    char m_szLanguage[255];
    bool m_bLoop;
    bool m_bOwnConnection;
    bool m_bNoSapLogon;
    char m_szAscii39[11];
    int m_nWait;
    int m_nDbReconnect;
    bool m_bManualCommit;
    int m_nIDocRecordVersion;
    std::string m_strRelease;
    char m_szIDocVersion[20];
    char m_szStOption[255];
};

// Zero at load (static storage); only the string member is constructed.
extern CServiceSettings g_Settings;

// Decimal value of DEBUGLEVEL: leading digits, none counts as 0.
int DebugLevelValue();

// Copies `value` into a fixed text field, cut to the field's width.
template <size_t N>
void CopySetting(char (&field)[N], const char* value) {
    size_t i = 0;
    if (value)
        for (; i + 1 < N && value[i]; ++i) field[i] = value[i];
    field[i] = '\0';
}

// Applies options in the form of a command line; entry 0 is not looked at.
void ParseOptions(int argc, char** argv);

// Reads DSN, USER, PASSWORD, MODE and ARGS of the registry key
// SYSTEM\CurrentControlSet\Services\<keyName> ("VELK" when empty). False when the key
// cannot be opened.
bool ReadRegistrySettings(const char* keyName);

// From now on (on) a key that ReadRegistrySettings cannot open is named, with the store,
// in one protocol line on standard error and in the protocol file, once per key; where the
// other key gave the DSN (the service's key missing after VELK, or VELK missing before the
// service's key), it is an information line of the protocol instead. The service shell
// turns it on before the worker runs.
void ReportRegistryProblems(bool on);

// Splits an ARGS value into tokens as ReadRegistrySettings does (without slot 0):
// blanks separate, double quotes group and turn into blanks (except the opening quote of
// a word, which is dropped), position 0 is never a separator, two blanks in a row give an
// empty token.
std::vector<std::string> SplitArgs(const std::string& args);
