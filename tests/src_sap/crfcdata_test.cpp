/*
 * Tests CRfcData, a typed view over a buffer the caller owns. SetData binds it to a field with a
 * type, a length and a number of decimals. Assigning text, integers, doubles or another CRfcData
 * writes into that field, and casts read it back as text or numbers. The tests keep the buffers
 * themselves and check the raw bytes with Hex: packed BCD with a sign half-byte, zero-padded digit
 * text, blank-padded characters, and binary integers. A refused write throws a const char* and
 * leaves the field as it was, and some refusals also print an assertion line to stderr, which the
 * tests capture.
 */
#include "crfcdata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Formats n bytes as upper-case two-digit hex separated by single spaces, with no leading space:
// bytes 0x12, 0x3C give "12 3C". Four bytes of buffer hold " XX" and its terminator.
std::string Hex(const char* p, size_t n) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", static_cast<unsigned char>(p[i]));
        out += buf;
    }
    return out;
}

// Runs f and returns the text it threw, or "" when it threw nothing.
template <class F>
std::string Thrown(F f) {
    // Only const char* is caught; any other exception escapes and fails the test.
    try {
        f();
    } catch (const char* e) {
        return e;
    }
    return "";
}

// The exact texts CRfcData throws, compared with EXPECT_EQ.
constexpr const char* kToPack = "CRfcData: Conversion to PACK type (BCD) failed";
constexpr const char* kFromPack = "CRfcData: Conversion from PACK type (BCD) failed";

TEST(CRfcDataPacked, ReadsText) {
    // Each byte holds two decimal digits, and the last half-byte is the sign; `dec` places count
    // from the right. For 12 34 5C with dec 2, the digits 12345 and sign C read as "123.45".
    // Negative zero with no decimals prints "0", without a minus.
    struct Case { Bytes bytes; int dec; const char* text; } cases[] = {
        {{0x12, 0x34, 0x5C}, 2, "123.45"},
        {{0x00, 0x5D}, 1, "-0.5"},
        {{0x12, 0x3C}, 3, "0.123"},
        {{0x12, 0x3C}, 0, "123"},
        {{0x00, 0x0C}, 0, "0"},
        {{0x00, 0x0D}, 0, "0"},  // negative zero
        {{0x00, 0x0D}, 1, "0.0"},
        {{0x01, 0x23, 0x4D}, 2, "-12.34"},
        {{0x10, 0x0F}, 1, "10.0"},  // any sign but B and D is positive
        {{0x00, 0x7D}, 0, "-7"},
        {{0x5C}, 1, "0.5"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        CRfcData v(1);
        v.SetData(reinterpret_cast<char*>(c.bytes.data()), TYPP, static_cast<int>(c.bytes.size()), c.dec);
        EXPECT_STREQ(static_cast<CSTR>(v), c.text);
        // The CSTR cast and a CRfcString built from the value give the same text.
        EXPECT_STREQ(CRfcString(v), c.text);
    }
}

TEST(CRfcDataPacked, BadNibbleFailsEveryRead) {
    // Half-byte A stands in a digit position, so the number cannot be read as text, as an integer
    // or as a float.
    Bytes bytes{0x1A, 0x0C};
    CRfcData v(1);
    v.SetData(reinterpret_cast<char*>(bytes.data()), TYPP, 2, 0);
    EXPECT_EQ(Thrown([&] { (void)static_cast<CSTR>(v); }), kFromPack);
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT>(v); }), kFromPack);
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_FLOAT>(v); }), kFromPack);
}

