#pragma once
// Console helpers in place of the platform's console functions.

namespace velk {

// True when standard input is a terminal.
bool StdinIsTerminal();

// Waits for one key press on the terminal and returns the byte read, without echo.
// Without a terminal it returns -1 at once and never blocks (a service has no console).
int WaitForKeyPress();

}  // namespace velk
