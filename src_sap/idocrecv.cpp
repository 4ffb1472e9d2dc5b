#include "idocrecv.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "crfcclnt.h"
#include "crfcconn.h"
#include "crfctabl.h"
#include "dbconnection.h"
#include "failedcalls.h"
#include "idocdoc.h"
#include "idocglob.h"
#include "idoclink.h"
#include "idoctid.h"
#include "protocol.h"
#include "repeated_lines.h"
#include "service_shell.h"
#include "settings.h"
#include "velk/rfc/codepage.h"

const char* const IDOC_COMMIT_FAILED = "CIDocOutboundFunc::Process: the commit of an IDoc failed";
const char* const IDOC_ROLLBACK_FAILED = "CIDocOutboundFunc::Process: the rollback of an IDoc failed";
const char* const IDOC_DATABASE_LOST = "The connection to the database is lost";

namespace {

ProcessIDocHook g_processIDoc = nullptr;
CIDocReceipts* g_pReceipts = nullptr;
unsigned long g_nCalls = 0;        // calls whose IDocs were handed to the hook
unsigned long g_nCurrentCall = 0;  // while they are: that call's number
std::string g_strCallCodePage = velk::rfc::kDefaultCodePage;

constexpr const char* kIDocProcess = "INBOUND_IDOC_PROCESS";
constexpr const char* kIDocAsync = "IDOC_INBOUND_ASYNCHRONOUS";

std::string TidText(const char* strTid) { return strTid ? std::string(strTid, strnlen(strTid, RFC_TID_LEN)) : ""; }

// The text of a field of a table row, checked against the row's length.
std::string FieldText(const CRfcTableParam& table, int nRow, const RFC_FIELD_INFO& field) {
    if (field.nOffset < 0 || field.nLength < 0 || field.nOffset + static_cast<long long>(field.nLength) > table.GetLength())
        RaiseIDocError(std::string("CIDocOutboundFunc: field lies outside the record, ") + field.szName);
    const char* pRow = static_cast<const char*>(table.GetRow(nRow));
    if (pRow == nullptr) RaiseIDocError("CIDocOutboundFunc: a record of the call is missing");
    return std::string(pRow + field.nOffset, static_cast<std::size_t>(field.nLength));
}

const RFC_FIELD_INFO& RequiredField(const CRfcTableParam& table, const char* strName) {
    const RFC_FIELD_INFO* p = table.GetFieldInfo(strName);
    if (p == nullptr)
        RaiseIDocError(std::string("CIDocOutboundFunc: field not found in ") +
                       static_cast<const char*>(table.GetParamName()) + ", " + strName);
    return *p;
}

[[noreturn]] void RaiseOrder(const std::string& message, const std::string& strNumber) {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    e.m_strIDocNumber = strNumber;
    RaiseIDocError(e);
}

// What the exception being handled says, on one line.
std::string CurrentReason() {
    std::string reason;
    try {
        throw;
    } catch (const IDOC_ERROR_INFO& e) {
        reason = DescribeIDocError(e);
    } catch (const RFC_ERROR_INFO& e) {
        reason = std::string("RFC error ") + std::string(e.key, strnlen(e.key, sizeof e.key)) + ": " +
                 std::string(e.message, strnlen(e.message, sizeof e.message));
    } catch (const char* text) {
        reason = DescribeDatabaseError(text);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "an unknown error";
    }
    for (char& c : reason)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    return reason;
}

bool DatabaseLost() { return g_pDbConnection != nullptr && g_pDbConnection->IsConnectionLost(); }

std::string CallName(const std::string& tid) { return tid.empty() ? "the call" : "the call of TID " + tid; }

// A call that fails again when SAP sends it again (a poison IDoc): its failure, and the
// rollback before it, are written once, then counted.
CRepeatedLines g_FailedCalls;
// What a call writes per IDoc: failures, errors and warnings stay.
constexpr const char* kRepeatedCallLevels = "DINX";

// The failed calls of each TID until a call of it goes through, for the line that says so.
CFailedCallCounts g_FailedCallCounts;

}  // namespace

