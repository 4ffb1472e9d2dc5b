/*
 * Implements a string class on malloc buffers. m_pBuffer holds NUL-terminated text with m_nLength
 * characters (-1 when there is no buffer). m_nPaddedLength is the width to which GetPaddedString
 * pads with blanks, in a separately allocated and cached m_pPadded. In upper-case mode
 * (m_bUpperCase), every Assign uppercases the new text. Assignment, appending and Empty drop the
 * cached padded copy. Free functions at the end parse keyword values and key/separator/value text.
 */
#include "crfcstrn.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "crfcglob.h"
#include "velk/assert.h"

namespace {

constexpr CSTR kNoMemory = "Failed to allocate memory!";
constexpr CSTR kBadSubstr =
    "CRfcString::CRfcString(a substring constructor): illegal starting position and length of the substring";

// Only ASCII a to z are changed, independently of the locale.
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void UpperInPlace(char* p) {
    for (; p && *p; ++p) *p = ToUpper(*p);
}

[[noreturn]] void ThrowNoMemory(CSTR strCalled) {
    CRfcTrace& trace = RfcTrace();
    trace.WriteHeader();
    trace.Write(strCalled);
    trace.Write(kNoMemory);
    throw kNoMemory;
}

}  // namespace

CRfcString::CRfcString(CSTR str) { Assign(str); }

// For a null string, a width of -1 or more is kept as given; otherwise the width applies only when
// wider than the text: "AB",30 pads to 30, while "ABCDEF",3 stays 6 wide.
CRfcString::CRfcString(CSTR str, int nPaddedLength) {
    Assign(str);
    if (str == nullptr) {
        if (nPaddedLength >= -1) m_nPaddedLength = nPaddedLength;
    } else if (nPaddedLength > m_nLength) {
        m_nPaddedLength = nPaddedLength;
    }
}

CRfcString::CRfcString(CSTR str, int nStart, int nCount) {
    // A non-positive count, a null string or a negative start leaves the object in its default
    // state.
    if (nCount <= 0 || str == nullptr || nStart < 0) return;
    const int nLen = static_cast<int>(std::strlen(str));
    // The substring must lie within the text: "HELLO" with start 3 and count 3 throws, because
    // only 2 characters follow.
    if (nStart > nLen || nCount > nLen - nStart) throw kBadSubstr;
    InitBuffer(nCount + 1);
    std::memcpy(m_pBuffer, str + nStart, static_cast<size_t>(nCount));
    m_pBuffer[nCount] = '\0';
    m_nLength = nCount;
    m_nPaddedLength = nCount;
}

CRfcString::CRfcString(const CRfcString& other) : m_bUpperCase(other.m_bUpperCase) {
    // Upper-case mode is suspended while copying, so the copy keeps the other's text exactly, and
    // is then restored.
    const int bUpper = m_bUpperCase;
    m_bUpperCase = 0;  // the copy keeps the other's text as it stands
    Assign(other.m_pBuffer);
    m_bUpperCase = bUpper;
    m_nPaddedLength = other.m_nPaddedLength;
}

CRfcString::~CRfcString() { Release(); }

void CRfcString::Release() {
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
    DropPadded();
    m_nLength = -1;
    m_nPaddedLength = -1;
}

void CRfcString::DropPadded() {
    std::free(m_pPadded);
    m_pPadded = nullptr;
}

void CRfcString::InitBuffer(int nLen) {
    Release();
    if (!VELK_ASSERT(nLen >= 0)) return;
    if (nLen == 0) return;
    // nLen includes the terminator, so the usable width is nLen-1.
    m_pBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(nLen)));
    if (m_pBuffer == nullptr) ThrowNoMemory("CRfcString::InitBuffer  called");
    m_pBuffer[0] = '\0';
    m_nLength = 0;
    m_nPaddedLength = nLen - 1;
}

void CRfcString::Assign(CSTR str) {
    if (str == nullptr) {
        Release();
        return;
    }
    // Build the new text before the old one goes: str may point into our own buffer.
    CRfcString fresh;
    const size_t n = std::strlen(str);
    fresh.InitBuffer(static_cast<int>(n) + 1);
    std::memcpy(fresh.m_pBuffer, str, n + 1);
    fresh.m_nLength = static_cast<int>(n);
    fresh.m_nPaddedLength = static_cast<int>(n);
    Release();
    // After the swap, fresh holds the null pointer left by Release, so its destructor frees
    // nothing of ours.
    std::swap(m_pBuffer, fresh.m_pBuffer);
    m_nLength = fresh.m_nLength;
    m_nPaddedLength = fresh.m_nPaddedLength;
    if (m_bUpperCase) UpperInPlace(m_pBuffer);
}

