/*
 * Wraps one RFC library connection handle and the logon and connect data used to get it. That data
 * becomes a blank-separated connect string, and can also be parsed back from one or filled from
 * argv. DoOpen, or the Accept variants for registered servers, then obtain a handle under a
 * process-wide lock. After an open, the partner release is read from the handle's attributes, with
 * a system-parameters call as fallback, and system information can be fetched once and cached as
 * copied simple parameters. GetSafeHandle pings the partner, and m_hRFC with m_bOwnsHandle decides
 * whether Close really closes or only a borrowed handle is kept.
 */
#include "crfcconn.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crfcclnt.h"
#include "crfckeep.h"
#include "crfcsdef.h"
#include "crfcstrc.h"
#include "protocol.h"
#include "velk/assert.h"
#include "velk/clock.h"
#include "velk/rfc/codepage.h"

namespace {

// Thrown as a plain C string by the partner queries when they run without a handle.
constexpr CSTR kNoHandle = "RFC Connection Handle is NULL!!!";
// Milliseconds slept after each open or accept while the lock is still held, so opens from
// different threads are spaced at least this far apart.
constexpr int kOpenPauseMs = 20;
// Encrypt maps b to (F * b + A) mod 256 and Decrypt back by (c - A) / F. With F = 1 every
// byte comes back; the one byte that scrambles to NUL, and so would end the stored text,
// is the blank, which a password cannot hold (connect strings are blank-separated).
constexpr int kScrambleFactor = 1;
constexpr int kScrambleAddend = 224;

// Serialises every open and registration of the process.
CRfcCriticalSection& ConnectionLock() {
    // Allocated once and never deleted, so the lock stays usable during static destruction at
    // process exit; C++11 makes the first-call initialisation thread-safe.
    static CRfcCriticalSection* pLock = new CRfcCriticalSection;
    return *pLock;
}

// Every optional connect-string field is tested this way, so an empty value is treated as not
// given and its keyword is left out.
bool IsSet(const CRfcString& s) { return s.GetLength() > 0; }

void TraceEntry(CSTR strLine) {
    RfcTrace().WriteHeader();
    RfcTrace().Write(strLine);
}

// Errors after which the RFC library has closed the connection: communication, system
// failure, protocol error, cancelled registration, or a handle it no longer knows.
bool ReportsClosed(const RFC_ERROR_INFO_EX& error) {
    switch (error.group) {
        case RFC_ERROR_COMMUNICATION:
        case RFC_ERROR_SYSTEM_FAILURE:
        case RFC_ERROR_PROTOCOL:
        case RFC_ERROR_CANCELLED:
            return true;
        default:
            // The comparison is bounded by the key array's size, so an unterminated key is never
            // read past its end.
            return std::strncmp(error.key, "RFC_ERROR_INVALID_HANDLE", sizeof error.key) == 0;
    }
}

// A release field of the attributes (up to four characters), cut to three when the fourth
// is a blank.
std::string ReleaseText(const char (&field)[5]) {
    // strnlen caps the length at four, so a field without a terminator still stops there; "46C "
    // becomes "46C", while "700" stays as it is.
    std::string s(field, strnlen(field, 4));
    if (s.size() == 4 && s[3] == ' ') s.resize(3);
    return s;
}

// Decimal only and trailing text is ignored, so "12abc" gives 12; text without digits, a range
// error or a value outside int all give 0.
int Number(const char* text) {
    errno = 0;
    const long n = std::strtol(text, nullptr, 10);
    if (errno != 0 || n > INT_MAX || n < INT_MIN) return 0;
    return static_cast<int>(n);
}

}  // namespace

CRfcLogonData::CRfcLogonData() : m_rstrClient(""), m_rstrUser(""), m_rstrPassword(""), m_rstrLanguage("") {}

// Type '3' and RELEASE_UNKNOWN are the defaults; with the unknown release, DoOpen asks the partner
// for its release after connecting.
CRfcConnectData::CRfcConnectData()
    : m_nMode(0),
      m_nInteractive(0),
      m_cType('3'),
      m_rstrProgramID(""),
      m_rstrRelease(RELEASE_UNKNOWN),
      m_bFetchSystemInfo(0),
      m_rstrDestination(""),
      m_rstrHost(""),
      m_rstrGatewayHost(""),
      m_rstrGatewayService(""),
      m_nSystemNumber(0),
      m_rstrSystemName(""),
      m_rstrMessageServer(""),
      m_rstrGroup(""),
      m_rstrOptions("") {}

