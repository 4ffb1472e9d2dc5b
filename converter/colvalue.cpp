#include "colvalue.h"

#include "protocol.h"
#include "settings.h"
#include "velk/rfc/codepage.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

const char* const COLVALUE_TOO_LONG = "Column value does not fit its buffer";
const char* const EXPANDED_TOO_LONG = "Expanded text does not fit its buffer";
const char* const SQL_VALUE_NOT_A_NUMBER = "Value outside a quoted literal of the SQL text is not a number";
const char* const SQL_NEGATIVE_AFTER_MINUS = "Negative value after '-' in the SQL text would start a comment";
const char* const SQL_NESTED_COMMENT = "Nested comment in an SQL text with placeholders";
const char* const SQL_VALUE_CHANGES_TEXT = "Value would change the SQL text around it";
const char* const SQL_UNICODE_ESCAPE_CHANGED = "Placeholder in a U&'...' literal whose escape character UESCAPE changes";
const char* const VALUE_HOLDS_NUL = "Value holds a NUL byte";

namespace {

constexpr size_t kPlaceholders = 11;
constexpr std::array<std::string_view, kPlaceholders> kNames = {
    "#DATE14", "#DATE8", "#TIME", "#VALUE", "#IDOCTYP", "#IDOCNUMBER",
    "#IDOCPORT", "#IDOCPARTNER", "#IDOCMESSAGETYP", "#IDOCSEGMENT", "#IDOC_ISNR"};
constexpr int kMaxSteps = 10000;
constexpr size_t kWorkChars = 495;  // the working copy of the template expansion

size_t Chars(std::string_view text) { return velk::rfc::Utf8Length(text); }

using Replacements = std::array<std::string, kPlaceholders>;

// The values of the placeholder table, all from one reading of the clock.
Replacements MakeReplacements(const IDocControlTexts* idoc, const char* value, int n) {
    char now[15];
    FormatTimestamp(now);
    // The last five digits of the IDoc number (all of a shorter one), as in the 16-digit
    // numbers SAP sends.
    long number = 0;
    if (idoc) {
        const std::string& docnum = idoc->number;
        number = std::atol(docnum.substr(docnum.size() > 5 ? docnum.size() - 5 : 0).c_str());
    }
    char isnr[32];
    std::snprintf(isnr, sizeof isnr, "%05ld%04d", number, n);
    const std::string unknown = "??";
    if (idoc)
        for (const std::string* text : {&idoc->idocType, &idoc->number, &idoc->partnerType, &idoc->partner,
                                        &idoc->messageType})
            if (text->find('\0') != std::string::npos) throw VALUE_HOLDS_NUL;
    return {now,
            std::string(now, 8),
            std::string(now + 8, 6),
            value ? value : "",
            idoc ? idoc->idocType : unknown,
            idoc ? idoc->number : unknown,
            idoc ? idoc->partnerType : unknown,
            idoc ? idoc->partner : unknown,
            idoc ? idoc->messageType : unknown,
            std::to_string(n),
            isnr};
}

// Throws EXPANDED_TOO_LONG, saying by how much where the caller asks.
[[noreturn]] void ThrowTooLong(ExpansionOverflow* overflow, size_t chars, size_t limit) {
    if (overflow) *overflow = {chars, limit};
    throw EXPANDED_TOO_LONG;
}

// The text of a buffer of `size` bytes without its outer blanks.
std::string TrimmedText(const char* text, size_t size, ExpansionOverflow* overflow) {
    if (!text) return {};
    size_t length = strnlen(text, size);
    if (length == size) ThrowTooLong(overflow, Chars({text, size}), kExpandTextChars);
    std::string_view s(text, length);
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

void StoreText(char* buffer, const std::string& text) { std::memcpy(buffer, text.c_str(), text.size() + 1); }

// ---- Lexical reading of SQL texts -------------------------------------------------------------

// What a character of an SQL text is part of. An opening or closing delimiter belongs to
// what it delimits.
// A quote that is never closed makes what follows it Unclosed, so a value that would take
// the closing quote away changes the reading even at the end of the text.
enum class Ctx : unsigned char { Code, Literal, EscapeLiteral, UnicodeLiteral, Name, Comment, DollarQuoted, Unclosed };
// PostgreSQL reads a plain '...' with backslash escapes when standard_conforming_strings is
// off (a setting of the server, a database or a role): PostgreSQLLegacy is that reading.
enum class Dialect { SQLite, PostgreSQL, PostgreSQLLegacy };

// Reads `s` as the dialect's tokenizer does, as far as quoting and comments go.
std::vector<Ctx> ReadContexts(std::string_view s, Dialect dialect, bool& nestedComment) {
    const bool pg = dialect != Dialect::SQLite;
    const bool legacy = dialect == Dialect::PostgreSQLLegacy;
    const size_t n = s.size();
    std::vector<Ctx> ctx(n, Ctx::Code);
    auto nameChar = [&](size_t k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80 ||
               (pg && c == '$');
    };
    auto at = [&](size_t k) { return k < n ? s[k] : '\0'; };
    size_t i = 0;
    // Marks from i up to and including the closing delimiter `close` (doubled: escaped).
    auto quoted = [&](Ctx kind, char close, bool backslash) {
        const size_t start = i;
        ctx[i++] = kind;
        while (i < n) {
            char c = s[i];
            ctx[i++] = kind;
            if (backslash && c == '\\') {
                if (i < n) ctx[i++] = kind;
            } else if (c == close) {
                if (at(i) != close || close == ']') return;
                ctx[i++] = kind;
            }
        }
        for (size_t k = start; k < n; ++k) ctx[k] = Ctx::Unclosed;
    };
    while (i < n) {
        char c = s[i];
        if (c == '\'') {
            // A prefix letter counts where it does not end a longer name.
            auto prefixed = [&](size_t at, char letter) {
                return at < n && (s[at] == letter || s[at] == letter + ('a' - 'A')) && (at == 0 || !nameChar(at - 1));
            };
            const bool escapes = pg && i > 0 && prefixed(i - 1, 'E');
            // U&'...': a backslash starts a Unicode escape, but never escapes the quote.
            const bool unicode = pg && i > 1 && s[i - 1] == '&' && prefixed(i - 2, 'U');
            if (unicode)
                quoted(Ctx::UnicodeLiteral, '\'', false);
            else
                quoted(escapes || legacy ? Ctx::EscapeLiteral : Ctx::Literal, '\'', escapes || legacy);
        } else if (c == '"') {
            quoted(Ctx::Name, '"', false);
        } else if (!pg && c == '`') {
            quoted(Ctx::Name, '`', false);
        } else if (!pg && c == '[') {
            quoted(Ctx::Name, ']', false);
        } else if (c == '-' && at(i + 1) == '-') {
            // PostgreSQL ends the comment at a carriage return as well.
            while (i < n && s[i] != '\n' && !(pg && s[i] == '\r')) ctx[i++] = Ctx::Comment;
        } else if (c == '/' && at(i + 1) == '*') {
            ctx[i] = ctx[i + 1] = Ctx::Comment;
            i += 2;
            int depth = 1;
            while (i < n && depth > 0) {
                if (s[i] == '/' && at(i + 1) == '*') {
                    nestedComment = true;
                    if (pg) ++depth;
                    ctx[i++] = Ctx::Comment;
                } else if (s[i] == '*' && at(i + 1) == '/') {
                    --depth;
                    ctx[i++] = Ctx::Comment;
                }
                ctx[i++] = Ctx::Comment;
            }
        } else if (pg && c == '$' && (i == 0 || !nameChar(i - 1))) {
            // $tag$ ... $tag$, the tag empty or a name that does not start with a digit.
            size_t j = i + 1;
            if (j < n && !(s[j] >= '0' && s[j] <= '9'))
                while (j < n && s[j] != '$' && nameChar(j)) ++j;
            if (at(j) == '$') {
                std::string_view tag = s.substr(i, j + 1 - i);
                size_t close = s.find(tag, j + 1);
                size_t end = close == std::string_view::npos ? n : close + tag.size();
                while (i < end) ctx[i++] = Ctx::DollarQuoted;
            } else {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return ctx;
}

// Optional sign, digits and at most one point, with at least one digit.
bool IsNumber(std::string_view v) {
    size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    bool digit = false, point = false;
    for (; i < v.size(); ++i) {
        if (v[i] >= '0' && v[i] <= '9')
            digit = true;
        else if (v[i] == '.' && !point)
            point = true;
        else
            return false;
    }
    return digit;
}

bool IsLiteral(Ctx c) { return c == Ctx::Literal || c == Ctx::EscapeLiteral || c == Ctx::UnicodeLiteral; }

bool InLiteral(Ctx pg, Ctx legacy, Ctx sqlite) { return IsLiteral(pg) && IsLiteral(legacy) && sqlite == Ctx::Literal; }

bool MentionsUescape(std::string_view s) {
    static constexpr std::string_view word = "UESCAPE";
    for (size_t i = 0; i + word.size() <= s.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && (s[i + k] == word[k] || s[i + k] == word[k] + ('a' - 'A'))) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

}  // namespace

void ExpandPlaceholders(char* text, const IDocControlTexts* idoc, const char* value, int n,
                        ExpansionOverflow* overflow) {
    std::string work = TrimmedText(text, kExpandTextSize, overflow);
    if (work.empty()) {
        if (text) text[0] = '\0';
        return;
    }
    Replacements values = MakeReplacements(idoc, value, n);
    int steps = 0;
    for (bool changed = true; changed && steps < kMaxSteps;) {
        changed = false;
        for (size_t p = 0; p < kPlaceholders; ++p) {
            ++steps;
            size_t at = work.find(kNames[p]);
            if (at == std::string::npos) continue;
            work.replace(at, kNames[p].size(), values[p]);
            changed = true;
            if (Chars(work) > kWorkChars) ThrowTooLong(overflow, Chars(work), kWorkChars);
        }
    }
    if (Chars(work) > kExpandTextChars) ThrowTooLong(overflow, Chars(work), kExpandTextChars);
    StoreText(text, work);
}

void ExpandSqlPlaceholders(char* sql, const IDocControlTexts* idoc, const char* value, int n,
                           ExpansionOverflow* overflow) {
    std::string text = TrimmedText(sql, kExpandTextSize, overflow);
    if (text.empty()) {
        if (sql) sql[0] = '\0';
        return;
    }
    struct Occurrence {
        size_t at;
        size_t placeholder;
    };
    std::vector<Occurrence> found;
    for (size_t i = 0; i < text.size();) {
        size_t p = 0;
        while (p < kPlaceholders && text.compare(i, kNames[p].size(), kNames[p]) != 0) ++p;
        if (p == kPlaceholders) {
            ++i;
            continue;
        }
        found.push_back({i, p});
        i += kNames[p].size();
    }
    if (found.empty()) {
        StoreText(sql, text);
        return;
    }

    bool nested = false;
    constexpr Dialect kDialects[] = {Dialect::PostgreSQL, Dialect::PostgreSQLLegacy, Dialect::SQLite};
    std::vector<Ctx> read[3];
    for (int d = 0; d < 3; ++d) read[d] = ReadContexts(text, kDialects[d], nested);
    if (nested) throw SQL_NESTED_COMMENT;
    const std::vector<Ctx>& pg = read[0];

    Replacements values = MakeReplacements(idoc, value, n);
    std::string out;
    std::vector<Ctx> want[3];  // what each character of `out` must be read as
    auto emit = [&](std::string_view part, size_t from) {
        out += part;
        for (int d = 0; d < 3; ++d) want[d].insert(want[d].end(), part.size(), read[d][from]);
    };
    size_t copied = 0;
    for (const Occurrence& o : found) {
        for (size_t k = copied; k < o.at; ++k) emit(std::string_view(text).substr(k, 1), k);
        copied = o.at + kNames[o.placeholder].size();
        const std::string& v = values[o.placeholder];
        if (InLiteral(pg[o.at], read[1][o.at], read[2][o.at])) {
            // UESCAPE would make another character the escape: rare enough to refuse.
            if (pg[o.at] == Ctx::UnicodeLiteral && MentionsUescape(text)) throw SQL_UNICODE_ESCAPE_CHANGED;
            const bool doubleBackslash = pg[o.at] == Ctx::EscapeLiteral || pg[o.at] == Ctx::UnicodeLiteral;
            std::string escaped;
            for (char c : v) {
                if (c == '\'' || (c == '\\' && doubleBackslash)) escaped += c;
                escaped += c;
            }
            emit(escaped, o.at);
        } else {
            if (!IsNumber(v)) throw SQL_VALUE_NOT_A_NUMBER;
            if (v[0] == '-' && !out.empty() && out.back() == '-') throw SQL_NEGATIVE_AFTER_MINUS;
            emit(v, o.at);
        }
    }
    for (size_t k = copied; k < text.size(); ++k) emit(std::string_view(text).substr(k, 1), k);

    // Whatever a value is, the statement around it must read as the administrator wrote it,
    // in each reading: a backslash before a quote, say, is refused for PostgreSQL's legacy one.
    bool ignored = false;
    for (int d = 0; d < 3; ++d)
        if (ReadContexts(out, kDialects[d], ignored) != want[d]) throw SQL_VALUE_CHANGES_TEXT;
    if (Chars(out) > kExpandTextChars) ThrowTooLong(overflow, Chars(out), kExpandTextChars);
    StoreText(sql, out);
}

bool ValueInPlainLiteral(const std::string& sql) {
    static constexpr std::string_view kValue = "#VALUE";
    if (sql.find(kValue) == std::string::npos) return false;
    bool nested = false;
    const std::vector<Ctx> ctx = ReadContexts(sql, Dialect::PostgreSQL, nested);
    for (size_t at = sql.find(kValue); at != std::string::npos; at = sql.find(kValue, at + 1))
        if (ctx[at] == Ctx::Literal) return true;
    return false;
}

void ConvertColumnValue(char* value, const char* format, const IDocControlTexts* idoc, int n,
                        ExpansionOverflow* overflow) {
    if (!format) format = "";
    if (format[0] == '#') {
        const size_t formatBytes = strnlen(format, kColumnValueSize);
        if (formatBytes == kColumnValueSize || Chars({format, formatBytes}) > kColumnValueChars)
            throw COLVALUE_TOO_LONG;
        char text[kExpandTextSize];
        if (formatBytes >= sizeof text) ThrowTooLong(overflow, Chars({format, formatBytes}), kExpandTextChars);
        std::strcpy(text, format);
        ExpandPlaceholders(text, idoc, "XXX", n, overflow);
        std::strcpy(value, text);
        return;
    }
    const size_t length = strnlen(value, kColumnValueSize);
    if (length == kColumnValueSize || Chars({value, length}) > kColumnValueChars) throw COLVALUE_TOO_LONG;
    // The first character, not its first byte: a byte of a longer one is no text.
    const std::string_view ascii39 = g_Settings.m_szAscii39;
    const std::string_view quote = ascii39.substr(0, velk::rfc::Utf8Offset(ascii39, 1));  // empty: quotes stay
    const bool cp = std::strcmp(format, "CP") == 0, comma = std::strcmp(format, "COMMA") == 0,
               point = std::strcmp(format, "POINT") == 0, nonullx = std::strcmp(format, "NONULLX") == 0,
               nonull = std::strcmp(format, "NONULL") == 0;
    bool leading = true;
    size_t zeros = 0;
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char c = value[i];
        if (c == '\'' && !quote.empty()) {
            if (quote.size() > 1) {  // no digit, point or comma
                out += quote;
                leading = false;
                continue;
            }
            c = quote[0];
        }
        if (cp && (c == '.' || c == ','))
            c = c == '.' ? ',' : '.';
        else if (comma && c == '.')
            c = ',';
        else if (point && c == ',')
            c = '.';
        if ((nonull || nonullx) && leading) {
            if (c == '0') {
                c = ' ';
                if (nonull) ++zeros;
            } else {
                leading = false;
            }
        }
        out += c;
    }
    // The quote's replacement keeps the count of characters, so the result fits the buffer.
    StoreText(value, out.substr(zeros));
}
