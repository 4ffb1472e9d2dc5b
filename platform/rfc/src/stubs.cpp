// Functions whose network side is not written yet: each fails with a clear error.
#include <string>

#include "errors.h"

namespace {
// Records RFC_ERROR_INTERNAL with a message naming the function and returns RFC_FAILURE, which the
// callers here pass on.
RFC_RC NotYet(const char* function) {
    velk::rfc::SetError(RFC_ERROR_INTERNAL, "RFC_ERROR_INTERNAL", std::string(function) + " is not available yet");
    return RFC_FAILURE;
}
}  // namespace

extern "C" {
// Sets the error first so that LastErrorEx can copy it into the caller's error info when one is
// given. It then returns the null handle.
RFC_HANDLE RfcOpenEx(const char*, RFC_ERROR_INFO_EX* error) {
    NotYet("RfcOpenEx");
    if (error) *error = velk::rfc::LastErrorEx();
    return RFC_HANDLE_NULL;
}
RFC_HANDLE RfcAccept(char**) { NotYet("RfcAccept"); return RFC_HANDLE_NULL; }
RFC_HANDLE RfcAcceptExt(const char*) { NotYet("RfcAcceptExt"); return RFC_HANDLE_NULL; }
RFC_RC RfcConnArgv3(char**, RFC_OPTIONS*, RFC_CONNOPT_CPIC*, RFC_CONNOPT_R3ONLY*, RFC_CONNOPT_VERSION_3*) {
    return NotYet("RfcConnArgv3");
}
// Close and abort do nothing.
void RfcClose(RFC_HANDLE) {}
void RfcAbort(RFC_HANDLE, const char*) {}
RFC_RC RfcGetAttributes(RFC_HANDLE, RFC_ATTRIBUTES*) { return NotYet("RfcGetAttributes"); }
// Trace level, code page and program start are accepted and ignored with RFC_OK.
RFC_RC RfcSetTrace(RFC_HANDLE, int) { return RFC_OK; }
RFC_RC RfcSetCodePage(RFC_HANDLE, const char*) { return RFC_OK; }
RFC_RC RfcAllowStartProgram(const char*) { return RFC_OK; }
// Reports SNC as off, and a null mode is allowed.
RFC_RC RfcSncMode(RFC_HANDLE, RFC_SNC_MODE* mode) {
    if (mode) *mode = RFC_SNC_MODE_OFF;
    return RFC_OK;
}
RFC_RC RfcSncPartnerName(RFC_HANDLE, char*, unsigned) { return NotYet("RfcSncPartnerName"); }
RFC_RC RfcSncPartnerAclKey(RFC_HANDLE, unsigned char*, unsigned, unsigned*) { return NotYet("RfcSncPartnerAclKey"); }
// Calls and transactional calls fail through NotYet with RFC_FAILURE.
RFC_RC RfcCall(RFC_HANDLE, const char*, RFC_PARAMETER*, RFC_TABLE*) { return NotYet("RfcCall"); }
RFC_RC RfcReceive(RFC_HANDLE, RFC_PARAMETER*, RFC_TABLE*, char**) { return NotYet("RfcReceive"); }
RFC_RC RfcCallReceive(RFC_HANDLE, const char*, RFC_PARAMETER*, RFC_PARAMETER*, RFC_TABLE*, char**) {
    return NotYet("RfcCallReceive");
}
RFC_RC RfcCreateTransID(RFC_HANDLE, RFC_TID) { return NotYet("RfcCreateTransID"); }
RFC_RC RfcIndirectCallEx(RFC_HANDLE, const char*, RFC_PARAMETER*, RFC_TABLE*, RFC_TID) {
    return NotYet("RfcIndirectCallEx");
}
RFC_RC RfcConfirmTransID(RFC_HANDLE, RFC_TID) { return NotYet("RfcConfirmTransID"); }
RFC_RC RfcInstallFunction(const char*, RFC_ONCALL, const char*) { return NotYet("RfcInstallFunction"); }
RFC_RC RfcUninstallFunction(const char*) { return NotYet("RfcUninstallFunction"); }
RFC_RC RfcInstallTransactionControl(RFC_ON_CHECK_TID, RFC_ON_COMMIT, RFC_ON_ROLLBACK, RFC_ON_CONFIRM_TID) {
    return NotYet("RfcInstallTransactionControl");
}
// Listen and dispatch set the error but return RFC_CLOSED rather than RFC_FAILURE, which a caller
// reads as the connection having ended.
RFC_RC RfcListen(RFC_HANDLE) { NotYet("RfcListen"); return RFC_CLOSED; }
RFC_RC RfcDispatch(RFC_HANDLE) { NotYet("RfcDispatch"); return RFC_CLOSED; }
RFC_RC RfcGetName(RFC_HANDLE, char*) { return NotYet("RfcGetName"); }
RFC_RC RfcGetData(RFC_HANDLE, RFC_PARAMETER*, RFC_TABLE*) { return NotYet("RfcGetData"); }
RFC_RC RfcSendData(RFC_HANDLE, RFC_PARAMETER*, RFC_TABLE*) { return NotYet("RfcSendData"); }
RFC_RC RfcRaise(RFC_HANDLE, const char*) { return NotYet("RfcRaise"); }
RFC_RC RfcRaiseTables(RFC_HANDLE, const char*, RFC_TABLE*) { return NotYet("RfcRaiseTables"); }
}
