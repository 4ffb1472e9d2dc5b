/*
 * Starts each module's reply from its call and fills it. The constructor copies the call's tables
 * and sets every export parameter of the called function's interface to its initial record.
 * Handlers then write exports by name with Export, ExportInt, ExportRaw or ExportFields, and table
 * rows with SetRows or AppendRow, before Take. Upper, Trim, ImportText, F and FitRow are the
 * helpers the handlers share.
 */
#include "reply_builder.h"

#include <algorithm>
#include <cctype>

namespace sapsim::module {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Strips spaces and NUL bytes from both ends.
std::string Trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\0')) ++b;
    return RightTrim(s.substr(b));
}

std::string ImportText(const Call& call, const std::string& name) {
    const Value* v = call.FindValue(name);
    // An absent import gives empty text.
    return v ? Trim(v->bytes) : std::string();
}

Field F(const char* name, char type, int length) {
    Field f;
    f.name = name;
    f.type = type;
    // A length of 0 takes the type's fixed length, so F("POSITION", 'I', 0) is 4 bytes.
    f.length = length ? length : FixedLength(type);
    return f;
}

std::string FitRow(std::string row, std::size_t width) {
    // A width of 0 leaves the row untouched. Otherwise the row is cut or padded with spaces, even
    // when it holds binary fields.
    if (width == 0) return row;
    if (row.size() > width)
        row.resize(width);
    else
        row.append(width - row.size(), ' ');
    return row;
}

Reply MissingInterface(const std::string& function, const std::string& what) {
    return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE",
                          "the repository describes no " + what + " of " + function);
}

ReplyBuilder::ReplyBuilder(const Repository& repo, const Call& call) : m_repo(repo), m_call(call) {
    // The tables are copied so the caller's widths and rows stay until SetRows replaces them.
    m_reply.tables = call.tables;
    m_iface = repo.FindFunction(call.function);
    // For an unknown function no exports are prepared. A structured export whose structure is
    // unknown is skipped too.
    if (!m_iface) return;
    for (const Parameter& p : m_iface->parameters) {
        if (p.paramClass != 'E') continue;
        if (p.IsSimple()) {
            Field f = F("", p.type, p.length);
            f.decimals = p.decimals;
            m_reply.values.push_back({p.name, InitialRecord({f}, p.length), TypeCode(p.type)});
        } else if (const Structure* s = repo.FindStructure(p.structure)) {
            // A structured export gets type code 5, which no type letter maps to.
            m_reply.values.push_back({p.name, InitialRecord(s->fields, s->length), 5});
        }
    }
}

void ReplyBuilder::Export(const std::string& name, const std::string& text) {
    const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
    Value* v = FindExport(name);
    // A simple export of the interface is written through PutText in its type's encoding. Any
    // other name has its bytes replaced raw, or is added with type code 0.
    if (p && p->IsSimple() && v) {
        Field f = F(name.c_str(), p->type, p->length);
        f.decimals = p->decimals;
        PutText(v->bytes, f, text);
        return;
    }
    if (v)
        v->bytes = text;
    else
        m_reply.values.push_back({name, text, 0});
}

void ReplyBuilder::ExportInt(const std::string& name, std::int64_t value) {
    const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
    Value* v = FindExport(name);
    if (p && p->IsSimple() && v) {
        PutInt(v->bytes, F(name.c_str(), p->type, p->length), value);
        return;
    }
    // In any other case the value becomes a 4-byte little-endian integer carrying the code of 'I'.
    std::string bytes(4, '\0');
    PutInt(bytes, F(name.c_str(), 'I', 4), value);
    if (v)
        v->bytes = bytes;
    else
        m_reply.values.push_back({name, bytes, 8});
}

void ReplyBuilder::ExportRaw(const std::string& name, const std::string& bytes) {
    // An existing export keeps its size, so the bytes are cut or padded with zero bytes. A new
    // export gets type code -1.
    if (Value* v = FindExport(name)) {
        std::string b = bytes.substr(0, std::min(bytes.size(), v->bytes.size()));
        b.append(v->bytes.size() - b.size(), '\0');
        v->bytes = b;
    } else {
        m_reply.values.push_back({name, bytes, -1});
    }
}

// Works only for a structured export with a known structure. Fields missing from the map keep
// their initial values. Each value is cut to its field's length first, so an N field keeps the
// leftmost digits instead of PutText rejecting the text.
void ReplyBuilder::ExportFields(const std::string& name, const std::map<std::string, std::string>& values) {
    const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
    const Structure* s = p && !p->IsSimple() ? m_repo.FindStructure(p->structure) : nullptr;
    Value* v = FindExport(name);
    if (!s || !v) return;
    for (const Field& f : s->fields) {
        auto it = values.find(f.name);
        if (it != values.end()) PutText(v->bytes, f, it->second.substr(0, static_cast<std::size_t>(f.length)));
    }
}

void ReplyBuilder::SetRows(const std::string& name, std::vector<std::string> rows) {
    Table* t = FindTable(name);
    if (!t) {
        m_reply.tables.push_back({name, 0, {}});
        t = &m_reply.tables.back();
    }
    // A table copied from the call keeps the caller's width. A new table takes its structure's
    // length from the interface; without one the width stays 0 and rows are left unfitted. The new
    // rows replace any already there.
    if (t->width == 0) t->width = static_cast<std::size_t>(TableLength(name));
    for (std::string& r : rows) r = FitRow(std::move(r), t->width);
    t->rows = std::move(rows);
}

void ReplyBuilder::AppendRow(const std::string& name, std::string row) {
    Table* t = FindTable(name);
    if (!t) {
        // Calling SetRows with no rows creates the table with its proper width before the row is
        // fitted.
        SetRows(name, {});
        t = FindTable(name);
    }
    t->rows.push_back(FitRow(std::move(row), t->width));
}

const Structure* ReplyBuilder::StructureOf(char paramClass, const std::string& name) const {
    const Parameter* p = m_iface ? m_iface->Find(paramClass, name) : nullptr;
    return p && !p->IsSimple() ? m_repo.FindStructure(p->structure) : nullptr;
}

std::size_t ReplyBuilder::CallerWidth(const std::string& name) const {
    const Table* t = m_call.FindTable(name);
    // Gives 0 when the call sent no table of that name.
    return t ? t->width : 0;
}

Value* ReplyBuilder::FindExport(const std::string& name) {
    for (Value& v : m_reply.values)
        if (v.name == name) return &v;
    return nullptr;
}

Table* ReplyBuilder::FindTable(const std::string& name) {
    for (Table& t : m_reply.tables)
        if (t.name == name) return &t;
    return nullptr;
}

int ReplyBuilder::TableLength(const std::string& name) const {
    const Structure* s = StructureOf('T', name);
    return s ? s->length : 0;
}
}  // namespace sapsim::module
