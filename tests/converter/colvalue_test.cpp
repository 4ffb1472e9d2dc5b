#include "colvalue.h"

#include "settings.h"
#include "velk/clock.h"
#include "velktest/timezone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::time_t kNow = 1204466589;  // 2008-03-02 14:03:09 UTC

const IDocControlTexts kIDoc = {"ZVKORD01", "0000000000123456", "LS", "DEMOCLNT", "ZVKORD"};

IDocControlTexts WithNumber(const char* number) {
    IDocControlTexts idoc = kIDoc;
    idoc.number = number;
    return idoc;
}
IDocControlTexts WithPartner(const char* partner) {
    IDocControlTexts idoc = kIDoc;
    idoc.partner = partner;
    return idoc;
}

// At a fixed UTC time; ASCII39 "#" unless a case says otherwise.
class ColumnValue : public testing::Test {
protected:
    void SetUp() override { CopySetting(g_Settings.m_szAscii39, "#"); }
    void TearDown() override { CopySetting(g_Settings.m_szAscii39, ""); }

    velktest::ScopedTimeZone m_utc{"UTC"};
    velk::FakeClock m_clock{kNow};
    velk::ScopedClock m_scoped{m_clock};
};

// The text a call throws, or "" when it returns.
template <typename F>
std::string Thrown(F f) {
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

struct ConvertCase {
    const char* value;
    const char* format;
    std::optional<IDocControlTexts> idoc;
    int n;
    const char* expected;
    const char* ascii39 = "#";
};

TEST_F(ColumnValue, ConvertsByFormatAndTemplate) {
    const std::vector<ConvertCase> cases = {
        {"001,50", "NONULL", {}, 0, "1,50"},
        {"001,50", "NONULLX", {}, 0, "  1,50"},
        {"001,50", "POINT", {}, 0, "001.50"},
        {"001,50", "CP", {}, 0, "001.50"},
        {"1.234,5", "CP", {}, 0, "1,234.5"},
        {"1.234,5", "COMMA", {}, 0, "1,234,5"},
        {"000", "NONULL", {}, 0, ""},
        {"000", "NONULLX", {}, 0, "   "},
        {"0,05", "NONULL", {}, 0, ",05"},
        {"1.5", "cp", {}, 0, "1.5"},  // keywords are compared with case
        {"O'Neil", "", {}, 0, "O#Neil"},
        {"O'Neil", "CP", {}, 0, "O#Neil"},
        {"O'Neil", "NONULL", {}, 0, "O#Neil"},
        {"O'Neil", nullptr, {}, 0, "O#Neil"},
        {"O'Neil", "", {}, 0, "O*Neil", "*+"},
        {"O'Neil", "", {}, 0, "O'Neil", ""},  // no replacement character: the value stays whole
        // ASCII39's first character, not its first byte, whatever its length in UTF-8.
        {"O'Neil", "", {}, 0, "O\u00B4Neil", "\u00B4"},
        {"O'Neil", "CP", {}, 0, "O\u2019Neil", "\u2019x"},
        {"O'Neil", "", {}, 0, "O\u00E9Neil", "\u00E9\u00B4"},
        {"'0'1,5", "NONULL", {}, 0, "\U0001D11E0\U0001D11E1,5", "\U0001D11E"},
        {"0'0", "NONULLX", {}, 0, " \u00B40", "\u00B4"},
        {"'0'1", "NONULL", {}, 0, "#0#1"},
        {"anything", "#DATE8", {}, 0, "20080302"},
        {"anything", "#VALUE", {}, 0, "XXX"},
        {"anything", "#ABC", {}, 0, "#ABC"},
        {"anything", "#DATE14 #TIME #IDOCSEGMENT", {}, 12, "20080302140309 140309 12"},
        {"anything", "#TIME  ", {}, 0, "140309"},
        {"anything", " #TIME", {}, 0, "anything"},  // not a template: it does not begin with #
        {"anything", "#TIME#TIME#TIME", {}, 0, "140309140309140309"},
        {"anything", "#IDOCTYP/#IDOCNUMBER/#IDOCPORT/#IDOCPARTNER/#IDOCMESSAGETYP", kIDoc, 0,
         "ZVKORD01/0000000000123456/LS/DEMOCLNT/ZVKORD"},
        {"anything", "#IDOCTYP #IDOCPARTNER #IDOC_ISNR", {}, 7, "?? ?? 000000007"},
        {"anything", "#IDOC_ISNR", kIDoc, 7, "234560007"},
        {"anything", "#IDOC_ISNR", WithNumber("12345"), 3, "123450003"},
        {"anything", "#IDOC_ISNR", WithNumber("42"), 3, "000420003"},
        // A template's replacements are expanded again; a value that repeats itself ends
        // at the step limit.
        {"anything", "#IDOCPARTNER", WithPartner("#IDOCTYP"), 0, "ZVKORD01"},
        {"anything", "#IDOCPARTNER", WithPartner("#IDOCPARTNER"), 0, "#IDOCPARTNER"},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + (c.format ? c.format : "(null)"));
        CopySetting(g_Settings.m_szAscii39, c.ascii39);
        char value[kColumnValueSize] = {};
        std::strcpy(value, c.value);
        ConvertColumnValue(value, c.format, c.idoc ? &*c.idoc : nullptr, c.n);
        EXPECT_STREQ(value, c.expected);
    }
}

