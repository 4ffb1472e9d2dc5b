// RFC_READ_TABLE over the small tables of the repository.
#include <string>
#include <vector>

#include "reply_builder.h"

namespace sapsim::module {
namespace {

// One condition: a field of the table's structure, whether it must equal the value (= or EQ) or
// differ from it (<> or NE), and the literal without its quotes.
struct Condition {
    const Field* field;
    bool equal;
    std::string value;
};

// Conditions of the form FIELD = 'value' (or EQ, <>, NE), joined by AND.
bool ParseOptions(const std::string& text, const Structure& s, std::vector<Condition>& out) {
    // Tokens are words ended by a space or a quote, and quoted literals in which '' stands for one
    // quote. A literal keeps its opening quote as a mark. An unclosed literal fails. F1='X' fails
    // too, because it splits into F1= and 'X, which cannot form a triple.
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
    // The tokens must form FIELD OP 'literal' triples joined by AND. F1 = 'A''B' AND F2 NE 'C'
    // gives F1 equal to A'B and F2 not equal to C. A trailing AND, or an unknown field or
    // operator, fails; empty text gives no conditions.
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

}  // namespace

// OPTIONS, FIELDS and DATA must be structured table parameters of this function's interface in the
// repository, holding the fields looked up below. Only FIELDTEXT may be missing.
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
    // OPTIONS rows are joined with a space, so one condition may run across several rows.
    if (const Table* opts = call.FindTable("OPTIONS"))
        for (const std::string& row : opts->rows) where += std::string(FieldBytes(row, *optText)) + " ";
    std::vector<Condition> conditions;
    if (!ParseOptions(where, s, conditions)) return Reply::Raise("OPTION_NOT_VALID");

    std::vector<const Field*> selected;
    // Rows with a blank name are skipped, and an unknown name raises FIELD_NOT_VALID. If no names
    // remain, every field is selected in structure order.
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

    // Only the first byte of DELIMITER is used, and none at all when that byte is blank or NUL.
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
        // For fields of lengths 3 and 10 with delimiter |, the offsets are 0 and 4, and offset
        // ends at 15.
        offset += f->length + static_cast<int>(delimiter.size());
    }
    // Subtracting the last delimiter gives the line width, 14 in that example, and that width must
    // fit in WA.
    if (offset - static_cast<int>(delimiter.size()) > wa->length) return Reply::Raise("DATA_BUFFER_EXCEEDED");

    // An absent value stays 0, an unreadable one raises OPTION_NOT_VALID, and a ROWCOUNT of 0
    // means no limit.
    std::int64_t skip = 0, count = 0;
    if (const Value* v = call.FindValue("ROWSKIPS"); v && !ParseIntValue(v->bytes, skip, v->type))
        return Reply::Raise("OPTION_NOT_VALID");
    if (const Value* v = call.FindValue("ROWCOUNT"); v && !ParseIntValue(v->bytes, count, v->type))
        return Reply::Raise("OPTION_NOT_VALID");
    // With NO_DATA set to X, the reply carries the field list but no rows.
    const bool noData = Upper(ImportText(call, "NO_DATA")) == "X";

    std::vector<std::string> dataRows;
    if (!noData) {
        std::int64_t matched = 0;
        // In the code page played, as SAP holds its tables; the caller's literals come in it too.
        for (const std::string& rec : repo.TableRows(*table)) {
            bool ok = true;
            for (const Condition& c : conditions)
                ok = ok && ((FieldText(rec, *c.field) == RightTrim(c.value)) == c.equal);
            if (!ok) continue;
            // ROWSKIPS counts matching rows only: with skip 2 and count 1, the third match is
            // returned.
            if (matched++ < skip) continue;
            if (count > 0 && static_cast<std::int64_t>(dataRows.size()) >= count) break;
            std::string line;
            for (std::size_t k = 0; k < selected.size(); ++k) {
                if (k) line += delimiter;
                // The bytes are taken raw and untrimmed, so each column keeps its fixed width and
                // the FIELDS offsets stay true.
                line += FieldBytes(rec, *selected[k]);
            }
            std::string row = InitialRecord(datS->fields, datS->length);
            PutText(row, *wa, line);
            dataRows.push_back(std::move(row));
        }
    }
    // These rows replace whatever the caller sent in FIELDS and DATA, fitted to the caller's table
    // widths when it sent those tables.
    out.SetRows("FIELDS", std::move(fieldRows));
    out.SetRows("DATA", std::move(dataRows));
    return out.Take();
}

}  // namespace sapsim::module
