/*
 * Exercises CIDocData, a value that SetField binds to a span of characters in a caller's buffer,
 * given an offset, length, type and field name. Field places that span between '<' and '>' guard
 * bytes, so each test can check that assignments write only inside the field and that refused
 * values leave it unchanged. Assignments from text, integers and floats format the value into the
 * field and raise IDOC_ERROR_INFO when it does not fit. Conversions to int, RFC_INT1, RFC_INT2 and
 * RFC_FLOAT parse the field's own characters only.
 */
#include "idocdata.h"

#include <gtest/gtest.h>

#include <string>

#include "idocfixture.h"

namespace {

using idoctest::Raised;

// A field of `length` characters inside a buffer with guard characters on both sides.
struct Field {
    // The buffer holds length + 2 characters, blanks between the guards; content must not be
    // longer than length or it would overwrite the closing guard.
    explicit Field(int length, const std::string& content = "") : buffer("<" + std::string(length, ' ') + ">") {
        buffer.replace(1, content.size(), content);
        // Binds at the first character after the opening guard with offset 0, so the value's span
        // is exactly the blanks between the guards.
        value.SetField(buffer.data() + 1, 0, length, "CHAR", "FIELD1");
    }
    std::string Text() const { return buffer.substr(1, buffer.size() - 2); }
    bool GuardsIntact() const { return buffer.front() == '<' && buffer.back() == '>'; }
    std::string buffer;
    CIDocData value;
};

TEST(CIDocData, TextAssignment) {
    Field f(5);
    // Shorter text is padded with blanks to the full field width.
    f.value = "ABC";
    EXPECT_EQ(f.Text(), "ABC  ");
    f.value = std::string("VWXYZ");
    EXPECT_EQ(f.Text(), "VWXYZ");
    // Six characters for a five-character field raise, naming the field.
    const IDOC_ERROR_INFO e = Raised([&] { f.value = "ABCDEF"; });
    EXPECT_EQ(e.m_strMessage, "CIDocData operator=(char): String too long for field");
    EXPECT_EQ(e.m_strFieldName, "FIELD1");
    EXPECT_EQ(e.m_strIDocType, "Not Applicable");
    EXPECT_EQ(f.Text(), "VWXYZ") << "a refused value changes nothing";
    EXPECT_TRUE(f.GuardsIntact());
}

TEST(CIDocData, IntegerAssignmentIsBoundedToTheField) {
    // Integers are written left-aligned and blank-padded; -1234 and 99999 use all five characters,
    // sign included.
    struct Case { int value; const char* text; } fits[] = {{42, "42   "}, {-1234, "-1234"}, {0, "0    "}, {99999, "99999"}};
    for (const Case& c : fits) {
        Field f(5);
        f.value = c.value;
        EXPECT_EQ(f.Text(), c.text) << c.value;
    }
    // 123456 and -12345 need six characters each, one more than the field.
    for (int tooWide : {123456, -12345}) {
        Field f(5, "keep");
        EXPECT_EQ(Raised([&] { f.value = tooWide; }).m_strMessage, "CIDocData operator=(int): Value too large for field");
        EXPECT_EQ(f.Text(), "keep ");
        EXPECT_TRUE(f.GuardsIntact());
    }
    Field small(3);
    // 255 as RFC_INT1 is written as 255, not as a negative number.
    small.value = static_cast<RFC_INT1>(255);
    EXPECT_EQ(small.Text(), "255");
    small.value = static_cast<RFC_INT2>(-12);
    EXPECT_EQ(small.Text(), "-12");
}

TEST(CIDocData, FloatAssignment) {
    struct Case { double value; const char* text; } cases[] = {
        {1.5, "1.5"}, {1234567890123.0, "1.23456789e+12"}, {0.00001, "1e-05"}, {100.0, "100"}, {-0.25, "-0.25"},
    };
    for (const Case& c : cases) {
        Field f(16);
        f.value = c.value;
        EXPECT_EQ(TrimmedTrailingBlanks(f.Text()), c.text) << c.value;
    }
    Field narrow(3);
    // "1234.5" needs six characters in a field of three.
    EXPECT_EQ(Raised([&] { narrow.value = 1234.5; }).m_strMessage,
              "CIDocData operator=(RFC_FLOAT): Value too large for field");
}

TEST(CIDocData, Conversions) {
    EXPECT_EQ(static_cast<int>(Field(5, "  17 ").value), 17);
    // Leading blanks are skipped and reading stops at the first non-digit, here the x.
    EXPECT_EQ(static_cast<int>(Field(6, " -42x1").value), -42);
    EXPECT_EQ(static_cast<int>(Field(4, "    ").value), 0) << "a field without a number reads as 0";
    EXPECT_EQ(static_cast<int>(Field(4, "abc").value), 0);
    // Reading stops at the end of the field, not at the guard behind it.
    EXPECT_EQ(static_cast<int>(Field(2, "12").value), 12);
    // Only the low 16 bits of 70000 survive: 70000 & 0xFFFF is 4464.
    EXPECT_EQ(static_cast<RFC_INT2>(Field(6, "70000").value), static_cast<RFC_INT2>(70000 & 0xFFFF));
    EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(Field(10, " -1.25e2").value), -125.0);
    EXPECT_DOUBLE_EQ(static_cast<RFC_FLOAT>(Field(5, "3.5zz").value), 3.5);
    // Eleven digits exceed int and raise instead of wrapping.
    EXPECT_EQ(Raised([] { (void)static_cast<int>(Field(12, "99999999999").value); }).m_strMessage,
              "CIDocData operator int(): Field value too large for int");
}

TEST(CIDocData, Int1Limits) {
    struct Case { const char* text; bool ok; int value; } cases[] = {
        {"255", true, 255}, {"-256", true, 0}, {"-128", true, 128}, {"-1", true, 255}, {"256", false, 0}, {"-257", false, 0},
    };
    for (const Case& c : cases) {
        Field f(5, c.text);
        if (c.ok) {
            EXPECT_EQ(static_cast<int>(static_cast<RFC_INT1>(f.value)), c.value) << c.text;
        } else {
            const IDOC_ERROR_INFO e = Raised([&] { (void)static_cast<RFC_INT1>(f.value); });
            EXPECT_EQ(e.m_strMessage, "CIDocData operator RFC_INT1(): Field value too large for RFC_INT1") << c.text;
            EXPECT_EQ(e.m_strFieldName, "FIELD1");
        }
    }
}

TEST(CIDocData, GetValue) {
    struct Case { int length; const char* content; const char* value; } cases[] = {
        {3, "E1", "E1"}, {3, "   ", " "}, {5, "A B", "A B"}, {0, "", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(Field(c.length, c.content).value.GetValue(), c.value) << c.content;
    Field f(4, "ab");
    const char* first = f.value.GetValue();
    EXPECT_STREQ(first, "ab");
}

TEST(CIDocData, UnboundValuesRefuseInsteadOfWritingAnywhere) {
    // A default-constructed value has no span, so every read or write raises rather than touching
    // memory.
    CIDocData value;
    EXPECT_EQ(Raised([&] { value = "x"; }).m_strMessage, "CIDocData: the value is not bound to a field");
    EXPECT_EQ(Raised([&] { (void)static_cast<int>(value); }).m_strMessage, "CIDocData: the value is not bound to a field");
    // Binding to a null buffer raises and leaves the value unbound.
    EXPECT_EQ(Raised([&] { value.SetField(nullptr, 0, 4, "CHAR", "F"); }).m_strMessage,
              "CIDocData::SetField: no field to bind to");
    EXPECT_FALSE(value.IsBound());
}

}  // namespace
