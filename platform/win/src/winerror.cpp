/*
 * Keeps a per-thread last error code in the style of Windows, maps errno values onto such codes
 * and gives each known code its message text. The three parts are tied together only by the shared
 * code values.
 */
#include "velk/winerror.h"

#include <cerrno>

namespace velk {

namespace {
// Because this is thread_local, one thread's failure never overwrites another thread's code, and
// each thread starts at ERROR_SUCCESS.
thread_local uint32_t t_lastError = ERROR_SUCCESS;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

uint32_t ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        // Three permission-like errno values collapse into one code, so the original errno cannot
        // be recovered from the result.
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        // Any errno not listed above, such as EIO, becomes ERROR_WRITE_FAULT rather than an
        // unknown code.
        default: return ERROR_WRITE_FAULT;
    }
}

std::string SystemErrorText(uint32_t code) {
    const char* text = nullptr;
    switch (code) {
        case ERROR_SUCCESS: text = "The operation completed successfully."; break;
        case ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
        case ERROR_PATH_NOT_FOUND: text = "The system cannot find the path specified."; break;
        case ERROR_ACCESS_DENIED: text = "Access is denied."; break;
        case ERROR_INVALID_HANDLE: text = "The handle is invalid."; break;
        case ERROR_NOT_ENOUGH_MEMORY: text = "Not enough memory is available to process this command."; break;
        case ERROR_INVALID_DATA: text = "The data is invalid."; break;
        case ERROR_WRITE_FAULT: text = "The system cannot write to the specified device."; break;
        case ERROR_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
        case ERROR_INSUFFICIENT_BUFFER: text = "The data area passed to a system call is too small."; break;
        case ERROR_INVALID_NAME: text = "The filename, directory name, or volume label syntax is incorrect."; break;
        case ERROR_MORE_DATA: text = "More data is available."; break;
        case ERROR_SERVICE_REQUEST_TIMEOUT:
            text = "The service did not respond to the start or control request in a timely fashion.";
            break;
        case ERROR_SERVICE_DOES_NOT_EXIST: text = "The specified service does not exist as an installed service."; break;
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: text = "The service cannot accept control messages at this time."; break;
        case ERROR_SERVICE_NOT_ACTIVE: text = "The service has not been started."; break;
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
            text = "The service process could not connect to the service controller.";
            break;
        case ERROR_SERVICE_EXISTS: text = "The specified service already exists."; break;
        // An unlisted code gives an empty string instead of a generic message, so a caller can
        // tell that the code has no text.
        default: return std::string();
    }
    // Every known text ends in CR LF; for example, ERROR_ACCESS_DENIED gives "Access is denied."
    // followed by \r\n.
    return std::string(text) + "\r\n";
}

}  // namespace velk
