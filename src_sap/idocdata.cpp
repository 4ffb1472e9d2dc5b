/*
 * Binds a view to one fixed-length field in a record buffer and converts between that field's
 * characters and strings, integers and floating-point values. SetField must come first; every
 * other access checks the binding and throws an IDOC_ERROR_INFO that carries the field name.
 * Values are written left-aligned and blank-filled, and reads skip leading blanks. GetValue keeps
 * its trimmed copy in m_strText.
 */
#include "idocdata.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>

#include "idocglob.h"

// Field values fill and throw without writing to the trace: they are read and written in
// loops over many records, and the callers report what they catch.
void CIDocData::Fail(const std::string& message) const {
    IDOC_ERROR_INFO e = MakeIDocError(message);
    e.m_strFieldName = m_strFieldName;
    throw e;
}

void CIDocData::CheckBound() const {
    if (m_pValue == nullptr) Fail("CIDocData: the value is not bound to a field");
}

void CIDocData::SetField(char* pValue, int nKind, int nLength, const std::string& strType,
                         const std::string& strFieldName) {
    // The view is unbound first, so a refused call leaves no stale field. The name is stored
    // before the check so that the thrown error carries it.
    m_pValue = nullptr;
    m_strFieldName = strFieldName;
    if (pValue == nullptr || nLength < 0) Fail("CIDocData::SetField: no field to bind to");
    m_pValue = pValue;
    m_nKind = nKind;
    m_nLength = nLength;
    m_strType = strType;
}

void CIDocData::Store(const std::string& text, const char* message) {
    CheckBound();
    // A text that is too long fails before any byte changes. Example: 42 written into a
    // 5-character field becomes "42   ".
    if (text.size() > static_cast<std::size_t>(m_nLength)) Fail(message);
    std::memset(m_pValue, ' ', static_cast<std::size_t>(m_nLength));
    std::memcpy(m_pValue, text.data(), text.size());
}

CIDocData& CIDocData::operator=(const std::string& str) {
    Store(str, "CIDocData operator=(char): String too long for field");
    return *this;
}

CIDocData& CIDocData::operator=(const char* str) { return *this = std::string(str ? str : ""); }

CIDocData& CIDocData::operator=(int nValue) {
    Store(std::to_string(nValue), "CIDocData operator=(int): Value too large for field");
    return *this;
}

CIDocData& CIDocData::operator=(RFC_INT1 nValue) { return *this = static_cast<int>(nValue); }

CIDocData& CIDocData::operator=(RFC_INT2 nValue) { return *this = static_cast<int>(nValue); }

CIDocData& CIDocData::operator=(RFC_FLOAT dValue) {
    char text[200];
    // Ten significant digits in general form: 2.5 gives "2.5", and 12345678901.0 gives
    // "1.23456789e+10".
    const auto res = std::to_chars(text, text + sizeof text, dValue, std::chars_format::general, 10);
    Store(std::string(text, res.ptr), "CIDocData operator=(RFC_FLOAT): Value too large for field");
    return *this;
}

long long CIDocData::ReadInteger(const char* called) const {
    CheckBound();
    const char* p = m_pValue;
    const char* end = m_pValue + m_nLength;
    while (p < end && *p == ' ') ++p;
    bool bNegative = false;
    if (p < end && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
    long long nValue = 0;
    // Reading stops at the first non-digit and ignores the rest: "  12ab" reads 12, and a blank
    // field reads 0.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        // The limit is INT_MAX + 1, so the digits of INT_MIN still read. An unsigned INT_MAX + 1
        // passes this check and fails on the next one.
        if (nValue > static_cast<long long>(INT_MAX) + 1) Fail(std::string(called) + ": Field value too large for int");
    }
    nValue = bNegative ? -nValue : nValue;
    if (nValue > INT_MAX || nValue < INT_MIN) Fail(std::string(called) + ": Field value too large for int");
    return nValue;
}

CIDocData::operator int() const { return static_cast<int>(ReadInteger("CIDocData operator int()")); }

CIDocData::operator RFC_INT2() const {
    const int n = static_cast<int>(ReadInteger("CIDocData operator RFC_INT2()"));
    // There is no range check; only the low 16 bits are kept, so 70000 reads as 4464.
    return static_cast<RFC_INT2>(static_cast<unsigned>(n) & 0xFFFFu);
}

CIDocData::operator RFC_INT1() const {
    const int n = static_cast<int>(ReadInteger("CIDocData operator RFC_INT1()"));
    // Bits above the lowest eight must be all 0 or all 1: -256 to 255.
    if (n > 255 || n < -256) Fail("CIDocData operator RFC_INT1(): Field value too large for RFC_INT1");
    // Example: -1 keeps its low eight bits, 0xFF.
    return static_cast<RFC_INT1>(static_cast<unsigned>(n) & 0xFFu);
}

CIDocData::operator RFC_FLOAT() const {
    CheckBound();
    const char* p = m_pValue;
    const char* end = m_pValue + m_nLength;
    while (p < end && *p == ' ') ++p;
    bool bNegative = false;
    if (p < end && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
    // from_chars reads no sign of its own here and ignores the locale.
    double dValue = 0;
    // A second sign leaves the value at 0. A text from_chars cannot parse also gives 0; only an
    // out-of-range number throws.
    if (p < end && *p != '-' && *p != '+') {
        const auto res = std::from_chars(p, end, dValue, std::chars_format::general);
        if (res.ec == std::errc::result_out_of_range) Fail("CIDocData operator RFC_FLOAT(): Field value out of range");
        if (res.ec != std::errc()) dValue = 0;
    }
    return bNegative ? -dValue : dValue;
}

const char* CIDocData::GetValue() {
    CheckBound();
    // Example: "AB   " gives "AB". An all-blank field keeps a single blank, and a zero-length
    // field gives an empty text.
    std::string text(m_pValue, static_cast<std::size_t>(m_nLength));
    const std::string::size_type last = text.find_last_not_of(' ');
    if (last != std::string::npos)
        text.erase(last + 1);
    else if (!text.empty())
        text.erase(0, text.size() - 1);
    m_strText = std::move(text);
    // The pointer points into m_strText, so the next GetValue or GetValueText call on this object
    // replaces the text it points to.
    return m_strText.c_str();
}

const std::string& CIDocData::GetValueText() {
    GetValue();
    return m_strText;
}
