/*
 * Loads a JSON description of a simulated system into a Repository: its system data, users,
 * dictionary structures, function interfaces, IDoc types with their extensions, and readable
 * tables. Parse runs the JSON parser with a callback that records the first key repeated within
 * one object, and turns a parse error's byte offset into a line and column. It then hands the
 * document to RepositoryLoader, which checks every key and value, reports failures with the source
 * name and key path, and fills the repository's maps in place. Table rows are kept as UTF-8 texts
 * and laid out as fixed records only once a code page is played. Lookups upper-case the name they
 * are given, matching the upper-cased names the loader stores.
 */
#include "sapsim/repository.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace sapsim {

using nlohmann::json;

namespace {

// Each byte goes through unsigned char, so bytes above 0x7F never reach toupper as negative
// values, which it does not accept.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Walks the parsed document; every complaint names the file and the key path.
class RepositoryLoader {
public:
    // The source name opens every failure message; the repository is filled in place, not
    // returned.
    RepositoryLoader(std::string source, Repository& repo) : m_source(std::move(source)), m_repo(repo) {}

    // The order is needed: idoc_types default their release to the system's, and functions and
    // tables look up structures, so system and structures must load first. Only system and users
    // are required; unknown top-level keys are rejected before anything is read.
    void Load(const json& doc) {
        if (!doc.is_object()) Fail("", "the document must be a JSON object");
        Keys(doc, "", {"system", "users", "structures", "functions", "idoc_types", "tables"});
        LoadSystem(Need(doc, "", "system"));
        LoadUsers(Need(doc, "", "users"));
        if (doc.contains("structures")) LoadStructures(doc.at("structures"));
        if (doc.contains("functions")) LoadFunctions(doc.at("functions"));
        if (doc.contains("idoc_types")) LoadIdocTypes(doc.at("idoc_types"));
        if (doc.contains("tables")) LoadTables(doc.at("tables"));
    }

private:
    std::string m_source;
    Repository& m_repo;

    // Builds messages such as "repo.json: key users[2].client: three digits are expected"; with an
    // empty key the "key ...: " part is left out.
    [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
        throw RepositoryError(m_source + ": " + (key.empty() ? std::string() : "key " + key + ": ") + what);
    }

    // Join("system", "sysid") gives "system.sysid"; Join("", "users") gives just "users", so
    // top-level paths carry no leading dot.
    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    // Index("users", 0) gives "users[0]", the path of a list element.
    static std::string Index(const std::string& path, std::size_t i) {
        return path + "[" + std::to_string(i) + "]";
    }

    // Rejects only unknown keys and non-objects; whether required keys are present is checked
    // later by Need, Text and Int.
    void Keys(const json& obj, const std::string& path, std::initializer_list<const char*> allowed) const {
        if (!obj.is_object()) Fail(path, "an object is expected");
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            bool known = false;
            for (const char* a : allowed) known = known || it.key() == a;
            if (!known) Fail(Join(path, it.key()), "unknown key");
        }
    }

    // Also reports "missing" when obj is not an object at all, so callers can pass any JSON value.
    const json& Need(const json& obj, const std::string& path, const char* key) const {
        if (!obj.is_object() || !obj.contains(key)) Fail(Join(path, key), "missing");
        return obj.at(key);
    }

    // An absent optional key returns the fallback without checking its length or characters.
    // maxLen counts bytes, so a UTF-8 character of two bytes uses two of them. Tab and newline
    // count as control characters and are rejected, while bytes of 0x80 and above pass.
    std::string Text(const json& obj, const std::string& path, const char* key, bool required,
                     std::size_t maxLen = 255, const std::string& fallback = "") const {
        if (!obj.contains(key)) {
            if (required) Fail(Join(path, key), "missing");
            return fallback;
        }
        const json& v = obj.at(key);
        if (!v.is_string()) Fail(Join(path, key), "a text is expected");
        std::string s = v.get<std::string>();
        if (s.size() > maxLen) Fail(Join(path, key), "longer than " + std::to_string(maxLen) + " characters");
        // Texts end up in fixed-width fields and in line-oriented files of the callers.
        for (char c : s)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                Fail(Join(path, key), "holds a control character");
        return s;
    }

