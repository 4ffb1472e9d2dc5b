#pragma once
// The sender's lines about units and types, each written once and then counted
// (repeated_lines.h).
#include <string>

#include "repeated_lines.h"

extern CRepeatedLines g_UnitLines;

// A unit as a subject: its key as read, every part quoted, so that no two units share one.
std::string UnitSubject(const std::string& snummer, const std::string& sdatetime, const std::string& sstation);