void SetProcessIDocHook(ProcessIDocHook hook) { g_processIDoc = hook; }
ProcessIDocHook GetProcessIDocHook() { return g_processIDoc; }
void SetIDocReceipts(CIDocReceipts* pReceipts) { g_pReceipts = pReceipts; }
CIDocReceipts* GetIDocReceipts() { return g_pReceipts; }
unsigned long CurrentIDocCall() { return g_nCurrentCall; }
void KeepFailedCallsIn(const std::string& strFile) { g_FailedCallCounts.UseFile(strFile); }
const std::string& CurrentIDocCodePage() { return g_strCallCodePage; }

// ---- CIDocServerApp ----

CIDocServerApp::CIDocServerApp(CTidManager* pTidManager, CRfcConnection* pConnection)
    : CRfcTransServerApp(pConnection), m_pTidManager(pTidManager) {}

CIDocServerApp::~CIDocServerApp() { EndDispatch(); }

bool CIDocServerApp::OnIdle() {
    if (!WaitOrStop(g_Settings.m_nWait)) throw "Service Stop";
    return true;
}

int CIDocServerApp::OnCheckID(char* strTid) {
    const std::string tid = TidText(strTid);
    // SAP sends a failed call again and again (a poison IDoc): the lines of each IDoc and the
    // trace were written at its first failure, and are held until the call's outcome tells
    // whether it repeats that failure; its failure line is counted meanwhile.
    EndDispatch();
    if (!tid.empty() && g_FailedCalls.Known(CallName(tid), "failure")) {
        m_repeatHold.emplace(kRepeatedCallLevels);
        g_IDocTrace.HoldLines();
    }
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine("Start Function 'OnCheckID'      TID = " + tid);
    m_strCurrentTid = tid;
    if (m_pTidManager != nullptr) {
        const int nState = m_pTidManager->Check(tid.c_str());
        if (nState == 1) {
            g_IDocTrace.WriteLine("TID " + tid + " is done already");
            CallStored(tid, true);
            return 1;
        }
        if (nState != 0) {
            OutcomeKnown(false);
            g_IDocTrace.WriteLine(TID_CHECK_UPDATE_FAILED);
            return -1;
        }
    }
    if (g_pReceipts == nullptr) return 0;
    try {
        const bool bStored = g_pReceipts->AllStored(tid);
        if (!bStored) return 0;
        g_IDocTrace.WriteLine("Every IDoc of TID " + tid + " is stored already");
        if (m_pTidManager != nullptr && m_pTidManager->Update(tid.c_str(), CTidManager::EXECUTED) != 0)
            g_IDocTrace.WriteLine(TID_EXECUTED_UPDATE_FAILED);
        CallStored(tid, true);
        return 1;
    } catch (...) {
        // Neither executed nor skipped: SAP sends the TID again later.
        ReceiptsFailed("The record of stored IDocs cannot be read for TID " + tid + ": " + CurrentReason());
        // A failed call as much as one whose IDoc failed: the call that stores it answers this line.
        if (!tid.empty()) g_FailedCallCounts.Count(tid, 'E');
        return -1;
    }
}

void CIDocServerApp::EndDispatch() {
    m_repeatHold.reset();  // held lines whose outcome was never told are written
    g_IDocTrace.ReleaseLines();
    m_bOutcomeKnown = false;
}

void CIDocServerApp::OutcomeKnown(bool bRepeatsFailure) {
    if (!m_repeatHold || m_bOutcomeKnown) return;
    m_bOutcomeKnown = true;
    if (bRepeatsFailure) {
        m_repeatHold->Drop();
        g_IDocTrace.DropLines();
    } else {
        m_repeatHold->Release();
        g_IDocTrace.ReleaseLines();
    }
}

