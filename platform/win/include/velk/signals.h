#pragma once
// Console control and service stop requests from signals. A sigwait thread plays the
// system's handler thread: SIGINT is CTRL_C_EVENT, SIGQUIT CTRL_BREAK_EVENT and SIGTERM
// stops too (delivered as CTRL_C_EVENT). Once a service control handler is registered,
// each of them is a SERVICE_CONTROL_STOP for it instead.
#include <cstdint>

namespace velk {

constexpr uint32_t CTRL_C_EVENT = 0;
constexpr uint32_t CTRL_BREAK_EVENT = 1;
constexpr uint32_t CTRL_CLOSE_EVENT = 2;

using PHANDLER_ROUTINE = bool (*)(uint32_t ctrlType);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread and starts the handler thread.
// Call it first in main, before any other thread exists, so every thread inherits the
// mask. Later calls do nothing.
void StartSignalThread();

// Adds (add = true) or removes a console control handler. Handlers run on the signal
// thread, the last added first; when none returns true the signal takes its default
// action and ends the process.
bool SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, bool add);

// Routes stop signals to `handler` as control code 1 (null: back to console handling).
void SetServiceControlRoute(LPHANDLER_FUNCTION handler);

// Runs `command` through /bin/sh -c with the default signal mask and dispositions
// (the process mask blocks the stop signals) and waits for it. Returns the wait status,
// or -1 when it could not be started.
int RunShellCommand(const char* command);

}  // namespace velk
