#include "settings.h"

#include "protocol.h"
#include "velk/registry.h"
#include "velk/signals.h"
#include "velk/winerror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr size_t kMaxArgsWords = 20;
constexpr size_t kArgsChars = 255;     // an ARGS value
constexpr size_t kCommandChars = 255;  // the command of -x

std::mutex g_refusalMutex;
std::string g_refused;               // the first refusal since TakeRefusedSetting
// Each refusal is written once until a worker takes it: the shell and the worker read the
// same keys before that.
std::set<std::string> g_refusalLines;

// Where the options that ParseOptions is applying come from, for its refusals.
std::string g_optionSource = "the options";

// Runs the -x command (at most 255 characters) and waits for it; a longer one is refused
// and not run, as a command cut short would do something else.
void RunCommandOption(const char* value) {
    const size_t chars = SettingLength(value);
    if (chars > kCommandChars) {
        RefuseSetting("Option -x in " + g_optionSource, chars, kCommandChars, false, "; the command is not run");
        return;
    }
    if (value[0] != '\0') velk::RunShellCommand(value);
}

// The words of a split ARGS: the empty tokens of doubled blanks and closing quotes are none.
size_t ArgsWords(const std::vector<std::string>& tokens) {
    size_t words = 0;
    for (const std::string& t : tokens) words += t.empty() ? 0 : 1;
    return words;
}

// Reads a text value whole. False when the value does not exist or is no text.
bool QueryText(velk::HKEY key, const char* name, std::string& out) {
    uint32_t type = 0, size = 0;
    if (velk::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != 0 || type != velk::REG_SZ) return false;
    std::vector<unsigned char> data(size + 1, 0);
    if (velk::RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != 0) return false;
    out = reinterpret_cast<const char*>(data.data());
    return true;
}

bool g_reportRegistryProblems = false;

std::mutex g_reportedMutex;
std::set<std::string> g_reported;  // keys named so far: the converter reads its keys at every pass

bool Reported(const std::string& path) {
    std::lock_guard lock(g_reportedMutex);
    return g_reported.count(path) != 0;
}

// Names the store and the key that could not be read, once per key and process. A key that
// is missing while the other key supplied the DSN (`coveredBy`, that key's name) costs
// nothing: that is a set-up of one key.
void ReportRegistryProblem(const std::string& path, long error, const std::string& coveredBy) {
    {
        std::lock_guard lock(g_reportedMutex);
        if (!g_reported.insert(path).second) return;
    }
    const std::string store = velk::RegistryStorePath();
    std::string text;
    if (error == static_cast<long>(velk::ERROR_FILE_NOT_FOUND) && access(store.c_str(), F_OK) != 0)
        text = "Registry store " + store + " not found: key " + path + " not read (VELK_REGISTRY_FILE names another store)";
    else if (error == static_cast<long>(velk::ERROR_FILE_NOT_FOUND)) {
        text = "Registry key " + path + " not found in " + store;
        if (!coveredBy.empty()) {
            text += "; the DSN of key " + coveredBy + " is used";
            WriteProtocol(text.c_str(), "I");
            return;
        }
    } else {
        std::string reason = velk::SystemErrorText(static_cast<uint32_t>(error));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        text = "Registry key " + path + " not read from " + store + ": " + reason + " (" + std::to_string(error) + ")";
    }
    WriteProtocolError(text.c_str(), "W");
}

// The default key VELK found missing, held until the service's own key is read: whether that
// key gives the DSN decides whether the missing VELK is worth a warning.
std::string g_missingDefaultKey;

void ReportMissingDefaultKey(const std::string& coveredBy) {
    if (g_missingDefaultKey.empty()) return;
    const std::string path = std::move(g_missingDefaultKey);
    g_missingDefaultKey.clear();
    ReportRegistryProblem(path, static_cast<long>(velk::ERROR_FILE_NOT_FOUND), coveredBy);
}

}  // namespace

