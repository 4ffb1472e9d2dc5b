/*
 * Checks how CRfcComplexParam builds a record layout from field descriptions. AddFieldInfo
 * replaces any caller offsets with aligned ones, derives the record length and installs a
 * structure type handle once. It refuses an unsound description before changing anything, and a
 * second description replaces the fields but keeps the handle. A length can be fixed only once,
 * field names are upper-cased, and CopyAllFieldInfo copies a layout into a record of given width.
 * rfctest::Fields builds RFC_FIELD_INFO arrays from short F entries, and Thrown returns an
 * exception's text.
 */
#include "crfccomp.h"

#include <gtest/gtest.h>

#include "crfcstrc.h"
#include "crfctabl.h"
#include "rfcfields.h"

namespace {

using rfctest::F;
using rfctest::Fields;
using rfctest::Thrown;

// One- and two-letter aliases for the RFC type codes keep the case tables narrow.
constexpr int C = TYPC, I = TYPINT, P = TYPP, X = TYPX, N = TYPNUM, D = TYPDATE;
constexpr int Fl = TYPFLOAT, s = TYPINT2, b = TYPINT1;

std::vector<F> ParamsFields(bool b4x) {
    // TABNAME and FIELDNAME are 30 characters wide in the 4.x layout and 10 in the 3.x layout; the
    // other fields are the same in both.
    const int w = b4x ? 30 : 10;
    return {{"PARAMCLASS", C, 1}, {"PARAMETER", C, 30}, {"TABNAME", C, w},  {"FIELDNAME", C, w},
            {"EXID", C, 1},       {"POSITION", I, 4},   {"OFFSET", I, 4},   {"INTLENGTH", I, 4},
            {"DECIMALS", I, 4},   {"DEFAULT", C, 21},   {"PARAMTEXT", C, 79}};
}

TEST(CRfcComplexParam, ComputesOffsetsAndLength) {
    struct Case {
        const char* what;
        std::vector<F> fields;
        std::vector<int> offsets;
        int total;
    } cases[] = {
        {"FIELDS 3.x", {{"TABNAME", C, 10}, {"FIELDNAME", C, 10}, {"POSITION", I, 4}, {"OFFSET", I, 4},
                        {"INTLENGTH", I, 4}, {"DECIMALS", I, 4}, {"EXID", C, 1}},
         {0, 10, 20, 24, 28, 32, 36}, 40},
        {"FIELDS 4.x", {{"TABNAME", C, 30}, {"FIELDNAME", C, 30}, {"POSITION", I, 4}, {"OFFSET", I, 4},
                        {"INTLENGTH", I, 4}, {"DECIMALS", I, 4}, {"EXID", C, 1}},
         {0, 30, 60, 64, 68, 72, 76}, 80},
        {"C3 F8", {{"A", C, 3}, {"B", Fl, 8}}, {0, 8}, 16},
        {"C1 s2 C1", {{"A", C, 1}, {"B", s, 2}, {"C", C, 1}}, {0, 2, 4}, 6},
        {"C1 b1 X3", {{"A", C, 1}, {"B", b, 1}, {"C", X, 3}}, {0, 1, 2}, 5},
        {"PARAMS 4.x", ParamsFields(true), {0, 1, 31, 61, 91, 92, 96, 100, 104, 108, 129}, 208},
        {"PARAMS 3.x", ParamsFields(false), {0, 1, 31, 41, 51, 52, 56, 60, 64, 68, 89}, 168},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRfcTableParam table("T", 0);
        std::vector<RFC_FIELD_INFO> infos = Fields(c.fields);
        // AddFieldInfo writes the computed offsets back into the caller's array, as the checks on
        // infos below show.
        infos[0].nOffset = 999;  // offsets from the caller are replaced
        table.AddFieldInfo(infos.data(), static_cast<int>(infos.size()));
        EXPECT_EQ(table.GetTotalLength(), c.total);
        EXPECT_EQ(table.GetLength(), c.total);
        ASSERT_EQ(table.GetFieldCount(), static_cast<int>(c.offsets.size()));
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(infos[i].nOffset, c.offsets[i]) << i;
            EXPECT_EQ(table.GetFieldInfo(static_cast<int>(i))->nOffset, c.offsets[i]) << i;
        }
        // The installed structure type reports the same length that the layout computed.
        EXPECT_GE(table.GetTypeHandle(), RFC_FIRST_STRUCTURE_HANDLE);
        EXPECT_EQ(RfcStructureLength(table.GetTypeHandle()), static_cast<unsigned>(c.total));
    }
}

