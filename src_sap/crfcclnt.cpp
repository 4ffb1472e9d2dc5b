/*
 * Implements a client-side RFC function that sends its import and table parameters to SAP and
 * takes back exports, tables and an exception name. A constructor with auto-creation asks the
 * connection for the function's interface and then owns the parameters that query adds. Call,
 * Receive and CallReceive carry out plain calls. CreateTransID, IndirectCall and ConfirmTransID
 * carry out transactional calls and share the global rfcTID under one process-wide lock. Write and
 * Read store the interface in a description file and rebuild it from one. Failures are thrown,
 * either as string literals or as CRFC_ERROR_INFO objects.
 */
#include "crfcclnt.h"

#include <cstring>
#include <memory>
#include <new>

#include "crfcconn.h"
#include "crfcintf.h"
#include "crfcpers.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "velk/assert.h"

// The one transaction ID of the process: CreateTransID fills it, IndirectCall refuses to run while
// it is empty, and ConfirmTransID confirms it; the library calls that use it run under ClientLock.
RFC_TID rfcTID = {};

namespace {

// Thrown as plain string pointers, like the other failures here that are not errors reported by
// the RFC library.
constexpr CSTR kInvalidHandle = "Invalid RFC Handle";
constexpr CSTR kNoMemory = "Failed to allocate memory!";

// Allocated on the first call and never freed, so the lock is never destroyed while static
// destructors run; function-local static initialisation is thread-safe.
CRfcCriticalSection& ClientLock() {
    static CRfcCriticalSection* pLock = new CRfcCriticalSection;
    return *pLock;
}

// Writes a trace header followed by the line text and the function name.
void TraceEntry(CSTR strLine, CSTR strName) {
    RfcTrace().WriteHeader();
    RfcTrace().Write(strLine);
    RfcTrace().Write(strName);
}

// A TID names files of the IDoc library: exactly 24 upper-case hexadecimal digits.
bool IsValidTid(const char* tid) {
    for (int i = 0; i < RFC_TID_LEN; ++i) {
        const char c = tid[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    // The loop stops after RFC_TID_LEN characters, so the string must end right there: an ID
    // longer than 24 digits is refused as well.
    return tid[RFC_TID_LEN] == '\0';
}

}  // namespace

CRfcClientFunc::CRfcClientFunc(CRfcConnection* pConnection, CSTR strName, bool bAutoCreate)
    : CRfcFunction(pConnection, strName), m_bOwnsParams(0), m_rstrInterfaceRelease(nullptr) {
    // Without auto-creation the caller supplies the parameters; m_bOwnsParams stays 0, so the
    // destructor leaves them alone.
    if (!bAutoCreate) return;
    // Parameters the query added before it failed die with the half-built function.
    try {
        // The query object is only needed while it is being built and is deleted when pQuery
        // leaves scope; the parameters it added stay with this function. A null from the nothrow
        // allocation is turned into a throw so that the catch below cleans up.
        std::unique_ptr<CRfcGetFuncInterface> pQuery(new (std::nothrow)
                                                         CRfcGetFuncInterface(this, GetFunctionName(), pConnection));
        if (!pQuery) throw "Auto-creation of client function object failed";
    } catch (...) {
        DeleteAutoCreatedParams();
        throw;
    }
    // Set only after the query has succeeded, so a constructor that throws never leaves the
    // destructor to delete parameters a second time.
    m_bOwnsParams = 1;
}

CRfcClientFunc::~CRfcClientFunc() {
    if (m_bOwnsParams) DeleteAutoCreatedParams();
}

// Builds the import and table arrays that are sent, and is shared by Call and IndirectCall. A
// missing array is treated as an allocation failure and thrown before CheckTables runs.
void CRfcClientFunc::PrepareSend() {
    SetUpImports(0);
    SetUpTables();
    const bool bImp = VELK_ASSERT(m_pImpStructs != NULL);
    const bool bTab = VELK_ASSERT(m_pTabStructs != NULL);
    if (!bImp || !bTab) throw kNoMemory;
    CheckTables();
}

// Only sends: the results must be fetched with Receive. It returns 0 on success, and every failure
// is thrown.
int CRfcClientFunc::Call() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    TraceEntry("CRfcClientFunc::Call called", GetFunctionName());
    PrepareSend();
    if (RfcCall(hRfc, GetFunctionName(), m_pImpStructs, m_pTabStructs) != RFC_OK) {
        // The error object is built right after the failed RfcCall, before the trace line is
        // written, and is thrown by value.
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcClientFunc::Call call to RfcCall() failed", GetFunctionName());
        throw error;
    }
    return 0;
}

// ppException is passed on to ReceiveResult, together with the trace text it uses if RfcReceive
// fails.
int CRfcClientFunc::Receive(char** ppException) {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    TraceEntry("CRfcClientFunc::Receive called", GetFunctionName());
    SetUpExports();
    SetUpTables();
    const bool bExp = VELK_ASSERT(m_pExpStructs != NULL);
    const bool bTab = VELK_ASSERT(m_pTabStructs != NULL);
    if (!bExp || !bTab) throw kNoMemory;
    return ReceiveResult(hRfc, GetFunctionName(), ppException, "CRfcClientFunc::Receive call to RfcReceive() failed");
}

// Sends and receives in one step; bAllImports is passed through unchanged to CallAndReceive.
int CRfcClientFunc::CallReceive(char** ppException, bool bAllImports) {
    // No handle test: without one the RFC library reports its own error.
    return CallAndReceive(GetHandle(), GetFunctionName(), ppException, bAllImports, "CRfcClientFunc::CallReceive called",
                          "CRfcClientFunc::CallReceive failed");
}

int CRfcClientFunc::CreateTransID() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    TraceEntry("CRfcClientFunc::CreateTransID called", GetFunctionName());
    int nResult;
    {
        // The library call and the check of its result share one locked section, so the invalid ID
        // is cleared before IndirectCall or ConfirmTransID can take the lock and read it. The
        // guard also releases the lock when the throw below leaves the block.
        CRfcLockGuard guard(ClientLock());
        nResult = RfcCreateTransID(hRfc, rfcTID);
        if (nResult == RFC_OK && !IsValidTid(rfcTID)) {
            // The cleared ID is empty, so a later IndirectCall refuses it instead of sending it.
            std::memset(rfcTID, 0, sizeof rfcTID);
            TraceEntry("CRfcClientFunc::CreateTransID failed", GetFunctionName());
            throw "The transaction ID is not 24 hexadecimal digits in CRfcClientFunc::CreateTransID()";
        }
    }
    if (nResult != RFC_OK) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcClientFunc::CreateTransID failed", GetFunctionName());
        throw error;
    }
    return 0;
}