// Both constructors install the structure query before anything else; nothing is opened until Open
// or Accept is called.
CRfcConnection::CRfcConnection()
    : m_hRFC(RFC_HANDLE_NULL),
      m_nTraceLevel(0),
      m_bOwnsHandle(0),
      m_pSystemInfoFunc(nullptr),
      m_lstSystemInfo(0),
      m_PartnerAttributes{},
      m_rstrCodePage(nullptr),
      m_ppArgv(nullptr) {
    RfcInstallStructQuery();
    RfcTrace().Write("CRfcConnection::CRfcConnection(void) called");
}

CRfcConnection::CRfcConnection(const CRfcLogonData& logonData, CSTR strDestination)
    : m_hRFC(RFC_HANDLE_NULL),
      m_LogonData(logonData),
      m_nTraceLevel(0),
      m_bOwnsHandle(0),
      m_pSystemInfoFunc(nullptr),
      m_lstSystemInfo(0),
      m_PartnerAttributes{},
      m_rstrCodePage(nullptr),
      m_ppArgv(nullptr) {
    RfcInstallStructQuery();
    m_ConnectData.m_rstrDestination = strDestination;
}

// Close itself leaves borrowed handles alone; the system-info function and every parameter copied
// into m_lstSystemInfo were allocated by GetR3SystemInfo and are freed here.
CRfcConnection::~CRfcConnection() {
    if (m_hRFC != RFC_HANDLE_NULL) Close();
    delete m_pSystemInfoFunc;
    for (int i = 0; i < m_lstSystemInfo.GetSize(); ++i) delete m_lstSystemInfo.GetAt(i);
    m_lstSystemInfo.RemoveAll();
}

// Closing first means the new data takes effect at the next open and never describes a handle
// opened with the old data.
void CRfcConnection::SetLogonData(const CRfcLogonData& logonData) {
    Close();
    m_LogonData = logonData;
}

void CRfcConnection::SetConnectData(const CRfcConnectData& connectData) {
    Close();
    m_ConnectData = connectData;
}

// ---- Opening and registering ----

void CRfcConnection::Open() {
    // Does nothing while any handle is held, owned or borrowed, so calling it repeatedly is cheap.
    if (m_hRFC == RFC_HANDLE_NULL) DoOpen();
}

void CRfcConnection::OpenNoGui() {
    if (m_hRFC != RFC_HANDLE_NULL) return;
    // The GUI flag is cleared in the stored connect data, so it also holds for every later open.
    m_ConnectData.m_nInteractive = 0;
    DoOpen();
}

// Opens if needed, then pings; a handle that fails the ping leads to a thrown CRFC_ERROR_INFO
// rather than a null return.
RFC_HANDLE CRfcConnection::GetValidHandle() {
    Open();
    const RFC_HANDLE hRfc = GetSafeHandle();
    if (hRfc == RFC_HANDLE_NULL) throw CRFC_ERROR_INFO();
    return hRfc;
}

RFC_HANDLE CRfcConnection::GetValidHandleNoGui() {
    OpenNoGui();
    const RFC_HANDLE hRfc = GetSafeHandle();
    if (hRfc == RFC_HANDLE_NULL) throw CRFC_ERROR_INFO();
    return hRfc;
}

