#pragma once
// Pieces shared by the two queries that describe functions and structures from SAP.
// Internal to the class library's sources.

#include <string>

#include "crfcclnt.h"
#include "crfcglob.h"
#include "crfckeep.h"
#include "crfctabl.h"

// The structure type of a query's result table, installed once per process and again
// whenever a query for the other layout (4.x or 3.x) comes.
class CRfcResultLayout {
public:
    // The type handle for the layout; throws "RfcInstallStructure failed!".
    RFC_TYPEHANDLE Install(CSTR strTypeName, RFC_TYPE_ELEMENT* pElements, unsigned nCount, bool bLayout4x) {
        CRfcLockGuard guard(m_lock);
        const int nLayout = bLayout4x ? 4 : 3;
        if (m_nLayout != nLayout) {
            RFC_TYPEHANDLE hType = 0;
            if (RfcInstallStructure(strTypeName, pElements, nCount, &hType) != RFC_OK) throw "RfcInstallStructure failed!";
            m_hType = hType;
            m_nLayout = nLayout;
        }
        return m_hType;
    }

private:
    CRfcCriticalSection m_lock;
    RFC_TYPEHANDLE m_hType = 0;
    int m_nLayout = 0;  // 0 none yet, else 4 or 3
};

// A character cell as text without trailing blanks.
inline std::string RfcCellText(CRfcTableParam& table, int nRow, int nColumn) {
    return static_cast<CSTR>(table.GetCell(nRow, nColumn));
}

inline int RfcCellInt(CRfcTableParam& table, int nRow, int nColumn) {
    return static_cast<RFC_INT>(table.GetCell(nRow, nColumn));
}

// The real length of an elementary field of SAP type nType with the reported length;
// -1 when the pair describes no field (a fixed-size type may report 0 for its length).
inline int RfcReportedLength(int nType, int nLength) {
    switch (nType) {
        case TYPC: case TYPP: case TYPX: case TYPNUM:
            return nLength > 0 && nLength <= RFC_MAX_VALUE_LENGTH ? nLength : -1;
        case TYPDATE: case TYPFLOAT: return nLength == 0 || nLength == 8 ? 8 : -1;
        case TYPTIME: return nLength == 0 || nLength == 6 ? 6 : -1;
        case TYPINT: return nLength == 0 || nLength == 4 ? 4 : -1;
        case TYPINT2: return nLength == 0 || nLength == 2 ? 2 : -1;
        case TYPINT1: return nLength == 0 || nLength == 1 ? 1 : -1;
        default: return -1;
    }
}

// The trace lines of a query's failure: a header, then each given text.
inline void RfcTraceQueryFailure(CSTR strLine, CSTR strName, CSTR strThird = nullptr) {
    RfcTrace().WriteHeader();
    RfcTrace().Write(strLine);
    RfcTrace().Write(strName);
    RfcTrace().Write(strThird);
}

// Calls a query's function module. A failed RFC call passes on after the trace lines; an
// exception that SAP raised is thrown as its name, or as "<module> failed" without one.
inline void RfcRunQuery(CRfcClientFunc& query, CSTR strFailedLine, CSTR strName) {
    char* strException = nullptr;
    int nResult;
    try {
        nResult = query.CallReceive(&strException, false);
    } catch (const CRFC_ERROR_INFO& error) {
        RfcTraceQueryFailure(strFailedLine, strName);
        RfcTrace().WriteErrorInfoEx(error);
        throw error;
    }
    if (nResult != RFC_OK) {
        RfcTraceQueryFailure(strFailedLine, strName, strException);
        const std::string text = std::string(query.GetFunctionName()) + " failed";
        throw RfcKeepText(strException ? strException : text.c_str());
    }
}