    // The fallback is returned unchecked, which lets required callers pass 0 even when lo is 1.
    // Only JSON integers are accepted, so 3.0 or "3" fails.
    std::int64_t Int(const json& obj, const std::string& path, const char* key, bool required,
                     std::int64_t fallback, std::int64_t lo, std::int64_t hi) const {
        if (!obj.contains(key)) {
            if (required) Fail(Join(path, key), "missing");
            return fallback;
        }
        const json& v = obj.at(key);
        if (!v.is_number_integer()) Fail(Join(path, key), "an integer is expected");
        const auto n = v.get<std::int64_t>();
        if (n < lo || n > hi)
            Fail(Join(path, key), "must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
        return n;
    }

    // An absent key gives the fallback, and the text "true" is rejected like any other
    // non-boolean.
    bool Bool(const json& obj, const std::string& path, const char* key, bool fallback) const {
        if (!obj.contains(key)) return fallback;
        if (!obj.at(key).is_boolean()) Fail(Join(path, key), "true or false is expected");
        return obj.at(key).get<bool>();
    }

    // Accepts 1 to 30 characters from letters, digits, '_', '/' and '%', then returns the name
    // upper-cased, which is the form every Find method compares against.
    std::string Name(const std::string& raw, const std::string& path) const {
        if (raw.empty() || raw.size() > 30) Fail(path, "a name of 1 to 30 characters is expected");
        for (char c : raw)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '%'))
                Fail(path, "'" + raw + "' holds a character other than letters, digits, '_' and '/'");
        return Upper(raw);
    }

    // sysid is required but may be empty, while release must hold 1 to 4 characters. The optional
    // texts fall back to the values shown, and kernel_release falls back to the release just read.
    void LoadSystem(const json& s) {
        const std::string p = "system";
        Keys(s, p, {"sysid", "release", "kernel_release", "host", "date_format", "decimal_sign", "info"});
        SystemData& d = m_repo.m_system;
        d.sysid = Text(s, p, "sysid", true, 8);
        d.release = Text(s, p, "release", true, 4);
        if (d.release.empty()) Fail(Join(p, "release"), "must not be empty");
        d.kernelRelease = Text(s, p, "kernel_release", false, 4, d.release);
        d.host = Text(s, p, "host", false, 32, "sapsim");
        d.dateFormat = Text(s, p, "date_format", false, 10, "DD.MM.YYYY");
        d.decimalSign = Text(s, p, "decimal_sign", false, 1, ",");
        // Info keys are checked and upper-cased as names, so keys that differ only in case land on
        // one entry and the later one overwrites it. Values are taken as they are, without Text's
        // length and control-character checks.
        if (s.contains("info")) {
            const json& info = s.at("info");
            if (!info.is_object()) Fail(Join(p, "info"), "an object is expected");
            for (auto it = info.begin(); it != info.end(); ++it) {
                if (!it.value().is_string()) Fail(Join(p, "info." + it.key()), "a text is expected");
                d.info[Name(it.key(), Join(p, "info." + it.key()))] = it.value().get<std::string>();
            }
        }
    }

    // An empty list fails, so at least one user can always be found.
    void LoadUsers(const json& users) {
        if (!users.is_array() || users.empty()) Fail("users", "a list of at least one user is expected");
        for (std::size_t i = 0; i < users.size(); ++i) {
            const std::string p = Index("users", i);
            const json& u = users[i];
            Keys(u, p, {"client", "user", "password", "language"});
            User user;
            user.client = Text(u, p, "client", true, 3);
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            // "001" passes; "1", "0010" and "A01" fail.
            if (user.client.size() != 3 || !std::all_of(user.client.begin(), user.client.end(), digit))
                Fail(Join(p, "client"), "three digits are expected");
            // User and language are upper-cased but the password keeps its case.
            user.user = Upper(Text(u, p, "user", true, 12));
            if (user.user.empty()) Fail(Join(p, "user"), "must not be empty");
            user.password = Text(u, p, "password", true, 40);
            if (user.password.empty()) Fail(Join(p, "password"), "must not be empty");
            user.language = Upper(Text(u, p, "language", true, 2));
            if (user.language.empty()) Fail(Join(p, "language"), "must not be empty");
            // Searches only the users loaded so far, so a duplicate is reported at its second
            // occurrence. The same user may appear once in each client.
            if (m_repo.FindUser(user.client, user.user))
                Fail(Join(p, "user"), "user " + user.user + " appears twice in client " + user.client);
            m_repo.m_users.push_back(std::move(user));
        }
    }

    // Field types with a fixed length take length as optional, and it must equal that length if
    // given. Other types require a length from 1 to 65535.
    Field LoadField(const json& f, const std::string& p) const {
        Keys(f, p, {"name", "type", "length", "decimals"});
        Field field;
        field.name = Name(Text(f, p, "name", true, 30), Join(p, "name"));
        const std::string type = Text(f, p, "type", true, 1);
        if (type.size() != 1 || !IsTypeLetter(type[0]))
            Fail(Join(p, "type"), "one of the type letters C D P T X N F I s b is expected");
        field.type = type[0];
        const int fixed = FixedLength(field.type);
        if (fixed > 0) {
            // Fallback, lower and upper bound all equal fixed, so an absent length takes the fixed
            // one and any other value fails.
            field.length = static_cast<int>(Int(f, p, "length", false, fixed, fixed, fixed));
        } else {
            field.length = static_cast<int>(Int(f, p, "length", true, 0, 1, 65535));
        }
        // Only type P may have decimals, up to 2 × length − 1; for example, length 8 allows 0 to
        // 15. Every other type allows exactly 0.
        const std::int64_t maxDecimals = field.type == 'P' ? 2 * field.length - 1 : 0;
        field.decimals = static_cast<int>(Int(f, p, "decimals", false, 0, 0, maxDecimals));
        return field;
    }

    // Each structure needs at least one field with unique names, and its total length comes from
    // LayOut over the fields in their given order.
    void LoadStructures(const json& all) {
        if (!all.is_object()) Fail("structures", "an object is expected");
        for (auto it = all.begin(); it != all.end(); ++it) {
            const std::string p = "structures." + it.key();
            Structure s;
            s.name = Name(it.key(), p);
            if (!it.value().is_array() || it.value().empty()) Fail(p, "a list of at least one field is expected");
            std::set<std::string> seen;
            for (std::size_t i = 0; i < it.value().size(); ++i) {
                Field f = LoadField(it.value()[i], Index(p, i));
                if (!seen.insert(f.name).second) Fail(Index(p, i) + ".name", "field " + f.name + " appears twice");
                s.fields.push_back(std::move(f));
            }
            s.length = LayOut(s.fields);
            // The parser already rejects repeated JSON keys, but "mara" and "MARA" become the same
            // name after Name upper-cases them, so the collision is caught here.
            if (m_repo.m_structures.count(s.name)) Fail(p, "structure " + s.name + " appears twice");
            m_repo.m_structures[s.name] = std::move(s);
        }
    }

    // A parameter names either a structure, which must already be loaded, or a type with a length.
    // Table parameters must name a structure. For structured parameters the function returns
    // before "reference" is read, so that key is ignored there.
    Parameter LoadParameter(const json& j, const std::string& p, char paramClass) const {
        Keys(j, p, {"name", "type", "length", "decimals", "structure", "reference", "default", "text"});
        Parameter param;
        param.paramClass = paramClass;
        param.name = Name(Text(j, p, "name", true, 30), Join(p, "name"));
        param.text = Text(j, p, "text", false, 79);
        param.defaultValue = Text(j, p, "default", false, 21);
        if (j.contains("structure")) {
            if (j.contains("type") || j.contains("length") || j.contains("decimals"))
                Fail(p, "a parameter has either a structure or a type and length");
            param.structure = Name(Text(j, p, "structure", true, 30), Join(p, "structure"));
            if (!m_repo.FindStructure(param.structure))
                Fail(Join(p, "structure"), "no structure " + param.structure + " in structures");
            return param;
        }
        if (paramClass == 'T') Fail(Join(p, "structure"), "missing: a table parameter needs a structure");
        // Strip drops the keys LoadField does not allow, such as text, default and reference,
        // which its Keys check would otherwise reject.
        const Field f = LoadField(Strip(j), p);
        param.type = f.type;
        param.length = f.length;
        param.decimals = f.decimals;
        const std::string ref = Text(j, p, "reference", false, 61);
        // Splits at the first dash: "MARA-MATNR" gives table MARA and field MATNR. A dash at the
        // start or end, or no dash at all, fails.
        if (!ref.empty()) {
            const auto dash = ref.find('-');
            if (dash == std::string::npos || dash == 0 || dash + 1 == ref.size())
                Fail(Join(p, "reference"), "TABLE-FIELD is expected");
            param.refTable = Name(ref.substr(0, dash), Join(p, "reference"));
            param.refField = Name(ref.substr(dash + 1), Join(p, "reference"));
        }
        return param;
    }

    // The keys of a parameter that describe its type, as a field object.
    static json Strip(const json& j) {
        // Copies only the keys that exist, so LoadField still reports a missing name, type or
        // length under the parameter's own path.
        json f = json::object();
        for (const char* k : {"name", "type", "length", "decimals"})
            if (j.contains(k)) f[k] = j.at(k);
        return f;
    }

    // Parameters keep the order imports, exports, tables, and within each list the order of the
    // file.
    void LoadFunctions(const json& all) {
        if (!all.is_object()) Fail("functions", "an object is expected");
        for (auto it = all.begin(); it != all.end(); ++it) {
            const std::string p = "functions." + it.key();
            Keys(it.value(), p, {"import", "export", "tables", "exceptions"});
            FunctionInterface fi;
            fi.name = Name(it.key(), p);
            std::set<std::string> seen;
            for (auto [key, cls] : {std::pair{"import", 'I'}, {"export", 'E'}, {"tables", 'T'}}) {
                if (!it.value().contains(key)) continue;
                const json& list = it.value().at(key);
                if (!list.is_array()) Fail(Join(p, key), "a list is expected");
                for (std::size_t i = 0; i < list.size(); ++i) {
                    Parameter param = LoadParameter(list[i], Index(Join(p, key), i), cls);
                    // The seen key is the class letter plus the name ("IMATNR", "EMATNR"), so one
                    // name may serve as both an import and an export, but not twice in one class.
                    if (!seen.insert(std::string(1, cls) + param.name).second)
                        Fail(Index(Join(p, key), i) + ".name", "parameter " + param.name + " appears twice");
                    fi.parameters.push_back(std::move(param));
                }
            }
            if (it.value().contains("exceptions")) {
                const json& ex = it.value().at("exceptions");
                if (!ex.is_array()) Fail(Join(p, "exceptions"), "a list of names is expected");
                // Exception names are checked and upper-cased, with no check for repeats.
                for (std::size_t i = 0; i < ex.size(); ++i) {
                    if (!ex[i].is_string()) Fail(Index(Join(p, "exceptions"), i), "a name is expected");
                    fi.exceptions.push_back(Name(ex[i].get<std::string>(), Index(Join(p, "exceptions"), i)));
                }
            }
            m_repo.m_functions[fi.name] = std::move(fi);
        }
    }

    // IDoc readers find a data record's segment from its SEGNAM alone: the definition with its
    // three-digit version dropped and the second character made '1' must give the segment type,
    // and only E1/Z1 types and E2/Z2 definitions are accepted there.
    void CheckSegmentNames(const IdocSegment& seg, const std::string& sp) const {
        // Example: type E1MARAM gives expected "E2MARAMnnn", so definition E2MARAM005 passes and
        // E2MARAX005 or E2MARAM5 fails. A type of at most 27 characters keeps its definition
        // within Name's 30.
        const std::string& t = seg.type;
        auto endsInThreeDigits = [](const std::string& s) {
            return s.size() >= 3 && std::all_of(s.end() - 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (t.size() < 3 || t.size() > 27 || (t.compare(0, 2, "E1") != 0 && t.compare(0, 2, "Z1") != 0))
            Fail(Join(sp, "type"), "'" + t + "' is no segment type: E1 or Z1 and at most 25 more characters");
        // A type such as E1ABC123 is refused because a reader would strip "123" as if it were a
        // version.
        if (endsInThreeDigits(t))
            Fail(Join(sp, "type"), "'" + t + "' ends in three digits, which readers take for a definition's version");
        std::string expected = t + "nnn";
        // Only the second character changes, so Z1 types expect Z2 definitions and E1 types expect
        // E2 definitions.
        expected[1] = '2';
        const std::string& d = seg.definition;
        if (d.size() != t.size() + 3 || !endsInThreeDigits(d) || d.compare(0, t.size(), expected, 0, t.size()) != 0)
            Fail(Join(sp, "definition"), "'" + d + "' is no definition of segment type " + t + ": " +
                                             expected.substr(0, t.size()) + " and a three-digit version are expected");
    }

    // Every segment in one list shares the same level and parent number; a child list recurses
    // back through LoadSegment with level + 1.
    void LoadSegments(const json& list, const std::string& p, IdocType& type, int level, int parent) {
        if (!list.is_array() || list.empty()) Fail(p, "a list of at least one segment is expected");
        for (std::size_t i = 0; i < list.size(); ++i) LoadSegment(list[i], Index(p, i), type, level, parent, false);
    }

    // One segment with its children; an extension's segment also names its parent.
    void LoadSegment(const json& j, const std::string& sp, IdocType& type, int level, int parent, bool bExtension) {
        if (bExtension)
            Keys(j, sp, {"parent", "type", "definition", "text", "mandatory", "min", "max", "qualified", "fields", "children"});
        else
            Keys(j, sp, {"type", "definition", "text", "mandatory", "min", "max", "qualified", "fields", "children"});
        IdocSegment seg;
        // For an extension, this numbering is local to the fresh part, and AddExtensionSegment
        // renumbers afterwards.
        seg.number = static_cast<int>(type.segments.size()) + 1;
        seg.type = Name(Text(j, sp, "type", true, 30), Join(sp, "type"));
        seg.definition = Name(Text(j, sp, "definition", true, 30), Join(sp, "definition"));
        for (const IdocSegment& other : type.segments)
            if (other.type == seg.type) Fail(Join(sp, "type"), "segment type " + seg.type + " appears twice");
        CheckSegmentNames(seg, sp);
        seg.text = Text(j, sp, "text", false, 60);
        seg.level = level;
        seg.parent = parent;
        seg.mandatory = Bool(j, sp, "mandatory", false);
        seg.qualified = Bool(j, sp, "qualified", false);
        // min defaults to 1 for a mandatory segment and to 0 otherwise; max defaults to 1.
        seg.min = Int(j, sp, "min", false, seg.mandatory ? 1 : 0, 0, 9999999999LL);
        seg.max = Int(j, sp, "max", false, 1, 0, 9999999999LL);
        // A max of 0 is exempt from this check, so min 5 with max 0 passes, while min 5 with max 3
        // fails.
        if (seg.max != 0 && seg.max < seg.min) Fail(Join(sp, "max"), "smaller than min");
        const json& fields = Need(j, sp, "fields");
        if (!fields.is_array() || fields.empty()) Fail(Join(sp, "fields"), "a list of at least one field is expected");
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::string fp = Index(Join(sp, "fields"), k);
            Keys(fields[k], fp, {"name", "length", "datatype", "domain", "text"});
            IdocField f;
            f.name = Name(Text(fields[k], fp, "name", true, 30), Join(fp, "name"));
            for (const IdocField& other : seg.fields)
                if (other.name == f.name) Fail(Join(fp, "name"), "field " + f.name + " appears twice");
            f.length = static_cast<int>(Int(fields[k], fp, "length", true, 0, 1, 1000));
            // Readers take both as single words: an empty or blank one would swallow the next.
            f.dataType = Name(Text(fields[k], fp, "datatype", false, 4, "CHAR"), Join(fp, "datatype"));
            f.domain = Name(Text(fields[k], fp, "domain", false, 30, f.dataType), Join(fp, "domain"));
            f.text = Text(fields[k], fp, "text", false, 60);
            // Offsets run on without gaps: fields of lengths 10 and 4 get offsets 0 and 10 and a
            // segment length of 14.
            f.offset = seg.length;
            seg.length += f.length;
            seg.fields.push_back(std::move(f));
        }
        if (seg.length > 1000) Fail(Join(sp, "fields"), "the fields need more than the 1000 characters of SDATA");
        const bool hasChildren = j.contains("children");
        // Only the presence of the children key matters here; the list itself must be non-empty or
        // LoadSegments fails.
        seg.groupHead = hasChildren;
        // A copy is pushed so that seg.number is still at hand for the children loaded next.
        type.segments.push_back(seg);
        if (hasChildren) LoadSegments(j.at("children"), Join(sp, "children"), type, level + 1, seg.number);
    }

    // An extension is the basic type with more segments, each below a segment of the type
    // (or of the extension) and behind that segment's children; the segment it hangs below
    // becomes a group head.
    void LoadExtensions(const json& all, const std::string& p, const IdocType& base) {
        // Each extension starts as a full copy of the base type, so its segments include all of
        // the base's. m_idocExtensions is one map across all IDoc types, so an extension name must
        // be unique over all of them.
        if (!all.is_object()) Fail(p, "an object is expected");
        for (auto it = all.begin(); it != all.end(); ++it) {
            const std::string ep = Join(p, it.key());
            Keys(it.value(), ep, {"description", "segments"});
            IdocType ext = base;
            ext.extension = Name(it.key(), ep);
            if (m_repo.m_idocExtensions.count(ext.extension)) Fail(ep, "extension " + ext.extension + " is defined twice");
            ext.description = Text(it.value(), ep, "description", false, 60);
            const json& list = Need(it.value(), ep, "segments");
            if (!list.is_array() || list.empty()) Fail(Join(ep, "segments"), "a list of at least one segment is expected");
            for (std::size_t i = 0; i < list.size(); ++i) AddExtensionSegment(list[i], Index(Join(ep, "segments"), i), ext);
            m_repo.m_idocExtensions[ext.extension] = std::move(ext);
        }
    }

    // The parent is searched among ext.segments, which already holds segments added by earlier
    // entries of the same extension. That is how an extension segment can hang below another one.
    void AddExtensionSegment(const json& j, const std::string& sp, IdocType& ext) {
        const std::string parentType = Name(Text(j, sp, "parent", true, 30), Join(sp, "parent"));
        auto typeIndex = [&](const std::string& t) -> std::size_t {
            for (std::size_t k = 0; k < ext.segments.size(); ++k)
                if (ext.segments[k].type == t) return k;
            return ext.segments.size();
        };
        const std::size_t parent = typeIndex(parentType);
        if (parent == ext.segments.size()) Fail(Join(sp, "parent"), "no segment " + parentType + " to hang below");
        IdocType part;
        // The segment and its children load into an empty type, so their parent numbers refer to
        // positions within part; the top segment gets parent 0.
        LoadSegment(j, sp, part, ext.segments[parent].level + 1, 0, true);
        // Checks the new segment and each of its children against every type already in the
        // extension.
        for (const IdocSegment& seg : part.segments)
            if (typeIndex(seg.type) != ext.segments.size()) Fail(Join(sp, "type"), "segment type " + seg.type + " appears twice");
        // Numbers and parent numbers are positions: hold parents by type while the list changes.
        std::vector<std::string> parents;
        // Type names stay valid while positions shift, because every type is unique within the
        // extension.
        for (const IdocSegment& seg : ext.segments)
            parents.push_back(seg.parent ? ext.segments[static_cast<std::size_t>(seg.parent - 1)].type : "");
        // Skips the parent's subtree. With A(level 2), B(3), C(3), D(2) and parent A at index 0,
        // at stops at 3, so the new segments go in before D, behind A's children.
        std::size_t at = parent + 1;
        while (at < ext.segments.size() && ext.segments[at].level > ext.segments[parent].level) ++at;
        ext.segments[parent].groupHead = true;
        for (std::size_t k = 0; k < part.segments.size(); ++k) {
            const IdocSegment& seg = part.segments[k];
            // A parent number of 0 marks the part's top segment, which hangs below parentType; the
            // others keep the type of their parent within the part.
            parents.insert(parents.begin() + static_cast<std::ptrdiff_t>(at + k),
                           seg.parent ? part.segments[static_cast<std::size_t>(seg.parent - 1)].type : parentType);
        }
        ext.segments.insert(ext.segments.begin() + static_cast<std::ptrdiff_t>(at), part.segments.begin(), part.segments.end());
        // Renumbers every segment by its new position and turns each stored parent type back into
        // that parent's new number, leaving 0 for top-level segments.
        for (std::size_t k = 0; k < ext.segments.size(); ++k) {
            ext.segments[k].number = static_cast<int>(k) + 1;
            ext.segments[k].parent = parents[k].empty() ? 0 : static_cast<int>(typeIndex(parents[k])) + 1;
        }
    }

    // released falls back to the system release, which Load reads earlier. top_level, 1 or 2 and
    // by default 2, is the level given to the top segments.
    void LoadIdocTypes(const json& all) {
        if (!all.is_object()) Fail("idoc_types", "an object is expected");
        for (auto it = all.begin(); it != all.end(); ++it) {
            const std::string p = "idoc_types." + it.key();
            Keys(it.value(), p, {"description", "released", "top_level", "segments", "extensions"});
            IdocType type;
            type.name = Name(it.key(), p);
            type.description = Text(it.value(), p, "description", false, 60);
            type.released = Text(it.value(), p, "released", false, 4, m_repo.m_system.release);
            const int top = static_cast<int>(Int(it.value(), p, "top_level", false, 2, 1, 2));
            LoadSegments(Need(it.value(), p, "segments"), Join(p, "segments"), type, top, 0);
            // Extensions copy the type only after all its segments are loaded.
            if (it.value().contains("extensions")) LoadExtensions(it.value().at("extensions"), Join(p, "extensions"), type);
            m_repo.m_idocTypes[type.name] = std::move(type);
        }
    }

    // The structure defaults to the table's own name. Rows are checked here against the field
    // rules, but each row is stored as pairs of field index and original UTF-8 text, because its
    // bytes depend on the code page played later.
    void LoadTables(const json& all) {
        if (!all.is_object()) Fail("tables", "an object is expected");
        for (auto it = all.begin(); it != all.end(); ++it) {
            const std::string p = "tables." + it.key();
            Keys(it.value(), p, {"structure", "rows"});
            DataTable t;
            t.name = Name(it.key(), p);
            t.structure = Name(Text(it.value(), p, "structure", false, 30, t.name), Join(p, "structure"));
            const Structure* s = m_repo.FindStructure(t.structure);
            if (!s) Fail(Join(p, "structure"), "no structure " + t.structure + " in structures");
            // Any field of another type, such as P or I, makes the whole table fail, even when no
            // row gives that field a value.
            for (const Field& f : s->fields)
                if (f.type != 'C' && f.type != 'N' && f.type != 'D' && f.type != 'T')
                    Fail(Join(p, "structure"), "field " + f.name + " of a readable table must be of type C, N, D or T");
            const json& rows = Need(it.value(), p, "rows");
            if (!rows.is_array()) Fail(Join(p, "rows"), "a list of rows is expected");
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string rp = Index(Join(p, "rows"), i);
                if (!rows[i].is_object()) Fail(rp, "an object of field values is expected");
                // This record is only scratch: PutText runs on it to apply each field's rule, and
                // it is dropped after the row.
                std::string record = InitialRecord(s->fields, s->length);
                std::vector<std::pair<std::size_t, std::string>> values;
                for (auto f = rows[i].begin(); f != rows[i].end(); ++f) {
                    // Field names in a row are matched case-insensitively by upper-casing them
                    // before the lookup.
                    const Field* field = s->FindField(Upper(f.key()));
                    if (!field) Fail(Join(rp, f.key()), "structure " + s->name + " has no such field");
                    if (!f.value().is_string()) Fail(Join(rp, f.key()), "a text is expected");
                    const std::string v = f.value().get<std::string>();
                    // Characters: in a single-byte code page each takes one byte of the field.
                    // What they take in the code page played is checked when it is played.
                    if (velk::rfc::Utf8Length(v) > static_cast<std::size_t>(field->length))
                        Fail(Join(rp, f.key()), "longer than the field's " + std::to_string(field->length) + " characters");
                    try {
                        PutText(record, *field, v);  // the field's own rule (N takes digits only)
                    } catch (const std::invalid_argument& e) {
                        Fail(Join(rp, f.key()), e.what());
                    }
                    // The index is the field's position in s->fields, found by pointer
                    // subtraction, and LayOutRows uses it to find the field again.
                    values.emplace_back(static_cast<std::size_t>(field - s->fields.data()), v);
                }
                t.rows.push_back(std::move(values));
            }
            m_repo.m_tables[t.name] = std::move(t);
        }
    }
};

