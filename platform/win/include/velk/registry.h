#pragma once
// The registry, kept in one text store in the style of a .reg export:
// /etc/velk/registry.reg, or the file named by VELK_REGISTRY_FILE.
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\VELK]
//   "DSN"="velk"
//   "Count"=dword:00000064
//   "Blob"=hex:01,02,ff
//
// Key paths and value names match without regard to case. Readers take a shared lock on
// the store, writers an exclusive one and replace it through a temporary file and a
// rename. The store holds passwords and commands: one that others can write is refused.
// Functions return the platform's error numbers (velk/winerror.h).
#include <cstdint>
#include <string>

namespace velk {

struct RegKey;
using HKEY = RegKey*;

extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
constexpr uint32_t KEY_SET_VALUE = 0x0002;
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;
constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Path of the store in use.
std::string RegistryStorePath();

long RegOpenKeyExA(HKEY root, const char* subKey, uint32_t options, uint32_t access, HKEY* result);
long RegCreateKeyExA(HKEY root, const char* subKey, uint32_t reserved, char* keyClass, uint32_t options,
                     uint32_t access, void* security, HKEY* result, uint32_t* disposition);
// As on the platform: with `data` null only the size is returned; a buffer that is too
// small gives ERROR_MORE_DATA and the size needed. REG_SZ sizes include the NUL.
long RegQueryValueExA(HKEY key, const char* name, uint32_t* reserved, uint32_t* type, unsigned char* data,
                      uint32_t* size);
long RegSetValueExA(HKEY key, const char* name, uint32_t reserved, uint32_t type, const unsigned char* data,
                    uint32_t size);
long RegDeleteValueA(HKEY key, const char* name);
long RegCloseKey(HKEY key);

}  // namespace velk
