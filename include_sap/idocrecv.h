#pragma once
// Receiving IDocs: the registered server application of a receive link (idle hook and the
// four transactional-RFC hooks) and the server function of "IDOC_INBOUND_ASYNCHRONOUS"
// (4.x records) and "INBOUND_IDOC_PROCESS" (3.x records), which turns the received control
// and data records into IDocs and hands each one to the receiving program in a database
// transaction of its own.
//
// The program supplies the per-IDoc hook (and, optionally, the record of stored IDocs that
// makes a resent TID write nothing twice) by registering them at run time, so the library
// depends on no program.

#include <string>

#include "crfcserv.h"
#include "crfctapp.h"

class CIDoc;
class CIDocLink;
class CRfcTableParam;
class CTidManager;

// The per-IDoc hook: greater than 0 commits the IDoc's transaction, 0 or less rolls it back.
// An exception rolls the IDoc back and fails the whole call toward SAP.
using ProcessIDocHook = int (*)(CIDoc* pIDoc);
void SetProcessIDocHook(ProcessIDocHook hook);
ProcessIDocHook GetProcessIDocHook();

// The record of stored IDocs that a receiving program keeps in its database, beside the data
// it guards, keyed by TID and IDoc number. Every method throws when it cannot answer.
class CIDocReceipts {
public:
    virtual ~CIDocReceipts() = default;
    // True when every IDoc of the TID is stored, by this or another process.
    virtual bool AllStored(const std::string& strTid) = 0;
    // Runs first in the IDoc's transaction: false when the IDoc is stored already (nothing
    // may be written for it again), true once it is recorded.
    virtual bool Begin(const std::string& strTid, const std::string& strIDocNumber, int nIDocCount) = 0;
    // SAP has confirmed the TID and will not send it again.
    virtual void Forget(const std::string& strTid) = 0;
};
// Not owned; null switches the record off.
void SetIDocReceipts(CIDocReceipts* pReceipts);
CIDocReceipts* GetIDocReceipts();

// Thrown (as texts) when an IDoc's transaction cannot be ended.
extern const char* const IDOC_COMMIT_FAILED;
extern const char* const IDOC_ROLLBACK_FAILED;

class CIDocServerApp : public CRfcTransServerApp {
public:
    // Neither is owned. The store records each TID's state.
    CIDocServerApp(CTidManager* pTidManager, CRfcConnection* pConnection);
    ~CIDocServerApp() override;

    // Waits RFCWAIT milliseconds; throws "Service Stop" once the service is to stop.
    bool OnIdle() override;
    // >0 when the TID is done (the TID store says so, or every IDoc of it is stored), 0 to
    // execute it, <0 when neither store can answer (SAP tries again).
    int OnCheckID(char* strTid) override;
    void OnCommit(char* strTid) override;
    void OnRollBack(char* strTid) override;
    void OnConfirmID(char* strTid) override;

    // The TID of the transactional call being dispatched; empty for a call without one.
    const std::string& GetCurrentTid() const { return m_strCurrentTid; }
    void ForgetCurrentTid() { m_strCurrentTid.clear(); }
    CTidManager* GetTidManager() const { return m_pTidManager; }

private:
    CTidManager* m_pTidManager;  // not owned
    std::string m_strCurrentTid;
};

class CIDocOutboundFunc : public CRfcServerFunc {
public:
    // pLink is not owned. Creates the two tables (without field descriptions; the first call
    // asks SAP for them).
    CIDocOutboundFunc(CIDocLink* pLink, const std::string& strFunctionName);
    explicit CIDocOutboundFunc(const std::string& strFunctionName);
    ~CIDocOutboundFunc() override;
    CIDocOutboundFunc(const CIDocOutboundFunc&) = delete;
    CIDocOutboundFunc& operator=(const CIDocOutboundFunc&) = delete;

    void SetLink(CIDocLink* pLink) { m_pLink = pLink; }
    CIDocLink* GetLink() const { return m_pLink; }
    CRfcTableParam* GetDataTable() const { return m_pDataTable; }
    CRfcTableParam* GetControlTable() const { return m_pControlTable; }

    // One call: the IDocs of the tables into the link, then for each IDoc the hook and the
    // end of its transaction.
    void Process() override;
    // Refuses tables whose data records do not come in groups of one DOCNUM each, in the
    // order of the control records (the groups would be cut into the wrong IDocs).
    void CheckRecordOrder() const;
    void BuildIDocs();
    void CreateTables(const std::string& strFunctionName);
    void DeleteTables();

private:
    void FetchFieldDescriptions();
    void ProcessIDocs();

    CRfcTableParam* m_pDataTable = nullptr;     // owned
    CRfcTableParam* m_pControlTable = nullptr;  // owned
    CIDocLink* m_pLink = nullptr;               // not owned
};
