#include "svcrfc.h"

CRfcConnection g_RfcConnection;
