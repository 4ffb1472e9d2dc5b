#pragma once
// Served functions and transaction hooks, installed process-wide.
#include <string>

#include "rfcapi.h"

namespace velk::rfc {

struct Hooks {
    RFC_ON_CHECK_TID check = nullptr;
    RFC_ON_COMMIT commit = nullptr;
    RFC_ON_ROLLBACK rollback = nullptr;
    RFC_ON_CONFIRM_TID confirm = nullptr;
};

// The hooks installed now (a copy: a call keeps the hooks it started with).
Hooks CurrentHooks();

// The function installed under the name, else the one of "%%USER_GLOBAL_SERVER"; NULL when
// neither is installed.
RFC_ONCALL FindFunction(const std::string& name);

}  // namespace velk::rfc
