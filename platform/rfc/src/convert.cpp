/*
 * Writes a value received in the sender's wire type into the receiver's buffer. When both types
 * are number or text types and differ, the value goes through decimal text: AsText renders the
 * sender's bytes (trimmed text, little-endian integers, a finite double, packed decimal) and
 * FromText lays that text out in the receiver's format in a scratch buffer that is copied over
 * only on success. Every other case copies the bytes as they are, cut to the receiver's length or
 * padded from the type's pad template.
 */
#include "convert.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "structure.h"
#include "velk/rfc/messages.h"

namespace velk::rfc {
namespace {

// The seven types that convert through text; a pair involving any other type is copied byte for
// byte.
bool IsNumberOrText(std::uint8_t t) {
    return t == TYPC || t == TYPNUM || t == TYPINT || t == TYPINT2 || t == TYPINT1 || t == TYPP || t == TYPFLOAT;
}

// Spaces and NULs both count as padding at either end: "  42\0\0" trims to "42".
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

// An empty view passes, so empty N text is accepted and later becomes all zeros.
bool AllDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Builds from the last byte down, so bytes 34 12 read as int16 give 0x1234; the narrowing cast
// keeps the sign, so FF FF read as int16 gives -1.
template <class T>
T Little(std::string_view data) {
    std::uint64_t u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) u = (u << 8) | static_cast<unsigned char>(data[i]);
    return static_cast<T>(u);
}

// Least significant byte first; a negative v writes its two's-complement bytes, so -1 in 2 bytes
// is FF FF.
void PutLittle(char* dest, std::int64_t v, std::size_t size) {
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < size; ++i, u >>= 8) dest[i] = static_cast<char>(u & 0xFF);
}

const char* TypeName(std::uint8_t t) {
    switch (t) {
        case TYPC: return "C";
        case TYPP: return "P";
        case TYPNUM: return "N";
        case TYPFLOAT: return "F";
        case TYPINT: return "I";
        case TYPINT2: return "s";
        case TYPINT1: return "b";
        default: return "?";
    }
}

// The value as decimal text (text and numeric text as they stand).
bool AsText(std::uint8_t type, std::string_view data, std::string& text, std::string& why) {
    auto wrong_length = [&](std::size_t n) {
        why = std::to_string(data.size()) + " bytes where type " + TypeName(type) + " has " + std::to_string(n);
        return false;
    };
    switch (type) {
        case TYPC:
            text = Trim(data);
            return true;
        case TYPNUM:
            text = Trim(data);
            // Only digits may remain after trimming; a sign or a decimal point is rejected.
            if (!AllDigits(text)) {
                why = "'" + text + "' is no numeric text";
                return false;
            }
            return true;
        case TYPINT:
            if (data.size() != 4) return wrong_length(4);
            text = std::to_string(Little<std::int32_t>(data));
            return true;
        case TYPINT2:
            if (data.size() != 2) return wrong_length(2);
            text = std::to_string(Little<std::int16_t>(data));
            return true;
        case TYPINT1:
            if (data.size() != 1) return wrong_length(1);
            // Type b is unsigned: byte FF gives "255".
            text = std::to_string(static_cast<unsigned char>(data[0]));
            return true;
        case TYPFLOAT: {
            if (data.size() != 8) return wrong_length(8);
            double d;
            std::memcpy(&d, data.data(), 8);
            if (!std::isfinite(d)) {
                why = "the float is not a finite number";
                return false;
            }
            char buf[32];
            // to_chars without a format gives the shortest text that reads back to the same
            // double.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            text.assign(buf, end);
            return ec == std::errc();
        }
        // Only the very last half-byte is the sign and must be A to F. Example: bytes 01 23 4D
        // give digits 01234, sign D, text "-1234".
        case TYPP: {
            // Packed decimal: two digits a byte, the last half-byte the sign (B or D negative).
            std::string digits;
            bool negative = false;
            for (std::size_t i = 0; i < data.size(); ++i) {
                const auto byte = static_cast<unsigned char>(data[i]);
                const int nibbles[2] = {byte >> 4, byte & 0xF};
                for (int k = 0; k < 2; ++k) {
                    const bool sign = i + 1 == data.size() && k == 1;
                    if (sign) {
                        if (nibbles[k] < 0xA) {
                            why = "the packed number has no sign";
                            return false;
                        }
                        negative = nibbles[k] == 0xB || nibbles[k] == 0xD;
                    } else if (nibbles[k] > 9) {
                        why = "the packed number holds a half-byte that is no digit";
                        return false;
                    } else {
                        digits += static_cast<char>('0' + nibbles[k]);
                    }
                }
            }
            const std::size_t first = digits.find_first_not_of('0');
            // All-zero digits, or no bytes at all, give "0" with no sign, so "-0" never comes out.
            text = first == std::string::npos ? "0" : (negative ? "-" : "") + digits.substr(first);
            return true;
        }
        default:
            why = "no conversion";
            return false;
    }
}

