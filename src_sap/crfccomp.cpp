/*
 * Describes the fields of an SAP structure and turns such a description into a record layout.
 * CRfcFieldInfo wraps one RFC_FIELD_INFO and keeps its name in upper case. CRfcComplexParam keeps
 * these fields in a list indexed by column and checks them against the record's total length. It
 * computes their aligned offsets, registers the structure with the RFC library to obtain a type
 * handle, and writes the description to a file or reads it back. SetTotalLength accepts only one
 * length per parameter, and CopyAllFieldInfo requires that the structure is not yet registered. A
 * process-wide describer hook is stored here and is read back through GetRfcStructDescriber.
 */
#include "crfccomp.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "crfcpers.h"
#include "velk/assert.h"

namespace {

constexpr CSTR kNoMemory = "Failed to allocate memory!";
constexpr CSTR kBadFields = "Invalid field description in CRfcComplexParam::AddFieldInfo";

// Null until SetRfcStructDescriber is called. A function-local static is initialised on first use,
// whatever the order in which other translation units start.
RfcStructDescriber& Describer() {
    static RfcStructDescriber describer = nullptr;
    return describer;
}

// Real length of a field as the record holds it; -1 when the type and length do not
// describe an elementary field. Reports nothing: this judges outside data.
int TrueLength(int nType, int nLength) { return TrueSAPTypeLength(nType, nLength); }

// Only the numeric types float, int and int2 need alignment; every other type can start at any
// byte.
int Alignment(int nType) {
    switch (nType) {
        case TYPFLOAT: return 8;
        case TYPINT: return 4;
        case TYPINT2: return 2;
        default: return 1;
    }
}

void TraceNoMemory(CSTR strCalled, CSTR strSecond) {
    CRfcTrace& trace = RfcTrace();
    trace.WriteHeader();
    trace.Write(strCalled);
    trace.Write(strSecond);
}

}  // namespace

void SetRfcStructDescriber(RfcStructDescriber describer) { Describer() = describer; }
RfcStructDescriber GetRfcStructDescriber() { return Describer(); }

// ---- CRfcFieldInfo ----

CRfcFieldInfo::CRfcFieldInfo() : m_info{} {}

// The length is normalised by CheckSAPTypeLength. The name is copied into a zeroed buffer one byte
// longer than FIELDNAME_LEN, so it is terminated even when the source fills all FIELDNAME_LEN
// bytes.
CRfcFieldInfo::CRfcFieldInfo(RFC_FIELD_INFO fieldInfo) : m_info(fieldInfo) {
    VELK_ASSERT(fieldInfo.nColumn>=0);
    VELK_ASSERT(fieldInfo.nOffset>=0);
    VELK_ASSERT(fieldInfo.nLength>=0);
    VELK_ASSERT(fieldInfo.nDecimals>=0);
    VELK_ASSERT(IsValidSAPType(fieldInfo.nType));
    m_info.nLength = CheckSAPTypeLength(fieldInfo.nType, fieldInfo.nLength);
    char szName[FIELDNAME_LEN + 1] = {};
    std::memcpy(szName, fieldInfo.szName, FIELDNAME_LEN);
    SetFieldName(szName);
}

// A null name gives an empty name; a longer name fails the RfcCheck.
CRfcFieldInfo::CRfcFieldInfo(CSTR name, int nColumn, int nOffset, int nType, int nLength, int nDecimals)
    : m_info{} {
    VELK_ASSERT(nColumn>=0);
    VELK_ASSERT(nOffset>=0);
    VELK_ASSERT(nLength>=0);
    VELK_ASSERT(nDecimals>=0);
    RfcCheck(name == nullptr || strlen(name) <= FIELDNAME_LEN, "strlen(name) <= FIELDNAME_LEN");
    VELK_ASSERT(IsValidSAPType(nType));
    m_info.nColumn = nColumn;
    m_info.nOffset = nOffset;
    m_info.nType = nType;
    m_info.nLength = CheckSAPTypeLength(nType, nLength);
    m_info.nDecimals = nDecimals;
    SetFieldName(name);
}

