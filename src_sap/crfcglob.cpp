/*
 * Supplies the class library's shared helpers: assertion reporting, lock objects, a per-thread
 * trace writer, tables of SAP type codes and lengths, and error-group texts and printouts. Every
 * trace method goes through one process-wide recursive lock. Each thread writes to its own
 * append-mode file, found in a linked list keyed by thread id. The trace object and its lock are
 * built on first use and are never deleted. Error printouts go to stdout unless protocol details
 * are muted.
 */
#include "crfcglob.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "protocol.h"
#include "velk/assert.h"

// Passes the call site's file and line to the velk assertion reporter, with the line narrowed to
// int.
void RfcAssertFailed(CSTR strExpr, std::source_location loc) noexcept {
    velk::ReportAssertion(strExpr, loc.file_name(), static_cast<int>(loc.line()));
}

// Returns bOk unchanged, so a caller can test and report in one expression; only a false value is
// reported.
bool RfcCheck(bool bOk, CSTR strExpr, std::source_location loc) noexcept {
    if (!bOk) RfcAssertFailed(strExpr, loc);
    return bOk;
}

// ---- Locks ----

int CRfcSyncObject::Lock(unsigned int) { return 0; }  // no kernel object to wait on
// The base unlock always reports success, because nothing was acquired.
int CRfcSyncObject::Unlock(long, long*) { return 1; }
CRfcSyncObject::~CRfcSyncObject() = default;

// A recursive mutex is needed because trace methods that hold the lock call others that take it
// again, for example Write, then GetThreadFile, then FindThreadFile.
struct CRfcCriticalSection::Impl {
    std::recursive_mutex mutex;
};

CRfcCriticalSection::CRfcCriticalSection() : m_pImpl(new Impl) {}
CRfcCriticalSection::~CRfcCriticalSection() { delete m_pImpl; }

int CRfcCriticalSection::Lock() {
    m_pImpl->mutex.lock();
    return 1;
}

int CRfcCriticalSection::Lock(unsigned int) { return Lock(); }

int CRfcCriticalSection::Unlock() {
    m_pImpl->mutex.unlock();
    return 1;
}

// Returns the address of the std::recursive_mutex, so callers must treat it as that type.
void* CRfcCriticalSection::GetCriticalSection() { return &m_pImpl->mutex; }

// ---- Trace ----

struct CRfcTraceFile {
    // One node exists for each thread that has written: its stream, the owner's thread id, and the
    // next node in the list headed by TraceFiles.
    std::ofstream stream;
    unsigned int dwThreadId = 0;
    CRfcTraceFile* pNext = nullptr;
};

namespace {

// Built on first use, never destroyed (see RfcTrace).
CRfcCriticalSection& TraceLock() {
    static CRfcCriticalSection* pLock = new CRfcCriticalSection;
    return *pLock;
}

CRfcTraceFile*& TraceFiles() {
    static CRfcTraceFile* pHead = nullptr;
    return pHead;
}

// Uses the kernel thread id from gettid, so each thread, not each process, gets its own trace
// file.
unsigned int CurrentThreadId() { return static_cast<unsigned int>(gettid()); }

}  // namespace

int CRfcTrace::m_nTraceCreated = 0;

// Tracing starts off. The counter and assertion, checked under the lock, allow only one CRfcTrace
// at a time.
CRfcTrace::CRfcTrace() : m_bTrace(0) {
    CRfcLockGuard guard(TraceLock());
    ++m_nTraceCreated;
    VELK_ASSERT(m_nTraceCreated == 1);
}

// Frees every per-thread node, which closes its stream, then lowers the count so that another
// instance may be built.
CRfcTrace::~CRfcTrace() {
    CRfcLockGuard guard(TraceLock());
    while (CRfcTraceFile* pFile = TraceFiles()) {
        TraceFiles() = pFile->pNext;
        delete pFile;
    }
    --m_nTraceCreated;
}

// The object is heap-allocated and never deleted, so it stays usable while other statics are
// destroyed at exit; its destructor never runs from here, which is why Write flushes after each
// line.
CRfcTrace& RfcTrace() {
    static CRfcTrace* pTrace = new CRfcTrace;
    return *pTrace;
}

void CRfcTrace::SetTrace(int bOn) { m_bTrace = bOn; }
int CRfcTrace::IsOn() const { return m_bTrace; }