// The comparison is exact, so callers pass upper-cased names; the first field with the name wins.
const Field* Structure::FindField(const std::string& fieldName) const {
    for (const Field& f : fields)
        if (f.name == fieldName) return &f;
    return nullptr;
}

// Both class and name must match, so an import and an export with the same name are found
// separately; the name is compared exactly.
const Parameter* FunctionInterface::Find(char paramClass, const std::string& paramName) const {
    for (const Parameter& p : parameters)
        if (p.paramClass == paramClass && p.name == paramName) return &p;
    return nullptr;
}

namespace {

// The key path of the first key that appears twice in one object, empty when none does. The
// parser itself keeps the last value silently, which would hide a pasted duplicate.
class DuplicateKeys {
public:
    // Every event returns true, so the parser keeps the whole document and only the first repeated
    // key is noted. Inside an array, each object_start, array_start or value event counts one
    // element before it is handled, so count − 1 is the current element's index.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        if ((event == E::object_start || event == E::array_start || event == E::value) && !m_frames.empty() &&
            m_frames.back().array)
            ++m_frames.back().count;
        switch (event) {
        case E::object_start:
        case E::array_start:
            // A new frame opens for each object or array and holds its own key set, so equal keys
            // in different objects are not reported.
            m_frames.push_back({event == E::array_start, {}, {}, 0});
            break;
        case E::object_end:
        case E::array_end:
            if (!m_frames.empty()) m_frames.pop_back();
            break;
        case E::key:
            if (!m_frames.empty() && parsed.is_string()) {
                Frame& f = m_frames.back();
                f.key = parsed.get<std::string>();
                // Only the first repeat is kept, so the message names the earliest one in the
                // text.
                if (!f.keys.insert(f.key).second && m_first.empty()) m_first = Path();
            }
            break;
        case E::value:
            break;
        }
        return true;
    }
    const std::string& First() const { return m_first; }

