/*
 * Builds and fills fixed-width records. LayOut gives each field an aligned offset and returns the
 * record's length. InitialRecord makes a record of initial values, and PutText or PutInt writes
 * one field into it after checking that the field lies inside the record. Each type letter has its
 * own encoding: blank-padded characters (C, D, T), zero-padded numeric text (N), little-endian
 * integers (I, s, b), packed decimals (P), raw bytes (X) and doubles (F). FieldBytes, FieldText
 * and ParseIntValue read values back, and ParseIntValue picks binary or text by the sender's type
 * code.
 */
#include "sapsim/layout.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace sapsim {

bool IsTypeLetter(char type) {
    return std::string_view("CDPTXNFIsb").find(type) != std::string_view::npos;
}

// Gives the length of the fixed-size types. C, N, P, X and any unknown letter give 0, so the field
// itself must give their length.
int FixedLength(char type) {
    switch (type) {
    case 'D': return 8;
    case 'T': return 6;
    case 'I': return 4;
    case 'F': return 8;
    case 's': return 2;
    case 'b': return 1;
    default: return 0;
    }
}

// Maps each type letter to its numeric code, or -1 for an unknown letter. No letter maps to 5,
// which ReplyBuilder gives structured exports. ParseIntValue reads 4, 8, 9 and 10 as binary.
int TypeCode(char type) {
    switch (type) {
    case 'C': return 0;
    case 'D': return 1;
    case 'P': return 2;
    case 'T': return 3;
    case 'X': return 4;
    case 'N': return 6;
    case 'F': return 7;
    case 'I': return 8;
    case 's': return 9;
    case 'b': return 10;
    default: return -1;
    }
}

namespace {
int Alignment(char type) {
    switch (type) {
    case 'F': return 8;
    case 'I': return 4;
    case 's': return 2;
    default: return 1;
    }
}
// RoundUp(37, 4) is 40; RoundUp(52, 4) stays 52.
int RoundUp(int value, int step) { return (value + step - 1) / step * step; }
}  // namespace

int LayOut(std::vector<Field>& fields) {
    int offset = 0;
    int largest = 1;
    for (Field& f : fields) {
        const int align = Alignment(f.type);
        offset = RoundUp(offset, align);
        largest = std::max(largest, align);
        f.offset = offset;
        offset += f.length;
    }
    return RoundUp(offset, largest);
}

std::string InitialRecord(const std::vector<Field>& fields, int length) {
    std::string record(static_cast<std::size_t>(length), '\0');
    for (const Field& f : fields) {
        char fill = '\0';
        // C fields start as blanks, N, D and T fields as '0' characters, and every other type as
        // zero bytes.
        if (f.type == 'C')
            fill = ' ';
        else if (f.type == 'N' || f.type == 'D' || f.type == 'T')
            fill = '0';  // SAP's initial date and time are 00000000 and 000000
        // A field reaching past the record's length is left at zero bytes rather than written out
        // of bounds.
        if (f.offset + f.length <= length)
            std::fill_n(record.begin() + f.offset, f.length, fill);
    }
    // Packed zero carries the positive sign nibble.
    for (const Field& f : fields)
        if (f.type == 'P' && f.length > 0 && f.offset + f.length <= length)
            record[static_cast<std::size_t>(f.offset + f.length - 1)] = 0x0C;
    return record;
}

namespace {

// Every write through PutText or PutInt passes this check first, so a field outside the record
// throws before any byte changes.
void CheckRoom(const std::string& record, const Field& field) {
    if (field.offset < 0 || field.length < 0 ||
        static_cast<std::size_t>(field.offset + field.length) > record.size())
        throw std::invalid_argument("field " + field.name + " lies outside the record");
}

// Writes the low byte first and keeps only field.length bytes. So 258 in 4 bytes is 02 01 00 00,
// and 300 in a 1-byte field is 0x2C. Negatives are written in two's complement.
void PutLittleEndian(std::string& record, const Field& field, std::int64_t value) {
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < field.length; ++i) {
        record[static_cast<std::size_t>(field.offset + i)] = static_cast<char>(u & 0xFF);
        u >>= 8;
    }
}

