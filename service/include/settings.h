#pragma once
// The one settings record of a service and the sources that fill it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text fields hold their width in characters (the NUL not counted) as UTF-8, 4 bytes a
// character, so that a value is never cut inside a character or short of its characters.
constexpr size_t kSettingCharBytes = 4;
constexpr size_t SettingBytes(size_t chars) { return chars * kSettingCharBytes + 1; }

class CServiceSettings {
public:
    bool m_bExitOnError;
    char m_szDsn[SettingBytes(254)];
    char m_szDbUser[SettingBytes(254)];
    char m_szDbPassword[SettingBytes(254)];
    char m_szDebugLevel[SettingBytes(19)];
    char m_szProtFile[SettingBytes(254)];
    char m_szSystem[SettingBytes(254)];
    char m_szSapUser[SettingBytes(254)];
    char m_szSapPassword[SettingBytes(254)];
    char m_szSapLogin[SettingBytes(259)];
    char m_szClient[SettingBytes(254)];
    char m_szLanguage[SettingBytes(254)];
    bool m_bLoop;
    bool m_bOwnConnection;
    bool m_bNoSapLogon;
    char m_szAscii39[SettingBytes(10)];
    int m_nWait;
    int m_nDbReconnect;
    bool m_bManualCommit;
    int m_nIDocRecordVersion;
    std::string m_strRelease;
    char m_szIDocVersion[SettingBytes(19)];
    char m_szStOption[SettingBytes(254)];
};

// Zero at load (static storage); only the string member is constructed.
extern CServiceSettings g_Settings;

// Decimal value of DEBUGLEVEL: leading digits, none counts as 0.
int DebugLevelValue();

// The characters a field of N bytes holds.
template <size_t N>
constexpr size_t SettingChars(const char (&)[N]) {
    return (N - 1) / kSettingCharBytes;
}

// The bytes of the character that starts at text[i]: a UTF-8 lead byte takes the continuation
// bytes it announces, as far as they follow; any other byte is a character of its own. So no
// character is longer than 4 bytes, whatever the text.
inline size_t SettingCharAt(std::string_view text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t announced = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t n = 1;
    while (n < announced && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    return n;
}

// The characters of a text.
inline size_t SettingLength(std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); i += SettingCharAt(text, i)) ++chars;
    return chars;
}

// Copies `value` into a fixed text field, cut after the whole characters the field holds: for
// values that fit, or whose first characters are all that counts.
template <size_t N>
void CopySetting(char (&field)[N], const char* value) {
    const std::string_view text = value ? value : "";
    size_t bytes = 0;
    for (size_t chars = 0; bytes < text.size() && chars < SettingChars(field); ++chars)
        bytes += SettingCharAt(text, bytes);
    text.copy(field, bytes);
    field[bytes] = '\0';
}

// Stores `value` in a field of `size` bytes when its characters fit. A longer value is
// refused: one E line on standard error and in the protocol file ("<what> refused: N
// characters, more than the M its field holds"), the field keeps what it held, and the
// refusal is kept for TakeRefusedSetting. `what` names the setting and its source, never the
// value (it may be a password).
bool StoreSetting(char* field, size_t size, std::string_view value, const std::string& what);
template <size_t N>
bool StoreSetting(char (&field)[N], std::string_view value, const std::string& what) {
    return StoreSetting(field, N, value, what);
}
// Refuses a value of `chars` characters (`atLeast`: a lower bound) where `limit` fit, as
// StoreSetting does; `tail` ends the line (what follows from the refusal).
void RefuseSetting(const std::string& what, size_t chars, size_t limit, bool atLeast = false,
                   const std::string& tail = "");
// The first value refused since the last call, as its reason ("<what> refused: ..."); empty
// when none was. A worker ends with a configuration error on it before it uses the settings:
// a connect string, path, data source or password cut short, or replaced by another source's,
// would reach another system than the one named.
std::string TakeRefusedSetting();
// Whether a value was refused since the last TakeRefusedSetting: a reader then does not call
// the setting missing, nor put a default in its place.
bool SettingRefused();

// Applies options in the form of a command line; entry 0 is not looked at.
void ParseOptions(int argc, char** argv);

// Reads DSN, USER, PASSWORD, MODE and ARGS of the registry key
// SYSTEM\CurrentControlSet\Services\<keyName> ("VELK" when empty). False when the key
// cannot be opened. A value longer than its field, an ARGS of more than 255 characters or of
// more than 20 words (then none of its options is applied; the empty tokens of SplitArgs are
// no words) and an option's value longer than its field are refused (StoreSetting).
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
