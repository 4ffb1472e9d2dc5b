/*
 * Connects IDoc handling to an RFC connection, either as a sender with client functions or as a
 * receiver that serves two inbound function modules through a server application. The link owns
 * the IDocs it creates or adopts and the metadata cache they use, and every clearing path drops
 * the IDocs before the metadata. GetIDocsFromR3 drives receiving by alternating RfcListen and
 * RfcDispatch until m_bCallDone is set, the idle hook stops it, or an error is thrown. Metadata is
 * cached by type and release, optionally also by extension and second type, and reused with a
 * reference count.
 */
#include "idoclink.h"

#include <cstdio>
#include <cstring>

#include "crfcconn.h"
#include "crfctabl.h"
#include "idocglob.h"
#include "idocmeta.h"
#include "idocrecv.h"
#include "idoctree.h"

namespace {

// Names of the two function modules a receiving link serves; they are compared exactly against
// function names.
constexpr const char* kIDocProcess = "INBOUND_IDOC_PROCESS";
constexpr const char* kIDocAsync = "IDOC_INBOUND_ASYNCHRONOUS";

// The RFC library's last error as a plain record, with a text of our own when the library
// recorded none.
[[noreturn]] void ThrowLastRfcError(const char* strCall, RFC_RC rc) {
    RFC_ERROR_INFO error{};
    // Falls back to a key and message of our own when the library reports no error or an empty
    // message. snprintf keeps both within the record's fixed buffers.
    if (RfcLastError(&error) != RFC_OK || error.message[0] == '\0') {
        std::snprintf(error.key, sizeof error.key, "%s", rc == RFC_CLOSED ? "RFC_CLOSED" : "RFC_FAILURE");
        std::snprintf(error.message, sizeof error.message, "%s: %s", strCall,
                      rc == RFC_CLOSED ? "the connection is closed" : "the call failed");
    }
    // The record is thrown by value, so callers catch RFC_ERROR_INFO rather than an exception
    // class.
    throw error;
}

}  // namespace

CIDocLink::CIDocLink(int nType, CRfcConnection* pConnection, CTidManager* pTidManager, int nRecordVersion)
    : m_nType(nType), m_pConnection(pConnection), m_nRecordVersion(nRecordVersion), m_pTidManager(pTidManager) {
    // A link cannot work without a connection. A type other than SEND or RECEIVE builds neither
    // side.
    if (pConnection == nullptr) RaiseIDocError("CIDocLink::CIDocLink(): argument pConnection is NULL");
    if (nType == SEND)
        CreateClientFunctions();
    else if (nType == RECEIVE)
        CreateServerApplication();
}

CIDocLink::CIDocLink(CRfcConnection* pConnection, CIDocServerApp* pApplication, CTidManager* pTidManager)
    : m_pServerApp(pApplication), m_nType(RECEIVE), m_pConnection(pConnection), m_pTidManager(pTidManager) {
    if (pConnection == nullptr) RaiseIDocError("CIDocLink::CIDocLink(): argument pConnection is NULL");
    // Without an application the link has no functions, and GetIDocsFromR3 later raises.
    if (pApplication == nullptr) return;
    for (int i = 0; i < pApplication->GetServerFunctionCount(); ++i) {
        // Functions that are not CIDocOutboundFunc are skipped. Every outbound function is pointed
        // at this link, but only the two known names are remembered, and with duplicates the last
        // one wins. This constructor does not set m_bOwnsReceiveObjects; only
        // CreateServerApplication does.
        auto* pFunction = dynamic_cast<CIDocOutboundFunc*>(pApplication->GetServerFunction(i));
        if (pFunction == nullptr) continue;
        pFunction->SetLink(this);
        const std::string name = pFunction->GetFunctionName();
        g_IDocTrace.WriteLine("Calling Function Module: " + name);
        if (name == kIDocProcess) m_pOutboundProcess = pFunction;
        if (name == kIDocAsync) m_pOutboundAsync = pFunction;
    }
}

