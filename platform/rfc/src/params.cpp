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
constexpr std::uint64_t kRowOverhead = 16;

bool FitsInMemory(const Table& received, unsigned width) {
    return static_cast<std::uint64_t>(received.RowCount()) * (width + kRowOverhead) <= kMaxReceivedTable;
}

}  // namespace

std::string UpperName(std::string_view s) {
    std::string u(s);
    while (!u.empty() && u.back() == ' ') u.pop_back();
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

std::string EntryName(const char* name, unsigned nlen) {
    std::string s = nlen ? std::string(name, nlen) : std::string(name);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::vector<Value> ValuesFrom(const RFC_PARAMETER* params, LocalError& err, bool& ok) {
    std::vector<Value> values;
    for (const RFC_PARAMETER* p = params; p && p->name; ++p) {
        Value v;
        v.name = EntryName(p->name, p->nlen);
        if (!IsValidName(v.name)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "parameter name '" + v.name.substr(0, 40) + "' is not 1 to 30 characters"};
            ok = false;
            return {};
        }
        if (p->leng > 0 && !p->addr) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "parameter " + v.name + " has no value buffer"};
            ok = false;
            return {};
        }
        if (p->leng > 0) v.data.assign(static_cast<const char*>(p->addr), p->leng);
        v.type = WireType(p->type);
        values.push_back(std::move(v));
    }
    return values;
}

std::vector<Table> TablesFrom(const RFC_TABLE* tables, LocalError& err, bool& ok) {
    std::vector<Table> out;
    for (const RFC_TABLE* t = tables; t && t->name; ++t) {
        Table w;
        w.name = EntryName(t->name, t->nlen);
        if (!IsValidName(w.name)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table name '" + w.name.substr(0, 40) + "' is not 1 to 30 characters"};
            ok = false;
            return {};
        }
        if (t->ithandle == ITAB_NULL) {
            w.width = t->leng ? t->leng : t->type >= RFC_FIRST_STRUCTURE_HANDLE ? RfcStructureLength(t->type) : 0;
            if (w.width == 0) {
                err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + w.name + " has neither an internal table nor a row width"};
                ok = false;
                return {};
            }
        } else if (!IsLiveTable(t->ithandle)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + w.name + " has an invalid internal table handle"};
            ok = false;
            return {};
        } else {
            AppendRowsTo(t->ithandle, w.data, w.width);
        }
        out.push_back(std::move(w));
    }
    return out;
}

bool FillValue(const RFC_PARAMETER& p, const Value* v, LocalError& err) {
    std::string why;
    if (!v) {
        ConvertValue(p, {}, WireType(p.type), why);  // nothing to convert: the initial value
        return true;
    }
    if (ConvertValue(p, v->data, v->type, why)) return true;
    err = {RFC_ERROR_PROGRAM, "RFC_CONVERSION_FAILURE", "value " + v->name + ": " + why};
    return false;
}

bool FillTables(RFC_TABLE* tables, const std::vector<Table>& received, bool empty_missing, LocalError& err) {
    for (RFC_TABLE* t = tables; t && t->name; ++t) {
        std::string name = EntryName(t->name, t->nlen);
        const Table* r = nullptr;
        for (const Table& x : received)
            if (SameName(x.name, name)) r = &x;
        if (t->ithandle == ITAB_NULL) {
            unsigned width = t->leng;
            if (width == 0 && t->type >= RFC_FIRST_STRUCTURE_HANDLE) width = RfcStructureLength(t->type);
            if (width == 0 && r) width = r->width;
            if (width == 0) width = 1;
            t->ithandle = ItCreate(name.c_str(), width, 0, 0);
            if (t->ithandle == ITAB_NULL) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE", "cannot create table " + name};
                return false;
            }
            t->newitab = 1;
        } else if (!IsLiveTable(t->ithandle)) {
            err = {RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "table " + name + " has an invalid internal table handle"};
            return false;
        }
        if (r) {
            unsigned width = static_cast<unsigned>(ItLeng(t->ithandle));
            if (!FitsInMemory(*r, width)) {
                err = {RFC_ERROR_RESOURCE, "RFC_ERROR_RESOURCE",
                       "table " + name + ": " + std::to_string(r->RowCount()) + " rows of " + std::to_string(width) +
                           " bytes exceed the limit for a received table"};
                return false;
            }
            ReplaceRows(t->ithandle, r->data.data(), r->RowCount(), r->width, PadTemplate(t->type, width));
        } else if (empty_missing) {
            ItFree(t->ithandle);
        }
    }
    return true;
}

}  // namespace velk::rfc
