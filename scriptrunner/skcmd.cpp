// The statement interpreter of skelmo: call state, logon, function call, output file.
#include "skcall.h"
#include "skelmo.h"

#include "protocol.h"
#include "settings.h"
#include "velk/console.h"
#include "velk/rfc/codepage.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace {

// Longest LEN of an import and WIDTH of a table; far beyond any SAP field or row.
constexpr long long kMaxLength = 1048576;

void EndList(ParameterList& list) { list.records[list.count].name = nullptr; }

// Splits a list at ","; a "," at the very end adds no item.
std::vector<std::string> SplitItems(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// A length of 1 to kMaxLength written as decimal digits (blanks around allowed).
std::optional<int> ParseLength(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > kMaxLength) return std::nullopt;
    }
    if (value < 1) return std::nullopt;
    return static_cast<int>(value);
}

// The rest of a statement from a 0-based offset; past the end it is empty.
std::string ArgumentAt(const std::string& statement, size_t offset) {
    return offset < statement.size() ? statement.substr(offset) : std::string();
}

// The key and message of the library's last error, as two (E) lines.
void LogLastError() {
    RFC_ERROR_INFO info{};
    RfcClient().lastError(&info);
    info.key[sizeof info.key - 1] = '\0';
    info.message[sizeof info.message - 1] = '\0';
    Protocol(std::string("Key: ") + info.key, "E");
    Protocol(std::string("Message: ") + info.message, "E");
}

void LogCallProblem() {
    Protocol("Problem bei RFC-Aufruf", "E");
    LogLastError();
}

// A name or connect string is handed on as a C string, which ends at its first NUL: one
// with a NUL inside would be logged as one text and used as another.
bool RefusedForNul(const std::string& argument, const char* what) {
    if (argument.find('\0') == std::string::npos) return false;
    Protocol(std::string(what) + " holds a NUL character: refused", "E");
    return true;
}

// A result that did not reach its file (disk full, say) fails the run; said once per file.
void OutputFailed(const std::string& what, int error) {
    Outcome().outputFailed = true;
    if (Call().outputWriteFailed) return;
    Call().outputWriteFailed = true;
    Protocol("The output file " + Call().outputName + " " + what + ": " + std::strerror(error), "E");
}

void WriteToOutput(const char* data, size_t length) {
    FILE* f = Call().outputFile.get();
    if (f && std::fwrite(data, 1, length, f) != length) OutputFailed("was not written whole", errno);
}

// The script's UTF-8 in SAP's code page; a character it cannot hold is never replaced: the
// reason names `what` and the call is not made.
std::optional<std::string> ToSap(const velk::rfc::CodePageText& text, const std::string& value, const std::string& what,
                                 std::string& reason) {
    std::string out, bad;
    switch (text.FromUtf8(value, out, bad)) {
    case velk::rfc::CodePageText::Result::Ok:
        return out;
    case velk::rfc::CodePageText::Result::NotInCodePage:
        reason = what + " holds the character " + velk::rfc::DescribeCharacter(bad) + ", which SAP's code page " +
                 text.CodePage() + " cannot hold";
        return std::nullopt;
    case velk::rfc::CodePageText::Result::Invalid:
        break;
    }
    reason = what + " holds " + velk::rfc::DescribeCharacter(bad) + ", which is no UTF-8 text";
    return std::nullopt;
}

// `text` cut or padded with blanks to `width` characters.
std::string ToWidth(std::string text, size_t width) {
    text.resize(velk::rfc::Utf8Offset(text, width));
    const size_t chars = velk::rfc::Utf8Length(text);
    if (chars < width) text.append(width - chars, ' ');
    return text;
}

// SAP's text of `width` characters as UTF-8 of exactly that many: a character that is no text
// of SAP's code page becomes '?' alone and is counted in `marks`.
std::string FromSap(std::string_view sap, const std::string& codePage, size_t width, velk::rfc::Marks& marks) {
    const std::string_view taken = sap.substr(0, velk::rfc::SapOffset(sap, codePage, width));
    return ToWidth(velk::rfc::ToUtf8Marked(taken, codePage, &marks), width);
}