CIDocLink::~CIDocLink() {
    DeleteClientFunctions();
    if (m_bOwnsReceiveObjects) {
        DeleteServerApplication();
    } else {
        // Functions of an application that outlives the link must not keep pointing at it.
        if (m_pOutboundProcess) m_pOutboundProcess->SetLink(nullptr);
        if (m_pOutboundAsync) m_pOutboundAsync->SetLink(nullptr);
    }
    // A link whose last call has ended wrote these lines then.
    if (!m_bCallEnded) {
        g_IDocTrace.WriteHeader();
        g_IDocTrace.WriteLine("Deleting all IDocs in link...");
    }
    // IDocs first: they use the metadata.
    m_IDocs.clear();
    m_MetaData.clear();
}

void CIDocLink::EndCall() {
    // The lines of a link that goes: a user reads each call's trace as before.
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine("Deleting all IDocs in link...");
    m_IDocs.clear();
    // The flag stops the destructor from writing the same trace lines again; GetIDocsFromR3 clears
    // it when the next pass starts.
    m_bCallEnded = true;
}

// Only sets a flag; the layouts are dropped at the start of the next GetIDocsFromR3, not during a
// call in progress.
void CIDocLink::RenewLayoutsAtNextCall() { m_bRenewLayouts = true; }

void CIDocLink::RenewLayouts() {
    m_bRenewLayouts = false;
    // The IDocs that use them are gone already.
    m_IDocs.clear();
    m_MetaData.clear();
    // The outbound functions also drop their cached field descriptions, so no old layout
    // information survives alongside the cleared metadata.
    for (CIDocOutboundFunc* pFunction : {m_pOutboundProcess, m_pOutboundAsync})
        if (pFunction != nullptr) pFunction->ForgetFieldDescriptions();
}

void CIDocLink::CreateServerApplication() {
    // Whatever was made before a failure is deleted again, so no application outlives the
    // link that could not be built (there can be only one per process).
    try {
        m_pServerApp = new CIDocServerApp(m_pTidManager, m_pConnection);
        m_bOwnsReceiveObjects = true;
        m_pOutboundProcess = new CIDocOutboundFunc(this, kIDocProcess);
        // Each function is handed to the application as soon as it exists, while the link keeps
        // its own pointer for name lookups and cleanup.
        m_pServerApp->AddServerFunction(m_pOutboundProcess);
        m_pOutboundAsync = new CIDocOutboundFunc(this, kIDocAsync);
        m_pServerApp->AddServerFunction(m_pOutboundAsync);
    } catch (...) {
        DeleteServerApplication();
        throw;
    }
}

void CIDocLink::DeleteServerApplication() {
    // The functions are deleted before the application, and every pointer is nulled, so a repeated
    // call deletes nothing twice.
    delete m_pOutboundProcess;
    m_pOutboundProcess = nullptr;
    delete m_pOutboundAsync;
    m_pOutboundAsync = nullptr;
    delete m_pServerApp;
    m_pServerApp = nullptr;
}

// ---- Receiving ----

int CIDocLink::GetIDocsFromR3() {
    // Each pass starts without the previous pass's IDocs and applies any pending layout renewal
    // before the connection is checked.
    DeleteIDocs();
    m_bCallEnded = false;
    if (m_bRenewLayouts) RenewLayouts();
    if (m_pConnection == nullptr)
        RaiseIDocError("CIDocLink::GetIDocsFromR3(): m_pConnection is NULL, need valid connection object.");
    const RFC_HANDLE hRfc = m_pConnection->GetHandle();
    if (hRfc == RFC_HANDLE_NULL) RaiseIDocError("CIDocLink::GetIDocsFromR3(): RFC handle is RFC_HANDLE_NULL.");
    if (m_pServerApp == nullptr) RaiseIDocError("CIDocLink::GetIDocsFromR3(): the link has no server application.");
    // Both flags are reset so that a previous pass cannot end this one at once. The outer loop
    // stops only when m_bCallDone is set, which this method itself never does.
    m_bCallDone = false;
    m_bStop = false;
    m_pServerApp->ClearPassEnd();
    RFC_RC rc = RFC_OK;
    while (!m_bCallDone) {
        rc = RFC_RETRY;
        // RfcListen answers RFC_RETRY while no call is waiting, and the application's idle hook
        // runs between tries. A false return from that hook stops the pass, which then returns 0.
        while (rc == RFC_RETRY && !m_bStop) {
            rc = RfcListen(hRfc);
            if (rc == RFC_RETRY) m_bStop = !m_pServerApp->OnIdle();
        }
        if (m_bStop) return 0;
        // A closed or cancelled registration never gets a call again: listening on would spin.
        if (rc != RFC_OK) ThrowLastRfcError("RfcListen", rc);
        // Before each dispatch, the previous transaction ID is forgotten and the previous call's
        // processing is closed off.
        m_pServerApp->ForgetCurrentTid();
        // The call before, with what the link did after it, is over.
        m_pServerApp->EndDispatch();
        rc = RfcDispatch(hRfc);
        // The call has its answer; what cannot serve the next one ends the pass now.
        if (const char* reason = m_pServerApp->GetPassEndReason()) throw reason;
        // A closed connection after the call has finished ends the pass normally and returns
        // RFC_CLOSED; a close before that is an error.
        if (rc == RFC_CLOSED && m_bCallDone) break;
        if (rc != RFC_OK) ThrowLastRfcError("RfcDispatch", rc);
    }
    return rc;
}