int CRfcClientFunc::IndirectCall(bool bConfirm) {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    TraceEntry("CRfcClientFunc::IndirectCall called", GetFunctionName());
    if (!VELK_ASSERT(strlen(rfcTID)!=0)) throw "The transaction ID is empty in CRfcClientFunc::IndirectCall()";
    PrepareSend();
    int nResult;
    {
        CRfcLockGuard guard(ClientLock());
        nResult = RfcIndirectCallEx(hRfc, GetFunctionName(), m_pImpStructs, m_pTabStructs, rfcTID);
    }
    if (nResult != RFC_OK) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcClientFunc::IndirectCall failed", GetFunctionName());
        throw error;
    }
    // With bConfirm set, the transaction is confirmed in the same call and the result comes from
    // ConfirmTransID.
    return bConfirm ? ConfirmTransID() : 0;
}

// Unlike the other calls, this writes a trace line only when it fails.
int CRfcClientFunc::ConfirmTransID() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    int nResult;
    {
        CRfcLockGuard guard(ClientLock());
        nResult = RfcConfirmTransID(hRfc, rfcTID);
    }
    if (nResult != RFC_OK) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcClientFunc::ConfirmTransID failed", GetFunctionName());
        throw error;
    }
    return 0;
}

// ---- Interface description file ----

int CRfcClientFunc::Write(CRfcMetaFile& metaFile) {
    // A function without a connection is written with an empty release.
    CSTR strRelease = m_pConnection ? static_cast<CSTR>(m_pConnection->GetConnectData().m_rstrRelease) : "";
    // Every parameter is written even after an earlier one fails; bAll stays 1 only when the
    // header and all parameters were written.
    int bAll = metaFile.WriteFunction(GetFunctionName(), strRelease);
    for (int i = 0; i < m_Imports.GetSize(); ++i) bAll &= m_Imports.GetAt(i)->Write(metaFile, "IMPORT") ? 1 : 0;
    for (int i = 0; i < m_Exports.GetSize(); ++i) bAll &= m_Exports.GetAt(i)->Write(metaFile, "EXPORT") ? 1 : 0;
    for (int i = 0; i < m_Tables.GetSize(); ++i) bAll &= m_Tables.GetAt(i)->Write(metaFile) ? 1 : 0;
    return bAll;
}