void ReportRegistryProblems(bool on) { g_reportRegistryProblems = on; }

namespace {

// Keeps the first refusal for TakeRefusedSetting and writes its E line once.
void Refuse(const std::string& reason, const std::string& tail) {
    bool first;
    {
        std::lock_guard lock(g_refusalMutex);
        if (g_refused.empty()) g_refused = reason;
        first = g_refusalLines.insert(reason).second;
    }
    if (first) WriteProtocolError((reason + tail).c_str(), "E");
}

// Applies the options of an ARGS value, or none of them when it is refused: cut short, a word
// would be cut; left out, the last options would be missing (the protocol file, the DSN).
void ApplyArgs(const std::string& value, const std::string& source) {
    const std::string what = "Registry value ARGS" + source;
    const char* const tail = "; none of its options is applied";
    if (const size_t chars = SettingLength(value); chars > kArgsChars) {
        RefuseSetting(what, chars, kArgsChars, false, tail);
        return;
    }
    std::vector<std::string> tokens = SplitArgs(value);
    if (const size_t words = ArgsWords(tokens); words > kMaxArgsWords) {
        Refuse(what + " refused: " + std::to_string(words) + " words, more than the " + std::to_string(kMaxArgsWords) +
                   " it takes",
               tail);
        return;
    }
    std::vector<char*> argv;
    static char slot0[] = "";
    argv.push_back(slot0);
    for (std::string& t : tokens) argv.push_back(t.data());
    argv.push_back(nullptr);
    g_optionSource = "ARGS" + source;
    ParseOptions(static_cast<int>(tokens.size() + 1), argv.data());
    g_optionSource = "the options";
}

}  // namespace

void RefuseSetting(const std::string& what, size_t chars, size_t limit, bool atLeast, const std::string& tail) {
    Refuse(what + " refused: " + (atLeast ? "at least " : "") + std::to_string(chars) + " characters, more than the " +
               std::to_string(limit) + " its field holds",
           tail);
}

bool StoreSetting(char* field, size_t size, std::string_view value, const std::string& what) {
    const size_t limit = (size - 1) / kSettingCharBytes;
    const size_t chars = SettingLength(value);
    if (chars > limit) {
        RefuseSetting(what, chars, limit);
        return false;
    }
    value.copy(field, value.size());
    field[value.size()] = '\0';
    return true;
}

std::string TakeRefusedSetting() {
    std::lock_guard lock(g_refusalMutex);
    g_refusalLines.clear();
    return std::exchange(g_refused, std::string());
}

bool SettingRefused() {
    std::lock_guard lock(g_refusalMutex);
    return !g_refused.empty();
}

void ParseOptions(int argc, char** argv) {
    g_Settings.m_bLoop = true;
    g_Settings.m_bOwnConnection = false;
    g_Settings.m_bNoSapLogon = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        // An option that needs a value as the last token is ignored.
        const char* value = i + 1 < argc && argv[i + 1] ? argv[i + 1] : nullptr;
        auto store = [&](auto& field, const char* option, const char* name) {
            if (value) StoreSetting(field, value, std::string("Option ") + option + " (" + name + ") in " + g_optionSource);
        };
        if (std::strcmp(arg, "-d") == 0) {
            store(g_Settings.m_szDsn, "-d", "DSN");
        } else if (std::strcmp(arg, "-u") == 0) {
            store(g_Settings.m_szDbUser, "-u", "USER");
        } else if (std::strcmp(arg, "-p") == 0) {
            store(g_Settings.m_szDbPassword, "-p", "PASSWORD");
        } else if (std::strcmp(arg, "-1") == 0) {
            g_Settings.m_bLoop = false;
        } else if (std::strcmp(arg, "-ms") == 0) {
            g_Settings.m_bOwnConnection = true;
        } else if (std::strcmp(arg, "-f") == 0) {
            g_Settings.m_bManualCommit = false;
        } else if (std::strcmp(arg, "-n") == 0) {
            g_Settings.m_bNoSapLogon = true;
        } else if (std::strcmp(arg, "-s") == 0) {
            store(g_Settings.m_szSystem, "-s", "SYSTEM");
        } else if (std::strcmp(arg, "-l") == 0) {
            if (value) g_Settings.m_nDbReconnect = std::atoi(value);
        } else if (std::strcmp(arg, "-st") == 0) {
            store(g_Settings.m_szStOption, "-st", "st");
        } else if (std::strcmp(arg, "-P") == 0) {
            store(g_Settings.m_szProtFile, "-P", "PROTFILE");
        } else if (std::strcmp(arg, "-D") == 0) {
            store(g_Settings.m_szDebugLevel, "-D", "DEBUGLEVEL");
        } else if (std::strcmp(arg, "-x") == 0) {
            if (value) RunCommandOption(value);
        } else if (std::strcmp(arg, "-?") == 0) {
            std::printf("\n    Syntax program -d <dsn> [-u <user> [-p <passw>]] [-ms] [-f]");
            std::fflush(stdout);
        }
    }
}