void CRfcConnection::DoOpen() {
    CRfcString rstrConnect("");
    // Built twice: the real string is used for RfcOpenEx, and the masked one only for the protocol
    // line.
    BuildConnectString(rstrConnect);
    {
        // The protocol gets the string with the password masked.
        CRfcString rstrLogged("");
        BuildConnectString(rstrLogged, true);
        const std::string line = std::string("SAP Login Parameter ") + static_cast<CSTR>(rstrLogged);
        WriteProtocol(line.c_str(), "N");
    }

    RFC_HANDLE hRfc;
    {
        // The lock covers the library open and the pause together, so two threads never open at
        // the same time.
        CRfcLockGuard guard(ConnectionLock());
        RFC_ERROR_INFO_EX error{};
        hRfc = RfcOpenEx(rstrConnect, &error);
        velk::SleepMs(kOpenPauseMs);
    }
    if (hRfc == RFC_HANDLE_NULL) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcConnection::DoOpen (void *) failed!!");
        RfcTrace().Write(m_ConnectData.m_rstrDestination);
        RfcTrace().Write(m_LogonData.m_rstrClient);
        RfcTrace().Write(m_LogonData.m_rstrUser);
        RfcTrace().WriteErrorInfoEx(error);
        throw error;
    }

    // The handle is ours from here on: a check that fails closes it, so a later Open can
    // connect anew.
    m_hRFC = hRfc;
    m_bOwnsHandle = 1;
    // A fresh handle is pinged at once; if the ping fails, the handle is closed and the open
    // counts as failed.
    if (GetSafeHandle() == RFC_HANDLE_NULL) {
        const CRFC_ERROR_INFO error;
        Close();
        m_hRFC = RFC_HANDLE_NULL;
        m_bOwnsHandle = 0;
        throw error;
    }

    if (m_nTraceLevel != 0) RfcSetTrace(m_hRFC, m_nTraceLevel);
    if (m_rstrCodePage != (CSTR) nullptr) RfcSetCodePage(m_hRFC, m_rstrCodePage);
    TraceEntry("CRfcConnection::DoOpen (void *) called");
    RfcTrace().Write("Opening connection to: ");
    RfcTrace().Write(m_ConnectData.m_rstrDestination);
    RfcTrace().Write(m_LogonData.m_rstrClient);
    RfcTrace().Write(m_LogonData.m_rstrUser);

    // An explicit release is only uppercased, and the early return also skips the optional
    // system-info fetch.
    if (m_ConnectData.m_rstrRelease != RELEASE_UNKNOWN && IsSet(m_ConnectData.m_rstrRelease)) {
        m_ConnectData.m_rstrRelease.MakeUpper();
        return;
    }
    ReadPartnerRelease();
    // The fetch runs only when requested and not already done, since GetR3SystemInfo caches its
    // function object.
    if (m_ConnectData.m_bFetchSystemInfo && m_pSystemInfoFunc == nullptr) GetR3SystemInfo();
}

void CRfcConnection::Accept(char** argv) {
    // argv is kept, and the old owned handle is closed before the new one is accepted, so it is
    // not leaked.
    m_ppArgv = argv;
    Close();
    {
        CRfcLockGuard guard(ConnectionLock());
        m_hRFC = RfcAccept(argv);
        velk::SleepMs(kOpenPauseMs);
    }
    if (m_hRFC == RFC_HANDLE_NULL) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcConnection::Accept (char**): RfcAccept failure");
        throw error;
    }
    TraceEntry("CRfcConnection::Accept(char**) succeeded");
    if (m_nTraceLevel != 0) RfcSetTrace(m_hRFC, m_nTraceLevel);
    if (m_rstrCodePage != (CSTR) nullptr) RfcSetCodePage(m_hRFC, m_rstrCodePage);
    // Ownership is set only after success, so a failed accept leaves a null, unowned handle.
    m_bOwnsHandle = 1;
}

void CRfcConnection::Accept(CSTR strConnect) {
    // Same sequence as the argv form, but the connect text is passed to RfcAcceptExt and written
    // to the trace on both failure and success.
    Close();
    {
        CRfcLockGuard guard(ConnectionLock());
        m_hRFC = RfcAcceptExt(strConnect);
        velk::SleepMs(kOpenPauseMs);
    }
    if (m_hRFC == RFC_HANDLE_NULL) {
        const CRFC_ERROR_INFO error;
        TraceEntry("CRfcConnection::Accept(char*) failure!!");
        RfcTrace().Write(strConnect);
        throw error;
    }
    if (m_nTraceLevel != 0) RfcSetTrace(m_hRFC, m_nTraceLevel);
    if (m_rstrCodePage != (CSTR) nullptr) RfcSetCodePage(m_hRFC, m_rstrCodePage);
    TraceEntry("CRfcConnection::Accept(char*) succeeded");
    RfcTrace().Write(strConnect);
    m_bOwnsHandle = 1;
}

