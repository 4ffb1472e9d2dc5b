// The caller's parameter and table records, to and from the values and tables of a message.
#include <cctype>
#include <cstring>
#include <string>

#include "convert.h"
#include "itab_internal.h"
#include "params.h"
#include "structure.h"

namespace velk::rfc {
namespace {

// Rows are padded to the receiver's width, so a frame of narrow rows could otherwise ask
// for many times its own size; each row also costs an allocation of its own.
constexpr std::uint64_t kMaxReceivedTable = 1ull << 30;
// Estimated bytes per received row besides its width, counted for the allocation each row costs.
constexpr std::uint64_t kRowOverhead = 16;

bool FitsInMemory(const TableView& received, unsigned width) {
    // The product is taken in 64 bits so that large row counts cannot wrap. For example, 1,000,000
    // rows at width 100 need 116,000,000 bytes, which is below 2^30 and fits; 10,000,000 such rows
    // need 1.16e9, which is refused.
    return static_cast<std::uint64_t>(received.RowCount()) * (width + kRowOverhead) <= kMaxReceivedTable;
}

}  // namespace

// Drops only trailing blanks; leading blanks stay. toupper gets an unsigned char so that bytes
// above 127 are valid input. For example, "rfc_ping  " gives "RFC_PING".
std::string UpperName(std::string_view s) {
    std::string u(s);
    while (!u.empty() && u.back() == ' ') u.pop_back();
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string EntryName(const char* name, unsigned nlen) {
    // An nlen of 0 means the name is NUL-terminated. With a length, a fixed-width field such as
    // "ABC  " or "ABC\0\0" gives "ABC"; blanks or NULs inside the name stay.
    std::string s = nlen ? std::string(name, nlen) : std::string(name);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

namespace {

// Rows of a caller's table entry, and their width: from the internal table, else none of the
// entry's width or structure.
bool TableShape(const RFC_TABLE& t, const std::string& name, unsigned& width, std::size_t& rows, LocalError& err) {
    if (t.ithandle == ITAB_NULL) {
        // Without an internal table the width comes from leng, else from the structure length when
        // type is a structure handle, else 0, which is an error. Such a table is sent with no
        // rows.
        width = t.leng ? t.leng : t.type >= RFC_FIRST_STRUCTURE_HANDLE ? RfcStructureLength(t.type) : 0;
        rows = 0;
        if (width == 0) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + name + " has neither an internal table nor a row width"};
            return false;
        }
        return true;
    }
    if (!IsLiveTable(t.ithandle)) {
        err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + name + " has an invalid internal table handle"};
        return false;
    }
    // A live internal table supplies both its width and its row count; the record's leng and type
    // are then not used.
    width = static_cast<unsigned>(ItLeng(t.ithandle));
    rows = static_cast<std::size_t>(ItFill(t.ithandle));
    return true;
}

bool CheckName(const std::string& name, const char* what, LocalError& err) {
    if (IsValidName(name)) return true;
    // The name is cut to 40 characters in the message, so an overlong name cannot make the message
    // huge.
    err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", std::string(what) + " name '" + name.substr(0, 40) + "' is not 1 to 30 characters"};
    return false;
}

bool CheckCount(std::size_t n, std::size_t max, const char* what, LocalError& err) {
    if (n <= max) return true;
    err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", std::to_string(n) + " " + what + " exceed the limit of " + std::to_string(max)};
    return false;
}

}  // namespace

