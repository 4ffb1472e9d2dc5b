// RFC_GET_FUNCTION_INTERFACE and RFC_GET_STRUCTURE_DEFINITION.
#include <map>
#include <stdexcept>

#include "reply_builder.h"

namespace sapsim::module {
namespace {

// A fixed row form: the fields with the offsets LayOut gave them, and the row's padded length.
// operator[] searches by name and throws logic_error for a name the layout lacks.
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
    // The 4.x row is 208 bytes: after the 30-character names and the 1-byte EXID, POSITION lands
    // at offset 92.
    static const Layout l4 = MakeLayout({F("PARAMCLASS", 'C', 1), F("PARAMETER", 'C', 30), F("TABNAME", 'C', 30),
                                         F("FIELDNAME", 'C', 30), F("EXID", 'C', 1), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("DEFAULT", 'C', 21), F("PARAMTEXT", 'C', 79)});
    // The 3.x row is 168 bytes, and that length alone tells the two forms apart in
    // GetFunctionInterface.
    static const Layout l3 = MakeLayout({F("PARAMCLASS", 'C', 1), F("PARAMETER", 'C', 30), F("TABNAME", 'C', 10),
                                         F("FIELDNAME", 'C', 10), F("EXID", 'C', 1), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("DEFAULT", 'C', 21), F("PARAMTEXT", 'C', 79)});
    return v4 ? l4 : l3;
}

const Layout& FieldsLayout(bool v4) {
    // The 4.x row is 80 bytes, with EXID at 76 and the end padded to the 4-byte alignment of the
    // integers.
    static const Layout l4 = MakeLayout({F("TABNAME", 'C', 30), F("FIELDNAME", 'C', 30), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("EXID", 'C', 1)});
    // The 3.x row is 40 bytes: EXID sits at 36 and 37 rounds up to 40.
    static const Layout l3 = MakeLayout({F("TABNAME", 'C', 10), F("FIELDNAME", 'C', 10), F("POSITION", 'I', 0),
                                         F("OFFSET", 'I', 0), F("INTLENGTH", 'I', 0), F("DECIMALS", 'I', 0),
                                         F("EXID", 'C', 1)});
    return v4 ? l4 : l3;
}

// A structure by name; a 10-character name from a 3.x caller also finds a longer name that
// starts with it, when only one does.
const Structure* FindStructureForCaller(const Repository& repo, const std::string& name) {
    // An exact name always wins over a prefix match.
    if (const Structure* s = repo.FindStructure(name)) return s;
    // Only a 10-character name gets the prefix search. In the 3.x row, PutText cuts TABNAME to 10
    // characters, so that cut name is what such a caller sends back.
    if (name.size() != 10) return nullptr;
    const Structure* found = nullptr;
    for (const auto& [sname, s] : repo.Structures())
        if (sname.compare(0, 10, name) == 0) {
            // A second match makes the name ambiguous, so nothing is found rather than the first
            // match.
            if (found) return nullptr;
            found = &s;
        }
    return found;
}

}  // namespace

Reply GetFunctionInterface(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const std::string name = Upper(ImportText(call, "FUNCNAME"));
    const FunctionInterface* fi = repo.FindFunction(name);
    if (!fi) return Reply::Raise("FU_NOT_FOUND");
    // Only a caller whose PARAMS table is exactly 168 bytes wide gets the 3.x form. A 208-byte
    // table, any other width, or no PARAMS table at all (width 0) gets the 4.x form.
    const bool v4 = out.CallerWidth("PARAMS") != static_cast<std::size_t>(ParamsLayout(false).length);
    const Layout& l = ParamsLayout(v4);
    std::vector<std::string> rows;
    // POSITION counts within each parameter class. Imports I1 and I2 and an export E1 are numbered
    // 1, 2 and 1, and exceptions count on their own under 'X'.
    std::map<char, int> position;
    for (const Parameter& p : fi->parameters) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["PARAMCLASS"], std::string(1, p.paramClass));
        PutText(row, l["PARAMETER"], p.name);
        PutInt(row, l["POSITION"], ++position[p.paramClass]);
        PutInt(row, l["OFFSET"], 0);
        if (p.IsSimple()) {
            PutText(row, l["TABNAME"], p.refTable);
            // Without a reference field, FIELDNAME falls back to the parameter's own name.
            PutText(row, l["FIELDNAME"], p.refField.empty() ? p.name : p.refField);
            PutText(row, l["EXID"], std::string(1, p.type));
            PutInt(row, l["INTLENGTH"], p.length);
            PutInt(row, l["DECIMALS"], p.decimals);
        } else {
            // FIELDNAME stays empty: the caller then asks for the structure's fields.
            PutText(row, l["TABNAME"], p.structure);
            // A structured parameter gets 'h' when it is a table and 'u' otherwise, and its
            // INTLENGTH comes from the repository.
            PutText(row, l["EXID"], p.paramClass == 'T' ? "h" : "u");
            PutInt(row, l["INTLENGTH"], repo.ParameterLength(p));
            PutInt(row, l["DECIMALS"], 0);
        }
        PutText(row, l["DEFAULT"], p.defaultValue);
        PutText(row, l["PARAMTEXT"], p.text);
        rows.push_back(std::move(row));
    }
    // Exception rows carry only class, name and position; every other field keeps InitialRecord's
    // blanks and zeros.
    for (const std::string& ex : fi->exceptions) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["PARAMCLASS"], "X");
        PutText(row, l["PARAMETER"], ex);
        PutInt(row, l["POSITION"], ++position['X']);
        rows.push_back(std::move(row));
    }
    // SetRows fits the rows to the width of the caller's PARAMS table when the caller sent one.
    out.SetRows("PARAMS", std::move(rows));
    return out.Take();
}

Reply GetStructureDefinition(const Repository& repo, const Call& call) {
    ReplyBuilder out(repo, call);
    const Structure* s = FindStructureForCaller(repo, Upper(ImportText(call, "TABNAME")));
    if (!s) return Reply::Raise("TABLE_NOT_ACTIVE");
    // The same rule applies here: only a FIELDS table exactly 40 bytes wide gets the 3.x form.
    const bool v4 = out.CallerWidth("FIELDS") != static_cast<std::size_t>(FieldsLayout(false).length);
    const Layout& l = FieldsLayout(v4);
    std::vector<std::string> rows;
    int position = 0;
    for (const Field& f : s->fields) {
        std::string row = InitialRecord(l.fields, l.length);
        PutText(row, l["TABNAME"], s->name);
        PutText(row, l["FIELDNAME"], f.name);
        // POSITION is 1-based in structure order, and OFFSET comes from the structure's own
        // layout.
        PutInt(row, l["POSITION"], ++position);
        PutInt(row, l["OFFSET"], f.offset);
        PutInt(row, l["INTLENGTH"], f.length);
        PutInt(row, l["DECIMALS"], f.decimals);
        PutText(row, l["EXID"], std::string(1, f.type));
        rows.push_back(std::move(row));
    }
    out.SetRows("FIELDS", std::move(rows));
    // TABLENGTH is the whole structure length, including its final padding.
    out.ExportInt("TABLENGTH", s->length);
    return out.Take();
}

}  // namespace sapsim::module