void CRfcConnection::Close() {
    // A borrowed handle from Attach stays open and stays in m_hRFC; only owned handles are closed
    // and cleared.
    if (m_hRFC == RFC_HANDLE_NULL || !m_bOwnsHandle) return;
    RfcClose(m_hRFC);
    TraceEntry("CRfcConnection::Close(void) called");
    m_hRFC = RFC_HANDLE_NULL;
    m_bOwnsHandle = 0;
}

void CRfcConnection::Abort(char* strText) {
    TraceEntry("CRfcConnection::Abort(char*) called");
    RfcTrace().Write(strText);
    // The handle is aborted whether or not it is owned, and is then dropped without a RfcClose.
    if (!VELK_ASSERT(m_hRFC != RFC_HANDLE_NULL)) return;
    RfcAbort(m_hRFC, strText);
    m_hRFC = RFC_HANDLE_NULL;
    m_bOwnsHandle = 0;
}

// Any owned handle is closed first; the new handle is borrowed, so Close will never close it, and
// reading the release throws kNoHandle if hRfc is null.
void CRfcConnection::Attach(RFC_HANDLE hRfc, bool bReadRelease) {
    Close();
    m_hRFC = hRfc;
    m_bOwnsHandle = 0;
    if (bReadRelease) ReadPartnerRelease();
}

void CRfcConnection::ForgetHandle() {
    // Unlike Close, this always clears the handle, and it closes it only when owned; it is used
    // once the library reports the connection gone.
    if (m_bOwnsHandle) RfcClose(m_hRFC);
    m_hRFC = RFC_HANDLE_NULL;
    m_bOwnsHandle = 0;
}

// Liveness check by an RFCPING call: RFC_OK returns the handle, RFC_CLOSED forgets it, and any
// other result returns null but keeps the handle for a later try.
RFC_HANDLE CRfcConnection::GetSafeHandle() {
    if (m_hRFC == RFC_HANDLE_NULL) return RFC_HANDLE_NULL;
    try {
        // The nothrow allocation turns an out-of-memory case into a null return instead of an
        // exception.
        std::unique_ptr<CRfcClientFunc> pPing(new (std::nothrow) CRfcClientFunc(this, "RFCPING", false));
        if (!pPing) {
            RfcTrace().Write("Failed to allocate memory!");
            return RFC_HANDLE_NULL;
        }
        char* strException = nullptr;
        const int nResult = pPing->CallReceive(&strException, false);
        if (nResult == RFC_OK) return m_hRFC;
        if (nResult == RFC_CLOSED) ForgetHandle();
        return RFC_HANDLE_NULL;
    } catch (const RFC_ERROR_INFO_EX& error) {
        PrintRfcErrorInfoEx(error);
        // Only the error groups listed in ReportsClosed drop the handle; other library errors
        // leave it in place.
        if (ReportsClosed(error)) ForgetHandle();
        return RFC_HANDLE_NULL;
    } catch (const char* strText) {
        std::printf("CRfcConnection::GetSafeHandle, %s\n", strText);
        std::fflush(stdout);
        return RFC_HANDLE_NULL;
    }
}

// ---- Partner release and system queries ----

void CRfcConnection::ReadPartnerRelease() {
    if (!VELK_ASSERT(m_hRFC != RFC_HANDLE_NULL)) throw kNoHandle;
    // The attributes are zeroed and the last byte of each release field is forced to NUL, so
    // ReleaseText always works on terminated text.
    std::memset(&m_PartnerAttributes, 0, sizeof m_PartnerAttributes);
    if (RfcGetAttributes(m_hRFC, &m_PartnerAttributes) != RFC_OK) throw CRFC_ERROR_INFO();
    m_PartnerAttributes.partner_rel[sizeof m_PartnerAttributes.partner_rel - 1] = '\0';
    m_PartnerAttributes.kernel_rel[sizeof m_PartnerAttributes.kernel_rel - 1] = '\0';
    const char* pPartner = m_PartnerAttributes.partner_rel;
    std::string release;
    // A partner release starting with a blank falls back to the kernel release; an empty partner
    // release leaves the result empty, so the system-parameters call below decides.
    if (pPartner[0] == ' ')
        release = ReleaseText(m_PartnerAttributes.kernel_rel);
    else if (pPartner[0] != '\0')
        release = ReleaseText(m_PartnerAttributes.partner_rel);
    // Neither release says anything: SAP is asked.
    if (release.find_first_not_of(' ') == std::string::npos) {
        GetR3SystemParameters();
        return;
    }
    // For example, a partner release of "46C" is stored as the release without any further call.
    m_ConnectData.m_rstrRelease = release.c_str();
}