namespace {

// A description file is outside data: what does not fit is refused with a trace line.
bool RefuseDescription(CSTR strWhy) {
    // Traces the refusal under the name of Read, then returns false so that a caller can refuse
    // and return in a single statement.
    RfcTrace().WriteHeader();
    RfcTrace().Write("CRfcClientFunc::Read(CRfcMetaFile&) called");
    RfcTrace().Write(strWhy);
    return false;
}

}  // namespace

int CRfcClientFunc::Read(CRfcMetaFile& metaFile) {
    CRfcString rstrRelease;
    // 0 when the file does not describe this function. The release read here is kept even if a
    // later parameter is refused.
    const int nResult = metaFile.ReadFunction(GetFunctionName(), rstrRelease);
    if (!nResult) return 0;
    m_rstrInterfaceRelease = rstrRelease;
    CRfcMetaFunction* pMeta = metaFile.GetFunction(GetFunctionName());
    if (pMeta == nullptr) return 0;
    CSTR strName = GetFunctionName();

    // Every parameter read here belongs to this function. One that the file does not
    // describe completely is refused and nothing after it is read.
    auto adopt = [this](std::unique_ptr<CRfcImpExpParam> pParam, bool bImport) {
        // A name the file gives twice (a simple and a structure parameter, say) is refused
        // here, before the list would assert on it.
        CSTR strParam = pParam->GetParamName();
        // Simple and structure parameters are looked up in the same import or export list, so a
        // name that both of them use is caught here.
        if (strParam == nullptr || *strParam == '\0' || (bImport ? Importing(strParam) : Exporting(strParam)) != nullptr)
            return RefuseDescription("a parameter name is empty or comes twice");
        // If adding fails, pParam still holds the parameter and deletes it. Only a parameter that
        // was added is handed to Adopt, which then owns it.
        if (!(bImport ? AddImport(*pParam) : AddExport(*pParam))) return false;
        Adopt(pParam.release());
        return true;
    };
    // Reading runs in this order: simple imports, simple exports, structure imports, structure
    // exports, tables. Parameters added before a failure stay in the function.
    for (int i = 0; i < pMeta->GetSimpleImportCount(); ++i) {
        // Created nameless, with type TYPC and length 0; Read takes the name, type and length from
        // the file.
        auto p = std::make_unique<CRfcSimpleParam>("", TYPC, 0);
        if (!p->Read(metaFile, strName, "IMPORT", i) || !adopt(std::move(p), true)) return 0;
    }
    for (int i = 0; i < pMeta->GetSimpleExportCount(); ++i) {
        auto p = std::make_unique<CRfcSimpleParam>("", TYPC, 0);
        if (!p->Read(metaFile, strName, "EXPORT", i) || !adopt(std::move(p), false)) return 0;
    }
    // A structure read from the file starts with its fields' initial values, as one
    // described by SAP does: its buffer would otherwise go out to SAP as it was allocated.
    for (int i = 0; i < pMeta->GetStructImportCount(); ++i) {
        auto p = std::make_unique<CRfcStructParam>("", 0);
        if (!p->Read(metaFile, strName, "IMPORT", i)) return 0;
        p->ClearValue();
        if (!adopt(std::move(p), true)) return 0;
    }
    for (int i = 0; i < pMeta->GetStructExportCount(); ++i) {
        auto p = std::make_unique<CRfcStructParam>("", 0);
        if (!p->Read(metaFile, strName, "EXPORT", i)) return 0;
        p->ClearValue();
        if (!adopt(std::move(p), false)) return 0;
    }
    for (int i = 0; i < pMeta->GetTableCount(); ++i) {
        auto p = std::make_unique<CRfcTableParam>("", 0);
        // A table whose length is 0 or less is refused without a trace line.
        if (!p->Read(metaFile, strName, i) || p->GetLength() <= 0) return 0;
        CSTR strTable = p->GetParamName();
        if (strTable == nullptr || *strTable == '\0' || Tables(strTable) != nullptr)
            return RefuseDescription("a table name is empty or comes twice");
        // Create is reached only after the table's length and name have passed their checks.
        p->Create();
        if (!AddTable(*p)) return 0;
        Adopt(p.release());
    }
    // Returns the result of ReadFunction, which is nonzero here.
    return nResult;
}