CRfcString& CRfcString::operator=(CSTR str) {
    Assign(str);
    return *this;
}

CRfcString& CRfcString::operator=(const CRfcString& other) {
    if (this == &other) return *this;
    m_bUpperCase = other.m_bUpperCase;
    Assign(other.m_pBuffer);
    // The width is copied after Assign has reset it to the text length.
    m_nPaddedLength = other.m_nPaddedLength;
    return *this;
}

CRfcString& CRfcString::operator+=(CSTR str) {
    if (str == nullptr) return *this;
    const int n = static_cast<int>(std::strlen(str));
    if (m_pBuffer != nullptr) {
        // The new buffer is filled before the old one is freed, so appending a string that lies in
        // our own buffer still reads valid memory.
        char* pNew = static_cast<char*>(std::malloc(static_cast<size_t>(m_nLength + n + 1)));
        if (pNew == nullptr) ThrowNoMemory("CRfcString::operator+=  called");
        std::memcpy(pNew, m_pBuffer, static_cast<size_t>(m_nLength));
        std::memcpy(pNew + m_nLength, str, static_cast<size_t>(n) + 1);  // str may lie in our buffer
        std::free(m_pBuffer);
        m_pBuffer = pNew;
        m_nLength += n;
        m_nPaddedLength += n;
    } else {
        m_pBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (m_pBuffer == nullptr) ThrowNoMemory("CRfcString::operator+=  called");
        std::memcpy(m_pBuffer, str, static_cast<size_t>(n) + 1);
        m_nLength = n;
        // Without a buffer, a positive width set earlier grows by n; for example,
        // CRfcString(nullptr, 10) followed by += "AB" gives a width of 12.
        m_nPaddedLength = m_nPaddedLength > 0 ? m_nPaddedLength + n : n;
    }
    DropPadded();
    return *this;
}

CRfcString& CRfcString::operator+=(const CRfcString& other) {
    const int nOtherLen = other.m_nLength;
    const int nOtherPadded = other.m_nPaddedLength;
    *this += other.m_pBuffer;
    // Any padding the other string had beyond its text is added to ours.
    if (nOtherLen < nOtherPadded) m_nPaddedLength += nOtherPadded - nOtherLen;
    return *this;
}

void CRfcString::Empty() {
    if (m_pBuffer == nullptr) return;
    // The buffer and the padded width are kept; only the text is emptied.
    m_pBuffer[0] = '\0';
    DropPadded();
    m_nLength = 0;
}

void CRfcString::SetUpperCase(int bUpperCase) {
    // Switching the mode on uppercases the existing text; switching it off leaves the text
    // unchanged.
    if (!m_bUpperCase && bUpperCase && m_pBuffer) UpperInPlace(m_pBuffer);
    m_bUpperCase = bUpperCase;
}

void CRfcString::MakeUpper() { UpperInPlace(m_pBuffer); }

CSTR CRfcString::GetPaddedString() {
    if (m_pBuffer == nullptr && m_pPadded != nullptr)
        throw "CRfcString::GetPaddedString: illegal operations have been performed on the character buffer of this CRfcString object";
    if (m_pBuffer == nullptr) return nullptr;
    if (m_pPadded != nullptr) return m_pPadded;
    // When no padding is needed, the text buffer itself is returned.
    if (m_nLength >= m_nPaddedLength) return m_pBuffer;
    // For example, "AB" with width 5 gives "AB   "; the copy stays cached until an assignment, an
    // append or Empty drops it.
    m_pPadded = static_cast<char*>(std::malloc(static_cast<size_t>(m_nPaddedLength) + 1));
    if (m_pPadded == nullptr) ThrowNoMemory("CRfcString::GetPaddedString  called");
    std::memset(m_pPadded, ' ', static_cast<size_t>(m_nPaddedLength));
    std::memcpy(m_pPadded, m_pBuffer, static_cast<size_t>(m_nLength));
    m_pPadded[m_nPaddedLength] = '\0';
    return m_pPadded;
}

bool CRfcString::operator==(CSTR str) const {
    // A null string equals only a string without a buffer, and every string counts as >= null.
    if (str == nullptr) return m_pBuffer == nullptr;
    if (m_pBuffer == nullptr) return false;
    return std::strcmp(m_pBuffer, str) == 0;
}