void CIDocServerApp::CallStored(const std::string& strTid, bool bAlready) {
    OutcomeKnown(false);
    if (strTid.empty()) return;
    // Its next failure is news again.
    g_FailedCalls.Forget(CallName(strTid));
    const CFailedCallCounts::Failures failed = g_FailedCallCounts.Peek(strTid);
    if (failed.calls == 0) return;
    // The protocol's last word on the TID was its failure, maybe written by the process before:
    // an operator would take its IDocs for lost. So the line goes wherever the failures' lines
    // went, and they are forgotten only once it is written.
    const std::string line = "IDocs of " + CallName(strTid) + " are stored" + (bAlready ? " already" : "") +
                             " after " + std::to_string(failed.calls) +
                             (failed.calls == 1 ? " failed call" : " failed calls");
    g_IDocTrace.WriteLine(line);
    const char answered[2] = {failed.level ? failed.level : 'E', '\0'};
    WriteProtocolAnswer(line.c_str(), "I", answered);
    g_FailedCallCounts.Take(strTid);
}

void CIDocServerApp::EndPass(const char* reason) {
    if (m_pPassEndReason == nullptr) m_pPassEndReason = reason;
}

void CIDocServerApp::ReceiptsFailed(const std::string& strWhat) {
    OutcomeKnown(false);
    g_IDocTrace.WriteLine(strWhat);
    WriteProtocol(strWhat.c_str(), "E");
    if (g_pDbConnection != nullptr) g_pDbConnection->EndTransaction(false, false, strWhat);
    if (DatabaseLost()) EndPass(IDOC_DATABASE_LOST);
}

void CIDocServerApp::OnCommit(char* strTid) {
    const std::string tid = TidText(strTid);
    g_IDocTrace.WriteLine("Start Function 'OnCommit'      TID = " + tid);
    if (m_pTidManager != nullptr && m_pTidManager->Update(tid.c_str(), CTidManager::EXECUTED) != 0)
        g_IDocTrace.WriteLine(TID_COMMIT_UPDATE_FAILED);
}

void CIDocServerApp::OnRollBack(char* strTid) {
    const std::string tid = TidText(strTid);
    g_IDocTrace.WriteLine("Start Function 'OnRollBack'      TID = " + tid);
    if (m_pTidManager != nullptr && m_pTidManager->Update(tid.c_str(), CTidManager::ROLLBACK) != 0)
        g_IDocTrace.WriteLine(TID_ROLLBACK_UPDATE_FAILED);
}

void CIDocServerApp::OnConfirmID(char* strTid) {
    const std::string tid = TidText(strTid);
    g_IDocTrace.WriteLine("Start Function 'OnConfirmID'      TID = " + tid);
    if (m_pTidManager != nullptr && m_pTidManager->Update(tid.c_str(), CTidManager::CONFIRMED) != 0)
        g_IDocTrace.WriteLine(TID_CONFIRM_UPDATE_FAILED);
    if (g_pReceipts == nullptr) return;
    try {
        g_pReceipts->Forget(tid);
    } catch (...) {
        // The rows stay; they only make the record larger.
        ReceiptsFailed("The record of stored IDocs keeps TID " + tid + ": " + CurrentReason());
    }
}

// ---- CIDocOutboundFunc ----

CIDocOutboundFunc::CIDocOutboundFunc(CIDocLink* pLink, const std::string& strFunctionName)
    : CRfcServerFunc(strFunctionName.c_str(), false, nullptr, nullptr), m_pLink(pLink) {
    CreateTables(strFunctionName);
}

CIDocOutboundFunc::CIDocOutboundFunc(const std::string& strFunctionName)
    : CIDocOutboundFunc(nullptr, strFunctionName) {}

CIDocOutboundFunc::~CIDocOutboundFunc() {
    try {
        DeleteTables();
    } catch (...) {
        // reported to the RFC trace; a destructor cannot pass it on
    }
}

