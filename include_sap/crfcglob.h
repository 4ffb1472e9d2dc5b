#pragma once
// Shared pieces of the RFC class library: the per-thread trace, the lock classes, the SAP
// type codes with their length rules, and the printers of the RFC library's error records.

#include <source_location>

#include "crfcsdk.h"
#include "crfcstrn.h"

// Reports a failed precondition whose checked expression is a constant ("FALSE", "0").
void RfcAssertFailed(CSTR strExpr, std::source_location loc = std::source_location::current()) noexcept;
// Checks a precondition that is reported under strExpr, for expressions that cannot be
// written in code as they are reported; evaluates to the condition.
bool RfcCheck(bool bOk, CSTR strExpr, std::source_location loc = std::source_location::current()) noexcept;

// ---- Locks ----

class CRfcSyncObject {
public:
    CRfcSyncObject() = default;
    CRfcSyncObject(const CRfcSyncObject&) = delete;
    CRfcSyncObject& operator=(const CRfcSyncObject&) = delete;

    // Waits on the kernel object; FALSE (0) on time-out, failure or when there is none.
    virtual int Lock(unsigned int dwTimeout);
    virtual int Unlock(long lCount, long* plPrevCount);
    virtual int Unlock() = 0;
    virtual ~CRfcSyncObject();

protected:
    void* m_hObject = nullptr;  // never set in this system
};

// Recursive: the thread that holds it may take it again.
class CRfcCriticalSection : public CRfcSyncObject {
public:
    CRfcCriticalSection();
    int Lock(unsigned int dwTimeout) override;
    using CRfcSyncObject::Unlock;
    int Unlock() override;
    ~CRfcCriticalSection() override;

    int Lock();
    void* GetCriticalSection();

private:
    struct Impl;
    Impl* m_pImpl;
};

// Holds a critical section for a scope; released on every path.
class CRfcLockGuard {
public:
    explicit CRfcLockGuard(CRfcCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CRfcLockGuard() { m_cs.Unlock(); }
    CRfcLockGuard(const CRfcLockGuard&) = delete;
    CRfcLockGuard& operator=(const CRfcLockGuard&) = delete;

private:
    CRfcCriticalSection& m_cs;
};

// ---- Trace ----

struct CRfcTraceFile;

// One file per thread, "crfc<thread id>.trc" in the working directory, appended to.
// Off until SetTrace switches it on.
class CRfcTrace {
public:
    CRfcTrace();
    CRfcTrace(const CRfcTrace&) = delete;
    CRfcTrace& operator=(const CRfcTrace&) = delete;
    ~CRfcTrace();

    void SetTrace(int bOn);
    int IsOn() const;
    void Write(CSTR strText);
    void WriteEmptyLines(int nCount);
    void WriteHeader();
    void WriteErrorInfoEx(const RFC_ERROR_INFO_EX& errorInfo);
    void WriteErrorInfo(const RFC_ERROR_INFO& errorInfo);

    static CRfcTraceFile* GetThreadFile(unsigned int dwThreadId);
    static CRfcTraceFile* FindThreadFile(unsigned int dwThreadId);

    static int m_nTraceCreated;

private:
    int m_bTrace;
};

// The library's trace. Built on first use and never destroyed, so that objects destroyed
// at program end can still write to it.
CRfcTrace& RfcTrace();

// ---- Type codes ----

// Longest value or record that a layout from SAP or a file may describe (the RFC library's
// frame limit); anything longer is a corrupt description.
inline constexpr int RFC_MAX_VALUE_LENGTH = 64 * 1024 * 1024;

// Type code of a SAP type letter (case matters: s and b are lower case); 9999 for others.
int GetSAPTypeFromLetter(CSTR strLetter);
// Codes 0 to 10 (5 included).
bool IsValidSAPType(int nType);
// Real length of a field of this type; -1 for a code that is no elementary type.
int CheckSAPTypeLength(int nType, int nLength);
// The same for outside data (SAP, files): -1 also when the length does not fit the type
// (0 for a character type, 7 for an integer), and nothing is reported.
int TrueSAPTypeLength(int nType, int nLength);

// ---- Error groups ----

// Copies the text of an RFC error group into pText (at least 49 bytes).
void GetRfcErrorGroupText(int nGroup, char* pText);

// Print the RFC library's error records to standard output.
void PrintRfcErrorInfo(const RFC_ERROR_INFO& errorInfo);
void PrintRfcErrorInfoEx(const RFC_ERROR_INFO_EX& errorInfo);

// Thrown by value after a failed call of the RFC library: the calling thread's last error
// in both forms. A handler for either record type catches it.
class CRFC_ERROR_INFO : public RFC_ERROR_INFO, public RFC_ERROR_INFO_EX {
public:
    CRFC_ERROR_INFO();
};
