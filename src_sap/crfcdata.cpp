/*
 * Gives typed read and write access to one field of bytes owned elsewhere. SetData binds a
 * pointer, a type code, a length and a decimal count, and every later call reads or writes those
 * bytes in place. Writers encode C strings, std::string values, integers, doubles and other bound
 * fields into the field's format. Readers turn the bytes back into integers, doubles or text.
 * Packed decimals go through text: ParseDecimal and EncodePacked on the way in, BCD2Str on the way
 * out. Binary numbers are byte-reversed unless the field is marked as being in machine order.
 */
#include "crfcdata.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "velk/assert.h"

namespace {

// The messages are thrown as CSTR pointers, so callers catch a const char pointer and may compare
// it against these constants.
constexpr CSTR kToPackFailed = "CRfcData: Conversion to PACK type (BCD) failed";
constexpr CSTR kFromPackFailed = "CRfcData: Conversion from PACK type (BCD) failed";
constexpr CSTR kNotBound = "CRfcData: the value is not bound to a field";
constexpr CSTR kBadBinding = "CRfcData::SetData: invalid field binding";

// Writes a trace header, the name of the failing call and the message, then throws the message
// pointer itself, so the trace always comes before the exception.
[[noreturn]] void TraceAndThrow(CSTR strCalled, CSTR strText) {
    CRfcTrace& trace = RfcTrace();
    trace.WriteHeader();
    trace.Write(strCalled);
    trace.Write(strText);
    throw strText;
}

// A decimal number as text: sign, integer digits without leading zeros, fraction digits.
struct Decimal {
    bool bNegative = false;
    // Empty for a zero integer part, because StripLeadingZeros removes every zero in "000".
    std::string strInt;
    std::string strFrac;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The sign is kept apart, so "-0" leaves no digits and no lone sign: it is zero.
void StripLeadingZeros(std::string& strDigits) {
    // find_first_not_of returns npos for "000", and std::min turns that into the full size, so the
    // whole string is erased. "0070" becomes "70".
    strDigits.erase(0, std::min(strDigits.find_first_not_of('0'), strDigits.size()));
}

// Optional blanks, one optional sign, digits, at most one point with digits, optional
// blanks. Empty or all-blank text is zero. Anything else is refused.
bool ParseDecimal(std::string_view text, Decimal& d) {
    // Digits are appended to d, so d must come in empty. Example: "  -007.50 " gives bNegative
    // true, strInt "7" and strFrac "50"; ".5" and "5." are both accepted.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    size_t nEnd = n;
    while (nEnd > i && text[nEnd - 1] == ' ') --nEnd;
    // Empty or all-blank text returns true and leaves d as zero.
    if (i == nEnd) return true;
    if (text[i] == '+' || text[i] == '-') d.bNegative = text[i++] == '-';
    bool bDigits = false;
    while (i < nEnd && IsDigit(text[i])) {
        d.strInt += text[i++];
        bDigits = true;
    }
    if (i < nEnd && text[i] == '.') {
        ++i;
        while (i < nEnd && IsDigit(text[i])) {
            d.strFrac += text[i++];
            bDigits = true;
        }
    }
    // Text such as ".", "-" or "1.2.3" is refused: either no digit was read or characters are left
    // before the trailing blanks.
    if (i != nEnd || !bDigits) return false;
    StripLeadingZeros(d.strInt);
    return true;
}

// Writes d into nLength packed bytes with nDecimals decimals. Surplus decimals are cut,
// or rounded half away from zero when bRound. Fails when the integer part does not fit.
bool EncodePacked(Decimal d, int nLength, int nDecimals, bool bRound, unsigned char* pOut) {
    // A field of nLength bytes holds 2*nLength-1 digit nibbles and one sign nibble, so it can hold
    // at most that many decimals.
    if (nLength <= 0 || nDecimals < 0 || nDecimals > 2 * nLength - 1) return false;
    const size_t nDec = static_cast<size_t>(nDecimals);
    bool bRoundUp = false;
    if (d.strFrac.size() > nDec) {
        // Only the first dropped digit decides the rounding. Example: with 2 decimals, "345" is
        // cut to "34" and rounds up because of the '5'.
        bRoundUp = bRound && d.strFrac[nDec] >= '5';
        d.strFrac.resize(nDec);
    }
    // Short fractions are padded with zeros, so "1.5" with 2 decimals becomes the digits "150".
    d.strFrac.append(nDec - d.strFrac.size(), '0');
    std::string digits = d.strInt + d.strFrac;
    if (bRoundUp) {
        // Carry propagation from the right: "1299" becomes "1300", and "999" becomes "1000" by
        // prepending a '1'.
        int k = static_cast<int>(digits.size()) - 1;
        while (k >= 0 && digits[static_cast<size_t>(k)] == '9') digits[static_cast<size_t>(k--)] = '0';
        if (k >= 0) ++digits[static_cast<size_t>(k)];
        else digits.insert(digits.begin(), '1');
    }
    const size_t nSlots = static_cast<size_t>(2 * nLength - 1);
    // The check runs after rounding, because a carry can add a digit that then no longer fits.
    if (digits.size() > nSlots) return false;
    // A zero result gets the positive sign even when the input was "-0" or rounded to zero.
    const bool bZero = digits.find_first_not_of('0') == std::string::npos;
    digits.insert(0, nSlots - digits.size(), '0');
    std::memset(pOut, 0, static_cast<size_t>(nLength));
    // Even slots go into the high nibble and odd slots into the low nibble. Example: nLength 3, 2
    // decimals, "12.345" with rounding gives the digits "01235" and the bytes 0x01 0x23 0x5C.
    for (size_t i = 0; i < nSlots; ++i) {
        const unsigned char v = static_cast<unsigned char>(digits[i] - '0');
        pOut[i / 2] |= (i % 2 == 0) ? static_cast<unsigned char>(v << 4) : v;
    }
    pOut[nLength - 1] |= (d.bNegative && !bZero) ? 0x0D : 0x0C;
    return true;
}

void ReverseBytes(char* p, int n) { std::reverse(p, p + n); }

// A binary number stored in the field, big-endian unless the field is in machine order.
template <typename T>
T ReadBinary(const char* pData, bool bMachineOrder) {
    // The value is copied through a local buffer, so the field may sit at any alignment and is
    // never changed by the read.
    char b[sizeof(T)];
    std::memcpy(b, pData, sizeof(T));
    if (!bMachineOrder) ReverseBytes(b, sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

}  // namespace

// The object starts unbound. SetData must be called before any access, or CheckBound throws.
CRfcData::CRfcData(int bMachineOrder) : m_bMachineOrder(bMachineOrder) {}

// The copy points at the same bytes as other, so writes through either object change the same
// field. The cached text m_strText is not copied.
CRfcData::CRfcData(const CRfcData& other)
    : m_bMachineOrder(other.m_bMachineOrder),
      m_nType(other.m_nType),
      m_nLength(other.m_nLength),
      m_nDecimals(other.m_nDecimals),
      m_pData(other.m_pData) {}

CRfcData::~CRfcData() = default;

// Resets to the unbound state, so CheckBound throws on the next access.
void CRfcData::Unbind() {
    m_pData = nullptr;
    m_nType = 0;
    m_nLength = 0;
    m_nDecimals = 0;
}

// Validates the arguments before changing any member. On failure the object is unbound, the
// problem is traced and kBadBinding is thrown, so a failed call never leaves a half-set binding.
void CRfcData::SetData(char* pData, int nType, int nLen, int nDecimals) {
    bool bOk = VELK_ASSERT(pData!=NULL);
    if (bOk && nType == TYPP) bOk = VELK_ASSERT(nDecimals <= 2* nLen -1) && nDecimals >= 0;
    // The stored length is what CheckSAPTypeLength returns for this type and length, and a result
    // of zero or less is refused.
    const int nTrueLength = bOk ? CheckSAPTypeLength(nType, nLen) : -1;
    if (!bOk || nTrueLength <= 0) {
        Unbind();
        RfcTrace().WriteHeader();
        RfcTrace().Write("CRfcData::SetData called");
        RfcTrace().Write(kBadBinding);
        throw kBadBinding;
    }
    m_nLength = nTrueLength;
    m_pData = pData;
    m_nType = nType;
    m_nDecimals = nDecimals;
}

// True when the field's first byte lies in [pBegin, pBegin+nLength). Example: a field starting 10
// bytes into a 12-byte block is within it; the same field in a 10-byte block is not. Only the
// start of the field is checked.
bool CRfcData::IsBoundWithin(const void* pBegin, int nLength) const {
    if (m_pData == nullptr || pBegin == nullptr || nLength <= 0) return false;
    const auto field = reinterpret_cast<std::uintptr_t>(m_pData);
    const auto begin = reinterpret_cast<std::uintptr_t>(pBegin);
    return field >= begin && field - begin < static_cast<std::uintptr_t>(nLength);
}

void CRfcData::CheckBound() const {
    if (m_pData == nullptr) {
        RfcTrace().Write(kNotBound);
        throw kNotBound;
    }
}

void CRfcData::GetInfo(int* pType, int* pLength, int* pDecimals) const {
    if (pType) *pType = m_nType;
    if (pLength) *pLength = m_nLength;
    if (pDecimals) *pDecimals = m_nDecimals;
}

// Each type gets its own empty value: blanks for TYPC, the character '0' for types 1, 3 and 6, and
// zero bytes for packed, raw and binary types.
void CRfcData::Clear() {
    VELK_ASSERT(m_pData!=NULL);
    CheckBound();
    const size_t n = static_cast<size_t>(m_nLength);
    switch (m_nType) {
        case TYPC: std::memset(m_pData, ' ', n); break;
        case 1: case 3: case 6: std::memset(m_pData, '0', n); break;
        case TYPP: case TYPX: case 7: case TYPINT: case TYPINT2: case TYPINT1: std::memset(m_pData, 0, n); break;
        default: RfcAssertFailed("FALSE"); break;
    }
}

// ---- Writing ----

CRfcData& CRfcData::operator=(CSTR str) {
    // A null string is treated as "". The write is always bounded by m_nLength, and text that is
    // too long fails the assertion and is cut to the field.
    CheckBound();
    if (str == nullptr) str = "";
    const size_t nStrLen = std::strlen(str);
    const size_t nField = static_cast<size_t>(m_nLength);
    switch (m_nType) {
        case TYPC:
        case 6: {
            size_t nCopy = nStrLen;
            if (!VELK_ASSERT(nStrLen <= (unsigned)m_nLength)) nCopy = nField;
            // Type 6 text is right-aligned behind '0' characters. Example: "42" into 5 bytes gives
            // "00042". TYPC text is left-aligned and padded with blanks.
            if (m_nType == 6 && nCopy < nField) {
                std::memset(m_pData, '0', nField - nCopy);
                std::memcpy(m_pData + (nField - nCopy), str, nCopy);
            } else {
                std::memset(m_pData, ' ', nField);
                std::memcpy(m_pData, str, nCopy);
            }
            break;
        }
        case 1:
        case 3:
            // Types 1 and 3 copy at most the field length and leave any bytes after the copied
            // text unchanged.
            std::memcpy(m_pData, str, std::min(nField, nStrLen));
            break;
        case TYPP: {
            Decimal d;
            // The value is encoded into a scratch buffer first, so a parse or overflow failure
            // throws before the field is touched.
            std::string bytes(nField, '\0');
            auto* pOut = reinterpret_cast<unsigned char*>(bytes.data());
            if (!ParseDecimal(str, d) || !EncodePacked(d, m_nLength, m_nDecimals, false, pOut))
                TraceAndThrow("CRfcData::operator=(CSTR) called", kToPackFailed);
            std::memcpy(m_pData, bytes.data(), nField);
            break;
        }
        default:
            RfcAssertFailed("FALSE");
            break;
    }
    return *this;
}

CRfcData& CRfcData::operator=(const std::string& str) {
    CheckBound();
    switch (m_nType) {
        // This goes through c_str, so for these types the text stops at the first embedded NUL.
        // Types 1 and 3 copy every byte, NULs included.
        case TYPC: case 6: return *this = str.c_str();
        case 1: case 3:
            std::memcpy(m_pData, str.data(), std::min(static_cast<size_t>(m_nLength), str.size()));
            return *this;
        default:
            RfcAssertFailed("FALSE");
            return *this;
    }
}

CRfcData& CRfcData::operator=(RFC_INT nValue) {
    CheckBound();
    if (!VELK_ASSERT(m_nLength > 0)) return *this;
    // The value is turned into decimal text so that packed and type 6 fields reuse the text path.
    char szNum[16];
    const auto res = std::to_chars(szNum, szNum + sizeof szNum, nValue);
    const std::string_view text(szNum, static_cast<size_t>(res.ptr - szNum));
    switch (m_nType) {
        case TYPP: {
            Decimal d;
            // The scratch buffer keeps the field unchanged when encoding throws.
            std::string bytes(static_cast<size_t>(m_nLength), '\0');
            auto* pOut = reinterpret_cast<unsigned char*>(bytes.data());
            if (!ParseDecimal(text, d) || !EncodePacked(d, m_nLength, m_nDecimals, false, pOut))
                TraceAndThrow("CRfcData::operator=(RFC_INT) called", kToPackFailed);
            std::memcpy(m_pData, bytes.data(), bytes.size());
            break;
        }
        case TYPX: {
            if (!RfcCheck(m_nLength <= (int)sizeof(RFC_INT), "m_nLength <= sizeof(RFC_INT)")) break;
            // Two's complement, big-endian: the low m_nLength bytes of the number.
            auto u = static_cast<unsigned int>(nValue);
            // Example: nValue -2 in 2 bytes gives u 0xFFFFFFFE, and the loop writes 0xFF then 0xFE
            // from the last byte backwards.
            for (int i = m_nLength - 1; i >= 0; --i) {
                m_pData[i] = static_cast<char>(u & 0xFF);
                u >>= 8;
            }
            break;
        }
        case 6: {
            // Example: nValue -42 in 5 bytes gives text "-42", so ValueLen is 3 and the result is
            // "-" + "00" + "42" = "-0042". The sign takes the first byte.
            const int ValueLen = static_cast<int>(text.size());
            if (!VELK_ASSERT(ValueLen <= m_nLength)) break;
            const bool bNeg = nValue < 0;
            std::string digits(text.substr(bNeg ? 1 : 0));
            // Built by appends: GCC 12 at -O2 misreads "literal" + std::string as an overlapping copy.
            std::string out(bNeg ? "-" : "");
            out.append(static_cast<size_t>(m_nLength - ValueLen), '0');
            out += digits;
            std::memcpy(m_pData, out.data(), static_cast<size_t>(m_nLength));
            break;
        }
        case TYPINT: {
            // Native bytes are reversed unless the field is in machine order, matching how
            // ReadBinary reads them back.
            std::memcpy(m_pData, &nValue, 4);
            if (!m_bMachineOrder) ReverseBytes(m_pData, 4);
            break;
        }
        case TYPINT2: {
            const auto v = static_cast<RFC_INT2>(nValue);
            std::memcpy(m_pData, &v, 2);
            if (!m_bMachineOrder) ReverseBytes(m_pData, 2);
            break;
        }
        case TYPINT1:
            // Only the low byte is kept, so 300 is stored as 44.
            m_pData[0] = static_cast<char>(nValue & 0xFF);
            break;
        default:
            RfcAssertFailed("FALSE");
            break;
    }
    return *this;
}

int CRfcData::FloatToBCD(double dValue, unsigned char* pOut) const {
    // NaN and infinity return 0. Otherwise the result is rounded half away from zero to
    // m_nDecimals. Example: 0.125 with 2 decimals becomes 0.13.
    if (!std::isfinite(dValue)) return 0;
    // Shortest text that reads back as the same double, never with an exponent.
    char szNum[400];
    const auto res = std::to_chars(szNum, szNum + sizeof szNum, dValue, std::chars_format::fixed);
    if (res.ec != std::errc()) return 0;
    Decimal d;
    if (!ParseDecimal(std::string_view(szNum, static_cast<size_t>(res.ptr - szNum)), d)) return 0;
    return EncodePacked(d, m_nLength, m_nDecimals, true, pOut) ? 1 : 0;
}

CRfcData& CRfcData::operator=(RFC_FLOAT dValue) {
    CheckBound();
    switch (m_nType) {
        // Eight native double bytes, reversed unless the field is in machine order.
        case 7:
            std::memcpy(m_pData, &dValue, 8);
            if (!m_bMachineOrder) ReverseBytes(m_pData, 8);
            break;
        case TYPP: {
            std::string bytes(static_cast<size_t>(m_nLength), '\0');
            if (!FloatToBCD(dValue, reinterpret_cast<unsigned char*>(bytes.data())))
                TraceAndThrow("CRfcData::operator=(RFC_FLOAT) called", kToPackFailed);
            std::memcpy(m_pData, bytes.data(), bytes.size());
            break;
        }
        default:
            RfcAssertFailed("FALSE");
            break;
    }
    return *this;
}

CRfcData& CRfcData::operator=(const CRfcData& sourceData) {
    // Self-assignment returns at once. Both fields must be bound; otherwise CheckBound throws.
    if (this == &sourceData) return *this;
    CheckBound();
    sourceData.CheckBound();
    // The target must be at least as long as the source and have the same decimal count. A failed
    // check leaves the target unchanged.
    if (!VELK_ASSERT(m_nLength >= sourceData.m_nLength)) return *this;
    if (!VELK_ASSERT(m_nDecimals == sourceData.m_nDecimals)) return *this;
    switch (m_nType) {
        case TYPC: case 1: case TYPP: case 3: case TYPX: case 6: {
            // A shorter source is padded with this type's filler: numbers (packed, numeric
            // text) are right-aligned behind zeros so that digits and sign keep their places,
            // the others left-aligned.
            const size_t nSrc = static_cast<size_t>(sourceData.m_nLength);
            // Example: a type 6 source "42" copied into 5 bytes gives "00042"; a TYPC source "AB"
            // copied into 4 bytes gives "AB" followed by two blanks.
            const size_t nPad = static_cast<size_t>(m_nLength) - nSrc;
            if (m_nType == TYPP || m_nType == 6) {
                std::memset(m_pData, m_nType == 6 ? '0' : '\0', nPad);
                std::memcpy(m_pData + nPad, sourceData.m_pData, nSrc);
            } else {
                std::memcpy(m_pData, sourceData.m_pData, nSrc);
                std::memset(m_pData + nSrc, m_nType == TYPC ? ' ' : m_nType == TYPX ? '\0' : '0', nPad);
            }
            break;
        }
        case TYPINT1:
            if (VELK_ASSERT(sourceData.m_nType == TYPINT1)) m_pData[0] = sourceData.m_pData[0];
            break;
        case TYPINT2:
            if (VELK_ASSERT(sourceData.m_nType == TYPINT1 || sourceData.m_nType == TYPINT2)) {
                // The source value is read through its own conversion operator, so narrower
                // integer types are widened before they are stored.
                const RFC_INT2 v = sourceData;
                std::memcpy(m_pData, &v, 2);
            }
            break;
        case TYPINT:
            if (VELK_ASSERT(sourceData.m_nType == TYPINT1 || sourceData.m_nType == TYPINT2 || sourceData.m_nType == TYPINT)) {
                const RFC_INT v = sourceData;
                std::memcpy(m_pData, &v, 4);
            }
            break;
        case 7: {
            double v = 0.0;
            switch (sourceData.m_nType) {
                // A one-byte integer is read as unsigned, so 0xFF becomes 255.0.
                case TYPINT1: v = static_cast<unsigned char>(sourceData.m_pData[0]); break;
                case TYPINT2: v = static_cast<RFC_INT2>(sourceData); break;
                case TYPINT: v = static_cast<RFC_INT>(sourceData); break;
                case 7: v = static_cast<RFC_FLOAT>(sourceData); break;
                default: RfcAssertFailed("FALSE"); return *this;
            }
            std::memcpy(m_pData, &v, 8);
            break;
        }
        default:
            RfcAssertFailed("FALSE");
            break;
    }
    return *this;
}

void CRfcData::SetRaw(const void* pSource) {
    CheckBound();
    // Copies exactly m_nLength bytes from pSource. A null source does nothing.
    if (!VELK_ASSERT(m_nLength>0) || pSource == nullptr) return;
    std::memcpy(m_pData, pSource, static_cast<size_t>(m_nLength));
}

// ---- Reading ----

void CRfcData::GetRaw(void* pDestination) const {
    CheckBound();
    if (!VELK_ASSERT(m_nLength>0) || pDestination == nullptr) return;
    std::memcpy(pDestination, m_pData, static_cast<size_t>(m_nLength));
}

std::string CRfcData::GetRawString() const {
    CheckBound();
    // Returns every byte of the field, trailing blanks and NULs included.
    return std::string(m_pData, static_cast<size_t>(std::max(m_nLength, 0)));
}

int CRfcData::BCD2Str(char* pOut, const unsigned char* pPacked) const {
    // Example: bytes 0x01 0x23 0x5D with 2 decimals give "-12.35". Leading zero digits are
    // skipped, and the point is placed before slot nSlots-m_nDecimals. pOut must have room for the
    // text and its terminating NUL.
    if (pOut == nullptr || pPacked == nullptr || m_nLength <= 0) return 0;
    const int nSlots = 2 * m_nLength - 1;
    const int nIntSlots = nSlots - m_nDecimals;
    std::string out;
    bool bAnyNonZero = false;
    for (int i = 0; i < nSlots; ++i) {
        const unsigned char b = pPacked[i / 2];
        const int v = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
        // A nibble above 9 in a digit position makes the bytes invalid packed data; the call is
        // traced and returns 0.
        if (v > 9) {
            RfcTrace().Write("CRfcData::BCD2Str called");
            return 0;
        }
        if (v != 0) bAnyNonZero = true;
        if (i == nIntSlots && m_nDecimals > 0) {
            // A zero integer part is written as "0", so 0.05 reads as "0.05" rather than ".05".
            if (out.empty()) out += '0';
            out += '.';
        }
        if (v != 0 || !out.empty()) out += static_cast<char>('0' + v);
    }
    if (out.empty()) out.push_back('0');
    // D and B are the negative signs of packed decimal; a negative zero reads as zero.
    const unsigned char nSign = pPacked[m_nLength - 1] & 0x0F;
    if ((nSign == 0x0D || nSign == 0x0B) && bAnyNonZero) out.insert(out.begin(), '-');
    std::memcpy(pOut, out.c_str(), out.size() + 1);
    return 1;
}

// Surplus decimals are cut here, not rounded. Example: "1.239" with 2 decimals is stored as 1.23.
int CRfcData::Str2BCD(const char* strNum, unsigned char* pOut) const {
    if (!VELK_ASSERT(strNum != NULL) || pOut == nullptr) return 0;
    Decimal d;
    return ParseDecimal(strNum, d) && EncodePacked(d, m_nLength, m_nDecimals, false, pOut) ? 1 : 0;
}

bool CRfcData::PackedToText(std::string& out) const {
    // The buffer is sized first, and resize then trims it at the NUL that BCD2Str wrote.
    out.assign(static_cast<size_t>(PackedTextSize()), '\0');
    if (!BCD2Str(out.data(), reinterpret_cast<const unsigned char*>(m_pData))) return false;
    out.resize(std::strlen(out.c_str()));
    return true;
}

RFC_INT CRfcData::PackedToInt(CSTR strCalled, long long nMin, long long nMax) const {
    std::string text;
    long long nValue = 0;
    bool bOk = PackedToText(text);
    if (bOk) {
        // The fractional part is cut off.
        const std::string_view intPart = std::string_view(text).substr(0, text.find('.'));
        // The whole integer part must parse and lie in [nMin, nMax]; otherwise the call throws.
        // Example: "123.75" gives 123, and "-0.5" gives 0.
        const auto res = std::from_chars(intPart.data(), intPart.data() + intPart.size(), nValue);
        bOk = res.ec == std::errc() && res.ptr == intPart.data() + intPart.size() && nValue >= nMin && nValue <= nMax;
    }
    if (!bOk) TraceAndThrow(strCalled, kFromPackFailed);
    return static_cast<RFC_INT>(nValue);
}

CRfcData::operator RFC_INT() const {
    CheckBound();
    if (!VELK_ASSERT(m_nLength > 0)) return 0;
    switch (m_nType) {
        case TYPINT1:
            // A one-byte integer is read as unsigned, 0 to 255.
            return static_cast<unsigned char>(m_pData[0]);
        case TYPINT2: return ReadBinary<RFC_INT2>(m_pData, m_bMachineOrder);
        case TYPINT: return ReadBinary<RFC_INT>(m_pData, m_bMachineOrder);
        case TYPX: {
            if (!RfcCheck(m_nLength <= (int)sizeof(RFC_INT), "m_nLength <= sizeof(RFC_INT)"))
                throw "CRfcData::operator RFC_INT: The number is too big for a RFC_INT variable to hold!";
            unsigned int u = 0;
            // Bytes are read big-endian and are not sign-extended. Example: 0xFF 0xFE in 2 bytes
            // gives 65534.
            for (int i = 0; i < m_nLength; ++i) u = (u << 8) | static_cast<unsigned char>(m_pData[i]);
            return static_cast<RFC_INT>(u);
        }
        case TYPP:
            return PackedToInt("CRfcData::operator RFC_INT(void) called", std::numeric_limits<RFC_INT>::min(),
                               std::numeric_limits<RFC_INT>::max());
        case 6: {
            // Only the field's own characters count: the next field may hold digits too.
            std::string_view text(m_pData, static_cast<size_t>(m_nLength));
            const size_t nFirst = text.find_first_not_of(' ');
            if (nFirst == std::string_view::npos) return 0;
            text.remove_prefix(nFirst);
            // std::from_chars accepts '-' but not '+', so a leading plus is dropped first.
            if (text.size() > 1 && text[0] == '+' && IsDigit(text[1])) text.remove_prefix(1);
            RFC_INT v = 0;
            const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
            // Parsing stops at the first non-digit, so "42AB" reads as 42. Text with no leading
            // number reads as 0.
            return res.ec == std::errc() ? v : 0;
        }
        default:
            RfcAssertFailed("FALSE");
            return 0;
    }
}

CRfcData::operator RFC_INT2() const {
    // Each call is traced before the field is read.
    RfcTrace().Write("CRfcData::operator RFC_INT2(void) called");
    CheckBound();
    if (!VELK_ASSERT(m_nLength > 0)) return 0;
    switch (m_nType) {
        case TYPINT1:
            return static_cast<unsigned char>(m_pData[0]);
        case TYPINT2: return ReadBinary<RFC_INT2>(m_pData, m_bMachineOrder);
        case TYPX: {
            if (!RfcCheck(m_nLength <= (int)sizeof(RFC_INT2), "m_nLength <= sizeof(RFC_INT2)"))
                throw "CRfcData::operator RFC_INT2: The number is too big for a RFC_INT2 variable to hold!";
            unsigned int u = 0;
            for (int i = 0; i < m_nLength; ++i) u = (u << 8) | static_cast<unsigned char>(m_pData[i]);
            return static_cast<RFC_INT2>(u);
        }
        case TYPP:
            return static_cast<RFC_INT2>(PackedToInt("CRfcData::operator RFC_INT2(void) called",
                                                     std::numeric_limits<RFC_INT2>::min(),
                                                     std::numeric_limits<RFC_INT2>::max()));
        default:
            RfcAssertFailed("FALSE");
            return 0;
    }
}

CRfcData::operator RFC_INT1() const {
    RfcTrace().Write("CRfcData::operator RFC_INT1(void) called");
    CheckBound();
    // Only TYPINT1, TYPX and TYPP are expected here; any other type returns 0.
    VELK_ASSERT(m_nType == TYPINT1 || m_nType == TYPX || m_nType == TYPP);
    switch (m_nType) {
        case TYPINT1:
        case TYPX:
            VELK_ASSERT(m_nLength == sizeof(RFC_INT1));
            return static_cast<RFC_INT1>(m_pData[0]);
        case TYPP:
            return static_cast<RFC_INT1>(PackedToInt("CRfcData::operator RFC_INT1(void) called",
                                                     std::numeric_limits<RFC_INT2>::min(),
                                                     std::numeric_limits<RFC_INT2>::max()) & 0xFF);
        default:
            return 0;
    }
}

CRfcData::operator RFC_FLOAT() const {
    CheckBound();
    switch (m_nType) {
        // The inverse of the RFC_FLOAT writer: bytes are reversed unless the field is in machine
        // order.
        case 7: return ReadBinary<double>(m_pData, m_bMachineOrder);
        case TYPP: {
            std::string text;
            double v = 0.0;
            bool bOk = PackedToText(text);
            if (bOk) {
                // Any text that does not parse throws kFromPackFailed, after the trace.
                const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
                bOk = res.ec == std::errc();
            }
            if (!bOk) TraceAndThrow("CRfcData::operator RFC_FLOAT(void) called", kFromPackFailed);
            return v;
        }
        default:
            RfcAssertFailed("FALSE");
            return 0.0;
    }
}

// The returned pointer points into m_strText, so it stays valid only until the next call of this
// operator on the same object.
CRfcData::operator CSTR() {
    CheckBound();
    m_strText.clear();
    const std::string_view field(m_pData, static_cast<size_t>(m_nLength));
    switch (m_nType) {
        case TYPC:
        case 6: {
            const size_t nLast = field.find_last_not_of(' ');
            // Trailing blanks are trimmed; an all-blank field gives "".
            if (nLast != std::string_view::npos) m_strText.assign(field.substr(0, nLast + 1));
            break;
        }
        case 1:
        case 3:
            // Types 1 and 3 keep the whole field unless it is all blanks, in which case the result
            // is "".
            if (field.find_first_not_of(' ') != std::string_view::npos) m_strText.assign(field);
            break;
        case TYPP:
            if (!PackedToText(m_strText)) {
                m_strText.clear();
                TraceAndThrow("CRfcData::operator CSTR(void) called", kFromPackFailed);
            }
            break;
        default:
            break;  // raw bytes and binary numbers have no text form here
    }
    // Text may hold embedded NULs from the field; callers see it up to the first one.
    return m_strText.c_str();
}

void CRfcData::ToMachineOrder() {
    // Swaps binary numbers in place once and then sets the flag, so a second call changes nothing.
    // An unbound field only has its flag set.
    if (m_bMachineOrder) return;
    if (m_pData != nullptr) {
        switch (m_nType) {
            case TYPINT2: ReverseBytes(m_pData, 2); break;
            case TYPINT: ReverseBytes(m_pData, 4); break;
            case 7: ReverseBytes(m_pData, 8); break;
            case 5: RfcAssertFailed("FALSE"); break;
            default: break;
        }
    }
    m_bMachineOrder = 1;
}

// The copy views the same bytes, so the text is read from the caller's field through operator
// CSTR.
CRfcString::CRfcString(CRfcData data) : CRfcString(static_cast<CSTR>(data)) {}