TEST(CRfcComplexParam, AddFieldInfoRefusals) {
    CRfcTableParam table("T", 0);
    // A null pointer and a count of zero are both refused with the same text.
    EXPECT_EQ(Thrown([&] { table.AddFieldInfo(nullptr, 3); }),
              "No field info or null FieldInfo RFC_FIELD_INFO pointer CRfcComplexParam::AddFieldInfo");
    std::vector<RFC_FIELD_INFO> one = Fields({{"A", C, 1}});
    EXPECT_EQ(Thrown([&] { table.AddFieldInfo(one.data(), 0); }),
              "No field info or null FieldInfo RFC_FIELD_INFO pointer CRfcComplexParam::AddFieldInfo");

    // Descriptions from SAP or a file that make no sound record are refused before anything changes.
    struct Case {
        const char* what;
        std::vector<F> fields;
        void (*spoil)(std::vector<RFC_FIELD_INFO>&);
    } cases[] = {
        {"column out of order", {{"A", C, 1}, {"B", C, 1}}, [](auto& v) { v[1].nColumn = 5; }},
        {"unknown type", {{"A", 77, 4}}, nullptr},
        {"table type", {{"A", TYPTABH, 4}}, nullptr},
        {"negative length", {{"A", C, -4}}, nullptr},
        {"character of length 0", {{"A", C, 0}}, nullptr},
        {"integer of length 2", {{"A", I, 2}}, nullptr},
        {"integer without length", {{"A", I, 0}}, nullptr},
        {"packed with too many decimals", {{"A", P, 3, 6}}, nullptr},
        {"negative decimals", {{"A", P, 3, -1}}, nullptr},
        {"huge length", {{"A", C, 0x7FFFFFF0}}, nullptr},
        {"sum beyond any record", {{"A", X, 40 << 20}, {"B", X, 40 << 20}}, nullptr},
        {"unterminated name", {{"A", C, 1}}, [](auto& v) { std::memset(v[0].szName, 'N', sizeof v[0].szName); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CRfcTableParam fresh("T", 0);
        std::vector<RFC_FIELD_INFO> infos = Fields(c.fields);
        if (c.spoil) c.spoil(infos);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Thrown([&] { fresh.AddFieldInfo(infos.data(), static_cast<int>(infos.size())); }),
                  "Invalid field description in CRfcComplexParam::AddFieldInfo");
        // Outside data: refused by the exception and the trace, never by an assertion.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Assertion failed"), std::string::npos) << err;
        EXPECT_EQ(fresh.GetFieldCount(), 0);
        EXPECT_EQ(fresh.GetTotalLength(), 0);
        EXPECT_EQ(fresh.GetTypeHandle(), UNINITIALIZED);
    }
}

TEST(CRfcComplexParam, LengthIsSetOnce) {
    std::vector<RFC_FIELD_INFO> fields = Fields({{"TABNAME", C, 10}, {"FIELDNAME", C, 10}, {"POSITION", I, 4},
                                                 {"OFFSET", I, 4}, {"INTLENGTH", I, 4}, {"DECIMALS", I, 4},
                                                 {"EXID", C, 1}});
    // The length given to the constructor must match the computed total: 40 matches this 3.x
    // layout, while 50 throws below.
    CRfcTableParam right("FIELDS", 40);
    right.AddFieldInfo(fields.data(), 7);
    EXPECT_EQ(right.GetFieldCount(), 7);

    testing::internal::CaptureStderr();
    CRfcTableParam wrong("FIELDS", 50);
    EXPECT_EQ(Thrown([&] { wrong.AddFieldInfo(fields.data(), 7); }),
              "CRfcTableParamm::SetLength(int nLength) called more than once");
    CRfcStructParam wrongStruct("S", 50);
    EXPECT_EQ(Thrown([&] { wrongStruct.AddFieldInfo(fields.data(), 7); }),
              "CRfcStructParam::SetLength(int nLength) called more than once");

    CRfcTableParam table("T", 0);
    // Setting the same total twice is accepted; a different value or a negative one throws. The
    // stderr capture only swallows the trace output.
    table.SetTotalLength(40);
    table.SetTotalLength(40);
    EXPECT_EQ(Thrown([&] { table.SetTotalLength(80); }),
              "CRfcComplexParam::SetTotalLength(int nLength) called more than once");
    CRfcTableParam fresh("T", 0);
    EXPECT_EQ(Thrown([&] { fresh.SetTotalLength(-1); }),
              "Negative parameter length give in CRfcComplexParam::SetTotalLength");
    testing::internal::GetCapturedStderr();
}

TEST(CRfcComplexParam, SecondDescriptionReplacesTheFields) {
    CRfcTableParam table("T", 0);
    std::vector<RFC_FIELD_INFO> first = Fields({{"A", C, 2}, {"B", C, 2}});
    table.AddFieldInfo(first.data(), 2);
    const int hType = table.GetTypeHandle();
    std::vector<RFC_FIELD_INFO> second = Fields({{"X", C, 1}, {"Y", C, 3}});
    testing::internal::CaptureStderr();
    // Redescribing prints an assertion message but goes on. The old fields are dropped, Y lands at
    // offset 1 after X, and the type handle stays unchanged.
    table.AddFieldInfo(second.data(), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Assertion failed: m_lstFields[nColumn]==NULL,"), std::string::npos) << err;
    EXPECT_EQ(table.GetFieldCount(), 2);
    EXPECT_EQ(table.GetFieldInfo("A"), nullptr);
    EXPECT_EQ(table.GetFieldInfo("Y")->nOffset, 1);
    EXPECT_EQ(table.GetTypeHandle(), hType);  // installed once
}

TEST(CRfcFieldInfo, ConstructedFromSingleValues) {
    CRfcFieldInfo date("budat", 2, 12, D, 0, 0);
    EXPECT_STREQ(date.GetFieldInfo()->szName, "BUDAT");
    EXPECT_EQ(date.GetFieldInfo()->nColumn, 2);
    EXPECT_EQ(date.GetFieldInfo()->nOffset, 12);
    // A date takes its type's length of 8 instead of the 0 passed in, and the name is upper-cased.
    EXPECT_EQ(date.GetFieldInfo()->nLength, 8);  // the type's own length

    CRfcFieldInfo unnamed(nullptr, 0, 0, C, 4, 0);
    EXPECT_STREQ(unnamed.GetFieldInfo()->szName, "");

    testing::internal::CaptureStderr();
    // A 31-character name prints an assertion message and is cut to 30 characters.
    CRfcFieldInfo longName("ABCDEFGHIJABCDEFGHIJABCDEFGHIJK", 0, 0, C, 4, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed: strlen(name) <= FIELDNAME_LEN,"),
              std::string::npos);
    EXPECT_EQ(std::string(longName.GetFieldInfo()->szName), "ABCDEFGHIJABCDEFGHIJABCDEFGHIJ");
}

TEST(CRfcComplexParam, FieldNamesAreUpperCase) {
    CRfcTableParam table("T", 0);
    std::vector<RFC_FIELD_INFO> fields = Fields({{"docnum", C, 16}, {"Segnam", C, 30}});
    table.AddFieldInfo(fields.data(), 2);
    EXPECT_STREQ(table.GetFieldInfo(0)->szName, "DOCNUM");
    // Lookup by name ignores case. An index past the last field and an unknown name both give
    // null.
    EXPECT_EQ(table.GetFieldInfo("segNAM"), table.GetFieldInfo(1));
    EXPECT_EQ(table.GetFieldInfo("SEGNAM")->nOffset, 16);
    EXPECT_EQ(table.GetFieldInfo(2), nullptr);
    EXPECT_EQ(table.GetFieldInfo("NOPE"), nullptr);
}

TEST(CRfcComplexParam, CopyAllFieldInfo) {
    CRfcTableParam source("SRC", 0);
    // A (C10) ends at 10, B (int) moves to 12, and C (packed 3) sits at 16 and ends at 19, which
    // rounds up to 20.
    std::vector<RFC_FIELD_INFO> fields = Fields({{"A", C, 10}, {"B", I, 4}, {"C", P, 3, 2}});
    source.AddFieldInfo(fields.data(), 3);
    ASSERT_EQ(source.GetTotalLength(), 20);

    CRfcTableParam wide("DST", 1063);
    // The copy keeps the target's own length of 1063 and installs no type handle.
    wide.CopyAllFieldInfo(source);
    EXPECT_EQ(wide.GetFieldCount(), 3);
    EXPECT_EQ(wide.GetTotalLength(), 1063);
    EXPECT_EQ(wide.GetTypeHandle(), UNINITIALIZED);
    EXPECT_EQ(wide.GetFieldInfo("C")->nOffset, 16);
    EXPECT_EQ(wide.GetFieldInfo("C")->nDecimals, 2);

    // A field that would end beyond the row is refused, and nothing is copied.
    CRfcTableParam narrow("DST", 18);
    // C would end at 19, beyond the 18-byte record, so the copy is refused before any field is
    // added.
    EXPECT_EQ(Thrown([&] { narrow.CopyAllFieldInfo(source); }),
              "Field does not fit the record in CRfcComplexParam::CopyAllFieldInfo");
    EXPECT_EQ(narrow.GetFieldCount(), 0);

    // The copy constructor copies the layout.
    CRfcTableParam copy(source);
    EXPECT_EQ(copy.GetFieldCount(), 3);
    EXPECT_EQ(copy.GetTotalLength(), 20);
    // The copy constructor makes its own field descriptions, so pointers differ from the source.
    EXPECT_NE(copy.GetFieldInfo(0), source.GetFieldInfo(0));
}

}  // namespace