// Accepts spaces, one decimal point and a '-' before the first digit; any other character throws.
// Decimals beyond field.decimals are dropped, not rounded. Example: length 3, decimals 2, "-1.5"
// becomes 150, then 00150 plus sign D, giving bytes 00 15 0D.
void PutPacked(std::string& record, const Field& field, std::string_view text) {
    bool negative = false;
    std::string digits;
    int decimalsSeen = -1;
    for (char c : text) {
        if (c == '-' && digits.empty() && !negative)
            negative = true;
        else if (c == '.' && decimalsSeen < 0)
            decimalsSeen = 0;
        else if (c >= '0' && c <= '9') {
            if (decimalsSeen >= 0) {
                if (decimalsSeen == field.decimals) continue;  // cut surplus decimals
                ++decimalsSeen;
            }
            digits += c;
        } else if (c != ' ')
            throw std::invalid_argument("'" + std::string(text) + "' is no number for field " + field.name);
    }
    // Missing decimals are added as zeros, so "1" with 2 decimals becomes 100.
    for (int d = std::max(decimalsSeen, 0); d < field.decimals; ++d) digits += '0';
    const std::size_t capacity = static_cast<std::size_t>(field.length) * 2 - 1;
    // Leading zeros go before the capacity check, so "000123" fits a field that holds three
    // digits.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > capacity)
        throw std::invalid_argument("'" + std::string(text) + "' does not fit field " + field.name);
    digits.insert(0, capacity - digits.size(), '0');
    // The sign is stored as the raw value 0x0C or 0x0D. nib below tells it from digit characters
    // by its being at most 0x0F.
    digits += negative ? char(0x0D) : char(0x0C);  // sign nibble
    for (int i = 0; i < field.length; ++i) {
        auto nib = [&](std::size_t k) {
            char c = digits[k];
            return static_cast<unsigned>(c <= 0x0F ? c : c - '0');
        };
        const unsigned hi = nib(static_cast<std::size_t>(2 * i));
        const unsigned lo = nib(static_cast<std::size_t>(2 * i + 1));
        record[static_cast<std::size_t>(field.offset + i)] = static_cast<char>((hi << 4) | lo);
    }
}

}  // namespace

