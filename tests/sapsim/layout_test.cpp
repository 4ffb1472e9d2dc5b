/*
 * Tests the field layout code. LayOut sets each field's offset by an alignment rule and returns
 * the record length. InitialRecord fills a new record with each type's initial value. PutText and
 * PutInt write values in each type's form and refuse values that do not fit. ParseIntValue reads
 * an integer given as text or as binary.
 */
#include <gtest/gtest.h>

#include "sapsim/layout.h"

using namespace sapsim;

namespace {

// Builds fields named F0, F1, … with the given type and length. Offsets stay unset for LayOut to
// fill.
std::vector<Field> Fields(std::initializer_list<std::pair<char, int>> spec) {
    std::vector<Field> out;
    int i = 0;
    for (auto [type, length] : spec) {
        Field f;
        f.name = "F" + std::to_string(i++);
        f.type = type;
        f.length = length;
        out.push_back(f);
    }
    return out;
}

struct LayoutCase {
    const char* what;
    std::vector<Field> fields;
    std::vector<int> offsets;
    int total;
};

}  // namespace

TEST(SapsimLayout, PlacesFieldsByAlignmentRule) {
    const std::vector<LayoutCase> cases{
        {"short FIELDS row", Fields({{'C', 10}, {'C', 10}, {'I', 4}, {'I', 4}, {'I', 4}, {'I', 4}, {'C', 1}}),
         {0, 10, 20, 24, 28, 32, 36}, 40},
        {"long FIELDS row", Fields({{'C', 30}, {'C', 30}, {'I', 4}, {'I', 4}, {'I', 4}, {'I', 4}, {'C', 1}}),
         {0, 30, 60, 64, 68, 72, 76}, 80},
        {"float after text", Fields({{'C', 3}, {'F', 8}}), {0, 8}, 16},
        {"short integer", Fields({{'C', 1}, {'s', 2}, {'C', 1}}), {0, 2, 4}, 6},
        {"no aligned type", Fields({{'C', 1}, {'b', 1}, {'X', 3}}), {0, 1, 2}, 5},
        {"packed and numeric text stay unaligned", Fields({{'C', 1}, {'P', 3}, {'N', 2}, {'I', 4}}), {0, 1, 4, 8}, 12},
        {"long PARAMS row",
         Fields({{'C', 1}, {'C', 30}, {'C', 30}, {'C', 30}, {'C', 1}, {'I', 4}, {'I', 4}, {'I', 4}, {'I', 4},
                 {'C', 21}, {'C', 79}}),
         {0, 1, 31, 61, 91, 92, 96, 100, 104, 108, 129}, 208},
        {"short PARAMS row",
         Fields({{'C', 1}, {'C', 30}, {'C', 10}, {'C', 10}, {'C', 1}, {'I', 4}, {'I', 4}, {'I', 4}, {'I', 4},
                 {'C', 21}, {'C', 79}}),
         {0, 1, 31, 41, 51, 52, 56, 60, 64, 68, 89}, 168},
    };
    // Each case is taken by value because LayOut writes the offsets into its fields.
    for (LayoutCase c : cases) {
        const int total = LayOut(c.fields);
        EXPECT_EQ(total, c.total) << c.what;
        for (std::size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(c.fields[i].offset, c.offsets[i]) << c.what << " field " << i;
    }
}

TEST(SapsimLayout, WritesFieldsByType) {
    auto fields = Fields({{'C', 5}, {'N', 6}, {'I', 4}, {'P', 3}, {'D', 8}, {'T', 6}});
    fields[3].decimals = 2;
    const int total = LayOut(fields);
    std::string rec = InitialRecord(fields, total);
    EXPECT_EQ(rec.substr(0, 5), "     ");
    // The checks compare InitialRecord's bytes per type: blanks for C, zero digits for N, D and T,
    // zero bytes for I, and a fixed byte pattern for P.
    EXPECT_EQ(rec.substr(5, 6), "000000");
    EXPECT_EQ(rec.substr(12, 4), std::string(4, '\0'));
    EXPECT_EQ(rec.substr(16, 3), std::string("\x00\x00\x0C", 3));
    EXPECT_EQ(rec.substr(19, 14), "00000000000000");
    PutText(rec, fields[0], "AB");
    PutText(rec, fields[1], "42");
    // -2 is stored as a 4-byte two's complement value, low byte first.
    PutInt(rec, fields[2], -2);
    PutText(rec, fields[3], "-12.345");
    EXPECT_EQ(rec.substr(0, 5), "AB   ");
    EXPECT_EQ(rec.substr(5, 6), "000042");
    EXPECT_EQ(rec.substr(12, 4), std::string("\xFE\xFF\xFF\xFF", 4));
    EXPECT_EQ(rec.substr(16, 3), std::string("\x01\x23\x4D", 3));
    // "1234567" is seven digits for a six-digit N field, and "12a" is not a number. "12345.6" with
    // two decimals needs more digits than the three-byte P field holds. Each throws
    // invalid_argument.
    EXPECT_THROW(PutText(rec, fields[1], "1234567"), std::invalid_argument);
    EXPECT_THROW(PutText(rec, fields[1], "12a"), std::invalid_argument);
    EXPECT_THROW(PutText(rec, fields[3], "12345.6"), std::invalid_argument);
}

// senderType is what the sender declared: 0 for text, 8 for binary, -1 for nothing. Bytes
// "5\0\0\0" read as text give 5 and as binary give 0x35 = 53. With -1, "\x05\0\0\0" is taken as
// binary 5 and "  12" as text 12. Empty input reads as 0. Stray characters and values past 64 bits
// fail.
TEST(SapsimLayout, ReadsIntegerValuesOfEitherForm) {
    struct Case {
        std::string bytes;
        int senderType;
        bool ok;
        std::int64_t value;
    };
    const std::vector<Case> cases{
        {"5", 0, true, 5},
        {"  12", -1, true, 12},
        {std::string("\x05\0\0\0", 4), -1, true, 5},
        {std::string("5\0\0\0", 4), 8, true, 53},  // the sender said binary
        {std::string("5\0\0\0", 4), 0, true, 5},   // the sender said text
        {std::string("\xFF\xFF\xFF\xFF", 4), 8, true, -1},
        {"", 0, true, 0},
        {"12x", 0, false, 0},
        {"99999999999999999999999", 0, false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t v = 0;
        EXPECT_EQ(ParseIntValue(c.bytes, v, c.senderType), c.ok) << c.bytes;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.bytes;
        }
    }
}
