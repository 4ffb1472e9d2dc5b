/*
 * Defines the single service settings record and reads its debug level as a number.
 */
#include "settings.h"

#include <cstdlib>

CServiceSettings g_Settings;

int DebugLevelValue() { return std::atoi(g_Settings.m_szDebugLevel); }
