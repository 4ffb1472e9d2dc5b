/*
 * Builds an IDoc around two tables, a control table and a data table, each created empty from the
 * host's templates. It trims the type, extension and release and checks each against the width of
 * its control field. When the host's link type is 1, it also writes them into a single control
 * row. Both constructors set m_pHost first and then call InitShared, because every later step
 * needs the host and the tables it creates. Control fields are read and written as raw bytes of
 * row 0, at the offset and length the table reports for the field.
 */
#include "idocdoc.h"

#include <cstring>

#include "crfctabl.h"
#include "idocdseg.h"
#include "idocglob.h"
#include "idocmeta.h"

CIDoc::CIDoc() = default;

CIDoc::CIDoc(const std::string& strIDocType, const std::string& strExtension, const std::string& strRelease,
             CIDocHost& host) {
    m_pHost = &host;
    InitShared(strIDocType, strRelease, true);
    m_strExtension = TrimmedTrailingBlanks(strExtension);
    // The CIMTYP width can be read only after InitShared has created the control table, so this
    // check comes after it.
    if (m_strExtension.size() > static_cast<std::size_t>(ControlField("CIMTYP").nLength)) {
        IDOC_ERROR_INFO e = MakeIDocError("CIdoc constructor: IDoc extended type string length too long");
        e.m_strIDocType = strIDocType;
        RaiseIDocError(e);
    }
    // With any other link type no control row exists, because InitShared appends one only for link
    // type 1, so nothing is written here.
    if (host.GetLinkType() == 1) {
        SetControlField("DOCREL", m_strRelease);
        SetControlField("IDOCTYP", m_strIDocType);
        if (!m_strExtension.empty()) SetControlField("CIMTYP", m_strExtension);
    }
    // The metadata is looked up with the trimmed texts, not the caller's originals.
    m_pMetaData = host.GetMetaData(m_strIDocType, m_strExtension, m_strRelease);
}

CIDoc::CIDoc(const std::string& strDocType, const std::string& strIDocType, const std::string& strExtension,
             const std::string& strRelease, CIDocHost& host) {
    m_pHost = &host;
    // IDOCTYP gets the IDoc type below; the document type written first would leave its
    // tail behind a shorter IDoc type.
    InitShared(strDocType, strRelease, false);
    m_strExtension = TrimmedTrailingBlanks(strExtension);
    // In this constructor m_strIDocType holds the document type and m_strIDocType2 holds the IDoc
    // type. Their lengths are checked only through SetControlField, so only when the link type is
    // 1.
    m_strIDocType2 = TrimmedTrailingBlanks(strIDocType);
    if (host.GetLinkType() == 1) {
        SetControlField("DOCREL", m_strRelease);
        SetControlField("DOCTYP", m_strIDocType);
        SetControlField("IDOCTYP", m_strIDocType2);
        // An empty extension copies zero bytes, so CIMTYP keeps whatever the initial row held.
        SetControlField("CIMTYP", m_strExtension);
    }
    m_pMetaData = host.GetMetaData(m_strIDocType, m_strIDocType2, m_strExtension, m_strRelease);
}

// The segment tree goes first, then the table rows. Any exception from Clear is swallowed so that
// destruction always finishes.
CIDoc::~CIDoc() {
    DeleteSegmentTree();
    try {
        if (m_pDataTable) m_pDataTable->Clear();
        if (m_pControlTable) m_pControlTable->Clear();
    } catch (...) {
        // reported to the RFC trace; a destructor cannot pass it on
    }
}

void CIDoc::MakeTables() {
    const CRfcTableParam& data = m_pHost->GetDataTemplate();
    const CRfcTableParam& control = m_pHost->GetControlTemplate();
    // Each table is a copy of the template's layout with no rows, under the template's parameter
    // name. Create is called on it afterwards.
    m_pDataTable.reset(data.CreateEmptyTableCopy(data.GetParamName()));
    m_pControlTable.reset(control.CreateEmptyTableCopy(control.GetParamName()));
    m_pDataTable->Create();
    m_pControlTable->Create();
}

void CIDoc::MakeRoot() {
    m_Root.DeleteChildren();
    // TOP heads the tree: it has no parent entry, only the root holder's list.
    m_Root.AppendChild(TopText(), TopText(), true, -1, 0)->m_pParent = nullptr;
}

