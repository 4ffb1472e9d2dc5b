#pragma once
// The one RFC connection of a service process: the converter registers through it, the
// sender logs on through it. Constructed before main, destroyed at exit.
#include "crfcconn.h"

extern CRfcConnection g_RfcConnection;
