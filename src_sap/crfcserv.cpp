/*
 * Implements the server side of an RFC function call. ReceiveData fills the imports and tables
 * from the call's handle, Process runs the derived class's work, and ReturnCall sends the exports
 * and tables back; MultipleThreadDataProcess runs these steps in that order. The constructor can
 * build the parameter list from a repository connection through CRfcGetFuncInterface.
 * m_bOwnsParams records whether those auto-created parameters are deleted with this object, and a
 * copy never owns them. In the multi-threaded server, each clone handles one call and then deletes
 * itself.
 */
#include "crfcserv.h"

#include <cstdio>
#include <memory>
#include <new>

#include "crfcconn.h"
#include "crfcintf.h"
#include "velk/assert.h"

namespace {

constexpr CSTR kInvalidHandle = "Invalid RFC Handle";
constexpr CSTR kNoMemory = "Failed to allocate memory!";

// Writes the trace header, the calling line and the error details, then throws the error object by
// value.
[[noreturn]] void ThrowLibraryError(CSTR strLine) {
    const CRFC_ERROR_INFO error;
    RfcTrace().WriteHeader();
    RfcTrace().Write(strLine);
    RfcTrace().WriteErrorInfoEx(error);
    throw error;
}

}  // namespace

CRfcServerFunc::CRfcServerFunc(CSTR strName, bool bAutoCreate, CRfcConnection* pRepository, CSTR strInterfaceName)
    : CRfcFunction(nullptr, strName),
      m_bOwnsParams(0),
      m_rstrInterfaceName(strInterfaceName),
      m_pRepository(pRepository),
      m_pServerApp(nullptr) {
    // Without auto-creation, a repository and a non-empty interface name, the function starts with
    // no parameters and m_bOwnsParams stays 0.
    if (!bAutoCreate || pRepository == nullptr || m_rstrInterfaceName.GetLength() <= 0) return;
    // Parameters the query added before it failed die with the half-built function.
    try {
        // The query object is needed only while the function is being constructed; it receives
        // this so it can add parameters, and unique_ptr deletes it at the end of the try block.
        std::unique_ptr<CRfcGetFuncInterface> pQuery(
            new (std::nothrow) CRfcGetFuncInterface(this, m_rstrInterfaceName, pRepository));
        // The nothrow new yields null instead of bad_alloc, and the string throw sends that case
        // through the same cleanup in the catch below.
        if (!pQuery) throw "Auto-creation of server function object failed";
    } catch (...) {
        DeleteAutoCreatedParams();
        throw;
    }
    // Set only after the query succeeded, so the destructor deletes parameters only in that case.
    m_bOwnsParams = 1;
}

CRfcServerFunc::CRfcServerFunc(const CRfcServerFunc& source)
    : CRfcFunction(source),
      m_bOwnsParams(0),  // the copies belong to the base, which deletes them
      m_rstrInterfaceName(source.m_rstrInterfaceName),
      m_pRepository(source.m_pRepository),
      m_pServerApp(source.m_pServerApp) {}

CRfcServerFunc::~CRfcServerFunc() {
    if (m_bOwnsParams) DeleteAutoCreatedParams();
}

// The base version always traces and then throws, so the multi-threaded path works only with an
// override in the derived class.
CRfcServerFunc* CRfcServerFunc::clone() {
    RfcTrace().WriteHeader();
    RfcTrace().Write("CRfcServerFunc::clone() is called for a call of the multi-threaded RFC server.");
    RfcTrace().Write("The class derived from CRfcServerFunc must implement clone() by returning a new");
    RfcTrace().Write("object made with its own copy constructor, which it therefore needs as well.");
    RfcTrace().Write("The documentation of the multi-threaded RFC server describes it.");
    throw "You have to implement the clone function CRfcServerFunc::clone() in the derived class of CRfcServerFunc.";
}

CSTR CRfcServerFunc::GetDescription() { return nullptr; }

int CRfcServerFunc::ReceiveData() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    // SetUpImports(1) and SetUpTables build the entry arrays handed to RfcGetData; the assertions
    // then check that both arrays exist.
    SetUpImports(1);
    SetUpTables();
    const bool bImp = VELK_ASSERT(m_pImpStructs != NULL);
    const bool bTab = VELK_ASSERT(m_pTabStructs != NULL);
    if (!bImp || !bTab) throw kNoMemory;
    // The library creates the tables of the call; taking them frees the tables of the last one.
    for (RFC_TABLE* p = m_pTabStructs; p->name != nullptr; ++p) p->ithandle = ITAB_NULL;
    if (RfcGetData(hRfc, m_pImpStructs, m_pTabStructs) != RFC_OK) ThrowLibraryError("CRfcServerFunc::ReceiveData called");
    // The table handles that the library filled in are handed back to the table parameters after
    // both the get and the send.
    TakeTableHandles();
    return 0;
}

int CRfcServerFunc::ReturnCall() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    SetUpExports();
    const bool bExp = VELK_ASSERT(m_pExpStructs != NULL);
    const bool bTab = VELK_ASSERT(m_pTabStructs != NULL);
    if (!bExp || !bTab) throw kNoMemory;
    if (RfcSendData(hRfc, m_pExpStructs, m_pTabStructs) != RFC_OK) ThrowLibraryError("CRfcServerFunc::ReturnCall called");
    TakeTableHandles();
    return 0;
}

int CRfcServerFunc::Raise(CSTR strException) {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    // The library's result code is returned as it is; a failure here is not turned into an
    // exception.
    return RfcRaise(hRfc, strException);
}

int CRfcServerFunc::RaiseTables(CSTR strException) {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw kInvalidHandle;
    if (!VELK_ASSERT(m_pTabStructs != NULL)) throw kNoMemory;
    return RfcRaiseTables(hRfc, strException, m_pTabStructs);
}

void CRfcServerFunc::MultipleThreadDataProcess() {
    // Taking ownership of this means the object is deleted on every way out, including exceptions
    // this function does not catch, so it must have been made with new and must not be used after
    // this call.
    std::unique_ptr<CRfcServerFunc> self(this);  // a clone serves one call and goes
    try {
        ReceiveData();
        CRfcConnection* pConnection = GetConnection();
        // The partner release is read only while it is still unknown for the connection, and the
        // system info is fetched only when the connect data asks for it.
        if (pConnection != nullptr && pConnection->GetConnectData().m_rstrRelease == RELEASE_UNKNOWN) {
            pConnection->ReadPartnerRelease();
            if (pConnection->GetConnectData().m_bFetchSystemInfo) pConnection->GetR3SystemInfo();
        }
        Process();
        ReturnCall();
    } catch (const char* strText) {
        // Errors are printed rather than rethrown, so the thread ends normally after a failed
        // call.
        std::printf(" CRfcServerFunc::MultipleThreadDataProcess %s\n", strText);
        std::fflush(stdout);
    } catch (const RFC_ERROR_INFO& error) {
        PrintRfcErrorInfo(error);
    }
}

int CRfcServerFunc::CallReceive(char** ppException, bool bAllImports) {
    // The call goes over the repository connection, not the handle of the current call; without a
    // repository, RFC_HANDLE_NULL is passed on.
    const RFC_HANDLE hRfc = m_pRepository ? m_pRepository->GetHandle() : RFC_HANDLE_NULL;
    return CallAndReceive(hRfc, m_rstrInterfaceName, ppException, bAllImports, "CRfcServerFunc::CallReceive called",
                          "CRfcServerFunc::CallReceive called");
}