// Unlike the by-value constructor, this one keeps nLength exactly as given instead of passing it
// through CheckSAPTypeLength.
CRfcFieldInfo::CRfcFieldInfo(const RFC_FIELD_INFO* pSourceInfo) : m_info(*pSourceInfo) {
    const RFC_FIELD_INFO& sourceInfo = *pSourceInfo;
    VELK_ASSERT(sourceInfo.nColumn>=0);
    VELK_ASSERT(sourceInfo.nOffset>=0);
    VELK_ASSERT(sourceInfo.nLength>=0);
    VELK_ASSERT(sourceInfo.nDecimals>=0);
    VELK_ASSERT(IsValidSAPType(sourceInfo.nType));
    char szName[FIELDNAME_LEN + 1] = {};
    std::memcpy(szName, sourceInfo.szName, FIELDNAME_LEN);
    SetFieldName(szName);
}

// Copies the whole description unchecked, name included.
CRfcFieldInfo::CRfcFieldInfo(const CRfcFieldInfo* pSource) : m_info(pSource->m_info) {}

// Zeroing the whole name field first leaves the bytes after the copied name as terminators.
void CRfcFieldInfo::SetFieldName(CSTR name) {
    CRfcString rstrStripped(name ? name : "");
    VELK_ASSERT(rstrStripped.GetLength() <= FIELDNAME_LEN);
    rstrStripped.SetUpperCase(1);
    std::memset(m_info.szName, 0, sizeof m_info.szName);
    std::strncpy(m_info.szName, rstrStripped, FIELDNAME_LEN);
}

// ---- CRfcComplexParam ----

CRfcComplexParam::CRfcComplexParam() : m_lstFields(0), m_nTotalLength(0), m_nType(UNINITIALIZED), m_rstrStructType(""), m_rstrRelease("") {}

// The total length and type handle are copied, but the structure type name and release start
// empty. Null entries in the source are skipped.
CRfcComplexParam::CRfcComplexParam(const CRfcComplexParam& sourceParam)
    : m_lstFields(0), m_nTotalLength(sourceParam.m_nTotalLength), m_nType(sourceParam.m_nType), m_rstrStructType(""), m_rstrRelease("") {
    for (int i = 0; i < sourceParam.GetFieldCount(); ++i) {
        const CRfcFieldInfo* pSource = sourceParam.m_lstFields.GetAt(i);
        if (pSource == nullptr) continue;
        auto* pCopy = new (std::nothrow) CRfcFieldInfo(pSource);
        if (pCopy == nullptr) {
            TraceNoMemory("CRfcComplexParam::CRfcComplexParam (const CRfcComplexParam& sourceParam) called",
                          "Memory Allocation Failure");
            // A constructor that throws runs no destructor, so the fields copied so far are freed
            // here.
            DeleteAllFieldInfo();
            throw kNoMemory;
        }
        m_lstFields.Add(pCopy);
    }
}

CRfcComplexParam::~CRfcComplexParam() { DeleteAllFieldInfo(); }

// Deletes every entry, including empty columns, and then empties the list.
void CRfcComplexParam::DeleteAllFieldInfo() {
    for (int i = 0; i < m_lstFields.GetSize(); ++i) delete m_lstFields.GetAt(i);
    m_lstFields.RemoveAll();
}

// An nRecordLength of 0 means no record bound is checked. A packed field of true length 8 holds 15
// digits, so at most 15 decimals are allowed. The sum is computed in long long: with a record of
// 10 bytes, offset 6 and true length 4 fit, but true length 5 does not.
bool CRfcComplexParam::IsValidField(const RFC_FIELD_INFO& info, int nRecordLength) {
    if (strnlen(info.szName, sizeof info.szName) > FIELDNAME_LEN) return false;
    if (info.nColumn < 0 || info.nOffset < 0 || info.nLength < 0 || info.nDecimals < 0) return false;
    const int nTrue = TrueLength(info.nType, info.nLength);
    if (nTrue <= 0 || nTrue > RFC_MAX_VALUE_LENGTH || info.nOffset > RFC_MAX_VALUE_LENGTH) return false;
    if (info.nType == TYPP && info.nDecimals > 2 * nTrue - 1) return false;
    if (nRecordLength > 0 && static_cast<long long>(info.nOffset) + nTrue > nRecordLength) return false;
    return true;
}

