// The table of RFC handles: small integers below 10001, handed out round-robin.
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "connection.h"
#include "errors.h"

namespace velk::rfc {
namespace {

// Registries below are allocated once and never destroyed: objects destroyed at exit (a global
// connection or table parameter) still close and free through them.
constexpr RFC_HANDLE kMaxHandle = 10000;

std::mutex& HandleMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<RFC_HANDLE, std::shared_ptr<Connection>>& Handles() {
    static auto* h = new std::map<RFC_HANDLE, std::shared_ptr<Connection>>;
    return *h;
}
// The handle given out last; read and advanced only under HandleMutex.
RFC_HANDLE g_last_handle = 0;

}  // namespace

RFC_HANDLE AddConnection(std::shared_ptr<Connection> c) {
    std::lock_guard lock(HandleMutex());
    auto& handles = Handles();
    // At most kMaxHandle probes, starting after the last handle given, so each of 1 to 10000 is
    // tried once: after 10000 comes 10000 % 10000 + 1 = 1. The counter advances past occupied
    // handles too.
    for (RFC_HANDLE i = 0; i < kMaxHandle; ++i) {
        RFC_HANDLE h = g_last_handle % kMaxHandle + 1;
        g_last_handle = h;
        if (!handles.count(h)) {
            c->handle = h;
            handles[h] = std::move(c);
            return h;
        }
    }
    return RFC_HANDLE_NULL;
}

std::shared_ptr<Connection> FindConnection(RFC_HANDLE h) {
    std::lock_guard lock(HandleMutex());
    auto it = Handles().find(h);
    return it == Handles().end() ? nullptr : it->second;
}

void RemoveConnection(RFC_HANDLE h) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(HandleMutex());
        auto it = Handles().find(h);
        if (it == Handles().end()) return;
        // The connection is moved out so that, if this was its last reference, it is destroyed
        // when c leaves the function, after the lock is released.
        c = std::move(it->second);
        Handles().erase(it);
    }
}

void RemoveReplacedRegistrations(const std::string& program_id, const std::string& gateway) {
    // Declared before the lock, so it is destroyed after the lock_guard releases the mutex.
    std::vector<std::shared_ptr<Connection>> replaced;  // destroyed outside the lock
    std::lock_guard lock(HandleMutex());
    auto& handles = Handles();
    for (auto it = handles.begin(); it != handles.end();) {
        const Connection& c = *it->second;
        // Only closed registrations of the same program and gateway last used by this thread
        // match; client logons and open registrations stay.
        if (c.registered && c.user.load() == std::this_thread::get_id() && c.closed && c.own.program == program_id &&
            c.gateway == gateway) {
            replaced.push_back(std::move(it->second));
            it = handles.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<Connection> Lookup(RFC_HANDLE h, const char* function) {
    auto c = FindConnection(h);
    // The last error is set only on a miss; a found handle leaves it as it was.
    if (!c) SetError(RFC_ERROR_PROGRAM, "RFC_ERROR_INVALID_HANDLE", std::string(function) + ": invalid RFC handle " + std::to_string(h));
    return c;
}

}  // namespace velk::rfc