TEST(CRfcDataPacked, WritesText) {
    // For "5" in 2 bytes with 2 decimals, the value becomes 500; three digits fill the four
    // half-bytes before the sign, giving 50 0C. Blanks around the number are allowed but not
    // inside it. "1234.5" needs five digits where three fit, so it is refused.
    struct Case { const char* text; int len, dec; const char* hex; } cases[] = {
        {"123.45", 3, 2, "12 34 5C"},
        {"-0.5", 2, 1, "00 5D"},
        {"0.123", 2, 3, "12 3C"},
        {"5", 2, 2, "50 0C"},
        {"-12.345", 3, 2, "01 23 4D"},  // surplus decimals of a text are cut
        {"000123", 2, 0, "12 3C"},
        {"-0012", 2, 0, "01 2D"},
        {"", 2, 0, "00 0C"},
        {" -5", 2, 0, "00 5D"},
        {"+7", 2, 0, "00 7C"},
        {"-0", 2, 0, "00 0C"},
        {"-00.00", 2, 1, "00 0C"},
        {"5 ", 2, 0, "00 5C"},
        {".5", 1, 1, "5C"},
        {"12345", 3, 0, "12 34 5C"},
        {"1234.5", 2, 1, nullptr},
        {"123456", 3, 0, nullptr},
        {"12-34", 3, 0, nullptr},
        {"1.2.3", 3, 0, nullptr},
        {"1a", 3, 0, nullptr},
        {"12 3", 3, 0, nullptr},
        {"-", 3, 0, nullptr},
        {"--1", 3, 0, nullptr},
        {"1e5", 3, 0, nullptr},
        {".", 3, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Pre-filled with 0x77 so that a byte left untouched, or touched by a refused write, is
        // visible.
        std::string field(static_cast<size_t>(c.len), '\x77');
        CRfcData v(1);
        v.SetData(field.data(), TYPP, c.len, c.dec);
        if (c.hex) {
            // A successful write throws nothing and must produce exactly the expected bytes,
            // including a C sign for "-0" and "-00.00".
            EXPECT_EQ(Thrown([&] { v = c.text; }), "");
            EXPECT_EQ(Hex(field.data(), field.size()), c.hex);
        } else {
            EXPECT_EQ(Thrown([&] { v = c.text; }), kToPack);
            EXPECT_EQ(field, std::string(static_cast<size_t>(c.len), '\x77'));  // untouched
        }
    }
}

TEST(CRfcDataPacked, WritesFloatsAndIntegers) {
    struct Case { double value; int len, dec; const char* hex; } cases[] = {
        {1e20, 3, 0, nullptr},                 // an exponent used to end the digit walk
        {0.00001, 4, 2, "00 00 00 0C"},       // not 5.00
        {0.5, 1, 1, "5C"},
        {-0.0, 2, 0, "00 0C"},
        {-0.004, 2, 2, "00 0C"},              // rounds to zero, stored without sign
        {2.675, 3, 2, "00 26 8C"},            // rounded from the shortest text, not the binary value
        {-2.675, 3, 2, "00 26 8D"},
        {9.995, 2, 2, nullptr},               // rounding carries into a digit that does not fit
        {123.0, 2, 0, "12 3C"},
        {1e14, 8, 0, "10 00 00 00 00 00 00 0C"},
        {1e15, 8, 0, nullptr},
        {std::numeric_limits<double>::quiet_NaN(), 4, 0, nullptr},
        {std::numeric_limits<double>::infinity(), 4, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string field(static_cast<size_t>(c.len), '\x77');
        CRfcData v(1);
        v.SetData(field.data(), TYPP, c.len, c.dec);
        if (c.hex) {
            EXPECT_EQ(Thrown([&] { v = c.value; }), "");
            // A null `hex` means the value is refused. 9.995 needs four digits after rounding, and
            // 1e15 needs 16 digits where 8 bytes hold 15.
            EXPECT_EQ(Hex(field.data(), field.size()), c.hex);
        } else {
            EXPECT_EQ(Thrown([&] { v = c.value; }), kToPack);
            EXPECT_EQ(field, std::string(static_cast<size_t>(c.len), '\x77'));
        }
    }

    // A long field takes the exact decimal, not the binary noise of 0.29.
    std::string wide(16, '\0');
    CRfcData v(1);
    v.SetData(wide.data(), TYPP, 16, 2);
    v = 0.29;
    // The last two bytes hold the digits 0, 2, 9 and sign C; with 2 decimals that is 0.29.
    EXPECT_EQ(Hex(wide.data() + 14, 2), "02 9C");
    EXPECT_STREQ(static_cast<CSTR>(v), "0.29");
    EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(v), 0.29);
    // 15 significant digits come back exactly as text from a 16-byte field.
    v = 1234567890123.45;
    EXPECT_STREQ(static_cast<CSTR>(v), "1234567890123.45");

    std::string small(2, '\0');
    v.SetData(small.data(), TYPP, 2, 0);
    v = static_cast<RFC_INT>(-7);
    EXPECT_EQ(Hex(small.data(), 2), "00 7D");
    EXPECT_STREQ(static_cast<CSTR>(v), "-7");
    EXPECT_EQ(static_cast<RFC_INT>(v), -7);
    // 1000 needs four digits where two bytes hold three, so it is refused and the earlier -7
    // stays.
    EXPECT_EQ(Thrown([&] { v = static_cast<RFC_INT>(1000); }), kToPack);
    EXPECT_EQ(Hex(small.data(), 2), "00 7D");
}

TEST(CRfcDataPacked, ConversionRoutinesRefuseNull) {
    unsigned char out[2] = {0x77, 0x77};
    char field[2] = {};
    CRfcData v(1);
    v.SetData(field, TYPP, 2, 0);
    testing::internal::CaptureStderr();
    // Given null text, Str2BCD returns 0, prints an assertion line and leaves the output bytes
    // alone. Given "-12", it uses the bound field's 2 bytes and returns 1.
    EXPECT_EQ(v.Str2BCD(nullptr, out), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed: strNum != NULL,"), std::string::npos);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(v.Str2BCD("-12", out), 1);
    EXPECT_EQ(Hex(reinterpret_cast<char*>(out), 2), "01 2D");
    char text[8];
    EXPECT_EQ(v.BCD2Str(text, out), 1);
    EXPECT_STREQ(text, "-12");
    // BCD2Str also returns 0 for a null output buffer.
    EXPECT_EQ(v.BCD2Str(nullptr, out), 0);
}

TEST(CRfcDataPacked, ReadsNumbers) {
    Bytes bytes{0x12, 0x34, 0x5D};
    CRfcData v(1);
    v.SetData(reinterpret_cast<char*>(bytes.data()), TYPP, 3, 2);
    // Integer reads drop the fraction: -123.45 becomes -123, not rounded.
    EXPECT_EQ(static_cast<RFC_INT>(v), -123);  // the fraction is cut off
    EXPECT_EQ(static_cast<RFC_INT2>(v), -123);
    EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(v), -123.45);

    // 13 digits do not fit a 4-byte integer: refused, not wrapped.
    std::string wide(7, '\0');
    v.SetData(wide.data(), TYPP, 7, 0);
    // A 7-byte field holds 13 digits, which is more than a 4-byte integer or a 2-byte one can
    // take, so both reads throw.
    v = "9999999999999";
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT>(v); }), kFromPack);
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT2>(v); }), kFromPack);
    v = "300";
    EXPECT_EQ(static_cast<RFC_INT1>(v), 44);  // cut to the low byte
    v.Clear();
    // Clear on a packed field zeroes every byte, sign half-byte included.
    EXPECT_EQ(Hex(wide.data(), wide.size()), "00 00 00 00 00 00 00");
}

