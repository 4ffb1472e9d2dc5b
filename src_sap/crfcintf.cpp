/*
 * Calls the remote function RFC_GET_FUNCTION_INTERFACE for a named function and builds matching
 * parameter objects on a target function. The constructor first runs the query, which fills the
 * PARAMS table; the table's row layout depends on the connection. It then walks the rows, turning
 * each import, export or table row into a simple, structure or table parameter. Each new parameter
 * is handed to the target, which owns it once added. An invalid row or failed creation is traced
 * and ends the walk with a thrown text.
 */
#include "crfcintf.h"

#include <new>
#include <string>

#include "crfcconn.h"
#include "crfcqint.h"
#include "crfcsdef.h"
#include "crfcstrc.h"
#include "velk/assert.h"

namespace {

constexpr CSTR kQuery = "RFC_GET_FUNCTION_INTERFACE";
constexpr CSTR kCreateFailed = "Failure to create parameters for RFC_GET_FUNCTION_INTERFACE";
constexpr CSTR kNoMemory = "Failed to allocate memory!";

// Column numbers of PARAMS, in the same order as the element and field tables below.
enum Column { PARAMCLASS, PARAMETER, TABNAME, FIELDNAME, EXID, POSITION, OFFSET, INTLENGTH, DECIMALS, DEFAULT, PARAMTEXT };

// In the newer layout TABNAME and FIELDNAME hold 30 chars; in the older layout below they hold 10.
RFC_TYPE_ELEMENT g_Elements4x[] = {
    {"PARAMCLASS", TYPC, 1, 0, 0}, {"PARAMETER", TYPC, 30, 0, 0}, {"TABNAME", TYPC, 30, 0, 0},
    {"FIELDNAME", TYPC, 30, 0, 0}, {"EXID", TYPC, 1, 0, 0},       {"POSITION", TYPINT, 4, 0, 0},
    {"OFFSET", TYPINT, 4, 0, 0},   {"INTLENGTH", TYPINT, 4, 0, 0}, {"DECIMALS", TYPINT, 4, 0, 0},
    {"DEFAULT", TYPC, 21, 0, 0},   {"PARAMTEXT", TYPC, 79, 0, 0},
};
RFC_TYPE_ELEMENT g_Elements3x[] = {
    {"PARAMCLASS", TYPC, 1, 0, 0}, {"PARAMETER", TYPC, 30, 0, 0}, {"TABNAME", TYPC, 10, 0, 0},
    {"FIELDNAME", TYPC, 10, 0, 0}, {"EXID", TYPC, 1, 0, 0},       {"POSITION", TYPINT, 4, 0, 0},
    {"OFFSET", TYPINT, 4, 0, 0},   {"INTLENGTH", TYPINT, 4, 0, 0}, {"DECIMALS", TYPINT, 4, 0, 0},
    {"DEFAULT", TYPC, 21, 0, 0},   {"PARAMTEXT", TYPC, 79, 0, 0},
};
// Offsets follow from the lengths. PARAMTEXT starts at 129 and runs 79 bytes, so a newer row is
// 208 bytes; in the older layout it starts at 89, which gives 168. These are the row widths Query
// passes to the PARAMS table.
const RFC_FIELD_INFO g_Fields4x[] = {
    {"PARAMCLASS", 0, 0, TYPC, 1, 0},    {"PARAMETER", 1, 1, TYPC, 30, 0},   {"TABNAME", 2, 31, TYPC, 30, 0},
    {"FIELDNAME", 3, 61, TYPC, 30, 0},   {"EXID", 4, 91, TYPC, 1, 0},        {"POSITION", 5, 92, TYPINT, 4, 0},
    {"OFFSET", 6, 96, TYPINT, 4, 0},     {"INTLENGTH", 7, 100, TYPINT, 4, 0}, {"DECIMALS", 8, 104, TYPINT, 4, 0},
    {"DEFAULT", 9, 108, TYPC, 21, 0},    {"PARAMTEXT", 10, 129, TYPC, 79, 0},
};
const RFC_FIELD_INFO g_Fields3x[] = {
    {"PARAMCLASS", 0, 0, TYPC, 1, 0},    {"PARAMETER", 1, 1, TYPC, 30, 0},  {"TABNAME", 2, 31, TYPC, 10, 0},
    {"FIELDNAME", 3, 41, TYPC, 10, 0},   {"EXID", 4, 51, TYPC, 1, 0},       {"POSITION", 5, 52, TYPINT, 4, 0},
    {"OFFSET", 6, 56, TYPINT, 4, 0},     {"INTLENGTH", 7, 60, TYPINT, 4, 0}, {"DECIMALS", 8, 64, TYPINT, 4, 0},
    {"DEFAULT", 9, 68, TYPC, 21, 0},     {"PARAMTEXT", 10, 89, TYPC, 79, 0},
};
constexpr int kColumns = 11;

// Built on first use, never deleted, and shared by every query.
CRfcResultLayout& ParamsLayout() {
    static CRfcResultLayout* pLayout = new CRfcResultLayout;
    return *pLayout;
}

// One row of PARAMS, read before anything is built from it.
struct ParamRow {
    std::string paramClass, name, tabName, fieldName, exid;
    int intLength = 0, decimals = 0;
};

}  // namespace

