/*
 * Keeps one error record per thread, in both the short RFC_ERROR_INFO and the extended
 * RFC_ERROR_INFO_EX layout. SetError is the only writer; Fail and the library's failure paths go
 * through it, and RfcLastError and RfcLastErrorEx copy the record out, answering RFC_FAILURE until
 * something has been recorded on the calling thread.
 */
#include "errors.h"

#include <cstdio>
#include <cstring>

namespace velk::rfc {
namespace {

struct ThreadError {
    // Tells a thread that never recorded an error from one whose record is still zeroed.
    bool set = false;
    RFC_ERROR_INFO info{};
    RFC_ERROR_INFO_EX ex{};
};

ThreadError& Current() {
    thread_local ThreadError e;
    return e;
}

template <std::size_t N>
void Copy(char (&dest)[N], const std::string& text) {
    // Text longer than the field is cut to N-1 characters; the result is always NUL-terminated.
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace

const char* GroupText(int group) {
    switch (group) {
        case RFC_ERROR_PROGRAM: return "Error in RFC program";
        case RFC_ERROR_COMMUNICATION: return "Error in Network & Communications";
        case RFC_ERROR_LOGON_FAILURE: return "SAP logon error";
        case RFC_ERROR_SYSTEM_FAILURE: return "SAP system exception raised";
        case RFC_ERROR_APPLICATION_EXCEPTION: return "The called function module raised an exception";
        case RFC_ERROR_RESOURCE: return "Resource not available, e.g. memory insufficient";
        case RFC_ERROR_PROTOCOL: return "RFC Protocol error";
        case RFC_ERROR_INTERNAL: return "RFC Internal error";
        case RFC_ERROR_CANCELLED: return "RFC Registered Server was cancelled";
        case RFC_ERROR_BUSY: return "System is busy, try later";
        default: return "Error group is not correct!";
    }
}

void SetError(int group, const std::string& key, const std::string& message) {
    ThreadError& e = Current();
    e.set = true;
    // Both records are reset first, so fields not written stay zero and no tail of an earlier,
    // longer text remains.
    e.ex = RFC_ERROR_INFO_EX{};
    e.ex.group = group;
    Copy(e.ex.key, key);
    Copy(e.ex.message, message);
    e.info = RFC_ERROR_INFO{};
    Copy(e.info.key, key);
    Copy(e.info.status, GroupText(group));
    Copy(e.info.message, message);
    // E.g. group 1 gives "group 1".
    Copy(e.info.intstat, "group " + std::to_string(group));
}

RFC_RC Fail(int group, const std::string& key, const std::string& message) {
    SetError(group, key, message);
    return RFC_FAILURE;
}

RFC_ERROR_INFO_EX LastErrorEx() { return Current().ex; }

}  // namespace velk::rfc

extern "C" {

RFC_RC RfcLastError(RFC_ERROR_INFO* error) {
    if (!error) return RFC_FAILURE;
    const auto& e = velk::rfc::Current();
    *error = e.info;
    return e.set ? RFC_OK : RFC_FAILURE;
}

RFC_RC RfcLastErrorEx(RFC_ERROR_INFO_EX* error) {
    if (!error) return RFC_FAILURE;
    const auto& e = velk::rfc::Current();
    *error = e.ex;
    return e.set ? RFC_OK : RFC_FAILURE;
}

}  // extern "C"
