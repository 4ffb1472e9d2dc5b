#include "sapsim/modules.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

#include "sapsim/layout.h"

namespace sapsim {

using namespace model;

// ---------------------------------------------------------------------------------------------
// Call model helpers

const Value* model::Call::FindValue(const std::string& name) const {
    for (const Value& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

const Table* model::Call::FindTable(const std::string& name) const {
    for (const Table& t : tables)
        if (t.name == name) return &t;
    return nullptr;
}

Reply model::Reply::Raise(std::string name) {
    Reply r;
    r.kind = Kind::Exception;
    r.exception = std::move(name);
    return r;
}

Reply model::Reply::Failure(std::string key, std::string message) {
    Reply r;
    r.kind = Kind::SystemFailure;
    r.exception = std::move(key);
    r.message = std::move(message);
    return r;
}

namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == ' ' || s[b] == '\0')) ++b;
    return RightTrim(s.substr(b));
}

std::string ImportText(const Call& call, const std::string& name) {
    const Value* v = call.FindValue(name);
    return v ? Trim(v->bytes) : std::string();
}

Field F(const char* name, char type, int length) {
    Field f;
    f.name = name;
    f.type = type;
    f.length = length ? length : FixedLength(type);
    return f;
}

struct Layout {
    std::vector<Field> fields;
    int length = 0;
    const Field& operator[](const char* name) const {
        for (const Field& f : fields)
            if (f.name == name) return f;
        throw std::logic_error(std::string("no field ") + name);
    }
};

Layout MakeLayout(std::vector<Field> fields) {
    Layout l;
    l.fields = std::move(fields);
    l.length = LayOut(l.fields);
    return l;
}

// Result rows of the interface queries; the 3.x forms have 10-character dictionary names.
const Layout& ParamsLayout(bool v4) {
    static const Layout l4 = MakeLayout({F("PARAMCLASS", 'C', 1), F("PARAMETER", 'C', 30), F("TABNAME", 'C', 30),
                                         F("FIELDNAME", 'C', 30), F("EXID", 'C', 1), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("DEFAULT", 'C', 21), F("PARAMTEXT", 'C', 79)});
    static const Layout l3 = MakeLayout({F("PARAMCLASS", 'C', 1), F("PARAMETER", 'C', 30), F("TABNAME", 'C', 10),
                                         F("FIELDNAME", 'C', 10), F("EXID", 'C', 1), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("DEFAULT", 'C', 21), F("PARAMTEXT", 'C', 79)});
    return v4 ? l4 : l3;
}

const Layout& FieldsLayout(bool v4) {
    static const Layout l4 = MakeLayout({F("TABNAME", 'C', 30), F("FIELDNAME", 'C', 30), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("EXID", 'C', 1)});
    static const Layout l3 = MakeLayout({F("TABNAME", 'C', 10), F("FIELDNAME", 'C', 10), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("EXID", 'C', 1)});
    return v4 ? l4 : l3;
}

// Fits a row to the width the caller declared (blank padding, as for character records).
std::string FitRow(std::string row, std::size_t width) {
    if (width == 0) return row;
    if (row.size() > width)
        row.resize(width);
    else
        row.append(width - row.size(), ' ');
    return row;
}

// The reply of one module: tables start as the caller sent them, exports at their initial values.
class ReplyBuilder {
public:
    ReplyBuilder(const Repository& repo, const Call& call) : m_repo(repo), m_call(call) {
        m_reply.tables = call.tables;
        m_iface = repo.FindFunction(call.function);
        if (!m_iface) return;
        for (const Parameter& p : m_iface->parameters) {
            if (p.paramClass != 'E') continue;
            if (p.IsSimple()) {
                Field f = F("", p.type, p.length);
                f.decimals = p.decimals;
                m_reply.values.push_back({p.name, InitialRecord({f}, p.length), TypeCode(p.type)});
            } else if (const Structure* s = repo.FindStructure(p.structure)) {
                m_reply.values.push_back({p.name, InitialRecord(s->fields, s->length), 5});
            }
        }
    }

    const FunctionInterface* Interface() const { return m_iface; }