void CIDocOutboundFunc::CreateTables(const std::string& strFunctionName) {
    const char* strData = nullptr;
    const char* strControl = nullptr;
    int nData = 0, nControl = 0;
    if (strFunctionName == kIDocAsync) {
        strData = "IDOC_DATA_REC_40", nData = 1063, strControl = "IDOC_CONTROL_REC_40", nControl = 524;
    } else if (strFunctionName == kIDocProcess) {
        strData = "IDOC_DATA", nData = 1055, strControl = "IDOC_CONTROL", nControl = 464;
    } else {
        return;
    }
    try {
        m_pDataTable = new CRfcTableParam(strData, nData);
        AddTable(*m_pDataTable);
        m_pDataTable->Create();
        m_pControlTable = new CRfcTableParam(strControl, nControl);
        AddTable(*m_pControlTable);
        m_pControlTable->Create();
    } catch (...) {
        try {
            DeleteTables();
        } catch (...) {
        }
        RaiseIDocError("CIDocOutboundFunc constructor: Failure to create tables");
    }
}

void CIDocOutboundFunc::DeleteTables() {
    if (m_pControlTable) m_pControlTable->Clear();
    if (m_pDataTable) m_pDataTable->Clear();
    if (m_pControlTable) {
        RemoveTable(m_pControlTable->GetParamName());
        m_pControlTable->Delete();
        delete m_pControlTable;
        m_pControlTable = nullptr;
    }
    if (m_pDataTable) {
        RemoveTable(m_pDataTable->GetParamName());
        m_pDataTable->Delete();
        delete m_pDataTable;
        m_pDataTable = nullptr;
    }
}

void CIDocOutboundFunc::ForgetFieldDescriptions() {
    const std::string name = static_cast<const char*>(GetFunctionName());
    DeleteTables();
    CreateTables(name);
}

void CIDocOutboundFunc::FetchFieldDescriptions() {
    CRfcConnection* pConnection = GetServerApp() ? GetServerApp()->GetConnection() : nullptr;
    if (pConnection == nullptr) pConnection = GetConnection();
    CRfcClientFunc function(pConnection, GetFunctionName(), true);
    CRfcTableParam* pControl = function.GetTable(0);
    CRfcTableParam* pData = function.GetTable(1);
    if (pControl == nullptr || pData == nullptr)
        RaiseIDocError(std::string("CIDocOutboundFunc: SAP describes no control and data tables for ") +
                       static_cast<const char*>(GetFunctionName()));
    m_pControlTable->CopyAllFieldInfo(*pControl);
    m_pDataTable->CopyAllFieldInfo(*pData);
}

void CIDocOutboundFunc::Process() {
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine(std::string("Start Function: ") + static_cast<const char*>(GetFunctionName()));
    m_strFailure.clear();
    if (m_pLink == nullptr || m_pControlTable == nullptr || m_pDataTable == nullptr)
        RaiseIDocError("CIDocOutboundFunc::Process: the function belongs to no receive link");
    if (GetProcessIDocHook() == nullptr)
        RaiseIDocError("CIDocOutboundFunc::Process: the program registered no per-IDoc hook");
    // An RFC error here means SAP's connection is gone: it ends the pass.
    if (m_pControlTable->GetFieldCount() == 0) FetchFieldDescriptions();
    // Whatever becomes of the call, it is answered and the link's work is done.
    m_pLink->SetCallDone(true);
    CIDocServerApp* pApp = m_pLink->GetServerApp();
    const std::string tid = pApp ? pApp->GetCurrentTid() : std::string();
    // A call that leaves without having told its outcome (an error passing through) does not
    // repeat the failure said before.
    struct Outcome {
        CIDocServerApp* pApp;
        ~Outcome() {
            if (pApp != nullptr) pApp->OutcomeKnown(false);
        }
    } outcome{pApp};
    m_pLink->SetReceivingFunction(this);
    try {
        CheckRecordOrder();
        BuildIDocs();
    } catch (const RFC_ERROR_INFO&) {
        m_pLink->SetReceivingFunction(nullptr);
        throw;
    } catch (...) {
        m_pLink->SetReceivingFunction(nullptr);
        FailCall("IDocs of " + CallName(tid) + " refused: " + CurrentReason());
        // What the link holds may be why: the next call takes SAP's layouts afresh, as the
        // first one did.
        m_pLink->RenewLayoutsAtNextCall();
        return;
    }
    m_pLink->SetReceivingFunction(nullptr);
    m_pDataTable->Clear();
    m_pControlTable->Clear();
    ProcessIDocs();
    if (!m_strFailure.empty()) m_pLink->RenewLayoutsAtNextCall();
}

