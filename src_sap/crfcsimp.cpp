/*
 * Implements a scalar import or export parameter. It keeps an SAP type, a length and a count of
 * decimals, and binds m_Value over the base class's m_pBuffer so that reads and writes go straight
 * into the bytes exchanged with the library. The type and length are fixed either in the
 * constructor, once later by SetType, or from an interface description file by Read; each path
 * ends in BindValue. Copies rebind m_Value to the buffer that the base copy leaves them, and only
 * when the source value was bound.
 */
#include "crfcsimp.h"

#include <new>

#include "crfcpers.h"
#include "velk/assert.h"

CRfcSimpleParam::CRfcSimpleParam(CSTR strParamName, int nType, int nLength, int nDecimals, int bAutoCreated)
    : CRfcImpExpParam(strParamName, 0), m_nType(TYPC), m_nDecimals(0), m_bAutoCreated(bAutoCreated) {
    // An invalid type leaves the defaults: TYPC, zero decimals and an unbound value.
    if (!VELK_ASSERT(IsValidSAPType(nType))) return;
    m_nType = nType;
    m_bValueSet = 0;
    if (nType == 0 && nLength == 0) return;  // completed later by SetType
    // The length goes through CheckSAPTypeLength before SetLength sizes the buffer.
    SetLength(CheckSAPTypeLength(nType, nLength));
    // A packed field of nLength bytes allows at most 2*nLength-1 decimals; for example, 8 bytes
    // allow up to 15.
    if (nType == TYPP && !VELK_ASSERT(nDecimals <= 2*nLength-1)) return;
    // Negative decimals leave the value unbound.
    if (nDecimals < 0) return;
    m_nDecimals = nDecimals;
    BindValue(nLength);
}

CRfcSimpleParam::CRfcSimpleParam(const CRfcSimpleParam& sourceParam)
    : CRfcImpExpParam(sourceParam),
      m_nType(sourceParam.m_nType),
      m_nDecimals(sourceParam.m_nDecimals),
      m_bAutoCreated(sourceParam.m_bAutoCreated) {
    // Rebinding happens only when a buffer exists and the source value was bound.
    if ((m_nLength != 0 || m_nType != 0) && m_pBuffer != nullptr && sourceParam.m_Value.IsBound())
        m_Value.SetData(m_pBuffer, m_nType, m_nLength, m_nDecimals);
}

CRfcSimpleParam& CRfcSimpleParam::operator=(const CRfcSimpleParam& sourceParam) {
    if (this == &sourceParam) return *this;
    CRfcImpExpParam::operator=(sourceParam);
    m_nType = sourceParam.m_nType;
    m_nDecimals = sourceParam.m_nDecimals;
    m_bAutoCreated = sourceParam.m_bAutoCreated;
    // Unbinding first means no pointer into the old buffer survives when the source value was
    // unbound.
    m_Value.Unbind();
    if ((m_nLength != 0 || m_nType != 0) && m_pBuffer != nullptr && sourceParam.m_Value.IsBound())
        m_Value.SetData(m_pBuffer, m_nType, m_nLength, m_nDecimals);
    return *this;
}

CRfcSimpleParam::~CRfcSimpleParam() = default;

bool CRfcSimpleParam::BindValue(int nLength) {
    // Without a buffer, the binding is left as it was and false is returned; otherwise the value
    // is bound and cleared.
    if (m_pBuffer == nullptr) return false;
    m_Value.SetData(m_pBuffer, m_nType, nLength, m_nDecimals);
    m_Value.Clear();
    return true;
}

void CRfcSimpleParam::ClearValue() {
    if (m_nLength == 0 || !m_Value.IsBound()) return;
    m_Value.Clear();
}

void CRfcSimpleParam::SetType(int nType, int nLength, int nDecimals) {
    if (!VELK_ASSERT(m_nLength==0 && m_nType==TYPC)) return;
    if (!VELK_ASSERT(IsValidSAPType(nType))) return;
    m_nType = nType;
    m_nDecimals = nDecimals;
    SetLength(CheckSAPTypeLength(nType, nLength));
    if (nType == TYPP && !VELK_ASSERT(nDecimals <= 2*nLength-1)) return;
    BindValue(nLength);
}

CRfcData* CRfcSimpleParam::GetDataPtr() {
    VELK_ASSERT(m_nLength > 0);
    // The value counts as set as soon as the pointer is handed out, whether or not the caller
    // writes through it.
    m_bValueSet = 1;
    return &m_Value;
}

int CRfcSimpleParam::Write(CRfcMetaFile& metaFile, CSTR strDirection) {
    return metaFile.WriteSimpleParam(GetParamName(), strDirection, m_nType, m_nLength, m_nDecimals);
}

void CRfcSimpleParam::GetRfcParam(RFC_PARAMETER& rfcParam) {
    CRfcImpExpParam::GetRfcParam(rfcParam);
    rfcParam.type = m_nType;
}

void CRfcSimpleParam::ConvertReceived() {
    // Received values are converted to machine byte order; an unbound value is skipped.
    if (m_Value.IsBound()) m_Value.ToMachineOrder();
}

int CRfcSimpleParam::Read(CRfcMetaFile& metaFile, CSTR strFunction, CSTR strDirection, int nIndex) {
    CRfcString rstrName;
    int nType = 0, nLength = 0, nDecimals = 0;
    const int nResult = metaFile.ReadSimpleParam(strFunction, strDirection, nIndex, rstrName, &nType, &nLength, &nDecimals);
    if (!nResult) return 0;
    if (!VELK_ASSERT(IsValidSAPType(m_nType))) return 0;
    // The file is outside data: a type, length and decimals that make no field are refused
    // before they size the buffer.
    if (!IsValidSAPType(nType) || nType == TYPTABH || nLength < 0 || nLength > RFC_MAX_VALUE_LENGTH || nDecimals < 0 || m_nLength != 0) return 0;
    // A type of 0 with length 0 is a placeholder, so it skips the length check; any other field
    // must have exactly the true length of its type.
    if (nLength > 0 || nType != 0) {
        const int nTrue = TrueSAPTypeLength(nType, nLength);
        if (nTrue <= 0 || nTrue != nLength) return 0;
    }
    m_rstrParamName = rstrName;
    m_nType = nType;
    m_nDecimals = nDecimals;
    m_bValueSet = 0;
    if (nLength > 0) {
        // A buffer is allocated only for a positive length; a parameter that already had a length
        // was refused above.
        m_pBuffer = new (std::nothrow) char[static_cast<size_t>(nLength)];
        if (m_pBuffer == nullptr) {
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcSimpleParam::Read (void) called");
            RfcTrace().Write("Memory Allocation Failure");
            throw "Failed to allocate memory!";
        }
        m_nLength = nLength;
    }
    m_rstrParamName.SetUpperCase(1);
    if (m_nLength != 0 || m_nType != 0) {
        // The unsigned cast also refuses negative decimals; for example, length 4 allows 0 to 7
        // decimals.
        if ((unsigned)m_nDecimals > (unsigned)(2*m_nLength-1)) {
            // Outside data: refused with a trace line, never an assertion.
            RfcTrace().WriteHeader();
            RfcTrace().Write("CRfcSimpleParam::Read called");
            RfcTrace().Write("More decimals than the value has digits");
            return 0;
        }
        // A failed bind makes Read report 0 even though the name and type have already been
        // changed.
        if (!BindValue(m_nLength)) return 0;
    }
    return nResult;
}