    // Sets a simple export by text; without an interface the text goes as it is.
    void Export(const std::string& name, const std::string& text) {
        const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
        Value* v = FindExport(name);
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

    void ExportInt(const std::string& name, std::int64_t value) {
        const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
        Value* v = FindExport(name);
        if (p && p->IsSimple() && v) {
            PutInt(v->bytes, F(name.c_str(), p->type, p->length), value);
            return;
        }
        std::string bytes(4, '\0');
        PutInt(bytes, F(name.c_str(), 'I', 4), value);
        if (v)
            v->bytes = bytes;
        else
            m_reply.values.push_back({name, bytes, 8});
    }

    // Raw bytes of an export, cut or zero-padded to its declared length.
    void ExportRaw(const std::string& name, const std::string& bytes) {
        if (Value* v = FindExport(name)) {
            std::string b = bytes.substr(0, std::min(bytes.size(), v->bytes.size()));
            b.append(v->bytes.size() - b.size(), '\0');
            v->bytes = b;
        } else {
            m_reply.values.push_back({name, bytes, -1});
        }
    }

    // Fields of a structure export, by field name; fields the structure lacks are skipped.
    void ExportFields(const std::string& name, const std::map<std::string, std::string>& values) {
        const Parameter* p = m_iface ? m_iface->Find('E', name) : nullptr;
        const Structure* s = p && !p->IsSimple() ? m_repo.FindStructure(p->structure) : nullptr;
        Value* v = FindExport(name);
        if (!s || !v) return;
        for (const Field& f : s->fields) {
            auto it = values.find(f.name);
            if (it != values.end()) PutText(v->bytes, f, it->second.substr(0, static_cast<std::size_t>(f.length)));
        }
    }

    // Replaces a table's rows; the width is the caller's, else the dictionary's.
    void SetRows(const std::string& name, std::vector<std::string> rows) {
        Table* t = FindTable(name);
        if (!t) {
            m_reply.tables.push_back({name, 0, {}});
            t = &m_reply.tables.back();
        }
        if (t->width == 0) t->width = static_cast<std::size_t>(TableLength(name));
        for (std::string& r : rows) r = FitRow(std::move(r), t->width);
        t->rows = std::move(rows);
    }

    void AppendRow(const std::string& name, std::string row) {
        Table* t = FindTable(name);
        if (!t) {
            SetRows(name, {});
            t = FindTable(name);
        }
        t->rows.push_back(FitRow(std::move(row), t->width));
    }

    // The dictionary structure of a table or structure parameter of this module; null when the
    // repository does not describe it.
    const Structure* StructureOf(char paramClass, const std::string& name) const {
        const Parameter* p = m_iface ? m_iface->Find(paramClass, name) : nullptr;
        return p && !p->IsSimple() ? m_repo.FindStructure(p->structure) : nullptr;
    }

    std::size_t CallerWidth(const std::string& name) const {
        const Table* t = m_call.FindTable(name);
        return t ? t->width : 0;
    }

    Reply Take() { return std::move(m_reply); }

private:
    Value* FindExport(const std::string& name) {
        for (Value& v : m_reply.values)
            if (v.name == name) return &v;
        return nullptr;
    }
    Table* FindTable(const std::string& name) {
        for (Table& t : m_reply.tables)
            if (t.name == name) return &t;
        return nullptr;
    }
    int TableLength(const std::string& name) const {
        const Structure* s = StructureOf('T', name);
        return s ? s->length : 0;
    }

    const Repository& m_repo;
    const Call& m_call;
    const FunctionInterface* m_iface = nullptr;
    Reply m_reply;
};

Reply MissingInterface(const std::string& function, const std::string& what) {
    return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE",
                          "the repository describes no " + what + " of " + function);
}

// ---------------------------------------------------------------------------------------------
// Interface queries

// A structure by name; a 10-character name from a 3.x caller also finds a longer name that
// starts with it, when only one does.
const Structure* FindStructureForCaller(const Repository& repo, const std::string& name) {
    if (const Structure* s = repo.FindStructure(name)) return s;
    if (name.size() != 10) return nullptr;
    const Structure* found = nullptr;
    for (const auto& [sname, s] : repo.Structures())
        if (sname.compare(0, 10, name) == 0) {
            if (found) return nullptr;
            found = &s;
        }
    return found;
}

