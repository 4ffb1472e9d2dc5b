// Field values between SAP's code pages and UTF-8: letters convert both ways, a character the
// target cannot hold and bytes that are no text are reported, never replaced.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "velk/rfc/codepage.h"

namespace {

using velk::rfc::CodePageText;
using Result = CodePageText::Result;

struct Case {
    const char* codePage;
    bool toUtf8;       // SAP's bytes to UTF-8, else UTF-8 to SAP's bytes
    std::string in;
    Result result;
    std::string out;   // the text, or the offending character or byte
};

TEST(CodePage, ConvertsLettersAndReportsWhatCannotBeConverted) {
    const Case cases[] = {
        {"1100", true, "M\xFCller Stra\xDF" "e \xC7\xE0", Result::Ok, "M\xC3\xBCller Stra\xC3\x9F" "e \xC3\x87\xC3\xA0"},
        {"1100", false, "M\xC3\xBCller Stra\xC3\x9F" "e \xC3\x87\xC3\xA0", Result::Ok, "M\xFCller Stra\xDF" "e \xC7\xE0"},
        {"1100", false, "5 \xE2\x82\xAC", Result::NotInCodePage, "\xE2\x82\xAC"},  // the euro sign
        {"1100", false, "\xC5\x81\xC3\xB3" "d\xC5\xBA", Result::NotInCodePage, "\xC5\x81"},
        {"1100", false, "M\xFCller", Result::Invalid, "\xFC"},  // Latin-1 where UTF-8 belongs
        {"1401", false, "\xC5\x81\xC3\xB3" "d\xC5\xBA", Result::Ok, "\xA3\xF3" "d\xBC"},
        {"1401", true, "\xA3\xF3" "d\xBC", Result::Ok, "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {"1160", true, "5 \x80", Result::Ok, "5 \xE2\x82\xAC"},
        {"1160", true, "ab\x81", Result::Invalid, "\x81"},  // a hole of the Windows code page
        {"4110", true, "M\xC3\xBCller", Result::Ok, "M\xC3\xBCller"},
        {"4110", true, "M\xFCller", Result::Invalid, "\xFC"},
        {"1100", true, "plain ASCII", Result::Ok, "plain ASCII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codePage) + (c.toUtf8 ? " to UTF-8: " : " from UTF-8: ") + c.in);
        CodePageText text(c.codePage);
        std::string out, bad;
        const Result r = c.toUtf8 ? text.ToUtf8(c.in, out, bad) : text.FromUtf8(c.in, out, bad);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(r == Result::Ok ? out : bad, c.out);
    }
}

TEST(CodePage, UnknownCodePagesAreRefusedAndCharactersAreNamed) {
    EXPECT_STREQ(velk::rfc::IconvCodePage("1100"), "ISO-8859-1");
    EXPECT_EQ(velk::rfc::IconvCodePage("1234"), nullptr);
    try {
        CodePageText text("1234");
        ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'1234' is not known here (known: 1100, "), std::string::npos) << e.what();
    }
    EXPECT_EQ(velk::rfc::DescribeCharacter("\xC5\x82"), "'\xC5\x82' (U+0142)");
    EXPECT_EQ(velk::rfc::DescribeCharacter("\xE2\x82\xAC"), "'\xE2\x82\xAC' (U+20AC)");
    EXPECT_EQ(velk::rfc::DescribeCharacter("\x81\x9D"), "0x81 0x9d");
    // Widths count characters: "Mü" is two of them, and the third starts behind the ü.
    EXPECT_EQ(velk::rfc::Utf8Length("M\xC3\xBCller"), 6u);
    EXPECT_EQ(velk::rfc::Utf8Offset("M\xC3\xBCller", 2), 3u);
    EXPECT_EQ(velk::rfc::Utf8Offset("M\xC3\xBC", 5), 3u);
}

// Texts that only inform lose the characters that cannot be converted, each alone: a UTF-8
// sequence cut at the end of a field or broken in the middle is one '?', and the rest of the
// text converts as if it were not there.
TEST(CodePage, MarkedTextsMarkEachCharacterAlone) {
    struct Marked {
        const char* codePage;
        bool toUtf8;
        std::string in;
        std::string out;
        std::size_t marks;
        std::string first;
    };
    const Marked cases[] = {
        {"4110", true, "M\xC3\xBCller \xE2\x82", "M\xC3\xBCller ?", 1, "\xE2\x82"},  // the euro sign, cut
        {"4110", true, "\xC5\x81\xFF\xC3\xB3" "d\xF0\x9F\x98", "\xC5\x81?\xC3\xB3" "d?", 2, "\xFF"},
        {"4110", true, "a\xE0\x80z", "a??z", 2, "\xE0"},  // overlong: no start of a character
        {"4110", true, "\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x81\xC3\xB3" "d\xC5\xBA", 0, ""},
        {"1160", true, "ab\x81\x80", "ab?\xE2\x82\xAC", 1, "\x81"},
        {"1401", true, "\xA3\xF3" "d\xBC", "\xC5\x81\xC3\xB3" "d\xC5\xBA", 0, ""},
        {"9999", true, "a\xE4", "a?", 1, "\xE4"},
        {"1100", false, "\xC5\x81 x \xE2\x82\xAC \xC3\xA4", "? x ? \xE4", 2, "\xC5\x81"},
        {"4110", false, "a\xE2\x82", "a?", 1, "\xE2\x82"},
        {"1401", false, "\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xA3\xF3" "d\xBC", 0, ""},
    };
    for (const Marked& c : cases) {
        SCOPED_TRACE(std::string(c.codePage) + (c.toUtf8 ? " to UTF-8: " : " from UTF-8: ") + c.in);
        velk::rfc::Marks marks;
        EXPECT_EQ(c.toUtf8 ? velk::rfc::ToUtf8Marked(c.in, c.codePage, &marks)
                           : velk::rfc::ToSapMarked(c.in, c.codePage, &marks),
                  c.out);
        EXPECT_EQ(marks.count, c.marks);
        EXPECT_EQ(marks.first, c.first);
    }
}

// A prefix of n characters of SAP's text ends behind a whole character, counted as the marked
// conversion counts them; in 4110 a character takes up to 4 bytes.
TEST(CodePage, SapTextIsCutBetweenCharacters) {
    EXPECT_EQ(velk::rfc::BytesPerCharacter("1100"), 1u);
    EXPECT_EQ(velk::rfc::BytesPerCharacter("1401"), 1u);
    EXPECT_EQ(velk::rfc::BytesPerCharacter("4110"), 4u);
    EXPECT_EQ(velk::rfc::BytesPerCharacter("9999"), 0u);
    const std::string grusse = "Gr\xC3\xBC\xC3\x9F" "e J\xC3\xBCrgen";
    EXPECT_EQ(velk::rfc::SapOffset(grusse, "4110", 12), grusse.size());
    EXPECT_EQ(velk::rfc::SapOffset(grusse, "4110", 4), 6u);
    EXPECT_EQ(velk::rfc::SapOffset(grusse, "1100", 4), 4u);
    EXPECT_EQ(velk::rfc::SapOffset("\xF0\x9F\x98\x80\xE2\x82 ab", "4110", 2), 6u);  // the cut euro sign is one
    EXPECT_EQ(velk::rfc::SapOffset("abc", "4110", 5), 3u);
}

}  // namespace
