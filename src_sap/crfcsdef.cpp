/*
 * Builds the field layout of a named SAP structure by calling RFC_GET_STRUCTURE_DEFINITION, all
 * within the CRfcGetStructDef constructor. Query picks the 4.x or 3.x result layout from the
 * partner release, installs the matching row type once through a shared CRfcResultLayout, sets up
 * the TABNAME import, TABLENGTH export, FIELDS table and optional UCLEN import, and runs the call.
 * CreateFieldInfos then checks every returned row and passes the resulting field infos to the
 * caller's complex parameter. RfcInstallStructQuery makes DescribeFromSap the describer for
 * auto-created structure and table parameters, so those are filled by this query.
 */
#include "crfcsdef.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crfcconn.h"
#include "crfcqint.h"
#include "velk/assert.h"

namespace {

constexpr CSTR kQuery = "RFC_GET_STRUCTURE_DEFINITION";
constexpr CSTR kCreateFailed = "Failure to create parameters for RFC_GET_STRUCTURE_DEFINITION";
constexpr CSTR kNoMemory = "Failed to allocate memory!";
constexpr CSTR kAddFieldInfoFailed = "Failure from AddFieldInfo";

// Column indexes into a FIELDS row, in the element order of both layouts.
enum Column { TABNAME, FIELDNAME, POSITION, OFFSET, INTLENGTH, DECIMALS, EXID };

// 4.x rows: the offsets in g_Fields4x run 0, 30, 60, 64, 68, 72, 76, so a row uses 77 bytes of the
// 80 that Query allocates.
RFC_TYPE_ELEMENT g_Elements4x[] = {
    {"TABNAME", TYPC, 30, 0, 0}, {"FIELDNAME", TYPC, 30, 0, 0}, {"POSITION", TYPINT, 4, 0, 0},
    {"OFFSET", TYPINT, 4, 0, 0}, {"INTLENGTH", TYPINT, 4, 0, 0}, {"DECIMALS", TYPINT, 4, 0, 0},
    {"EXID", TYPC, 1, 0, 0},
};
// 3.x rows: the offsets run 0, 10, 20, 24, 28, 32, 36, so a row uses 37 bytes of the 40 allocated.
RFC_TYPE_ELEMENT g_Elements3x[] = {
    {"TABNAME", TYPC, 10, 0, 0}, {"FIELDNAME", TYPC, 10, 0, 0}, {"POSITION", TYPINT, 4, 0, 0},
    {"OFFSET", TYPINT, 4, 0, 0}, {"INTLENGTH", TYPINT, 4, 0, 0}, {"DECIMALS", TYPINT, 4, 0, 0},
    {"EXID", TYPC, 1, 0, 0},
};
const RFC_FIELD_INFO g_Fields4x[] = {
    {"TABNAME", 0, 0, TYPC, 30, 0},     {"FIELDNAME", 1, 30, TYPC, 30, 0}, {"POSITION", 2, 60, TYPINT, 4, 0},
    {"OFFSET", 3, 64, TYPINT, 4, 0},    {"INTLENGTH", 4, 68, TYPINT, 4, 0}, {"DECIMALS", 5, 72, TYPINT, 4, 0},
    {"EXID", 6, 76, TYPC, 1, 0},
};
const RFC_FIELD_INFO g_Fields3x[] = {
    {"TABNAME", 0, 0, TYPC, 10, 0},     {"FIELDNAME", 1, 10, TYPC, 10, 0}, {"POSITION", 2, 20, TYPINT, 4, 0},
    {"OFFSET", 3, 24, TYPINT, 4, 0},    {"INTLENGTH", 4, 28, TYPINT, 4, 0}, {"DECIMALS", 5, 32, TYPINT, 4, 0},
    {"EXID", 6, 36, TYPC, 1, 0},
};
// The entry count of each of the four arrays above.
constexpr int kColumns = 7;

// One layout object for the process, never deleted, shared by every query.
CRfcResultLayout& FieldsLayout() {
    static CRfcResultLayout* pLayout = new CRfcResultLayout;
    return *pLayout;
}

// The describer behind auto-created structure and table parameters.
CRfcString DescribeFromSap(CRfcComplexParam* pParam, CSTR strStructName, CRfcConnection* pConnection) {
    { CRfcGetStructDef query(pParam, strStructName, pConnection); }
    return pConnection ? pConnection->GetConnectData().m_rstrRelease : CRfcString("");
}

}  // namespace

void RfcInstallStructQuery() {
    // An existing describer is kept rather than replaced.
    if (GetRfcStructDescriber() == nullptr) SetRfcStructDescriber(&DescribeFromSap);
}

// Without a connection the 4.x layout is assumed; otherwise a release below "40A" selects 3.x.
bool RfcUsesLayout4x(CRfcConnection* pConnection) {
    if (pConnection == nullptr) return true;
    return pConnection->GetConnectData().m_rstrRelease >= "40A";
}

CRfcGetStructDef::CRfcGetStructDef(CRfcComplexParam* pTheParam, CSTR strStructureName, CRfcConnection* pConnection)
    : CRfcClientFunc(pConnection, kQuery, false), m_strStructureName(strStructureName), m_pTheParam(pTheParam) {
    Query(RfcUsesLayout4x(pConnection));
    CreateFieldInfos();
}