Reply GetFunctionInterface(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const std::string name = Upper(ImportText(call, "FUNCNAME"));
    const FunctionInterface* fi = repo.FindFunction(name);
    if (!fi) return Reply::Raise("FU_NOT_FOUND");
    const bool v4 = out.CallerWidth("PARAMS") != static_cast<std::size_t>(ParamsLayout(false).length);
    const Layout& l = ParamsLayout(v4);
    std::vector<std::string> rows;
    std::map<char, int> position;
    for (const Parameter& p : fi->parameters) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["PARAMCLASS"], std::string(1, p.paramClass));
        PutText(row, l["PARAMETER"], p.name);
        PutInt(row, l["POSITION"], ++position[p.paramClass]);
        PutInt(row, l["OFFSET"], 0);
        if (p.IsSimple()) {
            PutText(row, l["TABNAME"], p.refTable);
            PutText(row, l["FIELDNAME"], p.refField.empty() ? p.name : p.refField);
            PutText(row, l["EXID"], std::string(1, p.type));
            PutInt(row, l["INTLENGTH"], p.length);
            PutInt(row, l["DECIMALS"], p.decimals);
        } else {
            // FIELDNAME stays empty: the caller then asks for the structure's fields.
            PutText(row, l["TABNAME"], p.structure);
            PutText(row, l["EXID"], p.paramClass == 'T' ? "h" : "u");
            PutInt(row, l["INTLENGTH"], repo.ParameterLength(p));
            PutInt(row, l["DECIMALS"], 0);
        }
        PutText(row, l["DEFAULT"], p.defaultValue);
        PutText(row, l["PARAMTEXT"], p.text);
        rows.push_back(std::move(row));
    }
    for (const std::string& ex : fi->exceptions) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["PARAMCLASS"], "X");
        PutText(row, l["PARAMETER"], ex);
        PutInt(row, l["POSITION"], ++position['X']);
        rows.push_back(std::move(row));
    }
    out.SetRows("PARAMS", std::move(rows));
    return out.Take();
}

Reply GetStructureDefinition(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const Structure* s = FindStructureForCaller(repo, Upper(ImportText(call, "TABNAME")));
    if (!s) return Reply::Raise("TABLE_NOT_ACTIVE");
    const bool v4 = out.CallerWidth("FIELDS") != static_cast<std::size_t>(FieldsLayout(false).length);
    const Layout& l = FieldsLayout(v4);
    std::vector<std::string> rows;
    int position = 0;
    for (const Field& f : s->fields) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["TABNAME"], s->name);
        PutText(row, l["FIELDNAME"], f.name);
        PutInt(row, l["POSITION"], ++position);
        PutInt(row, l["OFFSET"], f.offset);
        PutInt(row, l["INTLENGTH"], f.length);
        PutInt(row, l["DECIMALS"], f.decimals);
        PutText(row, l["EXID"], std::string(1, f.type));
        rows.push_back(std::move(row));
    }
    out.SetRows("FIELDS", std::move(rows));
    out.ExportInt("TABLENGTH", s->length);
    return out.Take();
}

// ---------------------------------------------------------------------------------------------
// System queries

Reply SystemInfo(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    std::map<std::string, std::string> v{
        {"RFCPROTO", "011"},        {"RFCCHARTYP", "1100"},     {"RFCINTTYP", "LIT"},
        {"RFCFLOTYP", "IE3"},       {"RFCDEST", sys.host + "_" + sys.sysid + "_00"},
        {"RFCHOST", sys.host},      {"RFCSYSID", sys.sysid},    {"RFCDATABS", sys.sysid},
        {"RFCDBHOST", sys.host},    {"RFCDBSYS", "SAPSIM"},     {"RFCSAPRL", sys.release},
        {"RFCMACH", "  324"},       {"RFCOPSYS", "Linux"},      {"RFCTZONE", "     0"},
        {"RFCDAYST", ""},           {"RFCIPADDR", "127.0.0.1"}, {"RFCKERNRL", sys.kernelRelease},
        {"RFCHOST2", sys.host}};
    for (const auto& [k, val] : sys.info) v[k] = val;
    if (!out.Interface()) return MissingInterface(call.function, "interface");
    for (const Parameter& p : out.Interface()->parameters)
        if (p.paramClass == 'E' && !p.IsSimple()) out.ExportFields(p.name, v);
    return out.Take();
}

Reply SystemParameters(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    out.Export("DATE_FORMAT", sys.dateFormat);
    out.Export("DECIMAL_SIGN", sys.decimalSign);
    out.Export("LANGUAGE", call.session.language);
    out.Export("SAP_SYSTEM_RELEASE", sys.release);
    out.Export("USER_NAME", call.session.user);
    return out.Take();
}

Reply Ping(const Repository& repo, const Call& call) { return ReplyBuilder(repo, call).Take(); }

Reply Connection(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const SystemData& sys = repo.System();
    const Value* req = call.FindValue("REQUTEXT");
    out.Export("ECHOTEXT", req ? RightTrim(req->bytes) : std::string());
    out.Export("RESPTEXT", "sapsim " + sys.sysid + " release " + sys.release + " client " + call.session.client +
                               " user " + call.session.user + " language " + call.session.language);
    return out.Take();
}

// ---------------------------------------------------------------------------------------------
// Test modules

Reply TestRaise(const Repository&, const Call&) { return Reply::Raise("SAPSIM_TEST_EXCEPTION"); }

Reply TestAbort(const Repository&, const Call& call) {
    return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", call.function + " ended in a system failure on request");
}

