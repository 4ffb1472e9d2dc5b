#pragma once
// The RFC server program: a registered connection, the server functions it serves, and the
// one global server function through which the RFC library hands every incoming call to
// them. There is at most one server application per process.

#include "crfcconn.h"
#include "crfclist.h"
#include "crfcserv.h"

class CRfcServerApp {
public:
    // pConnection (registered with Accept) is not owned. A second application while one
    // exists throws "Only one instance can be created!".
    explicit CRfcServerApp(CRfcConnection* pConnection);
    virtual ~CRfcServerApp();
    virtual void CloseConnection();
    // Called while nothing arrives; the default returns true.
    virtual bool OnIdle();

    CRfcServerApp(const CRfcServerApp&) = delete;
    CRfcServerApp& operator=(const CRfcServerApp&) = delete;

    void SetConnection(CRfcConnection* pConnection);
    CRfcConnection* GetConnection() const { return m_pConnection; }
    RFC_HANDLE GetHandle() const;

    // The function is not owned; it must outlive its registration.
    void AddServerFunction(CRfcServerFunc* pFunction);
    void RemoveServerFunction(int nIndex);
    void RemoveServerFunction(CSTR strName);
    CRfcServerFunc* GetServerFunction(int nIndex) const { return nIndex >= 0 ? m_lstFunctions.GetAt(nIndex) : nullptr; }
    int GetServerFunctionCount() const { return m_lstFunctions.GetSize(); }

    // nThreads below 1: listens and dispatches on the connection until it closes (6).
    // 1 or more: the thread server with that many registrations; 0 when all ended well.
    int Run(int nThreads = 0);
    int DispatchOnce();
    void Invoke(RFC_HANDLE hRfc, CSTR strName);

    // The global server function "%%USER_GLOBAL_SERVER" and its description.
    static RFC_RC Dispatch(RFC_HANDLE hRfc);
    static CSTR DispatchDocu();

    // The number of threads that ended without error.
    int StartThreadServer(int nThreads);
    static int ThreadProc(int nThread);
    static void PrintThreadMessage(int nThread, CSTR strText);
    static void PrintLastError(CSTR strCall, int nThread);
    static void AbortCall(RFC_HANDLE hRfc, CSTR strText);
    // 0 when the SNC partner may call, 99 when it may not or the check failed.
    static int CheckSncPartner(RFC_HANDLE hRfc);

    // The one application, or NULL.
    static CRfcServerApp* GetApplication();
    // Set by Run with threads; it stays set for the life of the process.
    static bool IsMultiThreaded();

protected:
    CRfcConnection* m_pConnection;  // not owned
    CRfcList<CRfcServerFunc> m_lstFunctions;  // not owning
    CRFC_ERROR_INFO m_LastError;

private:
    [[noreturn]] void ThrowRunError();
};

// The built-in answer to RFCPING: no parameters, nothing to do.
class CRfcPingServerFunc : public CRfcServerFunc {
public:
    explicit CRfcPingServerFunc(CSTR strName);
    void Process() override;
    CSTR GetDescription() override;
};
