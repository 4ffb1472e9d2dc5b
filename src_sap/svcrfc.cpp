/*
 * Fills an RFC connection's logon and connect data from the global settings, ahead of the service
 * logging on.
 */
#include "svcrfc.h"

#include <cstring>

#include "idocglob.h"
#include "protocol.h"
#include "settings.h"

CRfcConnection g_RfcConnection;

bool PrepareServiceLogon(CRfcConnection& connection, int traceAbove, bool withSapLogin) {
    CRfcLogonData logon;
    CRfcConnectData options;
    // With SAP logon switched off, the connection is left untouched and the call still succeeds.
    // True is the only result returned.
    if (g_Settings.m_bNoSapLogon) return true;
    g_IDocTrace.SetTrace(DebugLevelValue() > traceAbove);
    WriteProtocol("Read RFC parameters", "I");
    options.m_rstrDestination = g_Settings.m_szSystem;
    logon.m_rstrClient = g_Settings.m_szClient;
    logon.m_rstrUser = g_Settings.m_szSapUser;
    logon.m_rstrPassword = g_Settings.m_szSapPassword;
    logon.m_rstrLanguage = g_Settings.m_szLanguage;
    // This writes back into the global settings. The record version depends only on whether the
    // IDoc version setting is exactly "3".
    g_Settings.m_nIDocRecordVersion = std::strcmp(g_Settings.m_szIDocVersion, "3") == 0 ? 36867 : 36868;
    options.m_nMode = 4;
    if (withSapLogin) options.m_rstrOptions = g_Settings.m_szSapLogin;
    connection.SetLogonData(logon);
    connection.SetConnectData(options);
    return true;
}
