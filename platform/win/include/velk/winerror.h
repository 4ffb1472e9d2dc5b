#pragma once
// System error numbers in the platform's numbering, the per-thread last error and the
// system's texts for them.
#include <cstdint>
#include <string>

namespace velk {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_DATA = 13;
constexpr uint32_t ERROR_WRITE_FAULT = 29;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_MORE_DATA = 234;
constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr uint32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;

uint32_t GetLastError();
void SetLastError(uint32_t code);

// The platform number for an errno value (ERROR_INVALID_DATA-like fallbacks for the rest).
uint32_t ErrorFromErrno(int err);

// The system's message text for `code`, ending in "\r\n" as the platform's texts do;
// empty when the code has no text.
std::string SystemErrorText(uint32_t code);

}  // namespace velk