// A value written at each type's edge: the widest that fits is stored, one digit more is
// refused and leaves the field as it was (character fields are cut, by their contract). The
// field is followed by guard bytes of its row, which no write may touch: a write beyond the
// field fails here in every build, not only where it happens to crash.
TEST(CRfcData, ValuesAtTheEdgeOfTheirFieldFitOrAreRefused) {
    struct Case {
        int type, len, dec;
        const char* text;  // or, when NULL, the integer
        RFC_INT number;
        std::string stored;  // NULL: refused, the field as it was
        const char* assertion = nullptr;
    };
    // 62 bytes hold 123 digits plus the sign half-byte, so 123 nines fit and 124 do not.
    const std::string nines123(123, '9'), nines124(124, '9');
    const std::string packed123 = std::string(61, '\x99') + "\x9C";
    const std::string kRefused = "(refused)";
    const Case cases[] = {
        {TYPC, 5, 0, "ABCDE", 0, "ABCDE"},
        {TYPC, 5, 0, "ABCDEF", 0, "ABCDE", "nStrLen <= (unsigned)m_nLength"},
        {6, 5, 0, "12345", 0, "12345"},
        {6, 5, 0, "1234", 0, "01234"},
        {6, 5, 0, "123456", 0, "12345", "nStrLen <= (unsigned)m_nLength"},
        {6, 5, 0, nullptr, 99999, "99999"},
        {6, 5, 0, nullptr, 100000, kRefused, "ValueLen <= m_nLength"},
        {6, 5, 0, nullptr, -9999, "-9999"},
        {6, 5, 0, nullptr, -10000, kRefused, "ValueLen <= m_nLength"},
        {6, 10, 0, nullptr, std::numeric_limits<RFC_INT>::max(), "2147483647"},
        {6, 11, 0, nullptr, std::numeric_limits<RFC_INT>::min(), "-2147483648"},
        {6, 10, 0, nullptr, std::numeric_limits<RFC_INT>::min(), kRefused, "ValueLen <= m_nLength"},
        {TYPP, 3, 0, "99999", 0, "\x99\x99\x9C"},
        {TYPP, 3, 0, "-99999", 0, "\x99\x99\x9D"},
        {TYPP, 3, 0, "100000", 0, kRefused},
        {TYPP, 3, 0, "-100000", 0, kRefused},
        {TYPP, 1, 0, "9", 0, "\x9C"},
        {TYPP, 1, 0, "10", 0, kRefused},
        {TYPP, 3, 2, "999.99", 0, "\x99\x99\x9C"},
        {TYPP, 3, 2, "1000", 0, kRefused},
        {TYPP, 3, 5, ".99999", 0, "\x99\x99\x9C"},
        {TYPP, 3, 5, "1", 0, kRefused},
        {TYPP, 62, 0, nines123.c_str(), 0, packed123},
        {TYPP, 62, 0, nines124.c_str(), 0, kRefused},
        {TYPP, 3, 0, nullptr, 99999, "\x99\x99\x9C"},
        {TYPP, 3, 0, nullptr, -100000, kRefused},
        {TYPP, 6, 0, nullptr, std::numeric_limits<RFC_INT>::min(), std::string("\x02\x14\x74\x83\x64\x8D", 6)},
        {TYPP, 5, 0, nullptr, std::numeric_limits<RFC_INT>::min(), kRefused},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.type) + "(" + std::to_string(c.len) + "," + std::to_string(c.dec) +
                                 ") <- " + (c.text ? "'" + std::string(c.text) + "'" : std::to_string(c.number));
        constexpr size_t kGuard = 8;
        // The field is followed by 8 guard bytes of 0x77 in the same vector; the check after the
        // write catches any byte written past the field.
        std::vector<char> row(static_cast<size_t>(c.len) + kGuard, '\x77');
        CRfcData v(1);
        v.SetData(row.data(), c.type, c.len, c.dec);
        // Captured for each row so that the assertion text a refusal prints can be checked.
        testing::internal::CaptureStderr();
        const std::string thrown = Thrown([&] {
            if (c.text) v = c.text;
            else v = c.number;
        });
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string got(row.begin(), row.end() - kGuard);
        EXPECT_EQ(std::string(row.end() - kGuard, row.end()), std::string(kGuard, '\x77'))
            << what << ": written beyond the field";
        if (c.stored == kRefused) {
            EXPECT_EQ(got, std::string(got.size(), '\x77')) << what << ": the field was written";
            // Only packed refusals throw kToPack. For other types a refusal is checked by the
            // untouched field and the assertion line.
            if (c.type == TYPP) {
                EXPECT_EQ(thrown, kToPack) << what;
            }
        } else {
            EXPECT_EQ(thrown, "") << what;
            EXPECT_EQ(Hex(got.data(), got.size()), Hex(c.stored.data(), c.stored.size())) << what;
        }
        // A row without an expected assertion must print no assertion at all.
        if (c.assertion)
            EXPECT_NE(err.find(c.assertion), std::string::npos) << what << ": " << err;
        else
            EXPECT_EQ(err.find("Assertion failed"), std::string::npos) << what << ": " << err;
    }
}