// Overwrites the caller's offsets. Each numeric field is rounded up to its alignment, and the
// total is padded to the largest alignment. For example, TYPC 3, then TYPINT 4, then TYPC 1 gives
// offsets 0, 4 and 8; the running total is 9, and padding it to 4 gives 12. Sums are kept in long
// long so that they cannot overflow int before they are checked.
void CRfcComplexParam::ComputeOffsets(RFC_FIELD_INFO* pFieldsInfo, int nFieldCount) {
    long long nCounter = 0;
    int nAlign = 0;
    for (int i = 0; i < nFieldCount; ++i) {
        const int a = Alignment(pFieldsInfo[i].nType);
        if (a > 1) {
            nCounter = (nCounter + a - 1) / a * a;
            if (nAlign < a) nAlign = a;
        }
        if (nCounter > RFC_MAX_VALUE_LENGTH) throw kBadFields;
        pFieldsInfo[i].nOffset = static_cast<int>(nCounter);
        nCounter += pFieldsInfo[i].nLength;
    }
    if (nAlign > 0) nCounter = (nCounter + nAlign - 1) / nAlign * nAlign;
    if (nCounter > RFC_MAX_VALUE_LENGTH) throw kBadFields;
    SetLength(static_cast<int>(nCounter));
}

void CRfcComplexParam::AddFieldInfo(RFC_FIELD_INFO* pFieldsInfo, int nFieldCount) {
    // Every field is checked before any is stored. Columns must run 0, 1, 2 and so on in array
    // order, so a duplicate column cannot get past this loop.
    if (!VELK_ASSERT(nFieldCount > 0 && pFieldsInfo != NULL))
        throw "No field info or null FieldInfo RFC_FIELD_INFO pointer CRfcComplexParam::AddFieldInfo";
    // Refuse a bad description (from SAP or a file) before it sizes anything. A fixed-size
    // field must state its length: the layout below adds lengths as given.
    for (int i = 0; i < nFieldCount; ++i) {
        const RFC_FIELD_INFO& info = pFieldsInfo[i];
        const int nColumn = info.nColumn;
        if (nColumn != i || !IsValidField(info, 0) || info.nLength == 0) {
            RfcTrace().WriteHeader();
            RfcTrace().Write(kBadFields);
            RfcTrace().Write(m_rstrStructType);
            throw kBadFields;
        }
    }
    ComputeOffsets(pFieldsInfo, nFieldCount);

    for (int i = 0; i < nFieldCount; ++i) {
        const int nColumn = pFieldsInfo[i].nColumn;
        RfcCheck(m_lstFields.GetAt(nColumn) == nullptr, "m_lstFields[nColumn]==NULL");
        // A total length of 0 means the record length is not yet known, and the bound check is
        // skipped.
        if (m_nTotalLength > 0) {
            const bool bInside =
                pFieldsInfo[i].nOffset < m_nTotalLength &&
                TrueLength(pFieldsInfo[i].nType, pFieldsInfo[i].nLength) + static_cast<long long>(pFieldsInfo[i].nOffset) <=
                    m_nTotalLength;
            if (!bInside) {
                RfcTrace().WriteHeader();
                RfcTrace().Write(kBadFields);
                RfcTrace().Write(m_rstrStructType);
                throw kBadFields;
            }
        }
        auto* pField = new (std::nothrow) CRfcFieldInfo(pFieldsInfo[i]);
        if (pField == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("Memory Allocation Failure");
            RfcTrace().Write(m_rstrStructType);
            throw kNoMemory;
        }
        // The list grows to hold the column. pField is not in the list yet, so it must be deleted
        // here if growing throws.
        if (m_lstFields.GetMaxSize() <= nColumn) {
            try {
                m_lstFields.SetSize(nColumn + 1);
            } catch (...) {
                delete pField;
                throw;
            }
        }
        delete m_lstFields.GetAt(nColumn);
        m_lstFields.SetAt(nColumn, pField);
        // CheckNeighbours only asserts; an overlap does not stop the loop.
        CheckNeighbours(pField);
    }
    // Registers the structure only if it has no type handle yet. A failed registration is traced
    // but not thrown, and m_nType stays UNINITIALIZED.
    if (m_nType == UNINITIALIZED && !InstallStructure()) {
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcComplexParam::AddFieldInfo: RfcInstallStructure failed");
        RfcTrace().Write(m_rstrStructType);
    }
    OnLayoutSet();
}