// Linear search of the list; returns null when this thread has not written yet.
CRfcTraceFile* CRfcTrace::FindThreadFile(unsigned int dwThreadId) {
    CRfcLockGuard guard(TraceLock());
    for (CRfcTraceFile* p = TraceFiles(); p; p = p->pNext)
        if (p->dwThreadId == dwThreadId) return p;
    return nullptr;
}

CRfcTraceFile* CRfcTrace::GetThreadFile(unsigned int dwThreadId) {
    CRfcLockGuard guard(TraceLock());
    CRfcTraceFile* pFile = FindThreadFile(dwThreadId);
    if (pFile == nullptr) {
        pFile = new (std::nothrow) CRfcTraceFile;
        if (pFile == nullptr) throw "Failed to allocate memory!";
        pFile->dwThreadId = dwThreadId;
        pFile->pNext = TraceFiles();
        TraceFiles() = pFile;
    }
    if (!pFile->stream.is_open()) {
        char szName[32];
        std::snprintf(szName, sizeof szName, "crfc%u.trc", dwThreadId);
        pFile->stream.open(szName, std::ios::out | std::ios::app);
    }
    return pFile;
}

// Does nothing while tracing is off or for a null text. Otherwise it appends the text and a
// newline to the calling thread's file and flushes, so earlier lines are on disk even if the
// process stops abruptly.
void CRfcTrace::Write(CSTR strText) {
    if (!m_bTrace || strText == nullptr) return;
    CRfcLockGuard guard(TraceLock());
    CRfcTraceFile* pFile = GetThreadFile(CurrentThreadId());
    pFile->stream << strText << '\n';
    pFile->stream.flush();
}

void CRfcTrace::WriteEmptyLines(int nCount) {
    if (!m_bTrace) return;
    for (int i = 0; i < nCount; ++i) Write("");
}

// Separates runs with three blank lines, then writes a line stamped with the local time as
// year.month.day and hour:minute:second.
void CRfcTrace::WriteHeader() {
    if (!m_bTrace) return;
    WriteEmptyLines(3);
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    char szLine[80];
    std::snprintf(szLine, sizeof szLine, "Rfc Class Library Trace at   %04d.%02d.%02d   %02d:%02d:%02d",
                  tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
                  tmNow.tm_sec);
    Write(szLine);
}

namespace {

// Texts of the RFC library's records need not end in a NUL.
template <size_t N>
std::string Field(const char (&text)[N]) {
    // strnlen stops at the array's end, so a field filled to all N chars without a NUL keeps every
    // char, while a shorter one stops at its NUL.
    return std::string(text, strnlen(text, N));
}

std::string GroupText(int nGroup) {
    // 64 bytes hold the longest group text plus its NUL.
    char szText[64];
    GetRfcErrorGroupText(nGroup, szText);
    return szText;
}

}  // namespace

// Writes three trace lines, in this order: the group text, then the key, then the message.
void CRfcTrace::WriteErrorInfoEx(const RFC_ERROR_INFO_EX& errorInfo) {
    if (!m_bTrace) return;
    Write(("Group: " + GroupText(errorInfo.group)).c_str());
    Write(("Key:    " + Field(errorInfo.key)).c_str());
    Write(("Message:" + Field(errorInfo.message)).c_str());
}

void CRfcTrace::WriteErrorInfo(const RFC_ERROR_INFO& errorInfo) {
    if (!m_bTrace) return;
    Write(("Key:    " + Field(errorInfo.key)).c_str());
    Write(("Status: " + Field(errorInfo.status)).c_str());
    Write(("Message:" + Field(errorInfo.message)).c_str());
}

// ---- Type codes ----

int GetSAPTypeFromLetter(CSTR strLetter) {
    // Only the first letter counts. A null or unknown letter gives 9999, which IsValidSAPType
    // rejects because it accepts only 0 to 10.
    if (strLetter == nullptr) return 9999;
    switch (strLetter[0]) {
        case 'C': return TYPC;
        case 'D': return 1;
        case 'P': return TYPP;
        case 'T': return 3;
        case 'X': return TYPX;
        case 'N': return 6;
        case 'F': return 7;
        case 'I': return TYPINT;
        case 's': return TYPINT2;
        case 'b': return TYPINT1;
        default: return 9999;
    }
}

