#pragma once
// The calling thread's last error, as both error records show it.
#include <string>

#include "rfcapi.h"

namespace velk::rfc {

// Records the error for this thread. The message must never hold a password.
void SetError(int group, const std::string& key, const std::string& message);

// Records the error and returns RFC_FAILURE: for local failures that the caller caused.
RFC_RC Fail(int group, const std::string& key, const std::string& message);

// Text of an error group, as RFC_ERROR_INFO.status shows it.
const char* GroupText(int group);

// The error recorded last on this thread (group 0 when none).
RFC_ERROR_INFO_EX LastErrorEx();

}  // namespace velk::rfc