CIDocOutboundFunc* CIDocLink::GetServerFunction(const std::string& strName) const {
    // Only the two fixed names are known; any other name gives null.
    if (strName == kIDocProcess) return m_pOutboundProcess;
    if (strName == kIDocAsync) return m_pOutboundAsync;
    return nullptr;
}

const CIDocOutboundFunc& CIDocLink::TemplateFunction() const {
    // m_pReceivingFunc is preferred when set, then the asynchronous function, then the process
    // function. The chosen one must have both a control table and a data table.
    const CIDocOutboundFunc* pFunction = m_pReceivingFunc ? m_pReceivingFunc
                                         : m_pOutboundAsync ? m_pOutboundAsync
                                                            : m_pOutboundProcess;
    if (pFunction == nullptr || pFunction->GetControlTable() == nullptr || pFunction->GetDataTable() == nullptr)
        RaiseIDocError("CIDocLink: no function whose records an IDoc could take");
    return *pFunction;
}

const CRfcTableParam& CIDocLink::GetControlTemplate() const {
    // A sending link takes its templates from the send side; a receiving link uses the tables of
    // the function TemplateFunction() picks.
    return m_nType == SEND ? SendControlTemplate() : *TemplateFunction().GetControlTable();
}

const CRfcTableParam& CIDocLink::GetDataTemplate() const {
    return m_nType == SEND ? SendDataTemplate() : *TemplateFunction().GetDataTable();
}

// ---- IDocs ----

CIDoc* CIDocLink::Adopt(std::unique_ptr<CIDoc> pIDoc) {
    // The link owns every IDoc. The returned pointer stays valid until the list is cleared by
    // DeleteIDocs, EndCall, RenewLayouts or the destructor.
    m_IDocs.push_back(std::move(pIDoc));
    return m_IDocs.back().get();
}

CIDoc* CIDocLink::AppendIDoc(std::unique_ptr<CIDoc> pIDoc) { return Adopt(std::move(pIDoc)); }

CIDoc* CIDocLink::AddIDoc(const std::string& strFileName) { return Adopt(std::make_unique<CIDoc>(strFileName, *this)); }

CIDoc* CIDocLink::AddIDoc(const std::string& strIDocType, const std::string& strRelease) {
    // This overload passes an empty extension.
    return Adopt(std::make_unique<CIDoc>(strIDocType, std::string(), strRelease, *this));
}

CIDoc* CIDocLink::AddIDoc(const std::string& strIDocType, const std::string& strExtension,
                          const std::string& strRelease) {
    return Adopt(std::make_unique<CIDoc>(strIDocType, strExtension, strRelease, *this));
}

CIDoc* CIDocLink::AddIDoc(const std::string& strDocType, const std::string& strIDocType,
                          const std::string& strExtension, const std::string& strRelease) {
    return Adopt(std::make_unique<CIDoc>(strDocType, strIDocType, strExtension, strRelease, *this));
}

