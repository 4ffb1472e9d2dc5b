#pragma once
// The call model sapsim works on, independent of any transport: values and table rows are raw
// bytes, exactly as they travel; nothing here converts a type.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Kept apart from the wire messages of the RFC library, which use the same names.
namespace sapsim::model {

struct Value {
    std::string name;
    std::string bytes;
    int type = -1;  // the sender's type code when the transport tells it, else -1
};

struct Table {
    std::string name;
    std::size_t width = 0;  // row width the caller declared; 0 when it declared none
    std::vector<std::string> rows;
};

// Who is calling: the logon of a client connection, or the program ID of a registered server.
struct Session {
    std::string client;
    std::string user;
    std::string language;
    std::string peer;  // remote address, for the call log
};

struct Call {
    std::string function;
    std::optional<std::string> tid;  // set for a transactional call
    std::vector<Value> values;       // the caller's exporting parameters
    std::vector<Table> tables;
    Session session;

    const Value* FindValue(const std::string& name) const;
    const Table* FindTable(const std::string& name) const;
};

struct Reply {
    enum class Kind { Ok, Exception, SystemFailure };
    Kind kind = Kind::Ok;
    std::string exception;  // exception name, or the key of a system failure
    std::string message;    // text of a system failure
    std::vector<Value> values;  // exports of the module
    std::vector<Table> tables;  // every table of the call, as the module left it

    static Reply Raise(std::string name);
    static Reply Failure(std::string key, std::string message);
};

}  // namespace sapsim::model