// Echoes TEXT and the structure MIXIN, counts the rows of LINES and appends one row to it.
Reply TestEcho(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    if (const Value* mix = call.FindValue("MIXIN")) out.ExportRaw("MIXOUT", mix->bytes);
    out.Export("ECHOTEXT", RightTrim(call.FindValue("TEXT") ? call.FindValue("TEXT")->bytes : ""));
    const Table* lines = call.FindTable("LINES");
    const std::size_t n = lines ? lines->rows.size() : 0;
    out.ExportInt("ROWS", static_cast<std::int64_t>(n));
    out.AppendRow("LINES", "ROWS " + std::to_string(n));
    return out.Take();
}

// ---------------------------------------------------------------------------------------------
// RFC_READ_TABLE

struct Condition {
    const Field* field;
    bool equal;
    std::string value;
};

// Conditions of the form FIELD = 'value' (or EQ, <>, NE), joined by AND.
bool ParseOptions(const std::string& text, const Structure& s, std::vector<Condition>& out) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (text[i] == '\'') {
            std::string lit = "'";
            ++i;
            for (;;) {
                if (i >= text.size()) return false;
                if (text[i] == '\'') {
                    if (i + 1 < text.size() && text[i + 1] == '\'') {
                        lit += '\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                lit += text[i++];
            }
            tokens.push_back(lit);
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\'') ++j;
        tokens.push_back(text.substr(i, j - i));
        i = j;
    }
    for (std::size_t k = 0; k < tokens.size();) {
        if (k + 3 > tokens.size()) return false;
        const Field* f = s.FindField(Upper(tokens[k]));
        const std::string op = Upper(tokens[k + 1]);
        const std::string& lit = tokens[k + 2];
        if (!f || lit.empty() || lit[0] != '\'') return false;
        bool equal;
        if (op == "=" || op == "EQ")
            equal = true;
        else if (op == "<>" || op == "NE")
            equal = false;
        else
            return false;
        out.push_back({f, equal, lit.substr(1)});
        k += 3;
        if (k == tokens.size()) break;
        if (Upper(tokens[k]) != "AND") return false;
        ++k;
        if (k == tokens.size()) return false;
    }
    return true;
}

Reply ReadTable(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const Structure* optS = out.StructureOf('T', "OPTIONS");
    const Structure* fldS = out.StructureOf('T', "FIELDS");
    const Structure* datS = out.StructureOf('T', "DATA");
    if (!optS || !fldS || !datS) return MissingInterface(call.function, "tables OPTIONS, FIELDS and DATA");
    const Field* optText = optS->FindField("TEXT");
    const Field* fName = fldS->FindField("FIELDNAME");
    const Field* fOffset = fldS->FindField("OFFSET");
    const Field* fLength = fldS->FindField("LENGTH");
    const Field* fType = fldS->FindField("TYPE");
    const Field* fText = fldS->FindField("FIELDTEXT");
    const Field* wa = datS->FindField("WA");
    if (!optText || !fName || !fOffset || !fLength || !fType || !wa)
        return MissingInterface(call.function, "expected fields of OPTIONS, FIELDS or DATA");

    const DataTable* table = repo.FindTable(Upper(ImportText(call, "QUERY_TABLE")));
    if (!table) return Reply::Raise("TABLE_NOT_AVAILABLE");
    const Structure& s = *repo.FindStructure(table->structure);

    std::string where;
    if (const Table* opts = call.FindTable("OPTIONS"))
        for (const std::string& row : opts->rows) where += std::string(FieldBytes(row, *optText)) + " ";
    std::vector<Condition> conditions;
    if (!ParseOptions(where, s, conditions)) return Reply::Raise("OPTION_NOT_VALID");

    std::vector<const Field*> selected;
    if (const Table* fields = call.FindTable("FIELDS"))
        for (const std::string& row : fields->rows) {
            const std::string name = Upper(Trim(FieldBytes(row, *fName)));
            if (name.empty()) continue;
            const Field* f = s.FindField(name);
            if (!f) return Reply::Raise("FIELD_NOT_VALID");
            selected.push_back(f);
        }
    if (selected.empty())
        for (const Field& f : s.fields) selected.push_back(&f);

    const Value* delimValue = call.FindValue("DELIMITER");
    const std::string delimiter =
        delimValue && !delimValue->bytes.empty() && delimValue->bytes[0] != ' ' && delimValue->bytes[0] != '\0'
            ? delimValue->bytes.substr(0, 1)
            : std::string();

    std::vector<std::string> fieldRows;
    int offset = 0;
    for (const Field* f : selected) {
        std::string row = InitialRecord(fldS->fields, fldS->length);
        PutText(row, *fName, f->name);
        PutText(row, *fOffset, std::to_string(offset));
        PutText(row, *fLength, std::to_string(f->length));
        PutText(row, *fType, std::string(1, f->type));
        if (fText) PutText(row, *fText, f->name);
        fieldRows.push_back(std::move(row));
        offset += f->length + static_cast<int>(delimiter.size());
    }
    if (offset - static_cast<int>(delimiter.size()) > wa->length) return Reply::Raise("DATA_BUFFER_EXCEEDED");

    std::int64_t skip = 0, count = 0;
    if (const Value* v = call.FindValue("ROWSKIPS"); v && !ParseIntValue(v->bytes, skip, v->type))
        return Reply::Raise("OPTION_NOT_VALID");
    if (const Value* v = call.FindValue("ROWCOUNT"); v && !ParseIntValue(v->bytes, count, v->type))
        return Reply::Raise("OPTION_NOT_VALID");
    const bool noData = Upper(ImportText(call, "NO_DATA")) == "X";

    std::vector<std::string> dataRows;
    if (!noData) {
        std::int64_t matched = 0;
        for (const std::string& rec : table->rows) {
            bool ok = true;
            for (const Condition& c : conditions)
                ok = ok && ((FieldText(rec, *c.field) == RightTrim(c.value)) == c.equal);
            if (!ok) continue;
            if (matched++ < skip) continue;
            if (count > 0 && static_cast<std::int64_t>(dataRows.size()) >= count) break;
            std::string line;
            for (std::size_t k = 0; k < selected.size(); ++k) {
                if (k) line += delimiter;
                line += FieldBytes(rec, *selected[k]);
            }
            std::string row = InitialRecord(datS->fields, datS->length);
            PutText(row, *wa, line);
            dataRows.push_back(std::move(row));
        }
    }
    out.SetRows("FIELDS", std::move(fieldRows));
    out.SetRows("DATA", std::move(dataRows));
    return out.Take();
}