void CRfcConnection::GetR3SystemParameters() {
    if (!VELK_ASSERT(m_hRFC != RFC_HANDLE_NULL)) throw kNoHandle;
    // Five fixed-length character exports are requested, but only SAP_SYSTEM_RELEASE is used
    // afterwards.
    CRfcClientFunc function(this, "RFC_GET_SAP_SYSTEM_PARAMETERS", false);
    CRfcSimpleParam dateFormat("DATE_FORMAT", TYPC, 30);
    CRfcSimpleParam decimalSign("DECIMAL_SIGN", TYPC, 1);
    CRfcSimpleParam language("LANGUAGE", TYPC, 1);
    CRfcSimpleParam release("SAP_SYSTEM_RELEASE", TYPC, 4);
    CRfcSimpleParam userName("USER_NAME", TYPC, 12);
    function.AddExport(dateFormat);
    function.AddExport(decimalSign);
    function.AddExport(language);
    function.AddExport(release);
    function.AddExport(userName);
    char* strException = nullptr;
    int nResult;
    try {
        nResult = function.CallReceive(&strException, false);
    } catch (const RFC_ERROR_INFO_EX& error) {
        PrintRfcErrorInfoEx(error);
        // A library exception is handled like a failed call, so the caller always gets the same
        // kind of thrown text.
        nResult = RFC_FAILURE;
    }
    if (nResult != RFC_OK) {
        TraceEntry("CRfcConnection::GetR3SystemParameters failure!!");
        // RfcKeepText holds the exception text, or the fallback text, as the thrown value.
        throw RfcKeepText(strException ? strException : "RFC_GET_SAP_SYSTEM_PARAMETERS failed");
    }
    m_ConnectData.m_rstrRelease = static_cast<CSTR>(*release.GetDataPtr());
}

void CRfcConnection::GetR3SystemInfo() {
    if (!VELK_ASSERT(m_hRFC != RFC_HANDLE_NULL)) throw kNoHandle;
    // Once created, the function object stays even when its call fails, so later calls return here
    // at once with whatever list exists.
    if (m_pSystemInfoFunc != nullptr) return;
    m_pSystemInfoFunc = new CRfcClientFunc(this, "RFC_SYSTEM_INFO", true);
    char* strException = nullptr;
    int nResult;
    try {
        nResult = m_pSystemInfoFunc->CallReceive(&strException, false);
    } catch (const RFC_ERROR_INFO_EX& error) {
        TraceEntry("CRfcConnection::GetR3SystemInfo() failure!!");
        RfcTrace().WriteErrorInfoEx(error);
        PrintRfcErrorInfoEx(error);
        nResult = RFC_FAILURE;
    }
    if (nResult != RFC_OK) {
        TraceEntry("CRfcConnection::GetR3SystemInfo() failure!!");
        throw RfcKeepText(strException ? strException : "RFC_SYSTEM_INFO failed");
    }
    // Each copy becomes a new parameter owned by m_lstSystemInfo; bytes are copied only when its
    // buffer exists with exactly the requested length.
    auto addCopy = [this](CSTR strName, int nType, int nLength, int nDecimals, const char* pValue) {
        auto* pParam = new CRfcSimpleParam(strName, nType, nLength, nDecimals);
        m_lstSystemInfo.Add(pParam);
        if (pParam->GetBuffer() != nullptr && pParam->GetLength() == nLength)
            std::memcpy(pParam->GetBuffer(), pValue, static_cast<size_t>(nLength));
    };
    // Simple exports are copied whole, and structure exports are flattened into one simple
    // parameter per field.
    for (int i = 0; i < m_pSystemInfoFunc->GetExportCount(); ++i) {
        CRfcImpExpParam* pExport = m_pSystemInfoFunc->GetExport(i);
        if (pExport->IsSimple()) {
            auto* pSimple = static_cast<CRfcSimpleParam*>(pExport);
            addCopy(pSimple->GetParamName(), pSimple->GetType(), pSimple->GetLength(), pSimple->GetDecimals(),
                    pSimple->GetBuffer());
            continue;
        }
        auto* pStruct = static_cast<CRfcStructParam*>(pExport);
        for (int f = 0; f < pStruct->GetFieldCount(); ++f) {
            const RFC_FIELD_INFO* pField = pStruct->GetFieldInfo(f);
            // A field reaching past the structure buffer is skipped; for example, offset 10 with
            // length 8 in a 16-byte structure is not copied.
            if (pField == nullptr || pField->nOffset + pField->nLength > pStruct->GetLength()) continue;
            addCopy(pField->szName, pField->nType, pField->nLength, pField->nDecimals,
                    pStruct->GetBuffer() + pField->nOffset);
        }
    }
}