// Builds the element array in column order; an empty column returns 0 before the library is
// called. The element names point into the field descriptions, which stay alive for the whole
// call. The parameter name is used as the structure name.
int CRfcComplexParam::InstallStructure() {
    const int nCount = GetFieldCount();
    std::vector<RFC_TYPE_ELEMENT> elements;
    elements.reserve(static_cast<size_t>(nCount));
    for (int i = 0; i < nCount; ++i) {
        const CRfcFieldInfo* pField = m_lstFields.GetAt(i);
        if (pField == nullptr) return 0;
        const RFC_FIELD_INFO* p = pField->GetFieldInfo();
        elements.push_back(RFC_TYPE_ELEMENT{p->szName, p->nType, static_cast<unsigned>(p->nLength),
                                            static_cast<unsigned>(p->nDecimals), 0});
    }
    RFC_TYPEHANDLE hType = UNINITIALIZED;
    if (RfcInstallStructure(GetParamName(), elements.data(), static_cast<unsigned>(nCount), &hType) != RFC_OK)
        return 0;
    // The handle is stored only when registration succeeds.
    m_nType = hType;
    return 1;
}

void CRfcComplexParam::SetTotalLength(int nLength) {
    // Setting the same length again is accepted; a different length after one has been set throws.
    if (m_nTotalLength != 0 && m_nTotalLength != nLength) {
        VELK_ASSERT((m_nTotalLength == nLength) || (m_nTotalLength == 0));
        throw "CRfcComplexParam::SetTotalLength(int nLength) called more than once";
    }
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        throw "Negative parameter length give in CRfcComplexParam::SetTotalLength";
    }
    if (nLength > RFC_MAX_VALUE_LENGTH) throw "Parameter length too large in CRfcComplexParam::SetTotalLength";
    for (int i = 0; i < GetFieldCount(); ++i) {
        const CRfcFieldInfo* pFieldInfo = m_lstFields.GetAt(i);
        if (pFieldInfo == nullptr) continue;
        // A record shorter than its fields would let writes run past it.
        if (!VELK_ASSERT(nLength >= pFieldInfo->GetFieldInfo()->nOffset + pFieldInfo->GetFieldInfo()->nLength))
            throw "Field ends beyond the record in CRfcComplexParam::SetTotalLength";
        CheckNeighbours(pFieldInfo);
    }
    m_nTotalLength = nLength;
}

// Asserts that the fields in the adjacent columns, where they exist, start and end in order with
// no overlap. It reports through assertions only and never throws.
void CRfcComplexParam::CheckNeighbours(const CRfcFieldInfo* pField) {
    const RFC_FIELD_INFO* pThisFieldInfo = pField->GetFieldInfo();
    const int c = pThisFieldInfo->nColumn;
    if (c > 0) {
        if (const CRfcFieldInfo* pPrev = m_lstFields.GetAt(c - 1)) {
            const RFC_FIELD_INFO* pNeighborInfo = pPrev->GetFieldInfo();
            VELK_ASSERT(pNeighborInfo->nOffset < pThisFieldInfo->nOffset);
            VELK_ASSERT(pNeighborInfo->nOffset + pNeighborInfo->nLength <= pThisFieldInfo->nOffset);
        }
    }
    if (c < GetFieldCount() - 1) {
        if (const CRfcFieldInfo* pNext = m_lstFields.GetAt(c + 1)) {
            const RFC_FIELD_INFO* pNeighborInfo = pNext->GetFieldInfo();
            VELK_ASSERT(pThisFieldInfo->nOffset < pNeighborInfo->nOffset);
            VELK_ASSERT(pThisFieldInfo->nOffset + pThisFieldInfo->nLength <= pNeighborInfo->nOffset);
        }
    }
}

