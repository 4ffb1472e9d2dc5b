// Served functions and transaction hooks, installed process-wide.
#include <map>
#include <mutex>
#include <string>

#include "errors.h"
#include "installed.h"
#include "params.h"

namespace velk::rfc {
namespace {

// A null function may be stored; FindFunction then treats the name as not installed.
struct Installed {
    RFC_ONCALL function = nullptr;
    std::string description;
};

// Allocated once and never destroyed, like the handle table.
std::mutex& FunctionMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, Installed>& Functions() {  // key: upper-case name
    static auto* f = new std::map<std::string, Installed>;
    return *f;
}

std::mutex& HookMutex() {
    static auto* m = new std::mutex;
    return *m;
}
Hooks& InstalledHooks() {
    static auto* h = new Hooks;
    return *h;
}

constexpr const char* kGlobalServer = "%%USER_GLOBAL_SERVER";

}  // namespace

Hooks CurrentHooks() {
    // Copied under the lock, so a call holds one consistent set even when the hooks are replaced
    // meanwhile.
    std::lock_guard lock(HookMutex());
    return InstalledHooks();
}

RFC_ONCALL FindFunction(const std::string& name) {
    std::lock_guard lock(FunctionMutex());
    auto& f = Functions();
    // Names are matched in upper case, so lookups ignore case.
    auto it = f.find(UpperName(name));
    // A name installed with a null function falls through to the global server entry.
    if (it != f.end() && it->second.function) return it->second.function;
    auto global = f.find(kGlobalServer);
    return global != f.end() ? global->second.function : nullptr;
}

}  // namespace velk::rfc

using namespace velk::rfc;

extern "C" {

RFC_RC RfcInstallFunction(const char* name, RFC_ONCALL function, const char* description) {
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcInstallFunction: no name");
    // The name is checked after upper-casing; installing a name already present replaces its
    // function and description.
    std::string n = UpperName(EntryName(name, 0));
    if (!IsValidName(n)) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcInstallFunction: invalid name");
    std::lock_guard lock(FunctionMutex());
    Functions()[n] = Installed{function, description ? description : ""};
    return RFC_OK;
}

RFC_RC RfcUninstallFunction(const char* name) {
    if (!name) return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcUninstallFunction: no name");
    std::lock_guard lock(FunctionMutex());
    // The name is normalized the same way as on install; a name not present is an error.
    if (Functions().erase(UpperName(EntryName(name, 0))) == 0)
        return Fail(RFC_ERROR_PROGRAM, "RFC_ERROR_PROGRAM", "RfcUninstallFunction: " + EntryName(name, 0) + " is not installed");
    return RFC_OK;
}

RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID check, RFC_ON_COMMIT commit, RFC_ON_ROLLBACK rollback,
                                    RFC_ON_CONFIRM_TID confirm) {
    std::lock_guard lock(HookMutex());
    // All four hooks are replaced together; a null pointer clears that hook.
    InstalledHooks() = Hooks{check, commit, rollback, confirm};
    return RFC_OK;
}

}  // extern "C"