// Lookup by parameter name; the first query of any kind triggers the remote fetch.
CRfcSimpleParam* CRfcConnection::GetSystemInfo(CSTR strName) {
    if (m_pSystemInfoFunc == nullptr) GetR3SystemInfo();
    return m_lstSystemInfo[strName];
}

CRfcSimpleParam* CRfcConnection::GetSystemInfo(int nIndex) {
    if (m_pSystemInfoFunc == nullptr) GetR3SystemInfo();
    // A negative index gives null; any upper bound is left to GetAt.
    return nIndex >= 0 ? m_lstSystemInfo.GetAt(nIndex) : nullptr;
}

int CRfcConnection::GetSystemInfoCount() {
    if (m_pSystemInfoFunc == nullptr) GetR3SystemInfo();
    return m_lstSystemInfo.GetSize();
}

// ---- Trace level and code page ----

void CRfcConnection::SetTrace(int nLevel) {
    // The level is stored for later opens and is applied to the current handle right away when
    // there is one.
    m_nTraceLevel = nLevel;
    if (m_hRFC != RFC_HANDLE_NULL) RfcSetTrace(m_hRFC, nLevel);
}

void CRfcConnection::SetCodePage(CSTR strCodePage) {
    // Text converted with an unknown code page would be wrong for good: refused before it is kept.
    if (strCodePage != nullptr && *strCodePage != '\0' && velk::rfc::IconvCodePage(strCodePage) == nullptr)
        throw "CRfcConnection::SetCodePage: the SAP code page is not known";
    if (m_hRFC != RFC_HANDLE_NULL && strCodePage != nullptr) RfcSetCodePage(m_hRFC, strCodePage);
    m_rstrCodePage = strCodePage;
}

std::string SapCodePageOf(RFC_HANDLE hRfc) { return velk::rfc::PartnerCodePage(hRfc); }

// ---- Connect strings ----

