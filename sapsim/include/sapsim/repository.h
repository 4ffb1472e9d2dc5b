#pragma once
// What sapsim knows about the SAP system it plays: logons, release, dictionary structures,
// function interfaces, IDoc types and a few small database tables. Loaded from one JSON file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sapsim/layout.h"
#include "velk/rfc/codepage.h"

namespace sapsim {

// A repository that cannot be used; the text names the file and the line or key.
class RepositoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct User {
    std::string client;
    std::string user;
    std::string password;
    std::string language;
};

struct SystemData {
    std::string sysid;
    std::string release;         // partner release reported to callers, e.g. 46C
    std::string kernelRelease;
    std::string host;
    std::string dateFormat;      // RFC_GET_SAP_SYSTEM_PARAMETERS
    std::string decimalSign;
    std::map<std::string, std::string> info;  // further RFC_SYSTEM_INFO fields by name
};

struct Structure {
    std::string name;
    std::vector<Field> fields;  // offsets set by LayOut
    int length = 0;

    const Field* FindField(const std::string& name) const;
};

struct Parameter {
    char paramClass = 'I';   // I import, E export, T table (seen from the module)
    std::string name;
    char type = 'C';         // simple parameters
    int length = 0;
    int decimals = 0;
    std::string structure;   // structure and table parameters
    std::string refTable;    // dictionary reference of a simple parameter
    std::string refField;
    std::string defaultValue;
    std::string text;
    bool IsSimple() const { return structure.empty(); }
};

struct FunctionInterface {
    std::string name;
    std::vector<Parameter> parameters;  // in the order the module lists them
    std::vector<std::string> exceptions;

    const Parameter* Find(char paramClass, const std::string& name) const;
};

struct IdocField {
    std::string name;
    int length = 0;
    std::string dataType = "CHAR";  // 4-character data type
    std::string domain;             // DOMNAME; the data type when not given
    std::string text;
    int offset = 0;  // within the segment's data
};

struct IdocSegment {
    int number = 0;       // 1-based, in metadata order
    std::string type;     // segment type, Z1...
    std::string definition;  // Z2...000
    std::string text;
    int level = 0;
    int parent = 0;       // number of the parent segment, 0 for the root
    bool groupHead = false;
    bool mandatory = false;  // of the segment, or of the group for a group head
    std::int64_t min = 1;
    std::int64_t max = 1;     // 0 means unbounded
    bool qualified = false;
    int length = 0;       // sum of its fields
    std::vector<IdocField> fields;
};

struct IdocType {
    std::string name;
    std::string extension;  // the extension's name when this is a basic type with an extension
    std::string description;
    std::string released;
    std::vector<IdocSegment> segments;  // parents before children
};

struct DataTable {
    std::string name;
    std::string structure;
    // Each row's values as the file gives them (UTF-8), by the index of their field in the
    // structure; fields a row does not name keep their initial value.
    std::vector<std::vector<std::pair<std::size_t, std::string>>> rows;
};

class Repository {
public:
    // Throws RepositoryError naming the file and the line (syntax) or key (content).
    static Repository Load(const std::filesystem::path& file);
    static Repository Parse(const std::string& text, const std::string& sourceName);

    const SystemData& System() const { return m_system; }
    // Plays another release than the file says (for callers that choose by release).
    void OverrideRelease(const std::string& release) { m_system.release = release; }
    // SAP's code page of the system played, in which the modules send the values of `tables`;
    // velk::rfc::kDefaultCodePage until PlayCodePage.
    const std::string& CodePage() const { return m_codePage; }
    // Plays another code page; RepositoryError naming the row's key when a value of `tables`
    // holds a character the code page cannot hold, or takes more bytes in it than its field.
    void PlayCodePage(const std::string& codePage);
    // The rows of `table` as records of its structure in the code page played;
    // std::invalid_argument naming the row's key when a value cannot be laid out in it.
    std::vector<std::string> TableRows(const DataTable& table) const;
    const std::vector<User>& Users() const { return m_users; }
    // The user with this client and name (name without regard to case); null when none.
    const User* FindUser(const std::string& client, const std::string& user) const;
    const Structure* FindStructure(const std::string& name) const;
    const FunctionInterface* FindFunction(const std::string& name) const;
    const IdocType* FindIdocType(const std::string& name) const;
    // The basic type with the segments of this extension (named by `extension`).
    const IdocType* FindIdocExtension(const std::string& name) const;
    const DataTable* FindTable(const std::string& name) const;
    // Length of a parameter as the dictionary gives it (structure length for structures and tables).
    int ParameterLength(const Parameter& p) const;

    const std::map<std::string, FunctionInterface>& Functions() const { return m_functions; }
    const std::map<std::string, Structure>& Structures() const { return m_structures; }

private:
    std::string m_source;  // the file, for errors
    std::string m_codePage = velk::rfc::kDefaultCodePage;
    SystemData m_system;
    std::vector<User> m_users;
    std::map<std::string, Structure> m_structures;
    std::map<std::string, FunctionInterface> m_functions;
    std::map<std::string, IdocType> m_idocTypes;
    std::map<std::string, IdocType> m_idocExtensions;
    std::map<std::string, DataTable> m_tables;

    friend class RepositoryLoader;
};

}  // namespace sapsim
