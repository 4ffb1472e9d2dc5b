#pragma once
// The caller's parameter and table records, to and from the values and tables of a message.
#include <string>
#include <string_view>
#include <vector>

#include "rfcapi.h"
#include "velk/rfc/messages.h"

namespace velk::rfc {

// Upper-case name without trailing blanks (the key of installed functions).
std::string UpperName(std::string_view s);

// A name from the caller's record: nlen or strlen, trailing blanks dropped.
std::string EntryName(const char* name, unsigned nlen);

// Local failures that the caller caused: group and message for the last error.
struct LocalError {
    int group;
    std::string key;
    std::string message;
};

// Appends the values and the tables of the caller's records to a CALL or REPLY payload. Rows
// are copied from the internal tables, or with splice_rows spliced where they are (wide rows;
// the tables must then stay as they are until the payload is sent). False for a record that
// is wrong or beyond a limit (out is then of no use).
bool EncodeParameters(Gather& out, const RFC_PARAMETER* values, const RFC_TABLE* tables, bool splice_rows,
                      LocalError& err);

// Puts a received value into the caller's buffer, converted to its type or padded or cut to
// its length (convert.h); NULL gives the initial value. False for a value the caller's type
// cannot hold.
bool FillValue(const RFC_PARAMETER& p, const ValueView* v, LocalError& err);

// Fills the caller's tables from received ones; a NULL ithandle gets a new table.
// Tables the partner did not send stay as they are unless empty_missing is set.
bool FillTables(RFC_TABLE* tables, const std::vector<TableView>& received, bool empty_missing, LocalError& err);

}  // namespace velk::rfc
