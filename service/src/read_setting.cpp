#include "dbconnection.h"
#include "protocol.h"
#include "settings.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

constexpr size_t kReadBytes = 65536;  // more than any field holds, blank padding and all

// Table names cannot be bound: only a plain identifier is put into the statement.
bool IsPlainIdentifier(const char* name) {
    if (!name || !*name || std::isdigit(static_cast<unsigned char>(*name))) return false;
    for (const char* p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
    return true;
}

bool IsPasswordKey(const char* key) {
    std::string upper(key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("PASSW") != std::string::npos;
}

// Whether the last ReadSetting on this thread failed to read.
thread_local bool t_readFailed = false;

}  // namespace

bool SettingReadFailed() { return t_readFailed; }

bool ReadSetting(const char* key, char* dest, size_t destSize, const char* table) {
    // Failed until the statement has run: a failure may throw.
    t_readFailed = true;
    if (!key || !dest || destSize == 0) return false;
    CDbConnection statement;
    statement.OpenStatement();
    std::string line = std::string("Read Setting ") + key;
    WriteProtocol(line.c_str(), "I");
    if (!IsPlainIdentifier(table)) {
        line = std::string("Settings table name is not a plain identifier. (") + (table ? table : "") + ")";
        WriteProtocol(line.c_str(), "A");
        return false;
    }
    std::string sql = std::string("SELECT value from ") + table + " where key = ?";
    if (!statement.ExecuteParams(sql.c_str(), {std::string(key)})) {
        line = "SQL Error reading kesk_config! (" + std::string(table) + ": " + LastDatabaseDiagnostic() + ")";
        WriteProtocol(line.c_str(), "A");
        return false;
    }
    t_readFailed = false;
    if (!statement.FetchRow()) {
        statement.CloseStatement();
        return false;
    }
    // Read whole, so that a value longer than its field is refused, never cut.
    std::string value;
    statement.GetColumnText(1, value, kReadBytes);
    const bool cut = statement.m_nIndicator == SQL_NO_TOTAL || statement.m_nIndicator >= static_cast<SQLLEN>(kReadBytes);
    statement.CloseStatement();
    const size_t first = value.find_first_not_of(' ');
    value = first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(' ') - first + 1);
    const std::string what = std::string("Setting ") + key + " of table " + table;
    if (cut) {
        RefuseSetting(what, SettingLength(value), (destSize - 1) / kSettingCharBytes, true);
        return false;
    }
    if (!StoreSetting(dest, destSize, value, what)) return false;
    line = std::string("Setting ") + key + " = " + (IsPasswordKey(key) ? "********" : dest);
    WriteProtocol(line.c_str(), "I");
    return true;
}
