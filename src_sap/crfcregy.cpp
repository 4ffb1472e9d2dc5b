// Connection settings under a registry key: WriteRegistry and ReadRegistry of CRfcConnection.
#include <cstdio>
#include <cstring>
#include <vector>

#include "crfcconn.h"

namespace {

constexpr uint32_t kValueBufferSize = 100;

// Closes a key on every path.
class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() {
        if (m_hKey != nullptr) velk::RegCloseKey(m_hKey);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    velk::HKEY* Receive() { return &m_hKey; }
    velk::HKEY Get() const { return m_hKey; }

private:
    velk::HKEY m_hKey = nullptr;
};

// The values under the key, in the order they are written and read; each names a text or a
// number of the two records.
struct Item {
    CSTR strName;
    CRfcString* pText;
    int* pNumber;
};


std::vector<Item> Items(CRfcLogonData& l, CRfcConnectData& d, int* pScrambled) {
    return {{"Destination", &d.m_rstrDestination, nullptr},
            {"User", &l.m_rstrUser, nullptr},
            {"Password Encryption", nullptr, pScrambled},
            {"Password", &l.m_rstrPassword, nullptr},
            {"Client", &l.m_rstrClient, nullptr},
            {"Language", &l.m_rstrLanguage, nullptr},
            {"Host Name", &d.m_rstrHost, nullptr},
            {"System Number", nullptr, &d.m_nSystemNumber},
            {"Gateway Host", &d.m_rstrGatewayHost, nullptr},
            {"Gateway Service", &d.m_rstrGatewayService, nullptr},
            {"Group", &d.m_rstrGroup, nullptr},
            {"Message Server", &d.m_rstrMessageServer, nullptr},
            {"System Name", &d.m_rstrSystemName, nullptr},
            {"Interactive", nullptr, &d.m_nInteractive},
            {"RFC Mode", nullptr, &d.m_nMode}};
}

[[noreturn]] void Fail(CSTR strCalled, CSTR strCall, long nResult, CSTR strThrown) {
    char szText[64];
    std::snprintf(szText, sizeof szText, "Error: %s = %ld", strCall, nResult);
    RfcTrace().WriteHeader();
    RfcTrace().Write(strCalled);
    RfcTrace().Write(szText);
    throw strThrown;
}

}  // namespace

bool CRfcConnection::SetRegistryValue(velk::HKEY hKey, CSTR strName, uint32_t nType, const void* pData, uint32_t nSize) {
    return velk::RegSetValueExA(hKey, strName, 0, nType, static_cast<const unsigned char*>(pData), nSize) == 0;
}

bool CRfcConnection::QueryRegistryValue(velk::HKEY hKey, CSTR strName, unsigned char* pBuffer) {
    std::memset(pBuffer, 0, kValueBufferSize);
    uint32_t nSize = kValueBufferSize;
    uint32_t nType = 0;
    return velk::RegQueryValueExA(hKey, strName, nullptr, &nType, pBuffer, &nSize) == 0;
}

void CRfcConnection::WriteRegistry(velk::HKEY hRoot, CSTR strSubKey) {
    OpenKey key;
    char szClass[1] = "";
    uint32_t nDisposition = 0;
    const long nResult = velk::RegCreateKeyExA(hRoot, strSubKey, 0, szClass, 0, velk::KEY_WRITE, nullptr,
                                               key.Receive(), &nDisposition);
    if (nResult != 0)
        Fail("CRfcConnection::WriteRegistry(HKEY, CSTR) called", "RegCreateKeyEx", nResult,
             "In CRfcConnection::WriteRegistry, error from functional call RegCreateKeyEx");

    int bScrambled = 1;
    for (const Item& item : Items(m_LogonData, m_ConnectData, &bScrambled)) {
        if (item.pNumber != nullptr) {
            const uint32_t dw = static_cast<uint32_t>(*item.pNumber);
            SetRegistryValue(key.Get(), item.strName, velk::REG_DWORD, &dw, sizeof dw);
            continue;
        }
        CRfcString rstrValue(*item.pText);
        if (item.pText == &m_LogonData.m_rstrPassword) Encrypt(rstrValue);  // the connection keeps it plain
        CSTR str = rstrValue != (CSTR) nullptr ? static_cast<CSTR>(rstrValue) : "";
        SetRegistryValue(key.Get(), item.strName, velk::REG_SZ, str, static_cast<uint32_t>(std::strlen(str)) + 1);
    }
}

bool CRfcConnection::ReadRegistry(velk::HKEY hRoot, CSTR strSubKey) {
    RfcTrace().Write("CRfcConnection::ReadRegistry(HKEY, CSTR) called");
    RfcTrace().Write(strSubKey);
    OpenKey key;
    const long nResult = velk::RegOpenKeyExA(hRoot, strSubKey, 0, velk::KEY_READ, key.Receive());
    if (nResult != 0)
        Fail("CRfcConnection::ReadRegistry(HKEY, CSTR) called", "RegOpenKeyEx", nResult,
             "In CRfcConnection::ReadRegistry, error from functional call RegOpenKeyEx");

    // A value that is missing or does not fit the buffer (99 characters and the NUL) leaves
    // its field as it was.
    unsigned char buffer[kValueBufferSize + 1] = {};
    int bScrambled = 0;
    bool bScrambledFound = false, bPasswordFound = false, bFound = false;
    for (const Item& item : Items(m_LogonData, m_ConnectData, &bScrambled)) {
        bFound = QueryRegistryValue(key.Get(), item.strName, buffer);
        if (!bFound) continue;
        if (item.pNumber != nullptr)
            std::memcpy(item.pNumber, buffer, sizeof *item.pNumber);
        else
            *item.pText = reinterpret_cast<CSTR>(buffer);
        if (item.pNumber == &bScrambled) bScrambledFound = true;
        if (item.pText == &m_LogonData.m_rstrPassword) bPasswordFound = true;
    }
    if (bPasswordFound && bScrambledFound && bScrambled != 0) Decrypt(m_LogonData.m_rstrPassword);
    return bFound;  // of the last value, "RFC Mode"
}
