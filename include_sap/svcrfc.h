#pragma once
// The one RFC connection of a service process: the converter registers through it, the
// sender logs on through it. Constructed before main, destroyed at exit.
#include "crfcconn.h"

extern CRfcConnection g_RfcConnection;

// What both services do before they log on: copies the SAP logon of the service settings into
// `connection` (destination, client, user, password, language, mode 4, and SAPLOGIN as the
// connection options when `withSapLogin`), sets the IDoc record version and switches the IDoc
// trace on above DEBUGLEVEL `traceAbove`. Does nothing when there is no SAP logon (-n).
// Always true.
bool PrepareServiceLogon(CRfcConnection& connection, int traceAbove, bool withSapLogin);