// What SAP sent could not be written as it was sent; the run says so in its exit code.
void NotWrittenAsSent(const std::string& what, const velk::rfc::Marks& marks, const std::string& codePage) {
    Outcome().outputFailed = true;
    Protocol(what + " holds " + velk::rfc::DescribeCharacter(marks.first) +
                 (marks.count > 1 ? " and " + std::to_string(marks.count - 1) + " more characters" : std::string()) +
                 " that are no text of SAP's code page " + codePage + ": written as '?'",
             "E");
}

// The rows of a table that an earlier call filled in another code page, as UTF-8.
bool RowsAsText(const TableRecord& table, std::vector<std::string>& rows, std::string& reason) {
    const velk::rfc::CodePageText text(table.codePage);
    const size_t held = static_cast<size_t>(std::max(0, ItLeng(table.handle)));
    for (int r = 1; r <= ItFill(table.handle); ++r) {
        const char* row = static_cast<const char*>(ItGetLine(table.handle, static_cast<unsigned>(r)));
        const std::string_view sap(row, strnlen(row, held));
        std::string utf8, bad;
        if (text.ToUtf8(sap.substr(0, velk::rfc::SapOffset(sap, table.codePage, table.width)), utf8, bad) !=
            velk::rfc::CodePageText::Result::Ok) {
            reason = "Table " + table.name + ", row " + std::to_string(r) + " holds " +
                     velk::rfc::DescribeCharacter(bad) + ", which is no text of SAP's code page " + table.codePage +
                     " of the call that filled it";
            return false;
        }
        rows.push_back(std::move(utf8));
    }
    return true;
}

