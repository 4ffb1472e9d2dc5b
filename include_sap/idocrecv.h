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

#include <optional>
#include <string>

#include "crfcserv.h"
#include "protocol.h"
#include "crfctapp.h"

class CIDoc;
class CIDocLink;
class CRfcTableParam;
class CTidManager;

// The per-IDoc hook: greater than 0 commits the IDoc's transaction, 0 or less rolls it back.
// An exception rolls the IDoc back and fails the call toward SAP with SYSTEM_FAILURE and the
// exception's text (IDocs before it stay committed); the link goes on serving, unless the
// database connection is lost.
using ProcessIDocHook = int (*)(CIDoc* pIDoc);
void SetProcessIDocHook(ProcessIDocHook hook);
ProcessIDocHook GetProcessIDocHook();
// While the hook is handed the IDocs of a call: a number of that call, another one for every
// call (so a hook may keep what it read for the IDocs of one call); 0 outside.
unsigned long CurrentIDocCall();
// SAP's code page of that call's field values ("1100"); 1100 outside a call.
const std::string& CurrentIDocCodePage();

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

// The failed calls of each TID, for the line that answers them once a call of the TID goes
// through, are kept in this file as well (and read from it now), where the next process finds
// them; an empty name keeps them in memory only, as without a call.
void KeepFailedCallsIn(const std::string& strFile);

// Why a receive pass ends after a call (thrown as texts by GetIDocsFromR3): the database
// cannot roll back, or its connection is gone. A failed commit fails only its call.
extern const char* const IDOC_COMMIT_FAILED;
extern const char* const IDOC_ROLLBACK_FAILED;
extern const char* const IDOC_DATABASE_LOST;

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

    // Asks the link to end the receive pass once the current dispatch is over (the call is
    // answered first): `reason`, a constant text, is thrown from GetIDocsFromR3. The first
    // reason stays.
    void EndPass(const char* reason);
    const char* GetPassEndReason() const { return m_pPassEndReason; }
    // A link that listens again starts without a reason.
    void ClearPassEnd() { m_pPassEndReason = nullptr; }
    // The request before, and the link's work after it, are over: a call whose failure
    // repeated (its lines left out since its outcome was known) is followed by lines of their
    // own again. The link calls it before each dispatch; the destructor too.
    void EndDispatch();
    // The outcome of the call being dispatched is known. A call of a TID whose failure was
    // said before has its lines held from its check on: they are written, and the lines that
    // follow, unless the call repeats that failure; then they are left out (protocol levels
    // D, I, N and X, and the IDoc trace) until the dispatch ends. The first word stays.
    void OutcomeKnown(bool bRepeatsFailure);
    // Every IDoc of the call of this TID is stored (by this call, or `bAlready` by another
    // one): after failed calls of the TID, one I line says so, and they are forgotten.
    void CallStored(const std::string& strTid, bool bAlready);

private:
    // The record of stored IDocs failed: a lost database connection ends the pass.
    void ReceiptsFailed(const std::string& strWhat);

    CTidManager* m_pTidManager;  // not owned; null: no TID store
    std::string m_strCurrentTid;
    // From the check of a TID whose call failed before, to the next dispatch: the call's
    // lines, held until its outcome is known, and left out when it repeats the failure.
    std::optional<ProtocolLinesHeld> m_repeatHold;
    bool m_bOutcomeKnown = false;
    const char* m_pPassEndReason = nullptr;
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
    // end of its transaction. A call that cannot be taken (malformed tables, an IDoc that
    // cannot be built or converted) is failed toward SAP with its reason and written to the
    // protocol at level E; IDocs committed before stay committed.
    void Process() override;
    // Answers the call: its (unchanged) tables, or SYSTEM_FAILURE with the reason it failed.
    int ReturnCall() override;
    // Refuses tables whose records are not as wide as the function's records, a blank, NUL-
    // holding or repeated DOCNUM, and data records that do not come in groups of one DOCNUM
    // each, in the order of the control records (the groups would be cut into the wrong IDocs).
    void CheckRecordOrder() const;
    // The reason the current call failed; empty while it has not.
    const std::string& GetFailure() const { return m_strFailure; }
    void BuildIDocs();
    void CreateTables(const std::string& strFunctionName);
    void DeleteTables();
    // The next call asks SAP for the tables' field descriptions again.
    void ForgetFieldDescriptions();

private:
    void FetchFieldDescriptions();
    void ProcessIDocs();
    // Fails the call with this reason (the first one stays) and writes it to the protocol.
    void FailCall(const std::string& strReason);
    // Ends the IDoc's transaction; false when it could not (the pass then ends). `strWhy`
    // says why a rollback undoes the IDoc's work; `bQuiet` leaves out the "Rollback" line of
    // a failure that repeats one said before.
    bool EndIDocTransaction(bool bCommit, const std::string& strWhy, bool bQuiet = false);
    // The call in the protocol: "the call of TID ...".
    std::string CallSubject() const;

    std::string m_strFailure;
    CRfcTableParam* m_pDataTable = nullptr;     // owned
    CRfcTableParam* m_pControlTable = nullptr;  // owned
    CIDocLink* m_pLink = nullptr;               // not owned
};