int CIDocOutboundFunc::ReturnCall() {
    if (m_strFailure.empty()) return CRfcServerFunc::ReturnCall();
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL ||
        RfcRaiseSystemFailure(hRfc, velk::rfc::ToSapMarked(m_strFailure, SapCodePageOf(hRfc)).c_str()) != RFC_OK)
        g_IDocTrace.WriteLine("The failure of the call could not be sent: " + m_strFailure);
    return 0;
}

std::string CIDocOutboundFunc::CallSubject() const {
    CIDocServerApp* pApp = m_pLink->GetServerApp();
    return CallName(pApp ? pApp->GetCurrentTid() : std::string());
}

void CIDocOutboundFunc::FailCall(const std::string& strReason) {
    const std::string subject = CallSubject();
    CIDocServerApp* pApp = m_pLink->GetServerApp();
    if (pApp != nullptr) pApp->OutcomeKnown(g_FailedCalls.Repeats(subject, "failure", strReason));
    g_IDocTrace.WriteLine(strReason);
    g_FailedCalls.Line(subject, "failure", strReason, "E");
    if (!m_strFailure.empty()) return;
    m_strFailure = strReason;
    if (pApp != nullptr && !pApp->GetCurrentTid().empty()) g_FailedCallCounts.Count(pApp->GetCurrentTid(), 'E');
}

void CIDocOutboundFunc::CheckRecordOrder() const {
    const RFC_FIELD_INFO& controlNumber = RequiredField(*m_pControlTable, "DOCNUM");
    const RFC_FIELD_INFO& dataNumber = RequiredField(*m_pDataTable, "DOCNUM");
    const int c = m_pControlTable->GetRowCount();
    const int d = m_pDataTable->GetRowCount();
    // Records of another width would be padded or cut into fields they do not hold.
    const RFC_HANDLE hRfc = GetHandle();
    for (const CRfcTableParam* pTable : {m_pControlTable, m_pDataTable}) {
        if (hRfc == RFC_HANDLE_NULL || pTable->GetRowCount() == 0) continue;
        const unsigned width = RfcReceivedTableWidth(hRfc, pTable->GetParamName());
        if (width != 0 && width != static_cast<unsigned>(pTable->GetLength()))
            RaiseIDocError(std::string("CIDocOutboundFunc: the records of ") +
                           static_cast<const char*>(pTable->GetParamName()) + " came " + std::to_string(width) +
                           " characters wide; a record is " + std::to_string(pTable->GetLength()));
    }
    for (int k = 0; k < c; ++k) {
        const std::string number = TrimmedTrailingBlanks(FieldText(*m_pControlTable, k, controlNumber));
        if (number.find_first_not_of(' ') == std::string::npos)
            RaiseOrder("CIDocOutboundFunc: control record " + std::to_string(k + 1) + " has a blank DOCNUM", number);
        if (number.find('\0') != std::string::npos)
            RaiseOrder("CIDocOutboundFunc: the DOCNUM of control record " + std::to_string(k + 1) +
                           " holds a NUL byte",
                       "");
    }
    // Every control record is an IDoc of its own: one DOCNUM twice, even side by side, would
    // merge two IDocs into one, and a control record without data records would vanish.
    std::set<std::string> numbers;
    for (int k = 0; k < c; ++k) {
        const std::string number = TrimmedTrailingBlanks(FieldText(*m_pControlTable, k, controlNumber));
        if (!numbers.insert(number).second)
            RaiseOrder("CIDocOutboundFunc: DOCNUM " + number + " comes twice in one call", number);
    }
    int i = 0;
    int k = 0;
    for (; i < d; ++k) {
        const std::string first = TrimmedTrailingBlanks(FieldText(*m_pDataTable, i, dataNumber));
        if (k >= c)
            RaiseOrder("CIDocOutboundFunc: more groups of data records than control records; data record " +
                           std::to_string(i + 1) + " belongs to no control record",
                       first);
        const std::string number = TrimmedTrailingBlanks(FieldText(*m_pControlTable, k, controlNumber));
        if (first != number)
            RaiseOrder("CIDocOutboundFunc: data record " + std::to_string(i + 1) + " has DOCNUM " + first +
                           ", but control record " + std::to_string(k + 1) + " has " + number,
                       number);
        while (i < d && TrimmedTrailingBlanks(FieldText(*m_pDataTable, i, dataNumber)) == number) ++i;
    }
    if (k < c) {
        const std::string number = TrimmedTrailingBlanks(FieldText(*m_pControlTable, k, controlNumber));
        RaiseOrder("CIDocOutboundFunc: control record " + std::to_string(k + 1) + " (DOCNUM " + number +
                       ") has no data records",
                   number);
    }
}

