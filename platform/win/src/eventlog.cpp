/*
 * Emulates an event log. A registered source is a heap object holding only its name. Each report
 * joins its strings with '|' after escaping line breaks. With VELK_EVENTLOG_FILE set, the report
 * is appended as one line to that file; otherwise it goes to syslog under the source's name. The
 * syslog identity is process-wide, so a mutex guards switching it between sources.
 */
#include "velk/eventlog.h"

#include "velk/winerror.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace velk {

struct EventSource {
    std::string name;
};

namespace {

std::mutex g_syslogMutex;
std::string g_syslogIdent;  // openlog keeps the pointer: it must stay alive

const char* TypeName(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return "ERROR";
        case EVENTLOG_WARNING_TYPE: return "WARNING";
        default: return "INFORMATION";
    }
}

int Priority(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return LOG_ERR;
        case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
        default: return LOG_INFO;
    }
}

// Keeps each report on a single line. A newline in a string becomes a backslash followed by n; a
// null string gives an empty result.
std::string Escape(const char* s) {
    std::string out;
    for (; s && *s; ++s) {
        if (*s == '\n') out += "\\n";
        else if (*s == '\r') out += "\\r";
        else out += *s;
    }
    return out;
}

}  // namespace

HANDLE_EVENTLOG RegisterEventSourceA(const char*, const char* source) {
    if (!source || !*source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return new EventSource{source};
}

bool ReportEventA(HANDLE_EVENTLOG source, uint16_t type, uint16_t, uint32_t, void*, uint16_t numStrings, uint32_t,
                  const char** strings, void*) {
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::string text;
    for (uint16_t i = 0; i < numStrings; ++i) {
        if (i) text += "|";
        // A null strings array with a nonzero count yields empty fields; for example, three
        // strings give "||".
        text += Escape(strings ? strings[i] : "");
    }
    const char* file = std::getenv("VELK_EVENTLOG_FILE");
    if (file && *file) {
        std::string line = source->name + " " + TypeName(type) + " " + text + "\n";
        // The file is opened for each report and created with mode 0600 if absent. A short write
        // counts as failure.
        int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        return ok;
    }
    // openlog keeps only the ident pointer, so the log is reopened only when the source name
    // differs. The lock is held through the syslog call, so a switch by another thread cannot come
    // between them.
    std::lock_guard lock(g_syslogMutex);
    if (g_syslogIdent != source->name) {
        closelog();
        g_syslogIdent = source->name;
        openlog(g_syslogIdent.c_str(), LOG_PID, LOG_DAEMON);
    }
    syslog(Priority(type), "%s", text.c_str());
    return true;
}

bool DeregisterEventSource(HANDLE_EVENTLOG source) {
    delete source;
    return true;
}

}  // namespace velk