// ---------------------------------------------------------------------------------------------
// IDoc metadata

std::string Num(std::int64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
    return s;
}

const IdocType* IdocTypeOf(const Repository& repo, const std::string& type, const std::string& extension) {
    if (!extension.empty()) return nullptr;  // extensions are not modelled
    return repo.FindIdocType(type);
}

Reply IdocTypeReadComplete(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const IdocType* type = IdocTypeOf(repo, Upper(ImportText(call, "PI_IDOCTYP")), Upper(ImportText(call, "PI_CIMTYP")));
    if (!type) return Reply::Raise("OBJECT_UNKNOWN");
    const Structure* segS = out.StructureOf('T', "PT_SEGMENTS");
    const Structure* fldS = out.StructureOf('T', "PT_FIELDS");
    if (!segS || !fldS) return MissingInterface(call.function, "tables PT_SEGMENTS and PT_FIELDS");

    out.ExportFields("PE_HEADER", {{"IDOCTYP", type->name},
                                   {"CIMTYP", ""},
                                   {"STRUCTTYPE", "B"},
                                   {"DESCRP", type->description},
                                   {"PRETYP", ""},
                                   {"RELEASED", type->released},
                                   {"PRESP", "SAPSIM"},
                                   {"PWORK", "SAPSIM"},
                                   {"PLAST", "SAPSIM"}});

    auto put = [](std::string& row, const Structure& s, const char* name, const std::string& text) {
        if (const Field* f = s.FindField(name)) PutText(row, *f, text.substr(0, static_cast<std::size_t>(f->length)));
    };
    std::vector<std::string> segRows, fieldRows;
    for (const IdocSegment& seg : type->segments) {
        std::string row = InitialRecord(segS->fields, segS->length);
        put(row, *segS, "NR", std::to_string(seg.number));
        put(row, *segS, "SEGMENTTYP", seg.type);
        put(row, *segS, "SEGMENTDEF", seg.definition);
        put(row, *segS, "QUALIFIER", seg.qualified ? "X" : "");
        put(row, *segS, "SEGLEN", std::to_string(seg.length));
        put(row, *segS, "PARSEG", seg.parent ? type->segments[static_cast<std::size_t>(seg.parent - 1)].type : "");
        put(row, *segS, "PARPNO", std::to_string(seg.parent));
        put(row, *segS, "PARFLG", seg.groupHead ? "X" : "");
        put(row, *segS, "HLEVEL", std::to_string(seg.level));
        put(row, *segS, "DESCRP", seg.text);
        if (seg.groupHead) {
            put(row, *segS, "MUSTFL", "X");
            put(row, *segS, "OCCMIN", "1");
            put(row, *segS, "OCCMAX", "1");
            put(row, *segS, "GRP_MUSTFL", seg.mandatory ? "X" : "");
            put(row, *segS, "GRP_OCCMIN", std::to_string(seg.min));
            put(row, *segS, "GRP_OCCMAX", std::to_string(seg.max));
        } else {
            put(row, *segS, "MUSTFL", seg.mandatory ? "X" : "");
            put(row, *segS, "OCCMIN", std::to_string(seg.min));
            put(row, *segS, "OCCMAX", std::to_string(seg.max));
        }
        segRows.push_back(std::move(row));
        int position = 0;
        for (const IdocField& f : seg.fields) {
            std::string frow = InitialRecord(fldS->fields, fldS->length);
            put(frow, *fldS, "SEGMENTTYP", seg.type);
            put(frow, *fldS, "FIELDNAME", f.name);
            put(frow, *fldS, "INTLEN", std::to_string(f.length));
            put(frow, *fldS, "EXTLEN", std::to_string(f.length));
            put(frow, *fldS, "FIELD_POS", std::to_string(++position));
            // Positions in the data record: SDATA begins at its 64th character.
            put(frow, *fldS, "BYTE_FIRST", std::to_string(64 + f.offset));
            put(frow, *fldS, "BYTE_LAST", std::to_string(63 + f.offset + f.length));
            put(frow, *fldS, "DATATYPE", f.dataType);
            put(frow, *fldS, "DOMNAME", f.domain);
            put(frow, *fldS, "DESCRP", f.text);
            fieldRows.push_back(std::move(frow));
        }
    }
    out.SetRows("PT_SEGMENTS", std::move(segRows));
    out.SetRows("PT_FIELDS", std::move(fieldRows));
    return out.Take();
}