TEST_F(ColumnValue, ExpansionsThatDoNotFitAreRefusedNotCut) {
    std::string dates;
    for (int i = 0; i < 19; ++i) dates += "#DATE14";  // 19 * 14 = 266 characters
    IDocControlTexts growing = WithPartner("x#IDOCPARTNER");
    struct {
        std::string format;
        const IDocControlTexts* idoc;
    } cases[] = {{dates, nullptr}, {"#IDOCPARTNER", &growing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        char value[kColumnValueSize] = "kept";
        EXPECT_EQ(Thrown([&] { ConvertColumnValue(value, c.format.c_str(), c.idoc, 0); }), EXPANDED_TOO_LONG);
        EXPECT_STREQ(value, "kept");
    }

    char text[kExpandTextSize] = "#VALUE";
    EXPECT_EQ(Thrown([&] { ExpandPlaceholders(text, nullptr, "1#VALUE", 0); }), EXPANDED_TOO_LONG);
    EXPECT_STREQ(text, "#VALUE");

    char full[kColumnValueSize];
    std::memset(full, '1', sizeof full);  // no terminator within the buffer
    EXPECT_EQ(Thrown([&] { ConvertColumnValue(full, "NONULL", nullptr, 0); }), COLVALUE_TOO_LONG);

    char blanks[kExpandTextSize] = "    ";
    ExpandPlaceholders(blanks, nullptr, "v", 0);
    EXPECT_STREQ(blanks, "");
}

struct SqlCase {
    const char* sql;
    const char* value;
    const char* expected;  // or the refusal text
    const IDocControlTexts* idoc = &kIDoc;
};

// n times a character given as UTF-8.
std::string Repeat(const std::string& character, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += character;
    return out;
}

TEST_F(ColumnValue, ExpansionsAtTheirBuffersEdge) {
    // The expanded text is 254 characters, or one more; characters, whatever their length in
    // UTF-8 (Cyrillic two bytes, the clef four).
    for (const std::string letter : {"v", "\u0436", "\U0001D11E"}) {
        for (const size_t length : {kExpandTextChars, kExpandTextChars + 1}) {
            SCOPED_TRACE(letter + " " + std::to_string(length));
            const bool fits = length <= kExpandTextChars;
            const std::string prefix = "SELECT '", suffix = "'";
            const std::string value = Repeat(letter, length - prefix.size() - suffix.size());
            char sql[kExpandTextSize] = "SELECT '#VALUE'";
            const std::string thrown = Thrown([&] { ExpandSqlPlaceholders(sql, &kIDoc, value.c_str(), 0); });
            EXPECT_EQ(thrown, fits ? "" : EXPANDED_TOO_LONG);
            EXPECT_EQ(std::string(sql), fits ? prefix + value + suffix : "SELECT '#VALUE'");

            const std::string plain = Repeat(letter, length);
            char text[kExpandTextSize] = "#VALUE";
            EXPECT_EQ(Thrown([&] { ExpandPlaceholders(text, &kIDoc, plain.c_str(), 0); }),
                      fits ? "" : EXPANDED_TOO_LONG);
            EXPECT_EQ(std::string(text), fits ? plain : "#VALUE");
        }
    }
    // A value of 255 characters is converted whatever its bytes, also where each quote
    // becomes a character of four bytes; one character more is refused.
    CopySetting(g_Settings.m_szAscii39, "\U0001D11E");
    for (const std::string letter : {"\u0436", "'"}) {
        for (const size_t length : {kColumnValueChars, kColumnValueChars + 1}) {
            SCOPED_TRACE(letter + " " + std::to_string(length));
            const std::string original = Repeat(letter, length);
            char value[kColumnValueSize] = {};
            std::memcpy(value, original.data(), std::min(original.size(), sizeof value - 1));
            const std::string thrown = Thrown([&] { ConvertColumnValue(value, "CP", nullptr, 0); });
            if (length > kColumnValueChars) {
                EXPECT_EQ(thrown, COLVALUE_TOO_LONG);
            } else {
                EXPECT_EQ(thrown, "");
                EXPECT_EQ(std::string(value), Repeat(letter == "'" ? "\U0001D11E" : letter, length));
            }
        }
    }
    // The working copy of a template holds 495 characters: a replacement that makes it that
    // long is expanded on (here down to 253 characters), one character more is refused.
    std::string segments;
    for (int i = 0; i < 22; ++i) segments += "#IDOCSEGMENT";
    for (const size_t x : {size_t{231}, size_t{232}}) {
        SCOPED_TRACE(x);
        const IDocControlTexts idoc = WithPartner((segments + std::string(x, 'x')).c_str());
        char text[kExpandTextSize] = "#IDOCPARTNER";
        ExpansionOverflow overflow;
        const std::string thrown = Thrown([&] { ExpandPlaceholders(text, &idoc, "", 1, &overflow); });
        if (x == 231) {
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(std::string(text), std::string(22, '1') + std::string(x, 'x'));
        } else {
            EXPECT_EQ(thrown, EXPANDED_TOO_LONG);
            // Named with the working text's limit, not the result's.
            EXPECT_EQ(overflow.chars, 496u);
            EXPECT_EQ(overflow.limit, 495u);
        }
    }
}

TEST_F(ColumnValue, SqlPlaceholdersCannotChangeTheStatement) {
    IDocControlTexts quotePartner = WithPartner("O'Brien");
    IDocControlTexts backslashPartner = WithPartner("\\'OR 1=1--");
    IDocControlTexts nulPartner = kIDoc;
    nulPartner.partner = std::string("AB\0C", 4);
    std::string longValue(250, 'v');
    std::string quotes(130, '\'');
    const std::vector<SqlCase> cases = {
        // Inside a literal: quotes doubled, nothing expanded again.
        {"DELETE FROM demo_item WHERE docnum = '#VALUE'", "0000000000123456",
         "DELETE FROM demo_item WHERE docnum = '0000000000123456'"},
        {"DELETE FROM t WHERE a = '#VALUE'", "O'Neil", "DELETE FROM t WHERE a = 'O''Neil'"},
        {"DELETE FROM t WHERE a = '#VALUE'", "x'); DROP TABLE demo_item;--",
         "DELETE FROM t WHERE a = 'x''); DROP TABLE demo_item;--'"},
        {"DELETE FROM t WHERE a = '#VALUE'", "#IDOCTYP", "DELETE FROM t WHERE a = '#IDOCTYP'"},
        {"SELECT '#VALUE#VALUE'", "1#VALUE", "SELECT '1#VALUE1#VALUE'"},
        {"SELECT 'it''s #VALUE'", "x'y", "SELECT 'it''s x''y'"},
        {"SELECT '#IDOCPARTNER', '#IDOCTYP'", "", "SELECT 'O''Brien', 'ZVKORD01'", &quotePartner},
        {"SELECT '#IDOCTYP', '#IDOCPARTNER'", "", "SELECT '?\?', '?\?'", nullptr},
        {"SELECT E'#VALUE'", "a\\'b", "SELECT E'a\\\\''b'"},
        {"  DELETE FROM t WHERE d = '#DATE8'  ", "", "DELETE FROM t WHERE d = '20080302'"},
        // Outside a literal: numbers only.
        {"DELETE FROM t WHERE n = #VALUE", "42", "DELETE FROM t WHERE n = 42"},
        {"DELETE FROM t WHERE n = #VALUE", "-4.5", "DELETE FROM t WHERE n = -4.5"},
        {"DELETE FROM t WHERE n = #VALUE", "+.5", "DELETE FROM t WHERE n = +.5"},
        {"DELETE FROM t WHERE n = #IDOCNUMBER", "", "DELETE FROM t WHERE n = 0000000000123456"},
        {"DELETE FROM t WHERE n = 10-#VALUE", "5", "DELETE FROM t WHERE n = 10-5"},
        {"DELETE FROM t WHERE n = 10 - #VALUE", "-5", "DELETE FROM t WHERE n = 10 - -5"},
        {"DELETE FROM t WHERE n = #VALUE", "1 OR 1=1", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = #VALUE", "", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = #VALUE", "NULL", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = #VALUE", "1.2.3", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = #VALUE", "0x10", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = #IDOCTYP", "", SQL_VALUE_NOT_A_NUMBER},
        {"DELETE FROM t WHERE n = 10-#VALUE", "-5", SQL_NEGATIVE_AFTER_MINUS},
        // Names and comments are not literals.
        {"SELECT \"#VALUE\" FROM t", "x", SQL_VALUE_NOT_A_NUMBER},
        {"SELECT 1 -- '#VALUE'", "x", SQL_VALUE_NOT_A_NUMBER},
        {"SELECT 1 /* '#VALUE' */", "x", SQL_VALUE_NOT_A_NUMBER},
        {"SELECT 1 -- '#VALUE'", "7", "SELECT 1 -- '7'"},
        // A literal only where both databases read one.
        {"SELECT [a'] , '#VALUE'", "x", SQL_VALUE_NOT_A_NUMBER},   // SQLite: a name in brackets
        {"SELECT $$ ' $$, '#VALUE'", "x", SQL_VALUE_NOT_A_NUMBER},  // PostgreSQL: dollar quotes
        {"SELECT [a'] , '#VALUE'", "5", "SELECT [a'] , '5'"},
        {"SELECT 1 /* /* */ '#VALUE' */", "5", SQL_NESTED_COMMENT},
        {"SELECT $a#VALUE$ FROM t", "5", SQL_VALUE_CHANGES_TEXT},  // "$a5$" would open a dollar quote
        // PostgreSQL ends a -- comment at a carriage return: what follows is code there.
        {"SELECT 1 --\r'\n, '#VALUE'", "x) OR 1=1 --", SQL_VALUE_NOT_A_NUMBER},
        // With standard_conforming_strings off PostgreSQL reads '...' with backslash escapes:
        // a backslash that would escape the closing quote is refused; others stay as they are.
        {"DELETE FROM t WHERE k = '#VALUE'", "\\' OR 1=1 --", SQL_VALUE_CHANGES_TEXT},
        {"DELETE FROM t WHERE k = '#VALUE'", "C:\\temp\\", SQL_VALUE_CHANGES_TEXT},
        {"DELETE FROM t WHERE k = '#IDOCPARTNER'", "", SQL_VALUE_CHANGES_TEXT, &backslashPartner},
        {"DELETE FROM t WHERE k = '#VALUE'", "C:\\temp\\x", "DELETE FROM t WHERE k = 'C:\\temp\\x'"},
        // In U&'...' a backslash starts an escape: doubled, so it stays data.
        {"SELECT U&'#VALUE'", "a\\0041", "SELECT U&'a\\\\0041'"},
        {"SELECT u&'#VALUE'", "a\\", "SELECT u&'a\\\\'"},
        {"SELECT xU&'#VALUE'", "a\\b", "SELECT xU&'a\\b'"},  // a name xU, then & and a plain literal
        {"SELECT U&'#VALUE' UESCAPE '!'", "x", SQL_UNICODE_ESCAPE_CHANGED},
        // A NUL would end the statement inside the value.
        {"SELECT '#IDOCPARTNER'", "", VALUE_HOLDS_NUL, &nulPartner},
        // Refused rather than cut.
        {"SELECT '#VALUE'", longValue.c_str(), EXPANDED_TOO_LONG},
        {"SELECT '#VALUE'", quotes.c_str(), EXPANDED_TOO_LONG},
        // Nothing to substitute: the text as written.
        {"DELETE FROM t WHERE a = 'b'", "x", "DELETE FROM t WHERE a = 'b'"},
        {"   ", "x", ""},
    };
    for (const SqlCase& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + " <- " + c.value);
        char sql[kExpandTextSize] = {};
        std::strcpy(sql, c.sql);
        std::string thrown = Thrown([&] { ExpandSqlPlaceholders(sql, c.idoc, c.value, 3); });
        if (thrown.empty()) {
            EXPECT_STREQ(sql, c.expected);
        } else {
            EXPECT_EQ(thrown, c.expected);
            EXPECT_STREQ(sql, c.sql) << "a refused text stays as it was";
        }
    }
}

}  // namespace