// The query must run before CreateParams, which reads the rows the query left in m_pParams.
CRfcGetFuncInterface::CRfcGetFuncInterface(CRfcFunction* pTarget, CSTR strFunctionName, CRfcConnection* pConnection)
    : CRfcClientFunc(pConnection, kQuery, false), m_strFunctionName(strFunctionName), m_pTarget(pTarget) {
    Query(RfcUsesLayout4x(pConnection));
    CreateParams();
}

CRfcGetFuncInterface::~CRfcGetFuncInterface() = default;

void CRfcGetFuncInterface::Query(bool bLayout4x) {
    // Installs the chosen element table under the name PARAMStypes; the returned handle types the
    // PARAMS table.
    const RFC_TYPEHANDLE hType =
        ParamsLayout().Install("PARAMStypes", bLayout4x ? g_Elements4x : g_Elements3x, kColumns, bLayout4x);
    try {
        // Allocations use nothrow. PARAMS, FUNCNAME and LANGUAGE are required, while
        // NONE_UNICODE_LENGTH is added only when its allocation succeeds.
        m_pParams.reset(new (std::nothrow) CRfcTableParam("PARAMS", bLayout4x ? 208 : 168, 0, 0));
        if (m_pParams) {
            m_pParams->SetTypeHandle(hType);
            RFC_FIELD_INFO fields[kColumns];
            for (int i = 0; i < kColumns; ++i) fields[i] = (bLayout4x ? g_Fields4x : g_Fields3x)[i];
            m_pParams->AddFieldInfo(fields, kColumns);
        }
        m_pFuncName.reset(new (std::nothrow) CRfcSimpleParam("FUNCNAME", TYPC, 30, 0, 0));
        m_pLanguage.reset(new (std::nothrow) CRfcSimpleParam("LANGUAGE", TYPC, 1));
        if (!m_pParams || !m_pFuncName || !m_pLanguage) throw kNoMemory;
        AddImport(*m_pFuncName);
        AddImport(*m_pLanguage);
        m_pNoneUnicodeLength.reset(new (std::nothrow) CRfcSimpleParam("NONE_UNICODE_LENGTH", TYPC, 1));
        if (m_pNoneUnicodeLength) {
            AddImport(*m_pNoneUnicodeLength);
            *m_pNoneUnicodeLength->GetDataPtr() = "X";
        }
        AddTable(*m_pParams);
        m_pParams->Create();
        *m_pFuncName->GetDataPtr() = m_strFunctionName;
        *m_pLanguage->GetDataPtr() = "E";
    } catch (const char*) {
        // Any text thrown while building the call is traced, then replaced by one fixed text.
        RfcTraceQueryFailure(kCreateFailed, m_strFunctionName);
        throw kCreateFailed;
    }

    // Runs outside the try, so texts thrown by the call itself reach the caller unchanged.
    RfcRunQuery(*this, "RFC_GET_FUNCTION_INTERFACE CallReceive failed", m_strFunctionName);
}