// The metadata as an IDoc of type SYIDOC01: one E2SEGMH record per segment, followed by one
// E2SEGMF001 record per field of it.
Reply FillSyidoc01(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const IdocType* type = repo.FindIdocType(Upper(ImportText(call, "OBJECT")));
    if (!type) return Reply::Raise("OBJECT_UNKNOWN");
    const Structure* s = out.StructureOf('T', "T_EDIDD");
    const Field* segnam = s ? s->FindField("SEGNAM") : nullptr;
    const Field* sdata = s ? s->FindField("SDATA") : nullptr;
    if (!segnam || !sdata) return MissingInterface(call.function, "table T_EDIDD with SEGNAM and SDATA");
    auto at = [](std::string& row, std::size_t pos, const std::string& text) {
        if (pos + text.size() <= row.size()) row.replace(pos, text.size(), text);
    };
    std::vector<std::string> rows;
    for (const IdocSegment& seg : type->segments) {
        std::string row = InitialRecord(s->fields, s->length);
        PutText(row, *segnam, "E2SEGMH");
        std::string d(static_cast<std::size_t>(sdata->length), ' ');
        at(d, 0, PadRight(seg.type, 30));
        at(d, 30, PadRight(seg.definition, 30));
        at(d, 60, Num(seg.length, 4));
        at(d, 64, PadRight(seg.parent ? type->segments[static_cast<std::size_t>(seg.parent - 1)].type : "", 30));
        at(d, 98, seg.groupHead ? "X" : " ");
        at(d, 99, seg.mandatory ? "X" : " ");
        const std::int64_t min = seg.groupHead ? 1 : seg.min;
        const std::int64_t max = seg.groupHead ? 1 : seg.max;
        at(d, 100, Num(min, 10));
        // A maximum that does not begin with 0 reads as unbounded.
        at(d, 110, max == 0 ? std::string(10, '9') : Num(max, 10));
        at(d, 120, Num(seg.level, 2));
        if (seg.groupHead) {
            at(d, 183, Num(seg.min, 10));
            at(d, 193, seg.max == 0 ? std::string(10, '9') : Num(seg.max, 10));
        }
        PutText(row, *sdata, d);
        rows.push_back(std::move(row));
        for (const IdocField& f : seg.fields) {
            std::string frow = InitialRecord(s->fields, s->length);
            PutText(frow, *segnam, "E2SEGMF001");
            // The reader of these records takes name, length and data type from fixed positions of
            // the whole record.
            at(frow, 46, PadRight(f.name, 30));
            at(frow, 82, Num(f.length, 6));
            at(frow, 166, PadRight(f.dataType, 4));
            rows.push_back(std::move(frow));
        }
    }
    out.SetRows("T_EDIDD", std::move(rows));
    return out.Take();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inbound IDocs

namespace {
constexpr const char* kTidFile = ".sapsim-tids";

bool IsTid(const std::string& s) {
    return s.size() == 24 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}
}  // namespace

Inbound::Inbound(std::filesystem::path outbox) : m_outbox(std::move(outbox)) {
    if (m_outbox.empty()) return;
    std::ifstream in(m_outbox / kTidFile);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (!IsTid(line))
            throw std::runtime_error((m_outbox / kTidFile).string() + ": line " + std::to_string(n) +
                                     " is no transaction ID");
        m_executed.insert(line);
    }
}

