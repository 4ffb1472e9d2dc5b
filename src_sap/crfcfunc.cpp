/*
 * Keeps a remote function's import, export and table parameter lists, and builds from them the
 * NULL-terminated arrays the RFC library takes. Parameters added by reference stay the caller's;
 * copies made by the copy constructor are owned and deleted here. Adding to a list sets that
 * list's changed flag, and the next SetUp call then rebuilds the array. A call runs SetUpImports,
 * SetUpExports, SetUpTables, CheckTables and RfcCall, then RfcReceive, which hands table handles
 * and exported structures back to the parameter objects. Failures are traced and thrown as CSTR
 * messages or CRFC_ERROR_INFO objects.
 */
#include "crfcfunc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crfcconn.h"
#include "crfcsimp.h"
#include "crfcstrc.h"
#include "velk/assert.h"

namespace {

// Thrown as a pointer after the allocation failure has been traced.
constexpr CSTR kNoMemory = "Failed to allocate memory!";

template <class T>
bool Contains(const std::vector<T*>& v, const void* p) {
    return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

CRfcFunction::CRfcFunction(CRfcConnection* pConnection, CSTR strName)
    : m_Exports(0),
      m_Imports(0),
      m_Tables(0),
      m_rstrFuncName(nullptr, 30),
      m_pConnection(pConnection),
      m_rstrAllowedPrograms(nullptr),
      m_pImpStructs(nullptr),
      m_pExpStructs(nullptr),
      m_pTabStructs(nullptr),
      m_bImportsChanged(1),
      m_bExportsChanged(1),
      m_bTablesChanged(1) {
    // Upper-case mode is switched on before the name is assigned, so the name is stored in upper
    // case.
    m_rstrFuncName.SetUpperCase(1);
    m_rstrFuncName = strName;
}

CRfcFunction::CRfcFunction(const CRfcFunction& source)
    : m_Exports(0),
      m_Imports(0),
      m_Tables(0),
      m_rstrFuncName(source.m_rstrFuncName),
      m_pConnection(source.m_pConnection),
      m_rstrAllowedPrograms(source.m_rstrAllowedPrograms),
      m_pImpStructs(nullptr),
      m_pExpStructs(nullptr),
      m_pTabStructs(nullptr),
      m_bImportsChanged(1),
      m_bExportsChanged(1),
      m_bTablesChanged(1) {
    // Copies each parameter by its concrete type, chosen by IsSimple, records the copy as owned
    // and points it at this function.
    auto copyParam = [this](const CRfcImpExpParam* p) -> CRfcImpExpParam* {
        CRfcImpExpParam* pCopy = nullptr;
        if (p->IsSimple())
            pCopy = new CRfcSimpleParam(*static_cast<const CRfcSimpleParam*>(p));
        else
            pCopy = new CRfcStructParam(*static_cast<const CRfcStructParam*>(p));
        m_OwnedParams.push_back(pCopy);
        pCopy->SetFunction(this);
        return pCopy;
    };
    try {
        for (int i = 0; i < source.m_Imports.GetSize(); ++i) m_Imports.Add(copyParam(source.m_Imports.GetAt(i)));
        for (int i = 0; i < source.m_Exports.GetSize(); ++i) m_Exports.Add(copyParam(source.m_Exports.GetAt(i)));
        for (int i = 0; i < source.m_Tables.GetSize(); ++i) {
            auto* pCopy = new CRfcTableParam(*source.m_Tables.GetAt(i));
            m_OwnedTables.push_back(pCopy);
            pCopy->SetFunction(this);
            m_Tables.Add(pCopy);
        }
    } catch (...) {
        // Copies made before the failure are deleted and the exception is rethrown, so a failed
        // copy leaks nothing.
        for (CRfcImpExpParam* p : m_OwnedParams) delete p;
        for (CRfcTableParam* p : m_OwnedTables) delete p;
        throw;
    }
}

CRfcFunction::~CRfcFunction() {
    // The arrays are arrays of descriptors, so deleting them never frees the parameters they
    // describe.
    delete[] m_pImpStructs;
    delete[] m_pExpStructs;
    delete[] m_pTabStructs;
    // Only owned copies are deleted; parameters added by reference stay with the caller.
    for (CRfcImpExpParam* p : m_OwnedParams) delete p;
    for (CRfcTableParam* p : m_OwnedTables) delete p;
}

// Without a connection the null handle is returned, and Listen then throws.
RFC_HANDLE CRfcFunction::GetHandle() const { return m_pConnection ? m_pConnection->GetHandle() : RFC_HANDLE_NULL; }

void CRfcFunction::SetFunctionName(CSTR strName) {
    // The name can only be set while it is null or empty; otherwise the assertion fails and
    // nothing changes.
    if (!VELK_ASSERT(m_rstrFuncName == (CSTR)NULL || m_rstrFuncName.GetLength()==0)) return;
    m_rstrFuncName = strName;
}

bool CRfcFunction::IsAdopted(const void* pParam) const {
    // True for parameters this function owns, so sweeps can avoid deleting them a second time.
    return Contains(m_OwnedParams, pParam) || Contains(m_OwnedTables, pParam);
}

// ---- Parameter lists ----

bool CRfcFunction::AddImport(CRfcImpExpParam& param) {
    // A second parameter of the same name is refused. The changed flag below makes the next
    // SetUpImports rebuild the array.
    if (!VELK_ASSERT(m_Imports[param.GetParamName()]==NULL)) return false;
    m_Imports.Add(&param);
    param.SetFunction(this);
    m_bImportsChanged = 1;
    return true;
}

bool CRfcFunction::AddExport(CRfcImpExpParam& param) {
    if (!VELK_ASSERT(m_Exports[param.GetParamName()]==NULL)) return false;
    m_Exports.Add(&param);
    param.SetFunction(this);
    m_bExportsChanged = 1;
    return true;
}

bool CRfcFunction::AddTable(CRfcTableParam& table) {
    if (!VELK_ASSERT(m_Tables[table.GetParamName()]==NULL)) return false;
    m_Tables.Add(&table);
    table.SetFunction(this);
    m_bTablesChanged = 1;
    return true;
}

namespace {

// Deletes a parameter that a list dropped when the function owns it: a copy or one read
// from a file (in owned), or one created from SAP's interface.
template <class T>
void DisposeOf(T* pParam, std::vector<T*>& owned) {
    // An owned parameter is removed from owned before it is deleted, so the destructor will not
    // free it again. A parameter that is neither owned nor auto-created is left to its caller.
    if (pParam == nullptr) return;
    auto it = std::find(owned.begin(), owned.end(), pParam);
    if (it != owned.end()) {
        owned.erase(it);
        delete pParam;
    } else if (pParam->IsAutoCreated()) {
        delete pParam;
    }
}

}  // namespace

void CRfcFunction::Dispose(CRfcImpExpParam* pParam) { DisposeOf(pParam, m_OwnedParams); }
void CRfcFunction::Dispose(CRfcTableParam* pTable) { DisposeOf(pTable, m_OwnedTables); }

namespace {

// Takes a parameter out of a list; what it drops goes to dispose.
template <class T, class Dispose>
int RemoveFrom(CRfcList<T>& list, CSTR strName, Dispose dispose) {
    // Returns 0 when no parameter has that name; dispose is still called and ignores null.
    T* p = list.Remove(strName);
    dispose(p);
    return p ? 1 : 0;
}

template <class T, class Dispose>
int RemoveFrom(CRfcList<T>& list, int nIndex, Dispose dispose) {
    // An index outside [0, size) returns 0 and changes nothing.
    if (nIndex < 0 || nIndex >= list.GetSize()) return 0;
    dispose(list.RemoveAt(nIndex));
    return 1;
}

// Puts a parameter in the place of the one of its name.
template <class T, class Dispose>
int ReplaceIn(CRfcList<T>& list, T* pParam, Dispose dispose) {
    // The new parameter needs a non-empty name that is already in the list; the parameter it
    // replaces goes to dispose.
    if (pParam == nullptr || CRfcString(pParam->GetParamName()).GetLength() <= 0) return 0;
    if (list[pParam->GetParamName()] == nullptr) return 0;
    dispose(list.Replace(pParam->GetParamName(), pParam));
    return 1;
}

}  // namespace

int CRfcFunction::RemoveImport(CSTR strName) { return RemoveFrom(m_Imports, strName, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::RemoveImport(int nIndex) { return RemoveFrom(m_Imports, nIndex, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::RemoveExport(CSTR strName) { return RemoveFrom(m_Exports, strName, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::RemoveExport(int nIndex) { return RemoveFrom(m_Exports, nIndex, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::RemoveTable(CSTR strName) { return RemoveFrom(m_Tables, strName, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::RemoveTable(int nIndex) { return RemoveFrom(m_Tables, nIndex, [this](auto* p) { Dispose(p); }); }
int CRfcFunction::ReplaceImport(CRfcImpExpParam* pParam) {
    return ReplaceIn(m_Imports, pParam, [this](auto* p) { Dispose(p); });
}
int CRfcFunction::ReplaceExport(CRfcImpExpParam* pParam) {
    return ReplaceIn(m_Exports, pParam, [this](auto* p) { Dispose(p); });
}
int CRfcFunction::ReplaceTable(CRfcTableParam* pTable) { return ReplaceIn(m_Tables, pTable, [this](auto* p) { Dispose(p); }); }

void CRfcFunction::DeleteAutoCreatedParams() {
    auto sweep = [this](CRfcList<CRfcImpExpParam>& list) {
        // The loop runs backwards so that RemoveAt does not shift entries still to be visited.
        // Adopted parameters are skipped, because the destructor deletes them.
        for (int i = list.GetSize() - 1; i >= 0; --i) {
            CRfcImpExpParam* p = list.GetAt(i);
            if (p != nullptr && p->IsAutoCreated() && !IsAdopted(p)) {
                list.RemoveAt(i);
                delete p;
            }
        }
    };
    sweep(m_Imports);
    sweep(m_Exports);
    for (int i = m_Tables.GetSize() - 1; i >= 0; --i) {
        CRfcTableParam* p = m_Tables.GetAt(i);
        if (p != nullptr && p->IsAutoCreated() && !IsAdopted(p)) {
            m_Tables.RemoveAt(i);
            delete p;
        }
    }
}

// ---- Arrays for the RFC library ----

namespace {

// Makes the array hold nCount entries and the terminator, rebuilt when the list changed,
// then lets fill write the entries; the entry after the last is the terminator. A failed
// allocation keeps the old array.
template <class Entry, class Fill>
void PrepareArray(Entry*& pArray, int& bChanged, int nCount, CSTR strCalled, Fill fill) {
    // The array is rebuilt only when its list changed or no array exists yet. The new one is
    // value-initialized, so every entry starts zeroed.
    if (bChanged || pArray == nullptr) {
        Entry* pNew = new (std::nothrow) Entry[static_cast<size_t>(nCount) + 1]();
        if (pNew == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write(strCalled);
            RfcTrace().Write(kNoMemory);
            throw kNoMemory;
        }
        // The old array is freed only after the new one exists, so a failed allocation keeps it.
        delete[] pArray;
        pArray = pNew;
        bChanged = 0;
    }
    // fill returns the number of entries it wrote, and the zeroed entry after them ends the array.
    // Example: with 3 imports of which only 1 is set, entry 0 holds it and entry 1 is the
    // terminator.
    pArray[fill(pArray)] = Entry{};
}

}  // namespace

void CRfcFunction::SetUpImports(int bAll) {
    // Sized for every import, so a reused array holds whatever this call passes.
    PrepareArray(m_pImpStructs, m_bImportsChanged, m_Imports.GetSize(), "CRfcFunction::SetUpImports called",
                 [&](RFC_PARAMETER* pEntries) {
                     int n = 0;
                     for (int i = 0; i < m_Imports.GetSize(); ++i) {
                         CRfcImpExpParam* p = m_Imports.GetAt(i);
                         // Without bAll only imports whose value was set are sent. The flag is
                         // reset after each one, so the next call sends only values set since
                         // then.
                         if (p == nullptr || (!bAll && !p->IsValueSet())) continue;
                         p->GetRfcParam(pEntries[n++]);
                         p->ResetValueSet();
                     }
                     return n;
                 });
}

void CRfcFunction::SetUpExports() {
    PrepareArray(m_pExpStructs, m_bExportsChanged, m_Exports.GetSize(), "CRfcFunction::SetUpExports called",
                 [&](RFC_PARAMETER* pEntries) {
                     int n = 0;
                     for (int i = 0; i < m_Exports.GetSize(); ++i)
                         if (CRfcImpExpParam* p = m_Exports.GetAt(i)) p->GetRfcParam(pEntries[n++]);
                     return n;
                 });
}

void CRfcFunction::SetUpTables() {
    PrepareArray(m_pTabStructs, m_bTablesChanged, m_Tables.GetSize(), "CRfcFunction::SetUpTables called",
                 [&](RFC_TABLE* pEntries) {
                     int n = 0;
                     for (int i = 0; i < m_Tables.GetSize(); ++i)
                         if (CRfcTableParam* p = m_Tables.GetAt(i)) p->GetRfcTable(pEntries[n++]);
                     return n;
                 });
}

// Walks the tables in the same order as SetUpTables and skips the same null entries, so entry n
// belongs to the nth non-null table.
void CRfcFunction::TakeTableHandles() {
    if (m_pTabStructs == nullptr) return;
    int n = 0;
    for (int i = 0; i < m_Tables.GetSize(); ++i) {
        CRfcTableParam* p = m_Tables.GetAt(i);
        if (p == nullptr) continue;
        if (m_pTabStructs[n].name == nullptr) break;  // the array was built for fewer tables
        p->SetRfcTable(m_pTabStructs[n++]);
    }
}

void CRfcFunction::ConvertReceivedExports() {
    for (int i = 0; i < m_Exports.GetSize(); ++i) {
        CRfcImpExpParam* p = m_Exports.GetAt(i);
        // Only structured exports need converting; simple ones are read from their bytes as they
        // are.
        if (p != nullptr && !p->IsSimple()) p->ConvertReceived();
    }
}

void CRfcFunction::CheckTables() {
    if (m_pTabStructs == nullptr) return;
    // Stops at the terminator, whose name is null. A table without a handle is refused before any
    // call is made.
    for (int i = 0; m_pTabStructs[i].name != nullptr; ++i) {
        if (!VELK_ASSERT(m_pTabStructs[i].ithandle != ITAB_NULL))
            throw "Null internal table handle in CRfcFunction::CheckTables";
    }
}

int CRfcFunction::Listen() {
    const RFC_HANDLE hRfc = GetHandle();
    if (hRfc == RFC_HANDLE_NULL) throw "Invalid RFC Handle";
    return RfcListen(hRfc);
}

// ---- Client call steps shared by client and server functions ----

int CRfcFunction::ReceiveResult(RFC_HANDLE hRfc, CSTR strName, char** ppException, CSTR strFailedLine) {
    // Exports and table handles arrive in the arrays built by CallAndReceive, so those arrays must
    // not be rebuilt between the call and the receive.
    const int nResult = RfcReceive(hRfc, m_pExpStructs, m_pTabStructs, ppException);
    switch (nResult) {
        case RFC_EXCEPTION:
            // An ABAP exception returns at once, without taking table handles or converting
            // exports.
            return nResult;
        case RFC_OK:
        case RFC_CALL:
            TakeTableHandles();
            ConvertReceivedExports();
            return nResult;
        case RFC_FAILURE:
        case RFC_SYS_EXCEPTION:
        case RFC_CLOSED: {
            // The error object is built before the trace is written, and is thrown after it.
            const CRFC_ERROR_INFO error;
            RfcTrace().WriteHeader();
            RfcTrace().Write(strFailedLine);
            RfcTrace().Write(strName);
            throw error;
        }
        default:
            return nResult;
    }
}

int CRfcFunction::CallAndReceive(RFC_HANDLE hRfc, CSTR strName, char** ppException, bool bAllImports, CSTR strEntryLine,
                                 CSTR strFailedLine) {
    RfcTrace().WriteHeader();
    RfcTrace().Write(strEntryLine);
    RfcTrace().Write(strName);
    // The arrays must exist before the asserts that follow: they pass only when all three SetUp
    // calls succeeded.
    SetUpImports(bAllImports ? 1 : 0);
    SetUpExports();
    SetUpTables();
    const bool bImp = VELK_ASSERT(m_pImpStructs != NULL);
    const bool bExp = VELK_ASSERT(m_pExpStructs != NULL);
    const bool bTab = VELK_ASSERT(m_pTabStructs != NULL);
    if (!bImp || !bExp || !bTab) throw kNoMemory;
    CheckTables();
    // Exports are not sent with the call; they are filled only by ReceiveResult.
    if (RfcCall(hRfc, strName, m_pImpStructs, m_pTabStructs) != RFC_OK) {
        const CRFC_ERROR_INFO error;
        RfcTrace().WriteHeader();
        RfcTrace().Write(strEntryLine);
        RfcTrace().Write(strName);
        throw error;
    }
    return ReceiveResult(hRfc, strName, ppException, strFailedLine);
}

// ---- Programs the partner may start ----

void CRfcFunction::AddAllowedProgram(CSTR strProgram) {
    if (strProgram == nullptr) return;
    // Programs are joined with ';'. Example: adding "A" and then "B" stores "A;B".
    if (m_rstrAllowedPrograms == (CSTR) nullptr || m_rstrAllowedPrograms.GetLength() == 0) {
        m_rstrAllowedPrograms = strProgram;
        return;
    }
    m_rstrAllowedPrograms += ";";
    m_rstrAllowedPrograms += strProgram;
}

void CRfcFunction::AllowStartProgram(CSTR strPrograms) {
    // An explicit list takes precedence; otherwise the stored list is used, and with neither the
    // call does nothing.
    CSTR strList = strPrograms ? strPrograms : static_cast<CSTR>(m_rstrAllowedPrograms);
    if (strList == nullptr) return;
    const size_t nSize = std::strlen(strList) + 1;
    // Each buffer holds the whole list and its NUL, so any piece SplitKeyValue writes fits.
    std::vector<char> rest(strList, strList + nSize), item(nSize), next(nSize);
    for (;;) {
        // A zero return is read as a split: item holds the first program and next the rest. Any
        // other return means item is the last program, and the loop ends after it is allowed.
        const bool bSplit = SplitKeyValue(rest.data(), item.data(), next.data(), ';') == 0;
        if (RfcAllowStartProgram(item.data()) != RFC_OK) throw CRFC_ERROR_INFO();
        if (!bSplit) return;
        rest.swap(next);
    }
}