private:
    // array tells lists from objects. keys holds the keys seen in an object, key the latest of
    // them, and count the elements started so far in a list.
    struct Frame {
        bool array;
        std::set<std::string> keys;
        std::string key;
        std::size_t count;
    };
    // For {"users":[{"user":1,"user":2}]} the frames are the root object (key users), the list
    // (count 1) and the inner object (key user), giving "users[0].user".
    std::string Path() const {
        std::string p;
        for (const Frame& f : m_frames) {
            if (f.array)
                p += "[" + std::to_string(f.count > 0 ? f.count - 1 : 0) + "]";
            else
                p += (p.empty() ? "" : ".") + f.key;
        }
        return p;
    }
    std::vector<Frame> m_frames;
    std::string m_first;
};

}  // namespace

// Parse errors take precedence over repeated keys, which are reported only for a document that
// parsed. The lambda holds the DuplicateKeys object by reference, so First() afterwards sees what
// the callback recorded during parsing.
Repository Repository::Parse(const std::string& text, const std::string& sourceName) {
    json doc;
    DuplicateKeys duplicates;
    try {
        doc = json::parse(text, [&duplicates](int depth, json::parse_event_t event, json& parsed) {
            return duplicates(depth, event, parsed);
        });
    } catch (const json::parse_error& e) {
        // Turn the byte position into a line and column.
        std::size_t line = 1, column = 1;
        const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        // Keeps the message from "syntax error" onward; when that phrase is absent, the whole
        // library message stays.
        std::string what = e.what();
        const auto colon = what.find("syntax error");
        if (colon != std::string::npos) what = what.substr(colon);
        throw RepositoryError(sourceName + ":" + std::to_string(line) + ":" + std::to_string(column) +
                              ": JSON " + what);
    }
    if (!duplicates.First().empty())
        throw RepositoryError(sourceName + ": key " + duplicates.First() + ": appears twice in its object");
    Repository repo;
    // Keeps the source name so later failures, as in PlayCodePage, can name the file.
    repo.m_source = sourceName;
    RepositoryLoader(sourceName, repo).Load(doc);
    return repo;
}