// Integers at both ends of their type round-trip; a packed number read as an integer fits
// its range or is refused, never wrapped.
TEST(CRfcData, IntegersAtBothEndsOfTheirRange) {
    constexpr RFC_INT kMin = std::numeric_limits<RFC_INT>::min(), kMax = std::numeric_limits<RFC_INT>::max();
    // TYPINT1 reads back 255 as 255, and TYPINT2 holds -32768 to 32767. Each value must survive a
    // write and a read unchanged.
    struct Stored { int type, len; RFC_INT value; RFC_INT back; } stored[] = {
        {TYPINT1, 1, 0, 0}, {TYPINT1, 1, 255, 255},
        {TYPINT2, 2, -32768, -32768}, {TYPINT2, 2, 32767, 32767},
        {TYPINT, 4, kMin, kMin}, {TYPINT, 4, kMax, kMax},
    };
    for (const Stored& c : stored) {
        std::vector<char> field(static_cast<size_t>(c.len));
        CRfcData v(1);
        v.SetData(field.data(), c.type, c.len, 0);
        v = c.value;
        EXPECT_EQ(static_cast<RFC_INT>(v), c.back) << c.type << " " << c.value;
        if (c.type != TYPINT) {
            EXPECT_EQ(static_cast<RFC_INT2>(v), c.back) << c.type << " " << c.value;
        }
        if (c.type == TYPINT1) {
            EXPECT_EQ(static_cast<RFC_INT1>(v), c.back);
        }
    }

    struct Read { const char* packed; bool asInt2; const char* back; } reads[] = {
        {"2147483647", false, "2147483647"}, {"-2147483648", false, "-2147483648"},
        {"2147483648", false, nullptr},      {"-2147483649", false, nullptr},
        {"32767", true, "32767"},            {"-32768", true, "-32768"},
        {"32768", true, nullptr},            {"-32769", true, nullptr},
    };
    // 6 packed bytes hold 11 digits, enough for one past each end of the range. Those values throw
    // kFromPack instead of wrapping.
    for (const Read& c : reads) {
        std::vector<char> field(6);
        CRfcData v(1);
        v.SetData(field.data(), TYPP, 6, 0);
        v = c.packed;
        std::string got;
        const std::string thrown = Thrown([&] {
            got = std::to_string(c.asInt2 ? static_cast<RFC_INT2>(v) : static_cast<RFC_INT>(v));
        });
        if (c.back) {
            EXPECT_EQ(thrown, "") << c.packed;
            EXPECT_EQ(got, c.back) << c.packed;
        } else {
            EXPECT_EQ(thrown, kFromPack) << c.packed;
        }
    }
}

