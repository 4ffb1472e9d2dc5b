#pragma once
// Precondition check in the style of the platform's debug assertion: it reports the
// expression and lets the caller go on. It evaluates to the condition, so a caller that
// must not go on writes `if (!VELK_ASSERT(p != nullptr)) return;` or throws.

namespace velk {
// Writes "Assertion failed: <expr>, file <file>, line <line>" to standard error.
void ReportAssertion(const char* expr, const char* file, int line) noexcept;
inline bool CheckAssertion(bool ok, const char* expr, const char* file, int line) noexcept {
    if (!ok) ReportAssertion(expr, file, line);
    return ok;
}
}  // namespace velk

#define VELK_ASSERT(expr) (::velk::CheckAssertion(static_cast<bool>(expr), #expr, __FILE__, __LINE__))