namespace {

// The rows of `table` laid out in `text`'s code page; false with the row's key and the reason
// when a value cannot be.
bool LayOutRows(const DataTable& table, const Structure& s, const velk::rfc::CodePageText& text,
                std::vector<std::string>& records, std::string& key, std::string& why) {
    // Stops at the first value that fails, filling key and why. records then holds only the rows
    // finished before it, and the caller discards them.
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        std::string record = InitialRecord(s.fields, s.length);
        for (const auto& [index, value] : table.rows[i]) {
            const Field& field = s.fields[index];
            std::string sap, bad;
            switch (text.FromUtf8(value, sap, bad)) {
            case velk::rfc::CodePageText::Result::Ok:
                break;
            case velk::rfc::CodePageText::Result::NotInCodePage:
                why = "holds the character " + velk::rfc::DescribeCharacter(bad) + ", which SAP's code page " +
                      text.CodePage() + " cannot hold";
                break;
            case velk::rfc::CodePageText::Result::Invalid:
                why = "holds " + velk::rfc::DescribeCharacter(bad) + ", which is no UTF-8 text";
                break;
            }
            // The byte check follows the conversion: 10 characters that each take two bytes in the
            // code page make 20 bytes, too many for a field of 10.
            if (why.empty() && sap.size() > static_cast<std::size_t>(field.length))
                why = "takes " + std::to_string(sap.size()) + " bytes in SAP's code page " + text.CodePage() +
                      ", more than the field's " + std::to_string(field.length) + " bytes";
            if (!why.empty()) {
                // For example "tables.ZTAB.rows[3].NAME", in the same path form the loader uses.
                key = "tables." + table.name + ".rows[" + std::to_string(i) + "]." + field.name;
                return false;
            }
            PutText(record, field, sap);
        }
        records.push_back(std::move(record));
    }
    return true;
}

}  // namespace

