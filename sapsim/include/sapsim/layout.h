#pragma once
// Record layouts: field placement by the alignment rule, and reading and writing single fields of
// a record held as raw bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sapsim {

struct Field {
    std::string name;
    char type = 'C';  // C D P T X N F I s b
    int length = 0;   // bytes
    int decimals = 0;
    int offset = 0;   // set by LayOut
};

bool IsTypeLetter(char type);
// Length of the types whose length is fixed (D 8, T 6, I 4, F 8, s 2, b 1); 0 for C, N, X, P.
int FixedLength(char type);
// The RFC type code of a type letter (C 0, D 1, P 2, T 3, X 4, N 6, F 7, I 8, s 9, b 10).
int TypeCode(char type);

// Places the fields one after another: F on a multiple of 8, I on 4, s on 2, every other type where
// the previous field ended; the total is raised to the largest alignment met. Returns the total.
int LayOut(std::vector<Field>& fields);

// The initial bytes of a record: blanks in character fields, '0' in numeric text, dates and times,
// zeros elsewhere (packed zero with its sign).
std::string InitialRecord(const std::vector<Field>& fields, int length);

// Writes text into one field by its type: C left-aligned and blank-padded, N right-aligned with
// leading zeros, D and T as given, I/s/b as little-endian integers, X as raw bytes, P packed.
// Throws std::invalid_argument for a text that the type cannot hold.
void PutText(std::string& record, const Field& field, std::string_view text);
void PutInt(std::string& record, const Field& field, std::int64_t value);

// The field's bytes (empty when the record is too short for it).
std::string_view FieldBytes(std::string_view record, const Field& field);
// The field's bytes without trailing blanks and NULs.
std::string FieldText(std::string_view record, const Field& field);

// An integer sent as a value. With the sender's type code known, character types (C 0, N 6) are
// read as decimal text and the integer types as little-endian binary. Unknown (-1): four bytes that
// are not all digits, blanks or NULs are binary, anything else decimal text, because some callers
// send every value as text.
bool ParseIntValue(std::string_view bytes, std::int64_t& out, int senderType = -1);

std::string RightTrim(std::string_view text);
std::string PadRight(std::string_view text, std::size_t width, char fill = ' ');

}  // namespace sapsim
