/*
 * Implements the internal tables behind ITAB_H: each handle is a heap RfcItab with a fixed row
 * width whose rows are allocated one by one. Every live table is in a process-wide registry, and
 * each entry point checks the handle against it first, so an unknown or deleted handle gives an
 * error. Rows are numbered from 1. The velk::rfc helpers move whole tables: ReplaceRows refills
 * from contiguous data, AppendRowsTo copies the rows into a string, SpliceRowsTo hands each row to
 * a Gather.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "rfcapi.h"
#include "errors.h"
#include "itab_internal.h"

// Every row is leng bytes, fixed when the table is created.
struct RfcItab {
    std::string name;
    unsigned leng = 0;
    // One allocation per row, so a row's address survives changes to other rows.
    std::vector<std::unique_ptr<char[]>> rows;
};

namespace {

// Never destroyed: objects destroyed at exit (a global table parameter, say) may still free
// their tables after this file's statics would be gone.
std::mutex& RegistryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_set<RfcItab*>& Registry() {
    static auto* live = new std::unordered_set<RfcItab*>;
    return *live;
}

// ITAB_NULL is refused without taking the lock.
RfcItab* Live(ITAB_H itab) {
    if (itab == ITAB_NULL) return nullptr;
    std::lock_guard lock(RegistryMutex());
    return Registry().count(itab) ? itab : nullptr;
}

RfcItab* LiveOrError(ITAB_H itab, const char* function) {
    RfcItab* t = Live(itab);
    if (!t) velk::rfc::SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM",
                                std::string(function) + ": invalid internal table handle");
    return t;
}

// The trailing () zero-fills the row, unlike the rows ReplaceRows adds.
std::unique_ptr<char[]> NewRow(unsigned leng) { return std::unique_ptr<char[]>(new char[leng]()); }

}  // namespace

namespace velk::rfc {
bool IsLiveTable(ITAB_H itab) { return Live(itab) != nullptr; }

void ReplaceRows(ITAB_H itab, const char* data, std::size_t rows, std::size_t width,
                 const std::string& pad_row) {
    RfcItab* t = Live(itab);
    if (!t) return;
    // The rows there are written over (every row has the table's width), so a refill of a
    // table costs no allocation for the rows it had; new rows are not zeroed first.
    if (t->rows.size() > rows) t->rows.resize(rows);
    t->rows.reserve(rows);
    while (t->rows.size() < rows) t->rows.emplace_back(new char[t->leng]);
    // Source rows lie width bytes apart; a narrower source is completed from pad_row at the same
    // offsets. Example: width 3, leng 5 copies bytes 0 to 2 from data and 3 to 4 from pad_row.
    const std::size_t n = std::min<std::size_t>(width, t->leng);
    for (std::size_t r = 0; r < rows; ++r) {
        char* row = t->rows[r].get();
        std::memcpy(row, data + r * width, n);
        if (n < t->leng) std::memcpy(row + n, pad_row.data() + n, t->leng - n);
    }
}

void AppendRowsTo(ITAB_H itab, std::string& out) {
    RfcItab* t = Live(itab);
    if (!t) return;
    // One reservation for all rows, so the appends do not grow the string again.
    out.reserve(out.size() + t->rows.size() * t->leng);
    for (const auto& row : t->rows) out.append(row.get(), t->leng);
}

void SpliceRowsTo(ITAB_H itab, Gather& out) {
    RfcItab* t = Live(itab);
    if (!t) return;
    // Each row is passed with its address and the table's width, in table order.
    for (const auto& row : t->rows) out.Splice({row.get(), t->leng});
}
}  // namespace velk::rfc

extern "C" {

ITAB_H ItCreate(const char* name, unsigned leng, unsigned, unsigned) {
    // Row length must be 1 to kMaxRowWidth; the two unnamed arguments are ignored and a null name
    // is kept as empty.
    if (leng == 0 || leng > velk::rfc::kMaxRowWidth) {
        velk::rfc::SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "ItCreate: invalid row length");
        return ITAB_NULL;
    }
    auto* t = new RfcItab;
    t->name = name ? name : "";
    t->leng = leng;
    // Only a fully set-up table enters the registry.
    std::lock_guard lock(RegistryMutex());
    Registry().insert(t);
    return t;
}

int ItFree(ITAB_H itab) {
    RfcItab* t = LiveOrError(itab, "ItFree");
    if (!t) return -1;
    // The table stays live with its width; only its rows are dropped.
    t->rows.clear();
    return 0;
}

int ItDelete(ITAB_H itab) {
    {
        std::lock_guard lock(RegistryMutex());
        // Erasing under the lock makes a second ItDelete of the same handle fail instead of
        // deleting twice.
        if (itab == ITAB_NULL || Registry().erase(itab) == 0) {
            velk::rfc::SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "ItDelete: invalid internal table handle");
            return -1;
        }
    }
    delete itab;
    return 0;
}

int ItFill(ITAB_H itab) {
    RfcItab* t = LiveOrError(itab, "ItFill");
    return t ? static_cast<int>(t->rows.size()) : -1;
}

int ItLeng(ITAB_H itab) {
    RfcItab* t = LiveOrError(itab, "ItLeng");
    return t ? static_cast<int>(t->leng) : -1;
}

void* ItGetLine(ITAB_H itab, unsigned line) {
    RfcItab* t = LiveOrError(itab, "ItGetLine");
    // Lines run from 1 to the fill; 0 or beyond gives NULL.
    if (!t || line == 0 || line > t->rows.size()) return nullptr;
    return t->rows[line - 1].get();
}

// The same row as ItGetLine.
void* ItGupLine(ITAB_H itab, unsigned line) { return ItGetLine(itab, line); }

void* ItAppLine(ITAB_H itab) {
    RfcItab* t = LiveOrError(itab, "ItAppLine");
    if (!t) return nullptr;
    t->rows.push_back(NewRow(t->leng));
    return t->rows.back().get();
}

void* ItInsLine(ITAB_H itab, unsigned line) {
    RfcItab* t = LiveOrError(itab, "ItInsLine");
    // line may be fill+1, which appends a zeroed row.
    if (!t || line == 0 || line > t->rows.size() + 1) return nullptr;
    auto it = t->rows.insert(t->rows.begin() + (line - 1), NewRow(t->leng));
    return it->get();
}

int ItDelLine(ITAB_H itab, unsigned line) {
    RfcItab* t = LiveOrError(itab, "ItDelLine");
    if (!t) return -1;
    // An out-of-range line returns 1, apart from -1 for a bad handle.
    if (line == 0 || line > t->rows.size()) return 1;
    t->rows.erase(t->rows.begin() + (line - 1));
    return 0;
}

int ItCpyLine(ITAB_H itab, unsigned line, void* dest) {
    const void* row = ItGetLine(itab, line);
    if (!row || !dest) return 1;
    // dest must hold a whole row of the table's width; a bad handle, line or null dest returns 1.
    std::memcpy(dest, row, itab->leng);
    return 0;
}

int ItPutLine(ITAB_H itab, unsigned line, const void* source) {
    void* row = ItGupLine(itab, line);
    if (!row || !source) return 1;
    // source must supply a whole row; a bad handle, line or null source returns 1.
    std::memcpy(row, source, itab->leng);
    return 0;
}

}  // extern "C"