void CRfcComplexParam::CopyAllFieldInfo(const CRfcComplexParam& sourceParam) {
    // Fields may be copied only into a structure that is not yet registered.
    VELK_ASSERT(UNINITIALIZED == m_nType);
    const int nCount = sourceParam.GetFieldCount();
    // Every field must fit this record before any is taken.
    for (int i = 0; i < nCount; ++i) {
        const CRfcFieldInfo* pSource = sourceParam.m_lstFields.GetAt(i);
        // An m_nTotalLength of 0 skips the record bound, as in IsValidField. A null source entry
        // is refused here, which leaves nothing partly copied.
        if (pSource == nullptr || !IsValidField(*pSource->GetFieldInfo(), m_nTotalLength)) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcComplexParam::CopyAllFieldInfo(void) field does not fit the record");
            throw "Field does not fit the record in CRfcComplexParam::CopyAllFieldInfo";
        }
    }
    // Copies are appended after any fields that are already present. On an allocation failure the
    // copies made so far stay in the list, and the destructor frees them.
    for (int i = 0; i < nCount; ++i) {
        auto* pCopy = new (std::nothrow) CRfcFieldInfo(sourceParam.m_lstFields.GetAt(i));
        if (pCopy == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcComplexParam::CopyAllFieldInfo(void) memory allocation error");
            throw kNoMemory;
        }
        m_lstFields.Add(pCopy);
    }
}

RFC_FIELD_INFO* CRfcComplexParam::GetFieldInfo(int nColumn) const {
    // Null when the column holds no field.
    CRfcFieldInfo* pField = m_lstFields.GetAt(nColumn);
    return pField ? pField->GetFieldInfo() : nullptr;
}

RFC_FIELD_INFO* CRfcComplexParam::GetFieldInfo(CSTR strName) const {
    // Null when no field of that name is found.
    CRfcFieldInfo* pField = m_lstFields.Find(strName, nullptr);
    return pField ? pField->GetFieldInfo() : nullptr;
}

int CRfcComplexParam::Write(CRfcMetaFile& metaFile, CSTR /*strDirection*/) {
    // When the header cannot be written, no field is written. After that, every field is attempted
    // even if an earlier one fails.
    if (!metaFile.WriteStructType(m_rstrStructType, m_rstrRelease, m_nTotalLength, GetFieldCount())) return 0;
    int bAll = 1;
    for (int i = 0; i < GetFieldCount(); ++i) {
        const RFC_FIELD_INFO* pInfo = GetFieldInfo(i);
        if (pInfo == nullptr || !metaFile.WriteField(pInfo)) bAll = 0;
    }
    return bAll;
}

int CRfcComplexParam::Read(CRfcMetaFile& metaFile) {
    CRfcString rstrRelease;
    int nTotalLength = 0, nFieldCount = 0;
    if (!metaFile.ReadStructType(m_rstrStructType, rstrRelease, &nTotalLength, &nFieldCount)) return 0;
    // The total length from the file must match any length already set: with 20 already set, a
    // file stating 24 returns 0.
    if (nTotalLength < 0 || nTotalLength > RFC_MAX_VALUE_LENGTH || nFieldCount < 0 || (m_nTotalLength != 0 && m_nTotalLength != nTotalLength)) return 0;
    // The release and total length are kept even if a field read after them is refused; so are the
    // fields taken before the failure.
    m_rstrRelease = rstrRelease;
    m_nTotalLength = nTotalLength;
    for (int i = 0; i < nFieldCount; ++i) {
        RFC_FIELD_INFO info{};
        if (!metaFile.ReadField(m_rstrStructType, i, &info)) return 0;
        // The file is outside data: a field must be the next column and lie within the record.
        if (info.nColumn != GetFieldCount() || !IsValidField(info, m_nTotalLength) || m_nTotalLength == 0) return 0;
        // Fields are found by name: one without a name, or with a name an earlier field has
        // (as the lookup compares them), could never be reached.
        bool bNamed = info.szName[0] != '\0';
        for (int c = 0; bNamed && c < GetFieldCount(); ++c)
            bNamed = GetFieldInfo(c) == nullptr || strcasecmp(GetFieldInfo(c)->szName, info.szName) != 0;
        if (!bNamed) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcComplexParam::Read(CRfcMetaFile&) called");
            RfcTrace().Write("a field name is empty or comes twice");
            RfcTrace().Write(m_rstrStructType);
            return 0;
        }
        auto* pField = new (std::nothrow) CRfcFieldInfo(&info);
        // Only an allocation failure throws; every problem in the file returns 0.
        if (pField == nullptr) throw kNoMemory;
        m_lstFields.Add(pField);
    }
    return 1;
}
