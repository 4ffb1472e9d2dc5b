#pragma once
// The event log on syslog: the source is the syslog identity; types 1, 2 and 4 become
// LOG_ERR, LOG_WARNING and LOG_INFO. VELK_EVENTLOG_FILE sends the entries to a file
// instead, one line each: "<source> <ERROR|WARNING|INFORMATION> <string>|<string>...",
// with line ends in the strings written as "\n".
#include <cstdint>

namespace velk {

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct EventSource;
using HANDLE_EVENTLOG = EventSource*;

// Null (with the last error set) when the source name is empty.
HANDLE_EVENTLOG RegisterEventSourceA(const char* server, const char* source);
bool ReportEventA(HANDLE_EVENTLOG source, uint16_t type, uint16_t category, uint32_t eventId, void* userSid,
                  uint16_t numStrings, uint32_t dataSize, const char** strings, void* rawData);
bool DeregisterEventSource(HANDLE_EVENTLOG source);

}  // namespace velk