CRfcGetStructDef::~CRfcGetStructDef() = default;

void CRfcGetStructDef::Query(bool bLayout4x) {
    // A null target parameter throws kNoMemory before anything is installed or sent.
    if (!VELK_ASSERT(m_pTheParam)) throw kNoMemory;
    // Installs the row type only when the layout differs from the last one installed.
    const RFC_TYPEHANDLE hType =
        FieldsLayout().Install("FIELDStypes", bLayout4x ? g_Elements4x : g_Elements3x, kColumns, bLayout4x);
    try {
        m_pFields.reset(new (std::nothrow) CRfcTableParam("FIELDS", bLayout4x ? 80 : 40, 0, 0));
        if (m_pFields) {
            m_pFields->SetTypeHandle(hType);
            RFC_FIELD_INFO fields[kColumns];
            // Copied into a local array because AddFieldInfo takes a non-const pointer and the
            // tables are const.
            for (int i = 0; i < kColumns; ++i) fields[i] = (bLayout4x ? g_Fields4x : g_Fields3x)[i];
            m_pFields->AddFieldInfo(fields, kColumns);
        }
        m_pTabName.reset(new (std::nothrow) CRfcSimpleParam("TABNAME", TYPC, bLayout4x ? 30 : 10));
        m_pTabLength.reset(new (std::nothrow) CRfcSimpleParam("TABLENGTH", TYPINT, 4));
        // A failed allocation of a required parameter throws a text here, which the catch below
        // traces and turns into kCreateFailed.
        if (!m_pFields || !m_pTabName || !m_pTabLength) throw kNoMemory;
        AddImport(*m_pTabName);
        AddExport(*m_pTabLength);
        AddTable(*m_pFields);
        m_pFields->Create();
        *m_pTabName->GetDataPtr() = m_strStructureName;
        // UCLEN is optional: if it cannot be allocated the query is sent without it.
        m_pUcLen.reset(new (std::nothrow) CRfcSimpleParam("UCLEN", TYPX, 1));
        if (m_pUcLen) {
            AddImport(*m_pUcLen);
            *m_pUcLen->GetDataPtr() = static_cast<RFC_INT>(1);
        }
    } catch (const char*) {
        RfcTraceQueryFailure(kCreateFailed, m_strStructureName);
        throw kCreateFailed;
    }

    // Throws on failure, as RfcRunQuery describes, so CreateFieldInfos only runs after a
    // successful call.
    RfcRunQuery(*this, "RFC_GET_STRUCTURE_DEFINITION CallReceive failed", m_strStructureName);
}

void CRfcGetStructDef::CreateFieldInfos() {
    const bool bFields = VELK_ASSERT(m_pFields);
    const bool bParam = VELK_ASSERT(m_pTheParam);
    if (!bFields || !bParam) throw kNoMemory;
    CRfcTableParam& fields = *m_pFields;
    const int nRows = fields.GetRowCount();
    std::vector<RFC_FIELD_INFO> infos(static_cast<size_t>(nRows));
    for (int r = 0; r < nRows; ++r) {
        RFC_FIELD_INFO& info = infos[static_cast<size_t>(r)];
        const std::string name = RfcCellText(fields, r, FIELDNAME);
        const int nPosition = RfcCellInt(fields, r, POSITION);
        info.nOffset = RfcCellInt(fields, r, OFFSET);
        // EXID carries the field's type letter, mapped to an SAP type code.
        info.nType = GetSAPTypeFromLetter(RfcCellText(fields, r, EXID).c_str());
        info.nLength = RfcCellInt(fields, r, INTLENGTH);
        info.nDecimals = RfcCellInt(fields, r, DECIMALS);
        // Positions, lengths and offsets from SAP size and place every field: a row that
        // does not describe one is refused before it is used.
        if (name.empty() || name.size() > FIELDNAME_LEN || nPosition < 1 || nPosition > nRows || info.nOffset < 0 ||
            RfcReportedLength(info.nType, info.nLength) <= 0 || info.nDecimals < 0) {
            RfcTraceQueryFailure(kCreateFailed, m_strStructureName, name.c_str());
            throw kCreateFailed;
        }
        // szName was zeroed by the vector's value-initialisation, so copying just the name's
        // characters leaves it terminated.
        std::memcpy(info.szName, name.data(), name.size());
        // SAP's 1-based position becomes a 0-based column: position 3 gives column 2.
        info.nColumn = nPosition - 1;
        // Normalises the length: a TYPINT row reporting 0 gets 4.
        info.nLength = RfcReportedLength(info.nType, info.nLength);
    }
    // A structure that returns no rows is refused, since there would be no fields to add.
    if (nRows == 0) {
        RfcTraceQueryFailure(kCreateFailed, m_strStructureName);
        throw kCreateFailed;
    }
    try {
        // A text thrown by AddFieldInfo is traced and rethrown as kAddFieldInfoFailed.
        m_pTheParam->AddFieldInfo(infos.data(), nRows);
    } catch (const char*) {
        RfcTrace().Write(kAddFieldInfoFailed);
        throw kAddFieldInfoFailed;
    }
}