bool CRfcString::operator>=(CSTR str) const {
    if (str == nullptr) return true;
    if (m_pBuffer == nullptr) return false;
    return std::strcmp(m_pBuffer, str) >= 0;
}

int CRfcString::Find(char ch) const {
    if (m_pBuffer == nullptr) return -1;
    const char* p = std::strchr(m_pBuffer, ch);
    // strchr matches the terminator for '\0', so that case is reported as not found.
    return (p && ch != '\0') ? static_cast<int>(p - m_pBuffer) : -1;
}

CRfcString CRfcString::Substr(int nPos) const {
    if (m_pBuffer == nullptr) return CRfcString();
    // nPos equal to the length gives empty text.
    if (nPos < 0 || nPos > m_nLength) throw "CRfcString::Substr(int pos): illegal starting position of the substring";
    return CRfcString(m_pBuffer + nPos);
}

CRfcString CRfcString::Substr(int nStart, int nCount) const {
    if (m_pBuffer == nullptr) return CRfcString();
    return CRfcString(m_pBuffer, nStart, nCount);
}

int CRfcString::GetKeywordValue(char* pValue, CSTR strKeyword, int nValueLen) const {
    // Returns 0 when the keyword is found and 1 otherwise; the search ignores case, but the value
    // is copied from the original text with its own case.
    if (m_pBuffer == nullptr || pValue == nullptr || strKeyword == nullptr || nValueLen <= 0) return 1;
    std::memset(pValue, 0, static_cast<size_t>(nValueLen));
    std::string text(m_pBuffer), key(strKeyword);
    for (char& c : text) c = ToUpper(c);
    for (char& c : key) c = ToUpper(c);
    if (key.empty()) return 1;
    const size_t nFound = text.find(key);
    if (nFound == std::string::npos) return 1;
    const size_t nStart = nFound + key.size();
    // The offset found in the uppercased copy also fits the original text, because ToUpper never
    // changes the length.
    const std::string_view rest(m_pBuffer + nStart, static_cast<size_t>(m_nLength) - nStart);
    size_t nLen = rest.size();
    // A quoted value keeps both quotes and an unclosed quote takes the rest of the text; otherwise
    // the value ends at the first blank. For example, USER="A B" X with the keyword USER= yields
    // "A B" including its quotes.
    if (!rest.empty() && rest[0] == '"') {
        const size_t nClose = rest.find('"', 1);
        if (nClose != std::string_view::npos) nLen = nClose + 1;
    } else {
        const size_t nBlank = rest.find(' ');
        if (nBlank != std::string_view::npos) nLen = nBlank;
    }
    if (nLen == 0) return 1;
    if (nLen >= static_cast<size_t>(nValueLen)) {
        // The key is there: its value is cut to the buffer, which keeps its terminator.
        nLen = static_cast<size_t>(nValueLen) - 1;
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcString::GetKeywordValue called");
        RfcTrace().Write("Warning: value longer than its buffer, cut");
        RfcTrace().Write(strKeyword);
    }
    // pValue was zeroed at the start and at most nValueLen-1 bytes are copied, so the value is
    // always terminated.
    std::memcpy(pValue, rest.data(), nLen);
    return 0;
}

// The whole text is copied into pKey first, so pKey must hold all of it; without the separator, 1
// is returned with pKey holding the whole text. For example, "HOST= abc" with '=' gives the key
// HOST and the value abc.
int SplitKeyValue(CSTR strText, char* pKey, char* pValue, char cSeparator) {
    if (strText == nullptr || pKey == nullptr) return 1;
    const size_t n = std::strlen(strText);
    std::memmove(pKey, strText, n + 1);
    const char* pSep = std::strchr(strText, cSeparator);
    if (pSep == nullptr || cSeparator == '\0') return 1;
    const size_t nKey = static_cast<size_t>(pSep - strText);
    const char* pRest = pSep + 1;
    while (*pRest == ' ') ++pRest;
    if (pValue != nullptr) std::memmove(pValue, pRest, std::strlen(pRest) + 1);
    pKey[nKey] = '\0';
    return 0;
}

int ExtractKeywordValue(CSTR strText, char* pValue, CSTR strKeyword, int nValueLen) {
    if (strText == nullptr || pValue == nullptr || strKeyword == nullptr || nValueLen == 0) return 1;
    // A negative nValueLen passes this check but is refused by GetKeywordValue.
    return CRfcString(strText).GetKeywordValue(pValue, strKeyword, nValueLen);
}