// The last half-byte of a packed number is its sign: B and D read as negative, C, F and the
// others as positive; writing gives C or D.
TEST(CRfcDataPacked, SignsAreReadByTheirHalfByte) {
    const std::pair<unsigned char, const char*> signs[] = {
        {0x0B, "-12.3"}, {0x0D, "-12.3"}, {0x0C, "12.3"}, {0x0F, "12.3"}, {0x0A, "12.3"}, {0x0E, "12.3"}};
    for (const auto& [sign, text] : signs) {
        // The last byte is digit 3 plus the sign under test, so with 1 decimal the digits read as
        // 12.3.
        std::vector<char> field{'\x12', static_cast<char>(0x30 | sign)};
        CRfcData v(1);
        v.SetData(field.data(), TYPP, 2, 1);
        EXPECT_STREQ(static_cast<CSTR>(v), text) << int(sign);
        EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(v), std::atof(text)) << int(sign);
        EXPECT_EQ(static_cast<RFC_INT>(v), text[0] == '-' ? -12 : 12) << int(sign);
    }
}

TEST(CRfcData, CharacterDateTimeAndNumericText) {
    char c5[5];
    CRfcData v(1);
    // A short text is padded with blanks and read back without them; a text that is too long is
    // cut to 5 characters and prints an assertion line; null text blanks the field.
    v.SetData(c5, TYPC, 5, 0);
    v = "AB";
    EXPECT_EQ(std::string(c5, 5), "AB   ");
    EXPECT_STREQ(static_cast<CSTR>(v), "AB");
    testing::internal::CaptureStderr();
    v = "ABCDEFG";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nStrLen <= (unsigned)m_nLength"), std::string::npos);
    EXPECT_EQ(std::string(c5, 5), "ABCDE");
    v = static_cast<CSTR>(nullptr);
    EXPECT_EQ(std::string(c5, 5), "     ");
    EXPECT_STREQ(static_cast<CSTR>(v), "");

    char row[9] = {'0', '0', '0', '0', '4', '2', '9', '9', '9'};  // N6 followed by other digits
    // A read looks only at the field's 6 bytes, so "000042" gives 42 and the 999 after it is
    // ignored.
    v.SetData(row, 6, 6, 0);
    EXPECT_EQ(static_cast<RFC_INT>(v), 42);
    v = "42";
    EXPECT_EQ(std::string(row, 6), "000042");
    std::memcpy(row, "00004X", 6);
    // Reading stops at the first character that is not a digit: "00004X" gives 4, and all blanks
    // give 0.
    EXPECT_EQ(static_cast<RFC_INT>(v), 4);
    std::memcpy(row, "      ", 6);
    EXPECT_EQ(static_cast<RFC_INT>(v), 0);
    // One sign may come after leading blanks. A second sign, or a sign with no digits, gives 0.
    const std::pair<const char*, RFC_INT> signs[] = {
        {"+00042", 42}, {"  +042", 42}, {"-00042", -42}, {"++0042", 0}, {"+-0042", 0}, {"+     ", 0},
    };
    for (auto [text, value] : signs) {
        std::memcpy(row, text, 6);
        EXPECT_EQ(static_cast<RFC_INT>(v), value) << text;
    }
    // -5 is written as "-00005", sign first; bytes beyond the 6 of the field stay untouched.
    v = static_cast<RFC_INT>(-5);
    EXPECT_EQ(std::string(row, 9), "-00005999");
    EXPECT_EQ(static_cast<RFC_INT>(v), -5);
    testing::internal::CaptureStderr();
    // 1234567 needs 7 places where 6 exist, so it is refused with an assertion line and the field
    // keeps -5.
    v = static_cast<RFC_INT>(1234567);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ValueLen <= m_nLength"), std::string::npos);
    EXPECT_EQ(std::string(row, 9), "-00005999");

    char date[8];
    std::memcpy(date, "20240131", 8);
    // Bound with length 0, type 1 still covers 8 bytes, as Clear writing eight '0' shows. A short
    // text replaces only its own bytes, so "X" leaves the other seven as they were.
    v.SetData(date, 1, 0, 0);
    v = "X";
    EXPECT_EQ(std::string(date, 8), "X0240131");
    std::memset(date, ' ', 8);
    EXPECT_STREQ(static_cast<CSTR>(v), "");
    v.Clear();
    EXPECT_EQ(std::string(date, 8), "00000000");
    EXPECT_STREQ(static_cast<CSTR>(v), "00000000");

    char time[6];
    v.SetData(time, 3, 6, 0);
    std::memset(time, ' ', 6);
    EXPECT_STREQ(static_cast<CSTR>(v), "");
    // The 9-character text is cut to the field's 6 bytes.
    v = "123456789";
    EXPECT_EQ(std::string(time, 6), "123456");
}