void CIDocOutboundFunc::BuildIDocs() {
    const int c = m_pControlTable->GetRowCount();
    const int d = m_pDataTable->GetRowCount();
    g_IDocTrace.WriteLine("Total number of IDocs received:  " + std::to_string(c));
    g_IDocTrace.WriteEmptyLines(2);

    const RFC_FIELD_INFO& controlNumber = RequiredField(*m_pControlTable, "DOCNUM");
    const RFC_FIELD_INFO& dataNumber = RequiredField(*m_pDataTable, "DOCNUM");
    const RFC_FIELD_INFO& idocType = RequiredField(*m_pControlTable, "IDOCTYP");
    const RFC_FIELD_INFO& extension = RequiredField(*m_pControlTable, "CIMTYP");
    const RFC_FIELD_INFO& release = RequiredField(*m_pControlTable, "DOCREL");
    const RFC_FIELD_INFO* pDocType = m_pControlTable->GetFieldInfo("DOCTYP");
    const int nDataLength = m_pDataTable->GetLength();
    const int nControlLength = m_pControlTable->GetLength();

    int used = 0;
    for (int k = 0; used < d; ++k) {
        const std::string number = TrimmedTrailingBlanks(FieldText(*m_pControlTable, k, controlNumber));
        const std::string type = FieldText(*m_pControlTable, k, idocType);
        const std::string ext = FieldText(*m_pControlTable, k, extension);
        const std::string rel = FieldText(*m_pControlTable, k, release);
        std::unique_ptr<CIDoc> pIDoc =
            pDocType ? std::make_unique<CIDoc>(FieldText(*m_pControlTable, k, *pDocType), type, ext, rel, *m_pLink)
                     : std::make_unique<CIDoc>(type, ext, rel, *m_pLink);
        pIDoc->SetIDocNumber(number);
        pIDoc->SetNumbered(1);  // SAP's segment numbers stand
        g_IDocTrace.WriteLine("IDoc number of received IDoc:  " + number);

        CRfcTableParam& data = *pIDoc->GetDataTable();
        do {
            std::memcpy(data.AppendEmptyRow(), m_pDataTable->GetRow(used), static_cast<std::size_t>(nDataLength));
            ++used;
        } while (used < d && TrimmedTrailingBlanks(FieldText(*m_pDataTable, used, dataNumber)) == number);
        std::memcpy(pIDoc->GetControlTable()->AppendEmptyRow(), m_pControlTable->GetRow(k),
                    static_cast<std::size_t>(nControlLength));
        pIDoc->BuildSegmentAccessTable();
        m_pLink->AppendIDoc(std::move(pIDoc));
    }
}

