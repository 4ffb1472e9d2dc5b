#include "dbconnection.h"
#include "protocol.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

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

}  // namespace

bool ReadSetting(const char* key, char* dest, size_t destSize, const char* table) {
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
    char value[CDbConnection::kBufferSize];
    if (!statement.FetchColumn(1, value, true)) {
        statement.CloseStatement();
        return false;
    }
    size_t n = std::strlen(value);
    if (n >= destSize) n = destSize - 1;
    std::memcpy(dest, value, n);
    dest[n] = '\0';
    statement.CloseStatement();
    line = std::string("Setting ") + key + " = " + (IsPasswordKey(key) ? "********" : dest);
    WriteProtocol(line.c_str(), "I");
    return true;
}