// Every table is laid out only to check it, and the records are discarded. m_codePage changes only
// after all tables pass, so a code page that fails, or that the converter rejects, leaves the
// previous one in effect.
void Repository::PlayCodePage(const std::string& codePage) {
    std::unique_ptr<velk::rfc::CodePageText> text;
    try {
        text = std::make_unique<velk::rfc::CodePageText>(codePage);
    } catch (const std::invalid_argument& e) {
        throw RepositoryError(e.what());
    }
    for (const auto& [name, table] : m_tables) {
        std::vector<std::string> records;
        std::string key, why;
        // The structure lookup is not checked for null here because LoadTables fails for any table
        // whose structure is not loaded.
        if (!LayOutRows(table, *FindStructure(table.structure), *text, records, key, why))
            throw RepositoryError(m_source + ": key " + key + ": " + why);
    }
    m_codePage = codePage;
}

// Builds a converter for m_codePage on each call and reports failure as invalid_argument instead
// of RepositoryError, without the source name.
std::vector<std::string> Repository::TableRows(const DataTable& table) const {
    const velk::rfc::CodePageText text(m_codePage);
    std::vector<std::string> records;
    std::string key, why;
    if (!LayOutRows(table, *FindStructure(table.structure), text, records, key, why))
        throw std::invalid_argument("key " + key + ": " + why);
    return records;
}