bool Inbound::Execute(const std::string& tid, const std::string& function, std::vector<FlatIdoc> idocs) {
    std::lock_guard lock(m_mutex);
    if (!tid.empty() && m_executed.count(tid)) return false;
    std::vector<Received> received;
    const std::string batch = tid.empty() ? "NOTID" + std::to_string(++m_untracked) : tid;
    std::size_t index = 0;
    std::vector<std::filesystem::path> written;
    try {
        for (FlatIdoc& idoc : idocs) {
            Received r{tid, function, std::move(idoc), {}};
            if (!m_outbox.empty()) {
                const std::string type = SafeNamePart(r.idoc.type.empty() ? "NOTYPE" : r.idoc.type);
                if (type.empty())
                    throw std::runtime_error("IDoc type '" + r.idoc.type + "' cannot be part of a file name");
                const std::string base = type + "_" + batch + "_" + std::to_string(++index);
                std::filesystem::path file = m_outbox / (base + ".idoc");
                for (int k = 2; std::filesystem::exists(file); ++k)
                    file = m_outbox / (base + "_" + std::to_string(k) + ".idoc");
                WriteFileAtomically(file, FormatFlatFile(r.idoc));
                written.push_back(file);
                r.file = file;
            }
            received.push_back(std::move(r));
        }
    } catch (...) {
        // All or nothing: the sender repeats the whole call under the same TID.
        std::error_code ec;
        for (const auto& file : written) std::filesystem::remove(file, ec);
        throw;
    }
    if (!tid.empty()) {
        m_executed.insert(tid);
        if (!m_outbox.empty()) {
            std::string all;
            for (const std::string& t : m_executed) all += t + "\n";
            try {
                WriteFileAtomically(m_outbox / kTidFile, all);
            } catch (...) {
                // Not recorded as executed, so not stored either: the repetition writes them anew.
                m_executed.erase(tid);
                std::error_code ec;
                for (const auto& file : written) std::filesystem::remove(file, ec);
                throw;
            }
        }
    }
    for (Received& r : received) m_received.push_back(std::move(r));
    return true;
}

void Inbound::Confirm(const std::string& tid) {
    std::lock_guard lock(m_mutex);
    m_confirmed.insert(tid);
}

bool Inbound::WasExecuted(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_executed.count(tid) > 0;
}

bool Inbound::WasConfirmed(const std::string& tid) const {
    std::lock_guard lock(m_mutex);
    return m_confirmed.count(tid) > 0;
}

std::vector<Inbound::Received> Inbound::ReceivedIdocs() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