TEST(CRfcData, RawBytes) {
    char x[5] = {};
    CRfcData v(1);
    // Integers are written high byte first in the field's length, as two's complement: -300 in 4
    // bytes is FF FF FE D4.
    struct Case { int len; RFC_INT value; const char* hex; } cases[] = {
        {2, 7, "00 07"}, {4, -1, "FF FF FF FF"}, {4, -300, "FF FF FE D4"}, {2, -1, "FF FF"},
        {1, 255, "FF"}, {4, 0x01020304, "01 02 03 04"},
    };
    for (const auto& c : cases) {
        v.SetData(x, TYPX, c.len, 0);
        v = c.value;
        EXPECT_EQ(Hex(x, static_cast<size_t>(c.len)), c.hex) << c.value;
    }
    v.SetData(x, TYPX, 2, 0);
    v = static_cast<RFC_INT>(7);
    EXPECT_EQ(static_cast<RFC_INT>(v), 7);
    EXPECT_EQ(static_cast<RFC_INT2>(v), 7);
    v.SetData(x, TYPX, 4, 0);
    v = static_cast<RFC_INT>(-300);
    EXPECT_EQ(static_cast<RFC_INT>(v), -300);
    // A 5-byte raw field is wider than RFC_INT, so both integer reads throw their fixed text and
    // print an assertion, and a text read gives "".
    v.SetData(x, TYPX, 5, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT>(v); }),
              "CRfcData::operator RFC_INT: The number is too big for a RFC_INT variable to hold!");
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT2>(v); }),
              "CRfcData::operator RFC_INT2: The number is too big for a RFC_INT2 variable to hold!");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Assertion failed: m_nLength <= sizeof(RFC_INT),"), std::string::npos) << err;
    EXPECT_NE(err.find("Assertion failed: m_nLength <= sizeof(RFC_INT2),"), std::string::npos) << err;
    EXPECT_STREQ(static_cast<CSTR>(v), "");
}