// Puts the exports and the script's table rows into SAP's code page of the connection
// before a RUN and makes room for LEN or WIDTH characters of it; false, with the reason
// logged and nothing changed, when one cannot be.
bool ConvertForCall(CallState& call) {
    call.codePage = velk::rfc::PartnerCodePage(call.handle);
    auto refuse = [&call](const std::string& reason) {
        Protocol(reason + ": the call is not made", "E");
        for (int t = 0; t < call.tables.count; ++t) call.tables.tables[t].notMade = true;
        return false;
    };
    std::unique_ptr<velk::rfc::CodePageText> text;
    try {
        text = std::make_unique<velk::rfc::CodePageText>(call.codePage);
    } catch (const std::invalid_argument& e) {
        return refuse(e.what());
    }
    const size_t perCharacter = velk::rfc::BytesPerCharacter(call.codePage);
    std::string reason;
    std::vector<std::string> exports;
    for (int i = 0; i < call.exports.count; ++i) {
        const ParameterSlot& slot = call.exports.slots[i];
        const std::optional<std::string> value = ToSap(*text, slot.value, "Export parameter " + slot.name, reason);
        if (!value) return refuse(reason);
        exports.push_back(*value);
    }
    // Tables whose rows are not yet in this code page get them in new tables with room for
    // WIDTH characters of it; rows SAP sent in this code page go back as they came.
    struct NewTable {
        int index;
        ITAB_H handle;
    };
    std::vector<NewTable> made;
    auto dropMade = [&made] {
        for (const NewTable& n : made) ItDelete(n.handle);
    };
    for (int t = 0; t < call.tables.count; ++t) {
        const TableRecord& table = call.tables.tables[t];
        if (table.codePage == call.codePage) continue;
        std::vector<std::string> utf8Rows = table.scriptRows;
        if (!table.codePage.empty() && !RowsAsText(table, utf8Rows, reason)) {
            dropMade();
            return refuse(reason);
        }
        std::vector<std::string> rows;
        for (size_t r = 0; r < utf8Rows.size(); ++r) {
            // Blanks at the end are the padding of a character row, in any code page.
            std::string_view utf8 = utf8Rows[r];
            while (!utf8.empty() && utf8.back() == ' ') utf8.remove_suffix(1);
            const std::string what = "Table " + table.name + ", row " + std::to_string(r + 1);
            std::optional<std::string> row = ToSap(*text, std::string(utf8), what, reason);
            // A row of SAP's takes WIDTH bytes; the padding follows only what fits.
            if (row && row->size() > static_cast<size_t>(table.width)) {
                reason = what + " takes " + std::to_string(row->size()) + " bytes in SAP's code page " +
                         call.codePage + ", more than the table's width of " + std::to_string(table.width) + " bytes";
                row.reset();
            }
            if (!row) {
                dropMade();
                return refuse(reason);
            }
            rows.push_back(std::move(*row));
        }
        const size_t width = static_cast<size_t>(table.width) * perCharacter;
        const ITAB_H handle = ItCreate(table.name.c_str(), static_cast<unsigned>(width), 0, 0);
        if (handle == ITAB_NULL) {
            dropMade();
            return refuse("Internal table " + table.name + " was not created");
        }
        made.push_back({t, handle});
        for (std::string& row : rows) {
            void* line = ItAppLine(handle);
            if (!line) {
                dropMade();
                return refuse("Internal table " + table.name + " refused a row");
            }
            row.resize(width, ' ');
            std::memcpy(line, row.data(), row.size());
        }
    }
    for (int i = 0; i < call.exports.count; ++i) {
        ParameterSlot& slot = call.exports.slots[i];
        slot.sapValue = std::move(exports[static_cast<size_t>(i)]);
        call.exports.records[i].addr = slot.sapValue.data();
        call.exports.records[i].leng = static_cast<unsigned>(slot.sapValue.size());
    }
    // Room for LEN characters: the library cuts what SAP sends to the buffer's bytes.
    for (int i = 0; i < call.imports.count; ++i) {
        ParameterSlot& slot = call.imports.slots[i];
        slot.value.assign(static_cast<size_t>(slot.length) * perCharacter, ' ');
        call.imports.records[i].addr = slot.value.data();
        call.imports.records[i].leng = static_cast<unsigned>(slot.value.size());
    }
    for (const NewTable& n : made) {
        TableRecord& table = call.tables.tables[n.index];
        ItDelete(table.handle);
        table.handle = n.handle;
        call.tables.records[n.index].ithandle = n.handle;
        table.codePage = call.codePage;
        table.scriptRows.clear();
    }
    for (int t = 0; t < call.tables.count; ++t) call.tables.tables[t].notMade = false;
    return true;
}

}  // namespace

CallState& Call() {
    static CallState state;
    return state;
}

RfcClientFunctions& RfcClient() {
    static RfcClientFunctions functions;
    return functions;
}

void RemoveBlanks(std::string& text) { text.erase(std::remove(text.begin(), text.end(), ' '), text.end()); }

std::string MaskPasswords(std::string_view text) {
    static constexpr std::string_view kKey = "PASSWD=";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        bool match = text.size() - i >= kKey.size();
        for (size_t k = 0; match && k < kKey.size(); ++k)
            match = std::toupper(static_cast<unsigned char>(text[i + k])) == kKey[k];
        if (!match) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, kKey.size()));
        i += kKey.size();
        out += "********";
        while (i < text.size() && text[i] != ' ') ++i;
    }
    return out;
}

bool SetDebugLevel(const std::string& level) {
    if (SettingLength(level) > SettingChars(g_Settings.m_szDebugLevel)) {
        Protocol("Debug level longer than " + std::to_string(SettingChars(g_Settings.m_szDebugLevel)) +
                          " characters ignored: " + level,
                      "E");
        return false;
    }
    CopySetting(g_Settings.m_szDebugLevel, level.c_str());
    return true;
}