bool EncodeParameters(Gather& out, const RFC_PARAMETER* values, const RFC_TABLE* tables, bool splice_rows,
                      LocalError& err) {
    // Narrow rows are cheaper copied than handed to the socket one by one.
    constexpr unsigned kSplicedWidth = 256;
    // First the records are checked and measured, so that the payload is written in one piece.
    std::size_t size = 8, spliced = 0, value_count = 0, table_count = 0, row_count = 0;
    for (const RFC_PARAMETER* p = values; p && p->name; ++p, ++value_count) {
        const std::string name = EntryName(p->name, p->nlen);
        if (!CheckName(name, "parameter", err)) return false;
        if (p->leng > 0 && !p->addr) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "parameter " + name + " has no value buffer"};
            return false;
        }
        size += 1 + name.size() + 1 + 4 + p->leng;
    }
    for (const RFC_TABLE* t = tables; t && t->name; ++t, ++table_count) {
        const std::string name = EntryName(t->name, t->nlen);
        unsigned width = 0;
        std::size_t rows = 0;
        if (!CheckName(name, "table", err) || !TableShape(*t, name, width, rows, err)) return false;
        size += 1 + name.size() + 8 + rows * width;
        // Only rows of at least kSplicedWidth bytes are spliced. For example, 10 rows of 300 bytes
        // add 3000 to spliced, and those bytes are left out of the reserve because they are never
        // copied into the buffer.
        if (splice_rows && width >= kSplicedWidth) spliced += rows * width;
        row_count += rows;
    }
    // Counts are checked only after both loops, so that each message reports the full count
    // against its limit.
    if (!CheckCount(value_count, kMaxValues, "values", err) || !CheckCount(table_count, kMaxTables, "tables", err) ||
        !CheckCount(row_count, kMaxRows, "rows", err))
        return false;
    if (size > kMaxFrame) {
        err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
               "the values and tables take " + std::to_string(size) + " bytes, above the limit of a frame (64 MiB)"};
        return false;
    }

    Writer w(out.Bytes());
    w.Reserve(size - spliced);
    // The second pass walks the records in the same order as the first, so the counts and sizes
    // written match the ones checked. This holds as long as the records do not change between the
    // passes.
    w.U32(static_cast<std::uint32_t>(value_count));
    for (const RFC_PARAMETER* p = values; p && p->name; ++p)
        EncodeValue(w, EntryName(p->name, p->nlen), WireType(p->type),
                    std::string_view(static_cast<const char*>(p->addr), p->leng));
    w.U32(static_cast<std::uint32_t>(table_count));
    for (const RFC_TABLE* t = tables; t && t->name; ++t) {
        const std::string name = EntryName(t->name, t->nlen);
        unsigned width = 0;
        std::size_t rows = 0;
        // The first pass already accepted this record, so TableShape succeeds here.
        TableShape(*t, name, width, rows, err);
        EncodeTableHead(w, name, width, rows);
        // A table without an internal table is sent as a head with zero rows.
        if (t->ithandle == ITAB_NULL) continue;
        if (splice_rows && width >= kSplicedWidth)
            SpliceRowsTo(t->ithandle, out);
        else
            AppendRowsTo(t->ithandle, out.Bytes());
    }
    return true;
}

bool FillValue(const RFC_PARAMETER& p, const ValueView* v, LocalError& err) {
    std::string why;
    if (!v) {
        // With nothing received, ConvertValue gets empty data and the caller's own wire type,
        // which leaves the initial value in the buffer; its result is not needed.
        ConvertValue(p, {}, WireType(p.type), why);  // nothing to convert: the initial value
        return true;
    }
    if (ConvertValue(p, v->data, v->type, why)) return true;
    err = {RFC_ERROR_PROGRAM, "RFC_CONVERSION_FAILURE", "value " + std::string(v->name) + ": " + why};
    return false;
}

bool FillTables(RFC_TABLE* tables, const std::vector<TableView>& received, bool empty_missing, LocalError& err) {
    for (RFC_TABLE* t = tables; t && t->name; ++t) {
        std::string name = EntryName(t->name, t->nlen);
        const TableView* r = nullptr;
        // If the partner sent a table name twice, the last match wins.
        for (const TableView& x : received)
            if (SameName(x.name, name)) r = &x;
        if (t->ithandle == ITAB_NULL) {
            // The width of a new table comes from leng, then the structure length, then the
            // received width, then 1. For example, leng 0, a non-structure type and a received
            // width of 80 give a table 80 bytes wide.
            unsigned width = t->leng;
            if (width == 0 && t->type >= RFC_FIRST_STRUCTURE_HANDLE) width = RfcStructureLength(t->type);
            if (width == 0 && r) width = r->width;
            if (width == 0) width = 1;
            t->ithandle = ItCreate(name.c_str(), width, 0, 0);
            if (t->ithandle == ITAB_NULL) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "cannot create table " + name};
                return false;
            }
            // newitab marks a table that this function created, as opposed to one the caller
            // supplied.
            t->newitab = 1;
        } else if (!IsLiveTable(t->ithandle)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + name + " has an invalid internal table handle"};
            return false;
        }
        if (r) {
            unsigned width = static_cast<unsigned>(ItLeng(t->ithandle));
            // The limit uses the receiver's width, not the sender's, because every row is padded
            // to it.
            if (!FitsInMemory(*r, width)) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE",
                       "table " + name + ": " + std::to_string(r->RowCount()) + " rows of " + std::to_string(width) +
                           " bytes exceed the limit for a received table"};
                return false;
            }
            // Rows wider than the table are cut, and narrower ones are padded from the template
            // for the table's type and width.
            ReplaceRows(t->ithandle, r->data.data(), r->RowCount(), r->width, PadTemplate(t->type, width));
        } else if (empty_missing) {
            // Only with empty_missing does a table the partner did not send go to ItFree;
            // otherwise it keeps its rows.
            ItFree(t->ithandle);
        }
    }
    return true;
}

}  // namespace velk::rfc
