#pragma once
// Texts thrown as const char* must outlive the throw. The RFC library's exception names live
// only until the next call on their handle, so a name is copied here before it is thrown.
// Internal to the class library's sources.

#include <array>
#include <string>

#include "crfcstrn.h"

// A copy of strText that stays valid until this thread has kept eight more texts.
inline CSTR RfcKeepText(CSTR strText) {
    thread_local std::array<std::string, 8> texts;
    thread_local unsigned next = 0;
    std::string& slot = texts[next++ % texts.size()];
    slot = strText ? strText : "";
    return slot.c_str();
}
