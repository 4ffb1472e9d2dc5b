#pragma once
// The RFC side of skelmo: the process-wide call state, the logon and the call.
#include "rfcapi.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// 100 slots; the one after the last used slot ends the array, so 99 parameters fit.
inline constexpr int kParameterSlots = 100;
// 100 table records beside 20 RFC_TABLE entries, so 19 tables fit.
inline constexpr int kTableRecords = 100;
inline constexpr int kTableEntries = 20;

struct ParameterSlot {
    std::string name;
    // The script's text (UTF-8); for an import: the receive buffer, room for LEN characters
    // in SAP's code page of the last RUN (LEN bytes before it).
    std::string value;
    std::string sapValue;  // an export's value in SAP's code page, as the last RUN sent it
    int length = 0;        // an import's LEN, in characters
};

// The records point into the slots' texts: a slot's texts change only when a statement
// refills the list, and the arrays live as long as the process.
struct ParameterList {
    std::array<ParameterSlot, kParameterSlots> slots;
    std::array<RFC_PARAMETER, kParameterSlots> records{};
    int count = 0;
};

struct TableRecord {
    std::string name;
    int width = 0;  // WIDTH, in characters; in SAP's code page a row may take this many bytes
    ITAB_H handle = ITAB_NULL;
    // The script's rows (UTF-8, WIDTH characters each) until a RUN puts them into the table
    // in SAP's code page; from then on the table holds SAP's text.
    std::vector<std::string> scriptRows;
    // SAP's code page of the rows in the table, whose rows then have room for WIDTH
    // characters of it; empty until a RUN put the script's rows there.
    std::string codePage;
    // The last RUN did not make its call (refused before it, or the library could not send
    // it): SAP sent nothing to write.
    bool notMade = false;
};

struct TableList {
    std::array<TableRecord, kTableRecords> tables;
    std::array<RFC_TABLE, kTableEntries> records{};
    int count = 0;
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct CallState {
    std::string functionModule;
    RFC_HANDLE handle = RFC_HANDLE_NULL;
    std::unique_ptr<FILE, FileCloser> outputFile;
    std::string outputName;
    bool outputWriteFailed = false;  // said once per output file
    ParameterList exports;
    ParameterList imports;
    TableList tables;
    std::string codePage = "1100";  // SAP's code page of the last RUN's connection
};

// The one call state of the process.
CallState& Call();

RFC_HANDLE LoginToSap(const std::string& connectString);
RFC_RC CallFunctionModule(RFC_HANDLE handle, const std::string& functionModule, RFC_PARAMETER* exporting,
                          RFC_PARAMETER* importing, RFC_TABLE* tables);

// The client functions of the RFC library that skelmo calls; tests put fakes in their place.
struct RfcClientFunctions {
    RFC_HANDLE (*openEx)(const char*, RFC_ERROR_INFO_EX*) = &RfcOpenEx;
    RFC_RC (*call)(RFC_HANDLE, const char*, RFC_PARAMETER*, RFC_TABLE*) = &RfcCall;
    RFC_RC (*receive)(RFC_HANDLE, RFC_PARAMETER*, RFC_TABLE*, char**) = &RfcReceive;
    RFC_RC (*lastError)(RFC_ERROR_INFO*) = &RfcLastError;
};
RfcClientFunctions& RfcClient();