// Binary mode keeps the bytes unchanged, so the byte offsets of parse errors match the file when
// turned into line and column.
Repository Repository::Load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RepositoryError(file.string() + ": cannot be opened for reading");
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw RepositoryError(file.string() + ": read error");
    return Parse(content.str(), file.string());
}

// Only the user name is upper-cased, matching how LoadUsers stores it; the client must match
// exactly.
const User* Repository::FindUser(const std::string& client, const std::string& user) const {
    const std::string name = Upper(user);
    for (const User& u : m_users)
        if (u.client == client && u.user == name) return &u;
    return nullptr;
}

// The maps are keyed by the upper-cased names Name returns, so this lookup and the ones below
// ignore the case of the name asked for.
const Structure* Repository::FindStructure(const std::string& name) const {
    auto it = m_structures.find(Upper(name));
    return it == m_structures.end() ? nullptr : &it->second;
}

const FunctionInterface* Repository::FindFunction(const std::string& name) const {
    auto it = m_functions.find(Upper(name));
    return it == m_functions.end() ? nullptr : &it->second;
}

const IdocType* Repository::FindIdocType(const std::string& name) const {
    auto it = m_idocTypes.find(Upper(name));
    return it == m_idocTypes.end() ? nullptr : &it->second;
}

const IdocType* Repository::FindIdocExtension(const std::string& name) const {
    auto it = m_idocExtensions.find(Upper(name));
    return it == m_idocExtensions.end() ? nullptr : &it->second;
}

const DataTable* Repository::FindTable(const std::string& name) const {
    auto it = m_tables.find(Upper(name));
    return it == m_tables.end() ? nullptr : &it->second;
}

// Returns the declared length for a simple parameter and the structure's length otherwise, or 0
// when the structure is not found.
int Repository::ParameterLength(const Parameter& p) const {
    if (p.IsSimple()) return p.length;
    const Structure* s = FindStructure(p.structure);
    return s ? s->length : 0;
}

}  // namespace sapsim