bool SetProtocolFile(const std::string& name) {
    if (SettingLength(name) > SettingChars(g_Settings.m_szProtFile)) {
        Protocol("Protocol file name longer than " + std::to_string(SettingChars(g_Settings.m_szProtFile)) +
                          " characters ignored",
                      "E");
        return false;
    }
    CopySetting(g_Settings.m_szProtFile, name.c_str());
    return true;
}

int NumericDebugLevel() {
    const char* p = g_Settings.m_szDebugLevel;
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = std::min(value * 10 + (*p - '0'), 1000000);
    return value;
}

void ResetCallData() {
    CallState& call = Call();
    // Only the lists reach these tables; once emptied nothing can, so they go.
    for (int i = 0; i < call.tables.count; ++i) {
        ItDelete(call.tables.tables[i].handle);
        call.tables.tables[i].handle = ITAB_NULL;
    }
    call.exports.count = 0;
    call.imports.count = 0;
    call.tables.count = 0;
    EndList(call.exports);
    EndList(call.imports);
    call.tables.records[0].name = nullptr;
}

RFC_HANDLE LoginToSap(const std::string& connectString) {
    RFC_ERROR_INFO_EX error;
    std::memset(&error, 0, sizeof error);
    Protocol("Try RFC Login", "I");
    RFC_HANDLE handle = RfcClient().openEx(connectString.c_str(), &error);
    if (handle != RFC_HANDLE_NULL) return handle;
    error.key[sizeof error.key - 1] = '\0';
    error.message[sizeof error.message - 1] = '\0';
    Protocol("Error RFC Login", "E");
    Protocol(std::string("Key: ") + error.key, "E");
    Protocol(std::string("Message: ") + error.message, "E");
    RfcClose(handle);
    return RFC_HANDLE_NULL;
}

RFC_RC CallFunctionModule(RFC_HANDLE handle, const std::string& functionModule, RFC_PARAMETER* exporting,
                          RFC_PARAMETER* importing, RFC_TABLE* tables) {
    const bool progress = NumericDebugLevel() > 4;
    if (progress) std::cout << "RfcCall" << std::flush;
    RFC_RC rc = RfcClient().call(handle, functionModule.c_str(), exporting, tables);
    if (progress) std::cout << "*" << std::flush;
    if (rc != RFC_OK) {
        LogCallProblem();
        // SAP got no call to answer: the tables hold the rows sent, no answer of SAP's.
        TableList& list = Call().tables;
        for (int t = 0; t < list.count; ++t) list.tables[t].notMade = true;
        return rc;
    }
    char* exception = nullptr;
    rc = RfcClient().receive(handle, importing, tables, &exception);
    if (progress) std::cout << "*\n" << std::flush;
    if (rc == RFC_EXCEPTION) {
        Protocol(exception ? exception : "", "E");
    } else if (rc == RFC_SYS_EXCEPTION) {
        // The name alone (SYSTEM_FAILURE) would not say what failed.
        Protocol(exception ? exception : "", "E");
        LogLastError();
    } else if (rc != RFC_OK)
        // Without this line a failed receive passes for a call whose results are the
        // buffers of the call before.
        LogCallProblem();
    return rc;
}

bool ParseImportList(const std::string& text) {
    ParameterList& list = Call().imports;
    list.count = 0;
    EndList(list);
    const std::vector<std::string> items = SplitItems(text);
    if (items.size() > kParameterSlots - 1) {
        Protocol("More than " + std::to_string(kParameterSlots - 1) + " import parameters", "E");
        return false;
    }
    std::vector<int> lengths;
    for (const std::string& item : items) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            Protocol("Import parameter without length: " + item, "E");
            return false;
        }
        const std::optional<int> length = ParseLength(std::string_view(item).substr(eq + 1));
        if (!length) {
            Protocol("Length of import parameter " + item.substr(0, eq) + " is not a number from 1 to " +
                              std::to_string(kMaxLength) + ": " + item.substr(eq + 1),
                          "E");
            return false;
        }
        lengths.push_back(*length);
    }
    for (size_t k = 0; k < items.size(); ++k) {
        const std::string& item = items[k];
        const size_t eq = item.find('=');
        ParameterSlot& slot = list.slots[list.count];
        slot.name = item.substr(0, eq);
        slot.length = lengths[k];
        slot.value.assign(static_cast<size_t>(lengths[k]), ' ');
        list.records[list.count] = RFC_PARAMETER{slot.name.c_str(), static_cast<unsigned>(slot.name.size()), TYPC,
                                                 static_cast<unsigned>(slot.value.size()), slot.value.data()};
        ++list.count;
        EndList(list);
        Protocol("Argument: " + slot.name + " Length " + item.substr(eq + 1), "I");
    }
    return list.count > 0;
}

