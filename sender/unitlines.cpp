/*
 * Keeps the process-wide record of unit lines and turns a unit's three key parts into one subject
 * text.
 */
#include "unitlines.h"

CRepeatedLines g_UnitLines;

std::string UnitSubject(const std::string& snummer, const std::string& sdatetime, const std::string& sstation) {
    auto quoted = [](const std::string& v) {
        std::string out = "'";
        // Doubling each quote, so a'b becomes 'a''b', keeps the boundaries between the three
        // adjoining quoted parts unambiguous.
        for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    return "unit " + quoted(snummer) + quoted(sdatetime) + quoted(sstation);
}