void PutText(std::string& record, const Field& field, std::string_view text) {
    CheckRoom(record, field);
    auto* at = record.data() + field.offset;
    const auto len = static_cast<std::size_t>(field.length);
    switch (field.type) {
    case 'C':
    case 'D':
    case 'T': {
        // The text is cut to the field length, then widened by PadRight.
        const std::string padded = PadRight(text.substr(0, std::min(text.size(), len)), len);
        std::memcpy(at, padded.data(), len);
        return;
    }
    case 'N': {
        // Surrounding spaces are dropped and only digits may remain. Leading zeros are dropped
        // only while the text is too long, then the digits are right-aligned with zeros. For
        // length 4, "12" gives 0012, "000123" gives 0123, "12345" throws, and empty text gives
        // 0000.
        std::string_view t = text;
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        if (t.find_first_not_of("0123456789") != std::string_view::npos)
            throw std::invalid_argument("'" + std::string(text) + "' is no numeric text for field " + field.name);
        while (t.size() > len && t.front() == '0') t.remove_prefix(1);
        if (t.size() > len)
            throw std::invalid_argument("'" + std::string(text) + "' does not fit field " + field.name);
        std::string out(len - t.size(), '0');
        out += t;
        std::memcpy(at, out.data(), len);
        return;
    }
    case 'I':
    case 's':
    case 'b': {
        std::int64_t value = 0;
        // Sender type 0 makes ParseIntValue read the text as decimal digits, never as binary
        // bytes.
        if (!ParseIntValue(text, value, 0))
            throw std::invalid_argument("'" + std::string(text) + "' is no integer for field " + field.name);
        PutLittleEndian(record, field, value);
        return;
    }
    case 'X': {
        // Raw bytes are cut to the field length or padded with zero bytes.
        std::string raw(text.substr(0, std::min(text.size(), len)));
        raw.resize(len, '\0');
        std::memcpy(at, raw.data(), len);
        return;
    }
    case 'P':
        PutPacked(record, field, text);
        return;
    case 'F': {
        double d = 0;
        const std::string t(text);
        std::size_t used = 0;
        try {
            // stod accepts a leading number and ignores whatever follows, so "1.5x" is read as
            // 1.5. Only text with no number at its start throws. The double's bytes are copied in
            // the host's representation.
            d = std::stod(t, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0)
            throw std::invalid_argument("'" + t + "' is no number for field " + field.name);
        std::memcpy(at, &d, sizeof d);
        return;
    }
    default:
        throw std::invalid_argument("field " + field.name + " has an unknown type");
    }
}

// Binary types take the value directly. Any other type gets it as decimal text through PutText, so
// 42 in an N field of length 4 becomes 0042.
void PutInt(std::string& record, const Field& field, std::int64_t value) {
    CheckRoom(record, field);
    if (field.type == 'I' || field.type == 's' || field.type == 'b')
        PutLittleEndian(record, field, value);
    else
        PutText(record, field, std::to_string(value));
}

std::string_view FieldBytes(std::string_view record, const Field& field) {
    // An offset outside the record gives an empty view. substr stops at the record's end, so a
    // short record yields fewer bytes than the field length.
    if (field.offset < 0 || static_cast<std::size_t>(field.offset) >= record.size()) return {};
    return record.substr(static_cast<std::size_t>(field.offset), static_cast<std::size_t>(field.length));
}

std::string FieldText(std::string_view record, const Field& field) {
    // Trailing spaces and NUL bytes are removed; leading ones stay.
    return RightTrim(FieldBytes(record, field));
}

// Sender types 4, 8, 9 and 10 are read as binary. A negative type guesses binary only for exactly
// 4 bytes containing some byte that numeric text could not hold. So 4 bytes that all look like
// digits, spaces or signs are read as text.
bool ParseIntValue(std::string_view bytes, std::int64_t& out, int senderType) {
    bool binary = false;
    if (senderType == 8 || senderType == 9 || senderType == 10 || senderType == 4) {
        binary = true;
    } else if (senderType < 0) {
        binary = bytes.size() == 4 && !std::all_of(bytes.begin(), bytes.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '+' || c == '\0';
        });
    }
    if (binary) {
        // Binary input is 1 to 4 bytes, little-endian: signed for 4 and 2 bytes (FF FF is -1),
        // unsigned for 1 and 3 bytes.
        if (bytes.empty() || bytes.size() > 4) return false;
        std::uint32_t u = 0;
        for (std::size_t i = bytes.size(); i-- > 0;) u = (u << 8) | static_cast<unsigned char>(bytes[i]);
        if (bytes.size() == 4) out = static_cast<std::int32_t>(u);
        else if (bytes.size() == 2) out = static_cast<std::int16_t>(u);
        else out = u;
        return true;
    }
    const bool textual = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '+' || c == '\0';
    });
    if (!textual) return false;
    std::string t;
    // Every space and NUL is dropped wherever it stands. Empty text reads as 0, one leading '+' is
    // dropped, and the rest must parse whole. So "  -42" gives -42, "1 2" gives 12, and "1-2"
    // fails.
    for (char c : bytes)
        if (c != ' ' && c != '\0') t += c;
    if (t.empty()) {
        out = 0;
        return true;
    }
    if (t.front() == '+') t.erase(0, 1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return false;
    out = v;
    return true;
}

std::string RightTrim(std::string_view text) {
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
    return std::string(text.substr(0, n));
}

std::string PadRight(std::string_view text, std::size_t width, char fill) {
    // The text is cut to width first, then filled out to it.
    std::string out(text.substr(0, std::min(text.size(), width)));
    out.resize(width, fill);
    return out;
}

}  // namespace sapsim
