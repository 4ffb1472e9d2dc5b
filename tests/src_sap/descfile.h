#pragma once
// Interface description files as CRfcClientFunc::Write lays them out, put together line by line
// for the tests that read them.
#include <initializer_list>
#include <string>

namespace descfile {

struct Field {
    const char* name;
    int offset;
    int type;
    int length;
    int decimals = 0;
};

inline std::string Function(const std::string& name, const std::string& release = "46C") {
    return "Function name         =" + name + "\nFunction release      =" + release + "\n";
}

// `direction` is "import" or "export".
inline std::string Simple(const std::string& direction, const std::string& name, int type, int length,
                          int decimals = 0) {
    return "    Simple " + direction + " param name =" + name + "\n    Simple param type        =" +
           std::to_string(type) + "\n    Simple param length      =" + std::to_string(length) +
           "\n    Simple param Decimals    =" + std::to_string(decimals) + "\n";
}

// A structure parameter; the block of its type follows where the file names the type first.
inline std::string Struct(const std::string& direction, const std::string& name, const std::string& type) {
    return "    Struct " + direction + " param name =" + name + "\n    Struct param type        =" + type + "\n";
}

// A table parameter; the block of its type follows where the file names the type first.
inline std::string Table(const std::string& name, const std::string& type) {
    return "    Table param name =" + name + "\n    Table param type =" + type + "\n";
}

// The block of a structure type: `length` bytes, the fields in their columns' order.
inline std::string StructType(const std::string& type, int length, std::initializer_list<Field> fields,
                              const std::string& release = "46C") {
    std::string out = "    Struct type         =" + type + "\n    Struct type release =" + release +
                      "\n    Struct type length  =" + std::to_string(length) +
                      "\n    Struct field count =" + std::to_string(fields.size()) + "\n";
    int column = 0;
    for (const Field& f : fields)
        out += "        Field name     =" + std::string(f.name) + "\n        Field column   =" +
               std::to_string(column++) + "\n        Field offset   =" + std::to_string(f.offset) +
               "\n        Field type     =" + std::to_string(f.type) + "\n        Field length   =" +
               std::to_string(f.length) + "\n        Field decimals =" + std::to_string(f.decimals) + "\n";
    return out;
}

// The fields both test structures begin with: CODE (3 characters) and COUNT (an integer).
inline constexpr Field kCode{"CODE", 0, 0, 3};
inline constexpr Field kCount{"COUNT", 4, 8, 4};

// The table LINES of lines of 10 characters, with the block of its type.
inline std::string LinesTable() {
    return Table("LINES", "ZLINE") + StructType("ZLINE", 10, {{"LINE", 0, 0, 10}});
}

}  // namespace descfile