TEST(CRfcData, BinaryNumbersAndByteOrder) {
    char buf[8] = {};
    CRfcData v(1);
    // Length 0 for the binary types: the length comes from the type, and the writes and reads here
    // work with it.
    v.SetData(buf, TYPINT, 0, 0);
    v = static_cast<RFC_INT>(-2);
    EXPECT_EQ(static_cast<RFC_INT>(v), -2);
    v.SetData(buf, TYPINT2, 0, 0);
    v = static_cast<RFC_INT>(-3);
    // A 2-byte -3 read as RFC_INT keeps its sign. A 1-byte 200 reads back as 200, so that type is
    // unsigned.
    EXPECT_EQ(static_cast<RFC_INT>(v), -3);  // sign-extended
    EXPECT_EQ(static_cast<RFC_INT2>(v), -3);
    v.SetData(buf, TYPINT1, 0, 0);
    v = static_cast<RFC_INT>(200);
    EXPECT_EQ(static_cast<RFC_INT>(v), 200);
    EXPECT_EQ(static_cast<RFC_INT1>(v), 200);
    // Type 7 holds a double, and 2.5 comes back unchanged.
    v.SetData(buf, 7, 0, 0);
    v = 2.5;
    EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(v), 2.5);

    // Byte-reversed storage, turned into machine order in place.
    CRfcData rev(0);
    rev.SetData(buf, TYPINT, 4, 0);
    rev = static_cast<RFC_INT>(0x01020304);
    // This view writes the most significant byte first. The bytes expected after ToMachineOrder
    // assume a little-endian host.
    EXPECT_EQ(Hex(buf, 4), "01 02 03 04");
    EXPECT_EQ(static_cast<RFC_INT>(rev), 0x01020304);
    rev.ToMachineOrder();
    EXPECT_EQ(Hex(buf, 4), "04 03 02 01");
    // After the reversal, the value read is unchanged.
    EXPECT_EQ(static_cast<RFC_INT>(rev), 0x01020304);
    rev.ToMachineOrder();  // once only
    EXPECT_EQ(Hex(buf, 4), "04 03 02 01");
}

TEST(CRfcData, ClearGivesInitialValues) {
    struct Case { int type, len; const char* hex; } cases[] = {
        {TYPC, 2, "20 20"}, {1, 8, "30 30 30 30 30 30 30 30"}, {3, 6, "30 30 30 30 30 30"},
        {6, 3, "30 30 30"}, {TYPP, 3, "00 00 00"}, {TYPX, 2, "00 00"}, {7, 8, "00 00 00 00 00 00 00 00"},
        {TYPINT, 4, "00 00 00 00"}, {TYPINT2, 2, "00 00"}, {TYPINT1, 1, "00"},
    };
    for (const auto& c : cases) {
        // Pre-filled with 0x55 so every byte Clear writes is visible: blanks for TYPC, '0'
        // characters for types 1, 3 and 6, zero bytes for the rest.
        std::string field(static_cast<size_t>(c.len), '\x55');
        CRfcData v(1);
        v.SetData(field.data(), c.type, c.len, 0);
        v.Clear();
        EXPECT_EQ(Hex(field.data(), field.size()), c.hex) << c.type;
    }
}

