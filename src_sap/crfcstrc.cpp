/*
 * Implements a structure import or export parameter: one flat buffer of m_nLength bytes whose
 * fields are described by the field infos of CRfcComplexParam. The length comes from the caller,
 * from the registered structure describer when auto-creating, or from an interface description
 * file in Read. FieldValue rebinds the single shared m_Value to the field it is asked for. A
 * reference returned earlier therefore always refers to the most recently requested field.
 */
#include "crfcstrc.h"

#include <cstring>
#include <new>

#include "crfcpers.h"
#include "velk/assert.h"

namespace {
constexpr CSTR kAutoCreateFailed = "Failure to auto-create structure parameter";
constexpr CSTR kNoField = "Failed to find corresponding field info!";
}  // namespace

CRfcStructParam::CRfcStructParam(CSTR strParamName, int nLength, int bAutoCreate, CRfcConnection* pConnection,
                                 CSTR strStructName)
    : CRfcImpExpParam(strParamName, 0), CRfcComplexParam(), m_bAutoCreated(bAutoCreate) {
    RfcTrace().Write("CRfcStructParam::CRfcStructParam(CSTR paramName...) called");
    if (bAutoCreate) {
        // The describer is a global hook; when none is registered, auto-creation traces and
        // throws.
        RfcStructDescriber describer = GetRfcStructDescriber();
        if (describer == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcStructParam::CRfcStructParam(CSTR paramName...) called");
            RfcTrace().Write(kAutoCreateFailed);
            throw kAutoCreateFailed;
        }
        // After the describer has run on this object, m_nTotalLength gives the buffer length used
        // just below, and its return value becomes the release.
        const CRfcString rstrRelease = describer(this, strStructName, pConnection);
        CRfcImpExpParam::SetLength(m_nTotalLength);
        m_rstrRelease = rstrRelease;
        m_rstrStructType = strStructName;
    } else {
        CRfcImpExpParam::SetLength(nLength);
        SetTotalLength(nLength);
    }
    // Both branches start the parameter with cleared field values.
    ClearValue();
}

CRfcStructParam::CRfcStructParam(const CRfcStructParam& sourceParam)
    : CRfcImpExpParam(sourceParam), CRfcComplexParam(sourceParam), m_bAutoCreated(sourceParam.m_bAutoCreated) {}

CRfcStructParam::~CRfcStructParam() = default;

void CRfcStructParam::SetLength(int nLength) {
    // The length can be set only once; setting the same value again is allowed.
    if (m_nLength != 0 && m_nLength != nLength) {
        VELK_ASSERT(m_nLength==0 || m_nLength==nLength);
        throw "CRfcStructParam::SetLength(int nLength) called more than once";
    }
    // A negative length throws after the assertion, whereas the table parameter's SetLength
    // returns quietly.
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        throw "Parameter nLength should not be less than zero in CRfcStructParam::SetLength(int nLength)";
    }
    SetTotalLength(nLength);
    CRfcImpExpParam::SetLength(nLength);
}

void CRfcStructParam::ClearValue() {
    CRfcImpExpParam::ClearValue();
    if (m_pBuffer == nullptr) return;
    // Each field is cleared according to its type through FieldValue, which throws for a field
    // that does not fit in the buffer; missing field infos are skipped.
    for (int i = 0; i < GetFieldCount(); ++i) {
        if (const RFC_FIELD_INFO* pInfo = GetFieldInfo(i)) FieldValue(pInfo).Clear();
    }
}

CRfcData& CRfcStructParam::FieldValue(const RFC_FIELD_INFO* pFieldInfo) {
    // A field that is missing or does not lie in the buffer must not leave the value bound
    // to the field of an earlier access.
    if (pFieldInfo == nullptr || pFieldInfo->nOffset < 0 || m_pBuffer == nullptr ||
        pFieldInfo->nOffset + static_cast<long long>(CheckSAPTypeLength(pFieldInfo->nType, pFieldInfo->nLength)) > m_nLength) {
        m_Value.Unbind();
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcStructParam::FieldValue(int nIndex) const called");
        RfcTrace().Write("Field not found in structure");
        throw kNoField;
    }
    // After the check above, the field lies entirely within the buffer; for example, offset 10
    // with length 5 in a 12-byte buffer throws instead of binding.
    m_Value.SetData(m_pBuffer + pFieldInfo->nOffset, pFieldInfo->nType, pFieldInfo->nLength, pFieldInfo->nDecimals);
    return m_Value;
}

void CRfcStructParam::GetRfcParam(RFC_PARAMETER& rfcParam) {
    CRfcImpExpParam::GetRfcParam(rfcParam);
    // A type still UNINITIALIZED is reported to the library as TYPC.
    rfcParam.type = m_nType == UNINITIALIZED ? TYPC : m_nType;
}

int CRfcStructParam::Write(CRfcMetaFile& metaFile, CSTR strDirection) {
    if (!metaFile.WriteStructParam(GetParamName(), strDirection, m_rstrStructType)) return 0;
    return CRfcComplexParam::Write(metaFile, strDirection);
}

int CRfcStructParam::Read(CRfcMetaFile& metaFile, CSTR strFunction, CSTR strDirection, int nIndex) {
    CRfcString rstrName, rstrStructType;
    int nResult = 0;
    if (metaFile.ReadStructParam(strFunction, strDirection, nIndex, rstrName, rstrStructType)) {
        m_rstrParamName = rstrName;
        m_rstrParamName.SetUpperCase(1);  // the assignment took the file's text and its mode
        m_rstrStructType = rstrStructType;
        nResult = CRfcComplexParam::Read(metaFile);
    }
    // The buffer is allocated only when none is sized yet, and this runs even when the structure
    // line could not be read but a total length is already known.
    if (m_nTotalLength > 0 && m_nLength == 0) {
        char* pBuffer = new (std::nothrow) char[static_cast<size_t>(m_nTotalLength)];
        if (pBuffer == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcStructParam::Read(...) called");
            RfcTrace().Write("Memory Allocation Failure");
            throw "Failed to allocate memory!";
        }
        m_pBuffer = pBuffer;
        m_nLength = m_nTotalLength;
        ClearValue();  // never sent to SAP as the allocator left it
    }
    return nResult;
}

void CRfcStructParam::CopyValueTo(void* pDestination) const {
    if (pDestination == nullptr || m_pBuffer == nullptr) throw "Failed to allocate memory!";
    // Exactly m_nLength bytes are copied, so the caller's memory must hold at least that many.
    std::memcpy(pDestination, m_pBuffer, static_cast<size_t>(m_nLength));
}

void CRfcStructParam::CopyValueFrom(const void* pSource) {
    if (pSource == nullptr || m_pBuffer == nullptr) throw "Failed to allocate memory!";
    std::memcpy(m_pBuffer, pSource, static_cast<size_t>(m_nLength));
}