bool ParseExportList(const std::string& text) {
    ParameterList& list = Call().exports;
    list.count = 0;
    EndList(list);
    const std::vector<std::string> items = SplitItems(text);
    if (items.size() > kParameterSlots - 1) {
        Protocol("More than " + std::to_string(kParameterSlots - 1) + " export parameters", "E");
        return false;
    }
    for (const std::string& item : items)
        if (item.find('=') == std::string::npos) {
            Protocol("Export parameter without value: " + item, "E");
            return false;
        }
    for (const std::string& item : items) {
        const size_t eq = item.find('=');
        ParameterSlot& slot = list.slots[list.count];
        slot.name = item.substr(0, eq);
        RemoveBlanks(slot.name);
        slot.value = item.substr(eq + 1);
        list.records[list.count] = RFC_PARAMETER{slot.name.c_str(), static_cast<unsigned>(slot.name.size()), TYPC,
                                                 static_cast<unsigned>(slot.value.size()), slot.value.data()};
        ++list.count;
        EndList(list);
        Protocol("Argument: " + slot.name + " Value: " + slot.value, "I");
    }
    return list.count > 0;
}

bool ParseTableStatement(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::optional<int> width = ParseLength(std::string_view(text).substr(0, colon));
    if (!width) {
        Protocol("Table width is not a number from 1 to " + std::to_string(kMaxLength) + ": " +
                          text.substr(0, colon),
                      "E");
        return false;
    }
    TableList& list = Call().tables;
    if (list.count >= kTableEntries - 1) {
        Protocol("More than " + std::to_string(kTableEntries - 1) + " tables; REFRESH starts new lists", "E");
        return false;
    }
    const size_t nameEnd = text.find_first_of(" ,", colon + 1);
    const std::string name = text.substr(colon + 1, nameEnd == std::string::npos ? std::string::npos : nameEnd - colon - 1);

    // Lines are separated by "," except "\,"; the backslash stays in the line.
    std::vector<std::string> lines;
    if (nameEnd != std::string::npos) {
        std::string line;
        for (size_t i = nameEnd + 1; i < text.size(); ++i) {
            if (text[i] == ',' && !(i > nameEnd + 1 && text[i - 1] == '\\')) {
                lines.push_back(line);
                line.clear();
            } else {
                line += text[i];
            }
        }
        if (!line.empty()) lines.push_back(line);
    }

    const ITAB_H handle = ItCreate(name.c_str(), static_cast<unsigned>(*width), 0, 0);
    if (handle == ITAB_NULL) {
        Protocol("Internal table " + name + " was not created", "E");
        return false;
    }
    // The rows go into the table in SAP's code page when a RUN knows it.
    for (std::string& line : lines) {
        line = ToWidth(line, static_cast<size_t>(*width));
        Protocol("Table: " + name + "Value: " + line, "I");
    }
    TableRecord& record = list.tables[list.count];
    record = TableRecord{name, *width, handle, std::move(lines), std::string(), false};
    RFC_TABLE& entry = list.records[list.count];
    entry = RFC_TABLE{};
    entry.name = record.name.c_str();
    entry.nlen = static_cast<unsigned>(record.name.size());
    entry.type = TYPC;
    entry.ithandle = handle;
    ++list.count;
    list.records[list.count].name = nullptr;
    return true;
}

