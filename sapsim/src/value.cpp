/*
 * Finds a call's values and tables by name and builds the exception and system-failure replies.
 */
#include "sapsim/value.h"

namespace sapsim::model {

// A linear search that returns the first entry whose name matches exactly, or null when none does.
const Value* Call::FindValue(const std::string& name) const {
    for (const Value& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

const Table* Call::FindTable(const std::string& name) const {
    for (const Table& t : tables)
        if (t.name == name) return &t;
    return nullptr;
}

Reply Reply::Raise(std::string name) {
    Reply r;
    r.kind = Kind::Exception;
    r.exception = std::move(name);
    return r;
}

Reply Reply::Failure(std::string key, std::string message) {
    Reply r;
    r.kind = Kind::SystemFailure;
    // The failure's key goes in the same field that holds an exception name.
    r.exception = std::move(key);
    r.message = std::move(message);
    return r;
}

}  // namespace sapsim::model
