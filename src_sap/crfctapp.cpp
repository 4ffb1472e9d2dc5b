/*
 * Routes the RFC library's transaction callbacks (check, commit, rollback, confirm) to hooks of
 * the running CRfcTransServerApp. The constructor installs four static callbacks. Each one finds
 * the current application by dynamic_cast and does nothing when that is no CRfcTransServerApp.
 * Otherwise it runs the matching hook under one process-wide lock.
 */
#include "crfctapp.h"

#include <cstring>

namespace {

// Held while a hook runs: one hook at a time in the process.
CRfcCriticalSection& TransactionLock() {
    // The lock is allocated once and never deleted, so it stays valid for callbacks that run while
    // statics are destroyed.
    static CRfcCriticalSection* pLock = new CRfcCriticalSection;
    return *pLock;
}

RFC_TID g_Tid;

CRfcTransServerApp* Application() { return dynamic_cast<CRfcTransServerApp*>(CRfcServerApp::GetApplication()); }

}  // namespace

CRfcTransServerApp::CRfcTransServerApp(CRfcConnection* pConnection) : CRfcServerApp(pConnection) {
    RfcInstallTransactionControl(&CheckCallback, &CommitCallback, &RollbackCallback, &ConfirmCallback);
    std::memset(g_Tid, 0, sizeof g_Tid);
}

CRfcTransServerApp::~CRfcTransServerApp() = default;

int CRfcTransServerApp::CheckCallback(RFC_TID strTid) {
    CRfcTransServerApp* pApp = Application();
    // Without a transactional application the check answers -1 and no hook runs.
    if (pApp == nullptr) return -1;
    // The application is looked up before locking, so the lock covers only the hook itself.
    CRfcLockGuard guard(TransactionLock());
    return pApp->OnCheckID(strTid);
}

void CRfcTransServerApp::CommitCallback(RFC_TID strTid) {
    CRfcTransServerApp* pApp = Application();
    if (pApp == nullptr) return;
    CRfcLockGuard guard(TransactionLock());
    pApp->OnCommit(strTid);
}

void CRfcTransServerApp::RollbackCallback(RFC_TID strTid) {
    CRfcTransServerApp* pApp = Application();
    if (pApp == nullptr) return;
    CRfcLockGuard guard(TransactionLock());
    pApp->OnRollBack(strTid);
}

void CRfcTransServerApp::ConfirmCallback(RFC_TID strTid) {
    CRfcTransServerApp* pApp = Application();
    if (pApp == nullptr) return;
    CRfcLockGuard guard(TransactionLock());
    pApp->OnConfirmID(strTid);
}