// Writes decimal text into a buffer of the given type and length.
bool FromText(std::uint8_t type, std::string_view text, char* dest, std::size_t leng, std::string& why) {
    const std::string_view t = Trim(text);
    auto not_a = [&](const char* what) {
        // The quoted input is cut to 40 characters.
        why = "'" + std::string(t.substr(0, 40)) + "' is no " + what;
        return false;
    };
    auto too_long = [&] {
        why = "'" + std::string(t.substr(0, 40)) + "' does not fit into " + std::to_string(leng) + " bytes of type " +
              TypeName(type);
        return false;
    };
    switch (type) {
        case TYPC:
            // Left-justified and space-padded: "AB" into 4 bytes gives "AB  ".
            if (t.size() > leng) return too_long();
            std::memcpy(dest, t.data(), t.size());
            std::memset(dest + t.size(), ' ', leng - t.size());
            return true;
        case TYPNUM: {
            std::string_view digits = t;
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            if (!AllDigits(digits)) return not_a("numeric text");
            if (digits.size() > leng) return too_long();
            std::memset(dest, '0', leng - digits.size());
            std::memcpy(dest + leng - digits.size(), digits.data(), digits.size());
            return true;
        }
        case TYPINT:
        case TYPINT2:
        case TYPINT1: {
            const std::size_t size = type == TYPINT ? 4 : type == TYPINT2 ? 2 : 1;
            const std::int64_t min = type == TYPINT ? std::numeric_limits<std::int32_t>::min()
                                     : type == TYPINT2 ? std::numeric_limits<std::int16_t>::min() : 0;
            const std::int64_t max = type == TYPINT ? std::numeric_limits<std::int32_t>::max()
                                     : type == TYPINT2 ? std::numeric_limits<std::int16_t>::max() : 255;
            if (leng != size) {
                why = "a field of type " + std::string(TypeName(type)) + " has " + std::to_string(size) + " bytes, not " +
                      std::to_string(leng);
                return false;
            }
            // from_chars does not accept a leading '+', so it is dropped here; empty text gives 0.
            std::string_view n = !t.empty() && t.front() == '+' ? t.substr(1) : t;
            std::int64_t v = 0;
            if (!n.empty()) {
                auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
                // A number beyond int64 is reported like any other that does not fit.
                if (ec == std::errc::result_out_of_range) return too_long();
                if (ec != std::errc() || end != n.data() + n.size()) return not_a("integer");
            }
            // E.g. "300" for type b or "-1" for b exceed the range and are refused as too long.
            if (v < min || v > max) return too_long();
            PutLittle(dest, v, size);
            return true;
        }
        case TYPFLOAT: {
            if (leng != 8) {
                why = "a field of type F has 8 bytes, not " + std::to_string(leng);
                return false;
            }
            std::string_view n = !t.empty() && t.front() == '+' ? t.substr(1) : t;
            double d = 0;
            if (!n.empty()) {
                auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
                // from_chars reads "inf" and "nan", so the finiteness check is what refuses them.
                if (ec != std::errc() || end != n.data() + n.size() || !std::isfinite(d)) return not_a("number");
            }
            std::memcpy(dest, &d, 8);
            return true;
        }
        case TYPP: {
            // Digits only: the receiver's decimals are its own, so a decimal point cannot be placed.
            bool negative = !t.empty() && t.front() == '-';
            std::string_view digits = !t.empty() && (t.front() == '-' || t.front() == '+') ? t.substr(1) : t;
            // Empty text or a bare sign counts as zero.
            if (t.empty() || t == "-" || t == "+") digits = "0";
            if (!AllDigits(digits) || digits.empty()) return not_a("whole number for a packed field");
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            // leng 0 is checked first since 2*leng-1 would wrap; 2 bytes hold at most 3 digits.
            if (leng == 0 || digits.size() > 2 * leng - 1) return too_long();
            std::string nibbles(2 * leng - 1 - digits.size(), '\0');
            for (char c : digits) nibbles += static_cast<char>(c - '0');
            // A negative zero is written with the positive sign C.
            negative = negative && digits != "0";
            nibbles += static_cast<char>(negative ? 0xD : 0xC);
            for (std::size_t i = 0; i < leng; ++i)
                dest[i] = static_cast<char>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
            return true;
        }
        default:
            why = "no conversion";
            return false;
    }
}

}  // namespace

// A handle outside 0 to 255, a code that is no valid value type, and kRecordType itself all map to
// kRecordType.
std::uint8_t WireType(RFC_TYPEHANDLE type) {
    return type >= 0 && type <= 255 && IsValidValueType(static_cast<std::uint8_t>(type)) && type != kRecordType
               ? static_cast<std::uint8_t>(type)
               : kRecordType;
}

bool ConvertValue(const RFC_PARAMETER& p, std::string_view data, std::uint8_t sender, std::string& why) {
    // A null address or a zero length receives nothing and counts as success.
    if (!p.addr || p.leng == 0) return true;
    char* dest = static_cast<char*>(p.addr);
    const std::uint8_t receiver = WireType(p.type);
    if (receiver != sender && IsNumberOrText(receiver) && IsNumberOrText(sender)) {
        std::string text;
        // Conversion goes into scratch memory so a failure leaves the receiver's buffer as it was.
        std::string converted(p.leng, '\0');
        if (!AsText(sender, data, text, why) || !FromText(receiver, text, converted.data(), p.leng, why)) return false;
        std::memcpy(dest, converted.data(), p.leng);
        return true;
    }
    // Bytes past the value come from the pad template at the same offsets: 3 bytes into a 5-byte
    // field take pad bytes 3 and 4.
    const std::size_t n = std::min<std::size_t>(data.size(), p.leng);
    if (n) std::memcpy(dest, data.data(), n);
    if (n < p.leng) {
        const std::string pad = PadTemplate(p.type, p.leng);
        std::memcpy(dest + n, pad.data() + n, p.leng - n);
    }
    return true;
}

}  // namespace velk::rfc
