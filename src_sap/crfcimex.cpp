/*
 * Manages the raw value buffer behind an import or export parameter. The buffer is sized once,
 * deep-copied when the parameter is copied, and released by FreeValue. FreeValue first unbinds
 * m_Value, so the value never points into freed memory. Allocation failures go to the trace before
 * one fixed text is thrown.
 */
#include "crfcimex.h"

#include <cstring>
#include <new>

#include "velk/assert.h"

namespace {

// Writes the header and the caller's text only while tracing is on, since Write checks that, then
// always throws the common allocation text.
[[noreturn]] void NoMemory(CSTR strCalled) {
    CRfcTrace& trace = RfcTrace();
    trace.WriteHeader();
    trace.Write(strCalled);
    trace.Write("Memory Allocation Failure");
    throw "Failed to allocate memory!";
}

}  // namespace

// The name is kept upper-case. A length of 0 allocates nothing; a negative length or one above
// RFC_MAX_VALUE_LENGTH throws before any buffer exists.
CRfcImpExpParam::CRfcImpExpParam(CSTR strParamName, int nLength)
    : m_pFunction(nullptr), m_rstrParamName(strParamName, 30), m_nLength(0), m_Value(1), m_pBuffer(nullptr), m_bValueSet(1) {
    m_rstrParamName.SetUpperCase(1);
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        throw "Parameter length can not be less than zero in CRfcImpExpParam::CRfcImpExpParam";
    }
    if (nLength > RFC_MAX_VALUE_LENGTH) throw "Parameter length too large in CRfcImpExpParam::CRfcImpExpParam";
    if (nLength > 0) {
        m_pBuffer = new (std::nothrow) char[static_cast<size_t>(nLength)];
        if (m_pBuffer == nullptr) NoMemory("CRfcImpExpParam::CRfcImpExpParam(CSTR strParamName...) called");
    }
    m_nLength = nLength;
}

// Copies the bytes into a buffer of its own; the copied m_Value is unbound because it pointed into
// the source's buffer.
CRfcImpExpParam::CRfcImpExpParam(const CRfcImpExpParam& sourceParam)
    : m_pFunction(sourceParam.m_pFunction),
      m_rstrParamName(sourceParam.m_rstrParamName),
      m_nLength(sourceParam.m_nLength),
      m_Value(sourceParam.m_Value),
      m_pBuffer(nullptr),
      m_bValueSet(sourceParam.m_bValueSet) {
    RfcTrace().Write("CRfcImpExpParam::CRfcImpExpParam(const CRfcImpExpParam& sourceParam) called");
    m_Value.Unbind();  // the derived class binds it to the copy's own buffer
    if (m_nLength > 0) {
        m_pBuffer = new (std::nothrow) char[static_cast<size_t>(m_nLength)];
        if (m_pBuffer == nullptr) NoMemory("CRfcImpExpParam::CRfcImpExpParam(const CRfcImpExpParam& sourceParam) called");
        std::memcpy(m_pBuffer, sourceParam.m_pBuffer, static_cast<size_t>(m_nLength));
    }
}

// When the lengths match, the existing buffer is reused and only overwritten, so a bound value
// still points into live memory. Otherwise the old buffer is unbound and freed before the new one
// is allocated.
CRfcImpExpParam& CRfcImpExpParam::operator=(const CRfcImpExpParam& sourceParam) {
    if (this == &sourceParam) return *this;
    m_pFunction = sourceParam.m_pFunction;
    m_rstrParamName = sourceParam.m_rstrParamName;
    if (m_nLength != sourceParam.m_nLength) {
        FreeValue();
        if (sourceParam.m_nLength > 0) {
            m_pBuffer = new (std::nothrow) char[static_cast<size_t>(sourceParam.m_nLength)];
            if (m_pBuffer == nullptr) NoMemory("CRfcImpExpParam::operator=(const CRfcImpExpParam& sourceParam) called");
        }
        m_nLength = sourceParam.m_nLength;
    }
    if (m_nLength > 0) std::memcpy(m_pBuffer, sourceParam.m_pBuffer, static_cast<size_t>(m_nLength));
    return *this;
}

CRfcImpExpParam::~CRfcImpExpParam() { FreeValue(); }

void CRfcImpExpParam::FreeValue() {
    m_Value.Unbind();  // never leave the value pointing into a freed buffer
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_nLength = 0;
}

void CRfcImpExpParam::ClearValue() {
    if (m_pBuffer != nullptr) std::memset(m_pBuffer, 0, static_cast<size_t>(m_nLength));
}

// A length may be set only once: 0 to 10 allocates, 10 to 10 does nothing, and 10 to 12 throws.
// The new buffer is allocated before FreeValue, so a failed allocation leaves the old buffer and
// binding intact.
void CRfcImpExpParam::SetLength(int nLength) {
    if (m_nLength != 0 && m_nLength != nLength) {
        VELK_ASSERT(m_nLength==0 || nLength == m_nLength);
        throw "CRfcImpExpParam::SetLength(int nLength) called more than once";
    }
    if (nLength < 0) {
        VELK_ASSERT(nLength>=0);
        throw "Parameter length can not be less than zero in CRfcImpExpParam::SetLength";
    }
    if (nLength > RFC_MAX_VALUE_LENGTH) throw "Parameter length too large in CRfcImpExpParam::SetLength";
    if (nLength == m_nLength) return;  // the bound value still points into this buffer
    char* pNew = new (std::nothrow) char[static_cast<size_t>(nLength)];
    if (pNew == nullptr) NoMemory("CRfcImpExpParam::SetLength(int nLength) called");
    FreeValue();
    m_pBuffer = pNew;
    m_nLength = nLength;
}

// rfcParam gets the buffer's address, not a copy, so it is valid only until the buffer is freed or
// reallocated.
void CRfcImpExpParam::GetRfcParam(RFC_PARAMETER& rfcParam) {
    rfcParam.name = m_rstrParamName;
    rfcParam.nlen = m_rstrParamName.GetLength() > 0 ? static_cast<unsigned>(m_rstrParamName.GetLength()) : 0;
    rfcParam.leng = static_cast<unsigned>(m_nLength);
    rfcParam.addr = m_pBuffer;
}

// Only simple parameters have their set flag cleared; other kinds keep theirs.
void CRfcImpExpParam::ResetValueSet() {
    if (IsSimple()) m_bValueSet = 0;
}