void CRfcConnection::BuildConnectString(CRfcString& rstrOut, bool bMaskPassword) {
    CRfcConnectData& d = m_ConnectData;
    // The stored type is changed here: mode 1 with type '3' becomes '2', and any unknown type
    // becomes '3'.
    if (d.m_nMode == 1 && d.m_cType == '3') d.m_cType = '2';
    if (d.m_cType != '2' && d.m_cType != '3' && d.m_cType != 'E' && d.m_cType != 'e') d.m_cType = '3';
    const char cType = d.m_cType;
    // Types '2' and '3' carry logon fields; 'E' and 'e' do not.
    const bool bLogon = cType == '2' || cType == '3';

    // Example: type '3', client "100", user "U", no destination and system number 0 give "TYPE=3
    // CLIENT=100 USER=U SYSNR=0 USE_SAPGUI=0".
    std::string out = "TYPE=";
    out += cType;
    auto add = [&out](CSTR strKey, const CRfcString& value) {
        if (!IsSet(value)) return;
        out += strKey;
        out += static_cast<CSTR>(value);
    };
    if (bLogon) {
        add(" CLIENT=", m_LogonData.m_rstrClient);
        add(" USER=", m_LogonData.m_rstrUser);
        if (IsSet(m_LogonData.m_rstrPassword))
            out += std::string(" PASSWD=") + (bMaskPassword ? "********" : static_cast<CSTR>(m_LogonData.m_rstrPassword));
        add(" LANG=", m_LogonData.m_rstrLanguage);
    }
    // An out-of-range trace level is stored back as 1, so it also changes what later SetTrace
    // calls have applied.
    if (m_nTraceLevel > 99999) m_nTraceLevel = 1;
    if (m_nTraceLevel > 0) out += " TRACE=" + std::to_string(m_nTraceLevel);
    add(" DEST=", d.m_rstrDestination);
    // A destination makes the library look up the hosts, so host fields are written only without
    // one, or when mode is 5.
    const bool bHosts = !IsSet(d.m_rstrDestination) || d.m_nMode == 5;
    if (bHosts) {
        if ((cType == '2' || cType == 'E' || cType == 'e') && IsSet(d.m_rstrGatewayHost) && IsSet(d.m_rstrGatewayService)) {
            add(" GWHOST=", d.m_rstrGatewayHost);
            add(" GWSERV=", d.m_rstrGatewayService);
        }
        add(" MSHOST=", d.m_rstrMessageServer);
        add(" GROUP=", d.m_rstrGroup);
        if (cType == '3') {
            add(" R3NAME=", d.m_rstrSystemName);
            add(" ASHOST=", d.m_rstrHost);
            out += " SYSNR=" + std::to_string(d.m_nSystemNumber);
        }
    }
    // 'E' adds the program host and name only when host fields apply; 'e' always adds them.
    if ((cType == 'E' && bHosts) || cType == 'e') {
        add(" TPHOST=", d.m_rstrHost);
        add(" TPNAME=", d.m_rstrProgramID);
    }
    // Values above 99999 become 1 and negative values become 0; the stored value itself is
    // unchanged.
    const int nInteractive = d.m_nInteractive > 99999 ? 1 : (d.m_nInteractive < 0 ? 0 : d.m_nInteractive);
    out += " USE_SAPGUI=" + std::to_string(nInteractive);
    if (IsSet(d.m_rstrOptions)) {
        out += ' ';
        out += static_cast<CSTR>(d.m_rstrOptions);
    }
    // The text is appended, so callers pass an empty string to get only this connection's text.
    rstrOut += out.c_str();
}

void CRfcConnection::ParseConnectString(CSTR strConnect) {
    const CRfcString text(strConnect);
    char szValue[256];
    // A keyword counts only with a value.
    auto get = [&](CSTR strKeyword) -> const char* {
        // A keyword with an empty value, such as "USER=", counts as missing; get returns null for
        // it, and that null is assigned to the field.
        return text.GetKeywordValue(szValue, strKeyword, sizeof szValue) == 0 && szValue[0] != '\0' ? szValue : nullptr;
    };
    CRfcConnectData& d = m_ConnectData;
    const char* p = get("TYPE=");
    // "2" gives '2', "E" or "e" both give 'E', and anything else, or a missing TYPE, gives '3'.
    d.m_cType = (p && std::strcmp(p, "2") == 0) ? '2' : (p && (std::strcmp(p, "E") == 0 || std::strcmp(p, "e") == 0)) ? 'E' : '3';
    m_LogonData.m_rstrClient = get("CLIENT=");
    m_LogonData.m_rstrUser = get("USER=");
    m_LogonData.m_rstrPassword = get("PASSWD=");
    m_LogonData.m_rstrLanguage = get("LANG=");
    p = get("TRACE=");
    // SetTrace also applies the parsed level to an open handle at once.
    SetTrace(p ? Number(p) : 0);
    d.m_rstrDestination = get("DEST=");
    d.m_rstrGatewayHost = get("GWHOST=");
    d.m_rstrGatewayService = get("GWSERV=");
    d.m_rstrMessageServer = get("MSHOST=");
    d.m_rstrSystemName = get("R3NAME=");
    d.m_rstrGroup = get("GROUP=");
    d.m_rstrHost = get("ASHOST=");
    p = get("SYSNR=");
    d.m_nSystemNumber = p ? Number(p) : 0;
    // TPHOST, when present, overwrites the ASHOST value in the same host field.
    if ((p = get("TPHOST=")) != nullptr) d.m_rstrHost = p;
    d.m_rstrProgramID = get("TPNAME=");
    p = get("USE_SAPGUI=");
    d.m_nInteractive = p ? Number(p) : 0;
}