bool CIDocOutboundFunc::EndIDocTransaction(bool bCommit, const std::string& strWhy, bool bQuiet) {
    CDbConnection* pDb = g_pDbConnection;
    if (pDb->EndTransaction(bCommit, bQuiet, strWhy)) return true;
    // A connection that cannot even roll back must not carry the next IDoc: the pass ends,
    // and its end disconnects (and so rolls back) and connects anew.
    if (!bCommit || !pDb->EndTransaction(false)) m_pLink->GetServerApp()->EndPass(IDOC_ROLLBACK_FAILED);
    return false;
}

void CIDocOutboundFunc::ProcessIDocs() {
    CDbConnection* pDb = g_pDbConnection;
    const int n = m_pLink->GetNumberOfIDocs();
    CIDocServerApp* pApp = m_pLink->GetServerApp();
    const std::string tid = pApp ? pApp->GetCurrentTid() : std::string();
    if (n > 0 && (pDb == nullptr || pApp == nullptr)) {
        FailCall("IDocs of " + CallName(tid) + " refused: no database connection");
        return;
    }
    // The IDocs' field values are in SAP's code page, which the caller's connection tells.
    const std::string codePage = SapCodePageOf(GetHandle());
    if (n > 0 && velk::rfc::IconvCodePage(codePage) == nullptr) {
        FailCall("IDocs of " + CallName(tid) + " refused: SAP's code page " + codePage + " is not known here (known: " +
                 velk::rfc::KnownCodePages() + ")");
        return;
    }
    struct CallScope {
        explicit CallScope(const std::string& strCodePage) {
            g_nCurrentCall = ++g_nCalls;
            g_strCallCodePage = strCodePage;
        }
        ~CallScope() {
            g_nCurrentCall = 0;
            g_strCallCodePage = velk::rfc::kDefaultCodePage;
        }
    } scope(codePage);
    // A call without a TID cannot be recognised when it comes again.
    CIDocReceipts* pReceipts = tid.empty() ? nullptr : g_pReceipts;
    const ProcessIDocHook hook = GetProcessIDocHook();
    for (int i = 0; i < n; ++i) {
        CIDoc* pIDoc = m_pLink->GetIDoc(static_cast<unsigned>(i));
        const std::string number = pIDoc->GetIDocNumber();
        const std::string what = "IDoc " + number + " of " + CallName(tid);
        int nResult = 0;
        bool bStored = false;
        try {
            bStored = pReceipts != nullptr && !pReceipts->Begin(tid, number, n);
            if (!bStored) nResult = hook(pIDoc);
        } catch (...) {
            // The IDoc's rows go, and the call fails: SAP keeps its IDocs and sends them
            // again; those before it stay committed and are recognised then.
            const std::string line = what + " failed: " + CurrentReason();
            const bool bRepeats = g_FailedCalls.Repeats(CallSubject(), "failure", line);
            // Told before the rollback, so that the lines the call held keep their place.
            pApp->OutcomeKnown(bRepeats);
            EndIDocTransaction(false, what + " failed", bRepeats);
            if (DatabaseLost()) pApp->EndPass(IDOC_DATABASE_LOST);
            FailCall(line);
            return;
        }
        if (bStored) {
            g_IDocTrace.WriteLine("IDoc " + number + " of TID " + tid + " is stored already");
            if (!EndIDocTransaction(false, what + " is stored already")) {  // the check wrote nothing
                FailCall(what + ": " + IDOC_ROLLBACK_FAILED);
                return;
            }
        } else if (!EndIDocTransaction(nResult > 0, "no rule of " + what + " took a segment")) {
            if (DatabaseLost()) pApp->EndPass(IDOC_DATABASE_LOST);
            const std::string diagnostic = LastDatabaseDiagnostic();
            FailCall(what + " failed: " + (nResult > 0 ? IDOC_COMMIT_FAILED : IDOC_ROLLBACK_FAILED) +
                     (diagnostic.empty() ? "" : " (" + diagnostic + ")"));
            return;
        }
    }
    if (pApp != nullptr) pApp->CallStored(tid, false);
}
