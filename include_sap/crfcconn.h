#pragma once
// One RFC connection to SAP: the logon record, the connection options, the RFC handle and the
// partner's release. It opens a client connection from a connect string of its own making
// (DoOpen) or registers as a server program at a gateway (Accept).

#include "crfcglob.h"
#include "crfclist.h"
#include "crfcsimp.h"
#include "crfcstrn.h"
#include "velk/registry.h"

class CRfcClientFunc;

// Logon data; every text starts as "".
class CRfcLogonData {
public:
    CRfcLogonData();

    CRfcString m_rstrClient;
    CRfcString m_rstrUser;
    CRfcString m_rstrPassword;
    CRfcString m_rstrLanguage;
};

// Connection options from which the connect string is built.
class CRfcConnectData {
public:
    CRfcConnectData();

    int m_nMode;                  // 1 with type '3' means '2'; 5 writes the hosts beside DEST
    int m_nInteractive;           // USE_SAPGUI
    char m_cType;                 // '2', '3', 'E' or 'e'
    CRfcString m_rstrProgramID;   // TPNAME
    CRfcString m_rstrRelease;     // partner release, "RELEASEUNKNOWN" until known (e.g. "46C")
    int m_bFetchSystemInfo;       // DoOpen also reads RFC_SYSTEM_INFO
    CRfcString m_rstrDestination; // DEST
    CRfcString m_rstrHost;        // ASHOST for type '3', TPHOST for 'E' and 'e'
    CRfcString m_rstrGatewayHost;
    CRfcString m_rstrGatewayService;
    int m_nSystemNumber;
    CRfcString m_rstrSystemName;  // R3NAME
    CRfcString m_rstrMessageServer;
    CRfcString m_rstrGroup;
    CRfcString m_rstrOptions;     // further keywords, appended as they stand
};

inline constexpr CSTR RELEASE_UNKNOWN = "RELEASEUNKNOWN";

class CRfcConnection {
public:
    CRfcConnection();
    CRfcConnection(const CRfcLogonData& logonData, CSTR strDestination);
    virtual ~CRfcConnection();
    // Scrambles or restores the registry's copy of the password in place. The scrambling
    // hides the password from a casual look only; it is no protection.
    virtual void Encrypt(CRfcString& rfcString);
    virtual void Decrypt(CRfcString& rfcString);

    CRfcConnection(const CRfcConnection&) = delete;
    CRfcConnection& operator=(const CRfcConnection&) = delete;

    void SetLogonData(const CRfcLogonData& logonData);
    void SetConnectData(const CRfcConnectData& connectData);
    const CRfcLogonData& GetLogonData() const { return m_LogonData; }
    CRfcConnectData& GetConnectData() { return m_ConnectData; }
    const CRfcConnectData& GetConnectData() const { return m_ConnectData; }
    RFC_HANDLE GetHandle() const { return m_hRFC; }
    int OwnsHandle() const { return m_bOwnsHandle; }

    void Open();
    void OpenNoGui();
    RFC_HANDLE GetValidHandle();
    RFC_HANDLE GetValidHandleNoGui();
    void DoOpen();
    // argv must stay live while the connection may hand it to the thread server.
    void Accept(char** argv);
    void Accept(CSTR strConnect);
    void Close();
    void Abort(char* strText);
    // Borrows a handle that someone else owns; Close leaves it open.
    void Attach(RFC_HANDLE hRfc, bool bReadRelease);
    // The handle when the partner answers RFCPING, else 0; a handle the library reports as
    // closed is closed and forgotten.
    RFC_HANDLE GetSafeHandle();
    void ReadPartnerRelease();
    void GetR3SystemParameters();
    void GetR3SystemInfo();

    CRfcSimpleParam* GetSystemInfo(CSTR strName);
    CRfcSimpleParam* GetSystemInfo(int nIndex);
    int GetSystemInfoCount();

    void SetTrace(int nLevel);
    int GetTrace() const { return m_nTraceLevel; }
    // SAP's code page for this connection, over what the partner tells; one that is not
    // known throws a text.
    void SetCodePage(CSTR strCodePage);
    CSTR GetCodePage() const { return m_rstrCodePage; }
    char** GetArgv() const { return m_ppArgv; }

    // Appends the connect string. The password is written as it stands; bMaskPassword
    // writes "********" in its place, for logging.
    void BuildConnectString(CRfcString& rstrOut, bool bMaskPassword = false);
    void SetFromArgv(char** argv);
    void ParseConnectString(CSTR strConnect);
    void Reset();

    // Connection settings under a registry key (root and subKey as for RegCreateKeyExA).
    void WriteRegistry(velk::HKEY hRoot, CSTR strSubKey);
    bool ReadRegistry(velk::HKEY hRoot, CSTR strSubKey);

private:
    static bool SetRegistryValue(velk::HKEY hKey, CSTR strName, uint32_t nType, const void* pData, uint32_t nSize);
    static bool QueryRegistryValue(velk::HKEY hKey, CSTR strName, unsigned char* pBuffer);
    void ForgetHandle();

    RFC_HANDLE m_hRFC;
    CRfcLogonData m_LogonData;
    CRfcConnectData m_ConnectData;
    int m_nTraceLevel;
    int m_bOwnsHandle;
    CRfcClientFunc* m_pSystemInfoFunc;  // owned
    CRfcList<CRfcSimpleParam> m_lstSystemInfo;  // owns its items
    RFC_ATTRIBUTES m_PartnerAttributes;
    CRfcString m_rstrCodePage;
    char** m_ppArgv;  // not owned
};

// SAP's code page on the handle ("1100"): the one set for its connection, else the one the
// partner told, else 1100. Field values to and from SAP are in it.
std::string SapCodePageOf(RFC_HANDLE hRfc);