void CRfcConnection::SetFromArgv(char** argv) {
    Reset();
    RFC_OPTIONS options{};
    RFC_CONNOPT_CPIC cpic{};
    RFC_CONNOPT_R3ONLY r3only{};
    RFC_CONNOPT_VERSION_3 version3{};
    RfcConnArgv3(argv, &options, &cpic, &r3only, &version3);
    m_LogonData.m_rstrClient = options.client;
    m_LogonData.m_rstrUser = options.user;
    m_LogonData.m_rstrPassword = options.password;
    m_LogonData.m_rstrLanguage = options.language;
    CRfcConnectData& d = m_ConnectData;
    d.m_rstrDestination = options.destination;
    d.m_nInteractive = 0;
    m_nTraceLevel = options.trace;
    if (m_hRFC != RFC_HANDLE_NULL && m_nTraceLevel != 0) RfcSetTrace(m_hRFC, m_nTraceLevel);
    d.m_nMode = options.mode;
    switch (options.mode) {
        case RFC_MODE_R3ONLY:
            d.m_rstrHost = r3only.hostname;
            d.m_nSystemNumber = r3only.sysnr;
            d.m_rstrGatewayHost = r3only.gateway_host;
            d.m_rstrGatewayService = r3only.gateway_service;
            break;
        case RFC_MODE_CPIC:
            d.m_rstrGatewayHost = cpic.gateway_host;
            d.m_rstrGatewayService = cpic.gateway_service;
            break;
        case RFC_MODE_VERSION_3:
            d.m_nInteractive = version3.use_sapgui;
            // Load balancing fills the system name, group and message server, and leaves host and
            // system number at their reset values.
            if (version3.use_load_balancing) {
                d.m_rstrSystemName = version3.lb_system_name;
                d.m_rstrGroup = version3.lb_group;
                d.m_rstrMessageServer = version3.lb_host;
            } else {
                d.m_rstrHost = version3.hostname;
                d.m_nSystemNumber = version3.sysnr;
            }
            break;
        case RFC_MODE_PARAMETER:
            break;
        default:
            // Modes outside the four handled ones raise an assertion and keep only the common
            // fields.
            RfcAssertFailed("FALSE");
            break;
    }
}

void CRfcConnection::Reset() {
    // All logon and connect fields return to their constructor values; the code page, cached
    // system info and partner attributes are kept.
    Close();
    m_LogonData.m_rstrClient = nullptr;
    m_LogonData.m_rstrUser = nullptr;
    m_LogonData.m_rstrPassword = nullptr;
    m_LogonData.m_rstrLanguage = nullptr;
    CRfcConnectData& d = m_ConnectData;
    d.m_nMode = 0;
    d.m_nInteractive = 0;
    d.m_cType = '3';
    d.m_rstrProgramID = nullptr;
    d.m_rstrRelease = RELEASE_UNKNOWN;
    d.m_bFetchSystemInfo = 0;
    d.m_rstrDestination = nullptr;
    d.m_rstrHost = nullptr;
    d.m_rstrGatewayHost = nullptr;
    d.m_rstrGatewayService = nullptr;
    d.m_nSystemNumber = 0;
    d.m_rstrSystemName = nullptr;
    d.m_rstrMessageServer = nullptr;
    d.m_rstrGroup = nullptr;
    d.m_rstrOptions = nullptr;
    m_nTraceLevel = 0;
}

// ---- Password scrambling for the registry ----

void CRfcConnection::Encrypt(CRfcString& rfcString) {
    RfcTrace().Write("CRfcConnection::Encrypt(CRfcString& rfcString) called");
    // A null string is left untouched; otherwise each byte is mapped on its own, so the length
    // does not change.
    if (rfcString == (CSTR) nullptr) return;
    std::string text(rfcString);
    for (char& c : text) c = static_cast<char>((kScrambleFactor * static_cast<unsigned char>(c) + kScrambleAddend) % 256);
    rfcString = text.c_str();
}

void CRfcConnection::Decrypt(CRfcString& rfcString) {
    RfcTrace().Write("CRfcConnection::Decrypt(CRfcString& rfcString) called");
    if (rfcString == (CSTR) nullptr) return;
    std::string text(rfcString);
    // Example: 'A' (65) is stored as 33; 33 minus 224 gives -191, and the conversion to char takes
    // this back to 65 modulo 256.
    for (char& c : text) c = static_cast<char>((static_cast<unsigned char>(c) - kScrambleAddend) / kScrambleFactor);
    rfcString = text.c_str();
}