bool OpenOutputFile(const std::string& name, const std::string& mode) {
    CloseOutputFile();
    // Result files hold business data: new ones are readable by their owner only.
    const mode_t previous = umask(077);
    FILE* f = std::fopen(name.c_str(), mode.c_str());
    umask(previous);
    if (!f) {
        const int error = errno;
        Protocol("The outputfile " + name + " was not opened: " + std::strerror(error) + "\n", "E");
        Outcome().outputFailed = true;
        return false;
    }
    Call().outputFile.reset(f);
    Call().outputName = name;
    Call().outputWriteFailed = false;
    Protocol("The output file " + name + " was opened\n", "I");
    return true;
}

bool CloseOutputFile() {
    FILE* f = Call().outputFile.release();
    if (!f) return true;
    errno = 0;
    const bool flushed = std::fflush(f) == 0;
    const int flushError = errno;
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) OutputFailed("was not written whole", flushed ? errno : flushError);
    const bool ok = !Call().outputWriteFailed;
    Call().outputWriteFailed = false;
    return ok;
}

void WriteTableToFile(const std::string& tableName) {
    const TableList& list = Call().tables;
    for (int i = 0; i < list.count; ++i) {
        const TableRecord& table = list.tables[i];
        if (table.name != tableName) continue;
        // A call that was not made sent no rows, and the script's own are no answer of SAP's.
        if (table.notMade) return;
        // Rows no RUN has sent yet are the script's own text.
        std::vector<std::string> lines = table.scriptRows;
        velk::rfc::Marks marks;
        size_t markedRows = 0, firstMarked = 0;
        if (!table.codePage.empty()) {
            const int rows = ItFill(table.handle);
            // Never read past the row the library holds.
            const size_t held = static_cast<size_t>(std::max(0, ItLeng(table.handle)));
            for (int r = 1; r <= rows; ++r) {
                const char* row = static_cast<const char*>(ItGetLine(table.handle, static_cast<unsigned>(r)));
                if (!row) break;
                velk::rfc::Marks rowMarks;
                lines.push_back(FromSap(std::string_view(row, strnlen(row, held)), table.codePage,
                                        static_cast<size_t>(table.width), rowMarks));
                if (rowMarks.count == 0) continue;
                if (markedRows++ == 0) {
                    firstMarked = static_cast<size_t>(r);
                    marks = rowMarks;
                }
            }
        }
        for (size_t r = 0; r < lines.size(); ++r) {
            std::string line = ToWidth(lines[r], static_cast<size_t>(table.width));
            line += '\n';
            WriteToOutput(line.data(), line.size());
            line.pop_back();
            Protocol(std::to_string(r) + " " + line, "N");
        }
        if (markedRows > 0)
            NotWrittenAsSent("Table " + table.name + ", row " + std::to_string(firstMarked) +
                                 (markedRows > 1 ? " (of " + std::to_string(markedRows) + " such rows)" : std::string()),
                             marks, table.codePage);
        return;
    }
}

void WriteImportValue(const std::string& parameterName) {
    const ParameterList& list = Call().imports;
    for (int i = 0; i < list.count; ++i) {
        const ParameterSlot& slot = list.slots[i];
        if (slot.name != parameterName) continue;
        // LEN characters of the script's UTF-8, from SAP's text in its code page.
        velk::rfc::Marks marks;
        const std::string value = FromSap(slot.value, Call().codePage, static_cast<size_t>(slot.length), marks);
        WriteToOutput(value.data(), value.size());
        Protocol(value, "N");
        if (marks.count > 0) NotWrittenAsSent("Import parameter " + slot.name, marks, Call().codePage);
        return;
    }
}