CIDoc* CIDocLink::GetIDoc(unsigned nIndex) const {
    // Indexes are 0-based, and any index at or past the count raises instead of returning null.
    if (nIndex >= m_IDocs.size()) RaiseIDocError("CIDocLink::GetIDoc: Index exceeds number of IDocs");
    return m_IDocs[nIndex].get();
}

void CIDocLink::DeleteIDocs() {
    // An empty list writes no trace lines.
    if (m_IDocs.empty()) return;
    g_IDocTrace.WriteHeader();
    g_IDocTrace.WriteLine("Deleting IDocs");
    m_IDocs.clear();
}

// ---- Metadata ----

CIDocMeta* CIDocLink::FindMetaData(const std::string& strIDocType, const std::string* pIDocType2,
                                   const std::string* pExtension, const std::string& strRelease) const {
    // A linear scan returns the first cached entry whose type and release match after trailing
    // blanks are trimmed. A null extension or second type matches any value.
    for (const auto& pMeta : m_MetaData) {
        if (pMeta->GetIDocType() != TrimmedTrailingBlanks(strIDocType)) continue;
        if (pMeta->GetRelease() != TrimmedTrailingBlanks(strRelease)) continue;
        if (pExtension && pMeta->GetExtension() != TrimmedTrailingBlanks(*pExtension)) continue;
        if (pIDocType2 && pMeta->GetIDocType2() != TrimmedTrailingBlanks(*pIDocType2)) continue;
        return pMeta.get();
    }
    return nullptr;
}

CIDocMeta* CIDocLink::GetMetaData(const std::string& strIDocType, const std::string& strExtension,
                                  const std::string& strRelease) {
    // A cached entry gains a reference for this caller; otherwise a new one is built over the
    // connection and added to the cache. The second type is not compared, so an entry with any
    // second type can be reused, while a new entry gets an empty one.
    if (CIDocMeta* pMeta = FindMetaData(strIDocType, nullptr, &strExtension, strRelease)) {
        pMeta->AddRef();
        return pMeta;
    }
    m_MetaData.push_back(
        std::make_unique<CIDocMeta>(strIDocType, std::string(), strExtension, strRelease, m_pConnection, this));
    return m_MetaData.back().get();
}

CIDocMeta* CIDocLink::GetMetaData(const std::string& strIDocType, const std::string& strIDocType2,
                                  const std::string& strExtension, const std::string& strRelease) {
    if (CIDocMeta* pMeta = FindMetaData(strIDocType, &strIDocType2, &strExtension, strRelease)) {
        pMeta->AddRef();
        return pMeta;
    }
    m_MetaData.push_back(
        std::make_unique<CIDocMeta>(strIDocType, strIDocType2, strExtension, strRelease, m_pConnection, this));
    return m_MetaData.back().get();
}

CIDocMetaDataTree* CIDocLink::GetMetaDataTree(const std::string& strIDocType, const std::string& strRelease) {
    const CIDocMeta* pMeta = FindMetaData(strIDocType, nullptr, nullptr, strRelease);
    // Only cached metadata is searched, so no match gives null and nothing is loaded. A match
    // yields a new copy of its tree that the caller owns.
    return pMeta ? new CIDocMetaDataTree(pMeta->GetTree()) : nullptr;
}

CIDocMetaDataTree* CIDocLink::GetMetaDataTree(const std::string& strIDocType, const std::string& strExtension,
                                              const std::string& strRelease) {
    const CIDocMeta* pMeta = FindMetaData(strIDocType, nullptr, &strExtension, strRelease);
    return pMeta ? new CIDocMetaDataTree(pMeta->GetTree()) : nullptr;
}

CIDocMetaDataTree* CIDocLink::GetMetaDataTree(const std::string& strIDocType, const std::string& strIDocType2,
                                              const std::string& strExtension, const std::string& strRelease) {
    const CIDocMeta* pMeta = FindMetaData(strIDocType, &strIDocType2, &strExtension, strRelease);
    return pMeta ? new CIDocMetaDataTree(pMeta->GetTree()) : nullptr;
}

// Send mode: idocsend.cpp.
