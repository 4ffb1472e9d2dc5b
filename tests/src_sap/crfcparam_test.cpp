/*
 * Checks the parameter value types CRfcSimpleParam and CRfcStructParam: names are stored
 * upper-cased, buffers are sized from the type and length, and values written through a CRfcData
 * go into the bound buffer. A simple parameter fills its RFC_PARAMETER entry with its name, type,
 * length and buffer address. A structure takes its layout either from a description that the
 * rfctest DescriberScope supplies at construction or from AddFieldInfo. A refused construction or
 * lookup either prints an assertion text to stderr, which the tests capture, or throws a text that
 * Thrown returns. After a refused field lookup the shared value is left unbound, so later writes
 * through it throw instead of landing in the field bound before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crfcsimp.h"
#include "crfcstrc.h"
#include "rfcfields.h"

namespace {

using rfctest::DescriberScope;
using rfctest::Fields;
using rfctest::Thrown;

// Text thrown when a value is written while no field is bound to it.
constexpr const char* kNotBound = "CRfcData: the value is not bound to a field";

TEST(CRfcSimpleParam, NameBufferAndValueFlag) {
    // The name is given in lower case and stored upper-cased; a character buffer starts filled
    // with blanks.
    CRfcSimpleParam lang("language", TYPC, 1, 0, 0);
    EXPECT_STREQ(lang.GetParamName(), "LANGUAGE");
    EXPECT_EQ(lang.GetLength(), 1);
    EXPECT_EQ(lang.GetBuffer()[0], ' ');
    EXPECT_EQ(lang.IsValueSet(), 0);
    EXPECT_EQ(lang.IsSimple(), 1);
    *lang.GetDataPtr() = "E";
    // Assigning through the data pointer writes the buffer and marks the value as set.
    EXPECT_EQ(lang.IsValueSet(), 1);
    EXPECT_EQ(lang.GetBuffer()[0], 'E');
    // Clears only the set flag.
    lang.ResetValueSet();
    EXPECT_EQ(lang.IsValueSet(), 0);

    RFC_PARAMETER entry{};
    CRfcSimpleParam fmt("DATE_FORMAT", TYPC, 30);
    fmt.GetRfcParam(entry);
    EXPECT_STREQ(entry.name, "DATE_FORMAT");
    // nlen is the name's length: DATE_FORMAT has 11 characters.
    EXPECT_EQ(entry.nlen, 11u);
    EXPECT_EQ(entry.type, TYPC);
    EXPECT_EQ(entry.leng, 30u);
    // The entry points at the parameter's own buffer, so the entry and the parameter share
    // storage.
    EXPECT_EQ(entry.addr, fmt.GetBuffer());
}

TEST(CRfcSimpleParam, LengthsByType) {
    // For fixed-size types the given length 0 is replaced by the type's size: 4 for an integer, 8
    // for a date, 6 for a time, 8 for a float, 2 and 1 for the short integers. For packed, numeric
    // and raw types the given length is kept.
    struct Case { int type, length, want; } cases[] = {
        {TYPINT, 0, 4}, {TYPDATE, 0, 8}, {TYPTIME, 0, 6}, {TYPFLOAT, 0, 8}, {TYPINT2, 0, 2},
        {TYPINT1, 0, 1}, {TYPP, 8, 8}, {TYPNUM, 10, 10}, {TYPX, 16, 16},
    };
    for (const auto& c : cases) {
        CRfcSimpleParam p("P", c.type, c.length);
        EXPECT_EQ(p.GetLength(), c.want) << c.type;
        EXPECT_EQ(p.GetType(), c.type);
    }
    // Length 0 with the character type defers sizing, so no buffer exists yet.
    CRfcSimpleParam later("LATER", TYPC, 0);
    EXPECT_EQ(later.GetLength(), 0);
    EXPECT_EQ(later.GetBuffer(), nullptr);
    // SetType completes the deferred parameter, and the numeric buffer is filled with zero digits.
    later.SetType(TYPNUM, 4, 0);
    EXPECT_EQ(later.GetLength(), 4);
    EXPECT_EQ(std::string(later.GetBuffer(), 4), "0000");
    // Once the type and length are set, a second SetType is refused with an assertion text on
    // stderr and leaves the parameter as it was.
    testing::internal::CaptureStderr();
    later.SetType(TYPC, 9, 0);  // already complete: nothing changes
    EXPECT_NE(testing::internal::GetCapturedStderr().find("m_nLength==0 && m_nType==TYPC"), std::string::npos);
    EXPECT_EQ(later.GetType(), TYPNUM);
    EXPECT_EQ(later.GetLength(), 4);
}

TEST(CRfcSimpleParam, PackedDecimalsAreChecked) {
    // A packed length of 3 holds at most 2*3-1 = 5 decimals, so 5 is accepted and the value
    // round-trips.
    CRfcSimpleParam ok("AMOUNT", TYPP, 3, 5);
    *ok.GetDataPtr() = "0.12345";
    EXPECT_STREQ(static_cast<CSTR>(*ok.GetDataPtr()), "0.12345");

    testing::internal::CaptureStderr();
    // 6 decimals exceed 2*3-1 = 5: the constructor reports the broken condition and binds no
    // field, so any write throws.
    CRfcSimpleParam refused("AMOUNT", TYPP, 3, 6);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nDecimals <= 2*nLength-1"), std::string::npos);
    EXPECT_EQ(Thrown([&] { *refused.GetDataPtr() = "1"; }), kNotBound);
}

TEST(CRfcSimpleParam, SetLength) {
    CRfcSimpleParam p("P", TYPC, 8);
    testing::internal::CaptureStderr();
    // The constructor already set length 8, so a different length throws.
    EXPECT_EQ(Thrown([&] { p.SetLength(9); }), "CRfcImpExpParam::SetLength(int nLength) called more than once");
    CRfcSimpleParam empty("E", TYPC, 0);
    EXPECT_EQ(Thrown([&] { empty.SetLength(-1); }), "Parameter length can not be less than zero in CRfcImpExpParam::SetLength");
    // A table type given to a simple parameter is refused with the same text as a negative length.
    EXPECT_EQ(Thrown([&] { CRfcSimpleParam tab("T", TYPTABH, 4); }),
              "Parameter length can not be less than zero in CRfcImpExpParam::SetLength");
    // A length reported by SAP that no value can have sizes no buffer.
    EXPECT_EQ(Thrown([&] { CRfcSimpleParam huge("H", TYPC, 0x7FFFFFF0); }),
              "Parameter length too large in CRfcImpExpParam::SetLength");
    // The structure constructor runs the same length check.
    EXPECT_EQ(Thrown([&] { CRfcStructParam huge("H", 0x7FFFFFF0); }),
              "Parameter length too large in CRfcImpExpParam::SetLength");
    // Discards what stderr collected from the refused calls.
    testing::internal::GetCapturedStderr();

    // The same length again keeps the buffer that the value points into.
    char* pBefore = p.GetBuffer();
    *p.GetDataPtr() = "KEEP";
    // Setting the same length again does not reallocate, so the bound value still points into live
    // storage.
    p.SetLength(8);
    EXPECT_EQ(p.GetBuffer(), pBefore);
    *p.GetDataPtr() = "AFTER";
    // A character value is padded with blanks to the full length of 8.
    EXPECT_EQ(std::string(p.GetBuffer(), 8), "AFTER   ");
}

TEST(CRfcSimpleParam, CopiesOwnTheirBuffer) {
    CRfcSimpleParam p("P", TYPINT, 0);
    *p.GetDataPtr() = static_cast<RFC_INT>(41);
    // The copy gets its own buffer, so writing 42 to the copy leaves 41 in the original.
    CRfcSimpleParam copy(p);
    *copy.GetDataPtr() = static_cast<RFC_INT>(42);
    EXPECT_EQ(static_cast<RFC_INT>(*p.GetDataPtr()), 41);
    EXPECT_EQ(static_cast<RFC_INT>(*copy.GetDataPtr()), 42);
    EXPECT_NE(copy.GetBuffer(), p.GetBuffer());
}

TEST(CRfcStructParam, AutoCreatedFromSap) {
    // Installs a description of two fields, a 3-character field and an integer, for auto-creation
    // to receive.
    DescriberScope scope({{"a", TYPC, 3}, {"B", TYPINT, 4}});
    CRfcStructParam st("pe_header", 0, 1, nullptr, "EDI_IAPI00");
    EXPECT_EQ(rfctest::DescribedStruct(), "EDI_IAPI00");
    // C3 at offset 0 plus the integer aligned to offset 4 gives 3 + 1 padding + 4 = 8 bytes.
    EXPECT_EQ(st.GetLength(), 8);
    EXPECT_EQ(st.GetTotalLength(), 8);
    EXPECT_STREQ(st.GetRelease(), "46C");
    EXPECT_STREQ(st.GetStructType(), "EDI_IAPI00");
    EXPECT_EQ(st.GetFieldInfo("B")->nOffset, 4);
    EXPECT_EQ(std::string(st.GetBuffer(), 3), "   ");
    // The key b finds field B, so field lookups upper-case the key.
    EXPECT_EQ(static_cast<RFC_INT>(st.FieldValue("b")), 0);
    // An auto-created structure gets a type handle at or above the first structure handle.
    EXPECT_GE(st.GetTypeHandle(), RFC_FIRST_STRUCTURE_HANDLE);

    // Writing B changes only its 4 bytes.
    std::memset(st.GetBuffer(), 'x', 8);
    // The buffer was filled with x first, so any write outside B's 4 bytes would show.
    st.FieldValue("B") = static_cast<RFC_INT>(7);
    const RFC_INT seven = 7;
    EXPECT_EQ(std::string(st.GetBuffer(), 4), "xxxx");
    EXPECT_EQ(std::memcmp(st.GetBuffer() + 4, &seven, 4), 0);

    // FieldValue returns a single CRfcData that is rebound on each call, so a reference taken
    // earlier sees the field looked up last.
    CRfcData& first = st.FieldValue(0);
    CRfcData& second = st.FieldValue(1);
    EXPECT_EQ(&first, &second);  // one value, rebound
    int type = -1;
    // The rebound value reports the integer type of field 1.
    second.GetInfo(&type, nullptr, nullptr);
    EXPECT_EQ(type, TYPINT);

    RFC_PARAMETER entry{};
    st.GetRfcParam(entry);
    // With a type handle, the entry's type is the handle rather than a plain type code.
    EXPECT_EQ(entry.type, st.GetTypeHandle());
    EXPECT_EQ(entry.leng, 8u);
}

TEST(CRfcStructParam, RefusedFieldWritesNothing) {
    // Five two-byte character fields give a 10-byte record.
    DescriberScope scope({{"A", TYPC, 2}, {"B", TYPC, 2}, {"C", TYPC, 2}, {"D", TYPC, 2}, {"E", TYPC, 2}});
    CRfcStructParam st("S", 0, 1, nullptr, "S5");
    CRfcData& value = st.FieldValue("A");
    // The write lands in field A's two bytes.
    value = "aa";
    testing::internal::CaptureStderr();
    // Index 5 is one past the last of the five fields.
    EXPECT_EQ(Thrown([&] { st.FieldValue(5); }), "Failed to find corresponding field info!");
    EXPECT_EQ(Thrown([&] { st.FieldValue("NOPE"); }), "Failed to find corresponding field info!");
    testing::internal::GetCapturedStderr();
    // The caller still holds the value: it must not write into the field bound before.
    EXPECT_EQ(Thrown([&] { value = "zz"; }), kNotBound);
    // Only A's bytes changed; the rest keeps its blank initial value.
    EXPECT_EQ(std::string(st.GetBuffer(), 10), "aa        ");
}

TEST(CRfcStructParam, ForeignDescriptionOutsideTheValueIsRefused) {
    // A bare length makes an 8-byte buffer with no field descriptions.
    CRfcStructParam st("S", 8);
    std::memset(st.GetBuffer(), 'x', 8);
    // Each case describes a field that would reach outside the 8 bytes: one starting before offset
    // 0, one running from offset 6 with length 4, and an integer at offset 6 whose size of 4 comes
    // from its type.
    struct Case { const char* what; int offset, type, length; } cases[] = {
        {"before the value", -4, TYPC, 4}, {"past the end", 6, TYPC, 4}, {"integer past the end", 6, TYPINT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RFC_FIELD_INFO info{};
        info.nOffset = c.offset;
        info.nType = c.type;
        info.nLength = c.length;
        // The description is checked against the buffer before anything is bound, so the write
        // never happens and the buffer keeps its x bytes.
        EXPECT_EQ(Thrown([&] { st.FieldValue(&info) = "zzzz"; }), "Failed to find corresponding field info!");
        EXPECT_EQ(std::string(st.GetBuffer(), 8), "xxxxxxxx");
    }
}

// A structure described after construction gets its fields' initial values, not whatever
// the allocator left in the new buffer.
TEST(CRfcStructParam, DescribedLaterStartsWithInitialValues) {
    CRfcStructParam st("S", 0);
    std::vector<RFC_FIELD_INFO> fields =
        Fields({{"NAME", TYPC, 3}, {"QTY", TYPINT, 4}, {"AMOUNT", TYPP, 3, 2}, {"NUM", TYPNUM, 4}});
    st.AddFieldInfo(fields.data(), static_cast<int>(fields.size()));
    // NAME takes bytes 0 to 2, padding byte 3, QTY 4 to 7, AMOUNT 8 to 10, NUM 11 to 14, and
    // padding byte 15: 16 bytes.
    ASSERT_EQ(st.GetLength(), 16);
    // C3, alignment, I, P3 (all zero bytes), N4, alignment
    EXPECT_EQ(std::string(st.GetBuffer(), 16), "   " + std::string(8, '\0') + "0000" + std::string(1, '\0'));
    // The all-zero packed bytes read back as zero with 2 decimals.
    EXPECT_STREQ(static_cast<CSTR>(st.FieldValue("AMOUNT")), "0.00");
    EXPECT_EQ(static_cast<RFC_INT>(st.FieldValue("NUM")), 0);
}

TEST(CRfcStructParam, BareLengthAndSetLength) {
    CRfcStructParam st("S", 40);
    RFC_PARAMETER entry{};
    // With no fields, the structure is passed as a plain 40-byte character block.
    st.GetRfcParam(entry);
    EXPECT_EQ(entry.type, TYPC);
    EXPECT_EQ(entry.leng, 40u);
    EXPECT_EQ(st.IsSimple(), 0);
    // Setting the same length again is accepted.
    st.SetLength(40);
    testing::internal::CaptureStderr();
    // A different length throws with the structure class's own text.
    EXPECT_EQ(Thrown([&] { st.SetLength(48); }), "CRfcStructParam::SetLength(int nLength) called more than once");
    CRfcStructParam empty("S", 0);
    EXPECT_EQ(Thrown([&] { empty.SetLength(-1); }),
              "Parameter nLength should not be less than zero in CRfcStructParam::SetLength(int nLength)");
    testing::internal::GetCapturedStderr();
    // No DescriberScope is active here, so auto-creating the X structure throws.
    EXPECT_EQ(Thrown([&] { CRfcStructParam s("S", 0, 1, nullptr, "X"); }), "Failure to auto-create structure parameter");
}

}  // namespace