namespace {

// Cuts the tables of an inbound call into IDocs: each control record takes the data records with
// its DOCNUM. Data records that belong to no control record make the whole call fail.
Reply InboundIdocs(const Repository& repo, Inbound& inbound, const Call& call) {
    ReplyBuilder out(repo, call);
    const FunctionInterface* fi = out.Interface();
    std::vector<const Parameter*> tables;
    if (fi)
        for (const Parameter& p : fi->parameters)
            if (p.paramClass == 'T') tables.push_back(&p);
    if (tables.size() < 2) return MissingInterface(call.function, "control and data tables");
    // The interface lists the control records first, then the data records.
    const Parameter& controlP = *tables[0];
    const Parameter& dataP = *tables[1];
    const Structure* cs = repo.FindStructure(controlP.structure);
    const Structure* ds = repo.FindStructure(dataP.structure);
    const Field* cDocnum = cs ? cs->FindField("DOCNUM") : nullptr;
    const Field* dDocnum = ds ? ds->FindField("DOCNUM") : nullptr;
    const Field* idoctyp = cs ? cs->FindField("IDOCTYP") : nullptr;
    if (!cDocnum || !dDocnum || !idoctyp)
        return MissingInterface(call.function, "DOCNUM and IDOCTYP fields of the IDoc records");
    const Field* cimtyp = cs->FindField("CIMTYP");
    const Field* docrel = cs->FindField("DOCREL");
    const Field* doctyp = cs->FindField("DOCTYP");

    static const Table kEmpty;
    const Table* control = call.FindTable(controlP.name);
    const Table* data = call.FindTable(dataP.name);
    if (!control) control = &kEmpty;
    if (!data) data = &kEmpty;

    std::vector<FlatIdoc> idocs;
    std::vector<bool> taken(data->rows.size(), false);
    for (const std::string& raw : control->rows) {
        FlatIdoc idoc;
        idoc.control = FitRow(raw, static_cast<std::size_t>(cs->length));
        idoc.type = FieldText(idoc.control, *idoctyp);
        if (idoc.type.empty() && doctyp) idoc.type = FieldText(idoc.control, *doctyp);  // older 3.x IDocs
        idoc.extension = cimtyp ? FieldText(idoc.control, *cimtyp) : "";
        idoc.release = docrel ? FieldText(idoc.control, *docrel) : "";
        const std::string_view docnum = FieldBytes(idoc.control, *cDocnum);
        for (std::size_t i = 0; i < data->rows.size(); ++i) {
            if (taken[i]) continue;
            const std::string row = FitRow(data->rows[i], static_cast<std::size_t>(ds->length));
            if (FieldBytes(row, *dDocnum) == docnum) {
                idoc.data.push_back(row);
                taken[i] = true;
            }
        }
        idocs.push_back(std::move(idoc));
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (!taken[i])
            return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE",
                                  "data record " + std::to_string(i + 1) + " belongs to no control record");
    try {
        inbound.Execute(call.tid.value_or(""), call.function, std::move(idocs));
    } catch (const std::exception& e) {
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", std::string("IDocs not stored: ") + e.what());
    }
    // The tables are not sent back: the caller gets an empty answer for them.
    Reply r = out.Take();
    for (Table& t : r.tables) t.rows.clear();
    return r;
}

using Handler = std::function<Reply(const Repository&, const Call&)>;

const std::map<std::string, Handler>& Handlers() {
    static const std::map<std::string, Handler> h{
        {"RFCPING", Ping},
        {"RFC_GET_FUNCTION_INTERFACE", GetFunctionInterface},
        {"RFC_GET_STRUCTURE_DEFINITION", GetStructureDefinition},
        {"RFC_SYSTEM_INFO", SystemInfo},
        {"RFC_GET_SAP_SYSTEM_PARAMETERS", SystemParameters},
        {"STFC_CONNECTION", Connection},
        {"RFC_READ_TABLE", ReadTable},
        {"IDOCTYPE_READ_COMPLETE", IdocTypeReadComplete},
        {"EDI_FILL_SYIDOC01_FOR_RFC", FillSyidoc01},
        {"Z_SAPSIM_RAISE", TestRaise},
        {"Z_SAPSIM_ABORT", TestAbort},
        {"Z_SAPSIM_ECHO", TestEcho},
    };
    return h;
}

}  // namespace

Modules::Modules(const Repository& repo, Inbound& inbound, Faults& faults, CallLog& log)
    : m_repo(repo), m_inbound(inbound), m_faults(faults), m_log(log) {}

std::vector<std::string> Modules::Names() {
    std::vector<std::string> names;
    for (const auto& [name, h] : Handlers()) names.push_back(name);
    names.push_back("IDOC_INBOUND_ASYNCHRONOUS");
    names.push_back("INBOUND_IDOC_PROCESS");
    std::sort(names.begin(), names.end());
    return names;
}

Reply Modules::Dispatch(const Call& call) {
    if (call.function == "IDOC_INBOUND_ASYNCHRONOUS" || call.function == "INBOUND_IDOC_PROCESS")
        return InboundIdocs(m_repo, m_inbound, call);
    auto it = Handlers().find(call.function);
    if (it == Handlers().end()) return Reply::Raise("FUNCTION_NOT_FOUND");
    try {
        return it->second(m_repo, call);
    } catch (const std::exception& e) {
        // A value that a field cannot hold, for example: the module fails, sapsim goes on.
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", call.function + ": " + e.what());
    }
}

Reply Modules::Execute(const Call& call) {
    if (m_faults.Take(Fault::FailBeforeExecute, call.function))
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", "call failed before execution (fault switch)");
    Reply reply = Dispatch(call);
    if (m_faults.Take(Fault::FailAfterExecute, call.function))
        return Reply::Failure("RFC_ERROR_SYSTEM_FAILURE", "call failed after execution (fault switch)");
    return reply;
}

Reply Modules::Serve(const Call& call, const std::string& partner) {
    m_log.CallMade("IN", partner, call);
    Reply reply = Execute(call);
    m_log.ReplyGiven("IN", call.function, reply);
    return reply;
}

void Modules::Confirm(const std::string& tid) {
    m_inbound.Confirm(tid);
    m_log.Note("CONFIRM IN tid=" + tid);
}

}  // namespace sapsim