bool IsValidSAPType(int nType) { return nType >= 0 && nType <= 10; }

// Variable-length types must come with a positive length, which is returned as given. Fixed types
// return their own size and accept 0 or that size, so TYPINT with 0 gives 4. Any other type
// asserts and gives -1.
int CheckSAPTypeLength(int nType, int nLength) {
    int nTrueLen = 0;
    switch (nType) {
        case TYPC: case TYPP: case TYPX: case 6:
            VELK_ASSERT(nLength>0);
            return nLength;
        case 1: nTrueLen = 8; break;
        case 3: nTrueLen = 6; break;
        case 7: nTrueLen = 8; break;
        case TYPINT: nTrueLen = 4; break;
        case TYPINT2: nTrueLen = 2; break;
        case TYPINT1: nTrueLen = 1; break;
        default:
            RfcAssertFailed("0");
            return -1;
    }
    VELK_ASSERT(nLength==0 || nLength==nTrueLen);
    return nTrueLen;
}

// Same sizes as CheckSAPTypeLength but without assertions, and a mismatch yields -1. For example,
// TYPINT2 with 4 gives -1, TYPINT2 with 0 gives 2, and TYPC with 12 gives 12.
int TrueSAPTypeLength(int nType, int nLength) {
    switch (nType) {
        case TYPC: case TYPP: case TYPX: case TYPNUM: return nLength > 0 ? nLength : -1;
        case TYPDATE: return (nLength == 0 || nLength == 8) ? 8 : -1;
        case TYPTIME: return (nLength == 0 || nLength == 6) ? 6 : -1;
        case TYPFLOAT: return (nLength == 0 || nLength == 8) ? 8 : -1;
        case TYPINT: return (nLength == 0 || nLength == 4) ? 4 : -1;
        case TYPINT2: return (nLength == 0 || nLength == 2) ? 2 : -1;
        case TYPINT1: return (nLength == 0 || nLength == 1) ? 1 : -1;
        default: return -1;
    }
}

// ---- Error groups ----

void GetRfcErrorGroupText(int nGroup, char* pText) {
    static const char* const kTexts[] = {
        "Error in RFC program",
        "Error in Network & Communications",
        "SAP logon error",
        "SAP system exception raised",
        "The called function module raised an exception",
        "Resource not available, e.g. memory insufficient",
        "RFC Protocol error",
        "RFC Internal error",
        "RFC Registered Server was cancelled",
        "System is busy, try later",
    };
    // Groups 101 to 110 index the table from 0, so 103 gives "SAP logon error"; any other number
    // gets a fixed notice. strcpy sets no bound, so pText must hold the longest text and its NUL.
    if (pText == nullptr) return;
    const char* pSrc = (nGroup >= 101 && nGroup <= 110) ? kTexts[nGroup - 101] : "Error group is not correct!";
    std::strcpy(pText, pSrc);
}

void PrintRfcErrorInfo(const RFC_ERROR_INFO& errorInfo) {
    // A failure that repeats was printed when it was new.
    if (ProtocolDetailsAreMuted()) return;
    // The block is built as one string and written with one fputs so it reaches stdout together,
    // then flushed at once.
    std::string out = "RFC Error:\n";
    out += "Key:    " + Field(errorInfo.key) + "\n";
    out += "Status:  " + Field(errorInfo.status) + "\n";
    out += "Message:  " + Field(errorInfo.message) + "\n";
    out += "Instat:  " + Field(errorInfo.intstat) + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void PrintRfcErrorInfoEx(const RFC_ERROR_INFO_EX& errorInfo) {
    if (ProtocolDetailsAreMuted()) return;
    std::string out = "RFC Error:\n";
    out += "Error Group: " + GroupText(errorInfo.group) + "\n";
    out += "Key:    " + Field(errorInfo.key) + "\n";
    out += "Message:" + Field(errorInfo.message) + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// Both bases start zeroed, then each is filled from the library's last error, the extended record
// first.
CRFC_ERROR_INFO::CRFC_ERROR_INFO() : RFC_ERROR_INFO{}, RFC_ERROR_INFO_EX{} {
    RfcLastErrorEx(static_cast<RFC_ERROR_INFO_EX*>(this));
    RfcLastError(static_cast<RFC_ERROR_INFO*>(this));
}