void CRfcGetFuncInterface::CreateParams() {
    CRfcTableParam& params = *m_pParams;
    CRfcConnection* pConnection = GetConnection();
    const int nRows = params.GetRowCount();
    for (int r = 0; r < nRows; ++r) {
        ParamRow row;
        row.paramClass = RfcCellText(params, r, PARAMCLASS);
        row.name = RfcCellText(params, r, PARAMETER);
        row.tabName = RfcCellText(params, r, TABNAME);
        row.fieldName = RfcCellText(params, r, FIELDNAME);
        row.exid = RfcCellText(params, r, EXID);
        row.intLength = RfcCellInt(params, r, INTLENGTH);
        row.decimals = RfcCellInt(params, r, DECIMALS);
        CSTR strName = row.name.c_str();
        // Class "I" rows become imports, "E" rows exports and "T" rows tables.
        const bool bImport = row.paramClass == "I";
        const bool bNamed = !row.name.empty();

        if (bImport || row.paramClass == "E") {
            if (!row.fieldName.empty()) {
                // A value typed by a data element: its length and decimals size a buffer.
                const int nType = GetSAPTypeFromLetter(row.exid.c_str());
                // The type comes from the first letter of EXID.
                const int nLength = RfcReportedLength(nType, row.intLength);
                // A row needs a name, a positive length and non-negative decimals. Packed values
                // also cap decimals at 2*length-1, so length 8 allows up to 15.
                const bool bGood = bNamed && nLength > 0 && row.decimals >= 0 &&
                                   (nType != TYPP || row.decimals <= 2 * nLength - 1);
                std::unique_ptr<CRfcSimpleParam> pParam;
                try {
                    if (!bGood) throw kCreateFailed;
                    pParam = std::make_unique<CRfcSimpleParam>(strName, nType, nLength, row.decimals, 1);
                } catch (const char*) {
                    RfcTraceQueryFailure("CRfcClienFunc, auto-creation of simple param failed", m_strFunctionName, strName);
                    // A failed import throws a different text from a failed export.
                    throw bImport ? "Failure to create parameters" : kCreateFailed;
                }
                // If the target refuses the parameter, the unique_ptr still owns it and deletes it
                // on the throw; release hands it over only after the add succeeds.
                if (!(bImport ? m_pTarget->AddImport(*pParam) : m_pTarget->AddExport(*pParam))) throw kCreateFailed;
                pParam.release();
            } else {
                std::unique_ptr<CRfcStructParam> pParam;
                try {
                    // A structure needs a table name and a length from 1 to RFC_MAX_VALUE_LENGTH.
                    if (!bNamed || row.tabName.empty() || row.intLength <= 0 || row.intLength > RFC_MAX_VALUE_LENGTH)
                        throw kCreateFailed;
                    pParam = std::make_unique<CRfcStructParam>(strName, row.intLength, 1, pConnection, row.tabName.c_str());
                } catch (const char*) {
                    RfcTraceQueryFailure("CRfcClienFunc, auto-creation of structure param failed", m_strFunctionName, strName);
                    throw kCreateFailed;
                }
                if (!(bImport ? m_pTarget->AddImport(*pParam) : m_pTarget->AddExport(*pParam))) throw kCreateFailed;
                pParam.release();
            }
        } else if (row.paramClass == "T") {
            try {
                if (!bNamed || row.tabName.empty() || row.intLength <= 0 || row.intLength > RFC_MAX_VALUE_LENGTH)
                    throw kCreateFailed;
                auto pTable = std::make_unique<CRfcTableParam>(strName, row.intLength, 0, 1, pConnection, row.tabName.c_str());
                if (!m_pTarget->AddTable(*pTable)) throw kCreateFailed;
                // Create runs after ownership has passed, so if it throws, the table stays with
                // the target.
                pTable.release()->Create();  // the target deletes it from here on
            } catch (const char*) {
                // Texts thrown inside the try, including a refused AddTable, are traced here
                // before one fixed text is thrown.
                RfcTraceQueryFailure("CRfcClienFunc, auto-creation of table param failed", m_strFunctionName, strName);
                throw kCreateFailed;
            }
        }
        // Exceptions ("X") and other classes make no parameter.
    }
}