TEST(CRfcData, RefusedBindingUnbindsAndThrows) {
    char first[4] = {'a', 'a', 'a', 'a'};
    char second[3] = {};
    CRfcData v(1);
    v.SetData(first, TYPC, 4, 0);
    testing::internal::CaptureStderr();
    // A null buffer throws and prints an assertion line. It also drops the earlier binding, so the
    // next write throws notBound and `first` stays "aaaa".
    EXPECT_NE(Thrown([&] { v.SetData(nullptr, TYPC, 4, 0); }), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("pData!=NULL"), std::string::npos);
    EXPECT_FALSE(v.IsBound());
    const std::string notBound = "CRfcData: the value is not bound to a field";
    EXPECT_EQ(Thrown([&] { v = "zz"; }), notBound);
    EXPECT_EQ(std::string(first, 4), "aaaa");

    v.SetData(first, TYPC, 4, 0);
    testing::internal::CaptureStderr();
    // With 3 bytes, at most 2*3-1 = 5 decimals fit; 6 is refused the same way and unbinds.
    EXPECT_NE(Thrown([&] { v.SetData(second, TYPP, 3, 6); }), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nDecimals <= 2* nLen -1"), std::string::npos);
    EXPECT_EQ(Thrown([&] { v = "zz"; }), notBound);
    EXPECT_EQ(Thrown([&] { (void)static_cast<CSTR>(v); }), notBound);
    EXPECT_EQ(Thrown([&] { (void)static_cast<RFC_INT>(v); }), notBound);
    // Every access to an unbound value throws the same text, Clear included.
    EXPECT_EQ(Thrown([&] { v.Clear(); }), notBound);
    EXPECT_EQ(std::string(first, 4), "aaaa");

    v.SetData(second, TYPP, 3, 5);  // 2*3-1 decimals are allowed
    int type = -1, len = -1, dec = -1;
    // GetInfo reports the type, length and decimals of the binding through pointers.
    v.GetInfo(&type, &len, &dec);
    EXPECT_EQ(type, TYPP);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(dec, 5);
}

TEST(CRfcData, CopyValueBetweenFields) {
    char src[4] = {'A', 'B', 'C', 'D'}, dst[6];
    CRfcData from(1), to(1);
    from.SetData(src, TYPC, 4, 0);
    to.SetData(dst, TYPC, 6, 0);
    // A shorter character field is copied and padded with blanks.
    to = from;
    EXPECT_EQ(std::string(dst, 6), "ABCD  ");

    // Numbers from a shorter field keep their value: right-aligned behind zeros.
    char p2[2] = {0x12, 0x3C}, p3[3];
    from.SetData(p2, TYPP, 2, 0);
    to.SetData(p3, TYPP, 3, 0);
    to = from;
    EXPECT_EQ(Hex(p3, 3), "00 12 3C");
    EXPECT_EQ(static_cast<RFC_INT>(to), 123);
    char n3[3] = {'1', '2', '3'}, n5[5];
    from.SetData(n3, 6, 3, 0);
    to.SetData(n5, 6, 5, 0);
    to = from;
    EXPECT_EQ(std::string(n5, 5), "00123");
    EXPECT_EQ(static_cast<RFC_INT>(to), 123);
    char x2[2] = {0x01, 0x02}, x3[3];
    from.SetData(x2, TYPX, 2, 0);
    to.SetData(x3, TYPX, 3, 0);
    // A raw field is copied to the left, with a zero byte after it, unlike the numbers above,
    // which are aligned to the right.
    to = from;
    EXPECT_EQ(Hex(x3, 3), "01 02 00");

    char i2[2], i4[4];
    from.SetData(i2, TYPINT2, 2, 0);
    from = static_cast<RFC_INT>(-9);
    to.SetData(i4, TYPINT, 4, 0);
    // Copying between integer types carries the value, so -9 stays -9.
    to = from;
    EXPECT_EQ(static_cast<RFC_INT>(to), -9);

    // The copy views the same field, without the text buffer.
    CRfcData view(from);
    EXPECT_EQ(static_cast<RFC_INT>(view), -9);
    // Writing through the copy changes `from`, since both view the same bytes.
    view = static_cast<RFC_INT>(5);
    EXPECT_EQ(static_cast<RFC_INT>(from), 5);
}

}  // namespace