void CIDoc::InitShared(const std::string& strIDocType, const std::string& strRelease, bool bWriteIDocType) {
    // Must run before the ControlField and DataField lookups below, which need the tables to
    // exist.
    MakeTables();
    m_strIDocType = TrimmedTrailingBlanks(strIDocType);
    if (m_strIDocType.size() > static_cast<std::size_t>(ControlField("IDOCTYP").nLength)) {
        IDOC_ERROR_INFO e = MakeIDocError("CIdoc constructor: IDoc type length too long");
        e.m_strIDocType = strIDocType;
        RaiseIDocError(e);
    }
    m_strRelease = TrimmedTrailingBlanks(strRelease);
    if (m_strRelease.size() > static_cast<std::size_t>(ControlField("DOCREL").nLength)) {
        IDOC_ERROR_INFO e = MakeIDocError("CIdoc constructor: Release length too long");
        e.m_strRelease = strRelease;
        RaiseIDocError(e);
    }
    if (m_pHost->GetLinkType() == 1) {
        // This gives SetControlField the row 0 it writes into; without it, every SetControlField
        // call raises "no control record".
        m_pControlTable->AppendInitialRow();
        SetControlField("DOCREL", m_strRelease);
        if (bWriteIDocType) SetControlField("IDOCTYP", m_strIDocType);
    }
    // The position of the SDATA field is cached once, here, from the data table's layout.
    const RFC_FIELD_INFO& sdata = DataField("SDATA");
    m_nSDataOffset = sdata.nOffset;
    m_nSDataLength = sdata.nLength;
    MakeRoot();
}

void CIDoc::RaiseWithTexts(const std::string& message) const {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    e.m_strIDocNumber = m_strIDocNumber;
    e.m_strIDocType = m_strIDocType;
    e.m_strRelease = m_strRelease;
    RaiseIDocError(e);
}

const RFC_FIELD_INFO& CIDoc::FieldOf(const CRfcTableParam* pTable, const std::string& strName) const {
    const RFC_FIELD_INFO* p = pTable ? pTable->GetFieldInfo(strName.c_str()) : nullptr;
    // The field is rejected when its table is null, it is unknown, it has a negative offset or
    // length, or it runs past the row. For example, offset 10 and length 8 in a 16-byte row give
    // 18 > 16, which raises. The long long sum keeps the addition from overflowing int. The
    // message names SetControlField whatever the caller was.
    if (p == nullptr || p->nOffset < 0 || p->nLength < 0 ||
        p->nOffset + static_cast<long long>(p->nLength) > pTable->GetLength())
        RaiseWithTexts("CIdoc::SetControlField: field not found, " + strName);
    return *p;
}

std::string CIDoc::GetControlField(const std::string& strName) const {
    const RFC_FIELD_INFO& field = ControlField(strName);
    const char* pRow = m_pControlTable->GetRowCount() > 0 ? static_cast<const char*>(m_pControlTable->GetRow(0)) : nullptr;
    if (pRow == nullptr) RaiseWithTexts("CIdoc::GetControlField: the IDoc has no control record");
    // Returns the field's full width, trailing blanks included; callers trim the result
    // themselves.
    return std::string(pRow + field.nOffset, static_cast<std::size_t>(field.nLength));
}

void CIDoc::SetControlField(const std::string& strName, const std::string& strValue) {
    const RFC_FIELD_INFO& field = ControlField(strName);
    if (strValue.size() > static_cast<std::size_t>(field.nLength))
        RaiseWithTexts("CIdoc::SetControlField: input string value length too long, " + strName + ", " + strValue);
    char* pRow = m_pControlTable->GetRowCount() > 0 ? static_cast<char*>(m_pControlTable->GetRowForUpdate(0)) : nullptr;
    if (pRow == nullptr) RaiseWithTexts("CIdoc::SetControlField: the IDoc has no control record");
    // Only the value's own bytes are copied. Writing "AB" over "XYZ" therefore leaves "ABZ": a
    // shorter value keeps the old tail.
    std::memcpy(pRow + field.nOffset, strValue.data(), strValue.size());
}