std::vector<std::string> SplitArgs(const std::string& args) {
    std::string text = args;
    std::vector<std::string> tokens;
    size_t length = text.size();
    size_t start = 0;
    bool inQuotes = false;
    for (size_t j = 1; j <= length; ++j) {
        if (j < length && text[j] == '"') {
            inQuotes = !inQuotes;
            text[j] = ' ';
            // The blank that replaced the opening quote of a word is no part of its value:
            // -P "/var/log/p.txt" names /var/log/p.txt, not " /var/log/p.txt".
            if (inQuotes && j == start) ++start;
        }
        if ((j < length && text[j] == ' ' && !inQuotes) || j == length) {
            tokens.push_back(text.substr(start, j - start));
            start = j + 1;
        }
    }
    return tokens;
}

bool ReadRegistrySettings(const char* keyName) {
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                       (keyName && *keyName ? keyName : "VELK");
    const bool serviceKey = keyName && *keyName && strcasecmp(keyName, "VELK") != 0;
    velk::HKEY key = nullptr;
    if (long rc = velk::RegOpenKeyExA(velk::HKEY_LOCAL_MACHINE, path.c_str(), 0, velk::KEY_QUERY_VALUE, &key)) {
        if (!g_reportRegistryProblems) return false;
        ReportMissingDefaultKey("");
        const bool storeThere = access(velk::RegistryStorePath().c_str(), F_OK) == 0;
        if (!serviceKey && rc == static_cast<long>(velk::ERROR_FILE_NOT_FOUND) && storeThere) {
            if (!Reported(path)) g_missingDefaultKey = path;  // said once the service's key is read
        } else {
            ReportRegistryProblem(path, rc, serviceKey && g_Settings.m_szDsn[0] != '\0' ? "VELK" : "");
        }
        return false;
    }
    std::string value;
    const std::string source = " of key " + path;
    if (QueryText(key, "DSN", value)) StoreSetting(g_Settings.m_szDsn, value, "Registry value DSN" + source);
    if (QueryText(key, "USER", value)) StoreSetting(g_Settings.m_szDbUser, value, "Registry value USER" + source);
    if (QueryText(key, "PASSWORD", value))
        StoreSetting(g_Settings.m_szDbPassword, value, "Registry value PASSWORD" + source);
    // Only "M" and "F" mean something, whatever the length of another value.
    if (QueryText(key, "MODE", value)) {
        if (value == "M") g_Settings.m_bOwnConnection = true;
        else if (value == "F") g_Settings.m_bManualCommit = false;
    }
    if (QueryText(key, "ARGS", value)) ApplyArgs(value, source);
    velk::RegCloseKey(key);
    std::printf("Read registry %s.\n", path.c_str());
    std::fflush(stdout);
    if (g_reportRegistryProblems) ReportMissingDefaultKey(serviceKey && g_Settings.m_szDsn[0] != '\0' ? keyName : "");
    return true;
}