bool ExecuteStatement(std::string& statement) {
    Protocol("Command: " + MaskPasswords(statement), "N");
    CallState& call = Call();
    auto is = [&](std::string_view keyword) { return std::string_view(statement).starts_with(keyword); };

    if (is("REM")) {
        Protocol("Remark: " + MaskPasswords(ArgumentAt(statement, 4)), "N");
    } else if (is("LOGIN:")) {
        Protocol("Try Login: " + MaskPasswords(statement), "I");
        const std::string connectString = ArgumentAt(statement, 7);
        if (RefusedForNul(connectString, "The connect string")) return false;
        call.handle = LoginToSap(connectString);
        if (call.handle == RFC_HANDLE_NULL) {
            Protocol("Login SAP failed!", "E");
            Outcome().logonFailed = true;
            return false;
        }
        Protocol("Login SAP - ok", "I");
    } else if (is("FM:")) {
        const std::string name = ArgumentAt(statement, 3);
        if (name.empty()) {
            Protocol("Name for Function Module missing!", "E");
            return false;
        }
        Protocol("Function Module: " + name, "I");
        call.functionModule = name;
    } else if (is("IMPORT:")) {
        const std::string list = ArgumentAt(statement, 7);
        if (list.empty()) {
            Protocol("No Import Parameters!", "E");
            return false;
        }
        Protocol("Import Parameters: " + list, "N");
        return ParseImportList(list);
    } else if (is("EXPORT:")) {
        const std::string list = ArgumentAt(statement, 7);
        if (list.empty()) {
            Protocol("No Export Parameters!", "E");
            return false;
        }
        Protocol("Export Parameters: " + list, "N");
        return ParseExportList(list);
    } else if (is("TABLE,")) {
        const std::string text = ArgumentAt(statement, 6);
        if (text.empty()) {
            Protocol("No Table Parameters!", "E");
            return false;
        }
        Protocol("Table String: " + text, "N");
        return ParseTableStatement(text);
    } else if (is("RUN")) {
        // A failed call must not leave the results of the call before as if they were new.
        for (int i = 0; i < call.imports.count; ++i) {
            std::string& buffer = call.imports.slots[i].value;
            std::fill(buffer.begin(), buffer.end(), ' ');
        }
        // The statement itself succeeds and the script goes on; the exit code tells the failure.
        if (!ConvertForCall(call) ||
            CallFunctionModule(call.handle, call.functionModule, call.exports.records.data(),
                               call.imports.records.data(), call.tables.records.data()) != RFC_OK)
            Outcome().callFailed = true;
    } else if (is("REFRESH")) {
        ResetCallData();
    } else if (is("FILE=")) {
        const std::string argument = ArgumentAt(statement, 5);
        const size_t first = argument.find(',');
        const size_t last = argument.rfind(',');
        std::string mode = last == std::string::npos ? std::string() : argument.substr(last + 1);
        if (mode.empty()) mode = "w+";
        if (RefusedForNul(argument, "The output file name")) return false;
        OpenOutputFile(argument.substr(0, first), mode);
    } else if (is("DEBUG=")) {
        return SetDebugLevel(ArgumentAt(statement, 6));
    } else if (is("PROTFILE=")) {
        const std::string name = ArgumentAt(statement, 9);
        if (RefusedForNul(name, "The protocol file name")) return false;
        return SetProtocolFile(name);
    } else if (is("WRITE=")) {
        const std::string text = ArgumentAt(statement, 6);
        WriteToOutput(text.data(), text.size());
    } else if (is("CR")) {
        WriteToOutput("\n", 1);
    } else if (is("PAUSE")) {
        std::cout << "Press key to continue.\n" << std::flush;
        velk::WaitForKeyPress();
    } else if (is("OUTPUT:TABLE=")) {
        const std::string argument = ArgumentAt(statement, 13);
        WriteTableToFile(argument.substr(0, argument.find_first_of(",\n")));
    } else if (is("OUTPUT:IMPORT=")) {
        const std::string argument = ArgumentAt(statement, 14);
        size_t start = 0;
        for (;;) {
            const size_t comma = argument.find(',', start);
            WriteImportValue(argument.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else {
        Protocol("Command " + MaskPasswords(statement) + " ignored!", "E");
    }
    return true;
}
