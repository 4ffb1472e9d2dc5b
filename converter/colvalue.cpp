#include "colvalue.h"

#include "protocol.h"
#include "settings.h"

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

namespace {

constexpr size_t kPlaceholders = 11;
constexpr std::array<std::string_view, kPlaceholders> kNames = {
    "#DATE14", "#DATE8", "#TIME", "#VALUE", "#IDOCTYP", "#IDOCNUMBER",
    "#IDOCPORT", "#IDOCPARTNER", "#IDOCMESSAGETYP", "#IDOCSEGMENT", "#IDOC_ISNR"};
constexpr int kMaxSteps = 10000;
constexpr size_t kWorkSize = 496;  // the working copy of the template expansion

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

// The text of a buffer of `size` characters without its outer blanks.
std::string TrimmedText(const char* text, size_t size, const char* tooLong) {
    if (!text) return {};
    size_t length = strnlen(text, size);
    if (length == size) throw tooLong;
    std::string_view s(text, length);
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

void StoreText(char* buffer, const std::string& text) { std::memcpy(buffer, text.c_str(), text.size() + 1); }

// ---- Lexical reading of SQL texts -------------------------------------------------------------

// What a character of an SQL text is part of. An opening or closing delimiter belongs to
// what it delimits.
enum class Ctx : unsigned char { Code, Literal, EscapeLiteral, Name, Comment, DollarQuoted };
enum class Dialect { SQLite, PostgreSQL };

// Reads `s` as the dialect's tokenizer does, as far as quoting and comments go.
std::vector<Ctx> ReadContexts(std::string_view s, Dialect dialect, bool& nestedComment) {
    const bool pg = dialect == Dialect::PostgreSQL;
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
    };
    while (i < n) {
        char c = s[i];
        if (c == '\'') {
            bool escapes = pg && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !nameChar(i - 2));
            quoted(escapes ? Ctx::EscapeLiteral : Ctx::Literal, '\'', escapes);
        } else if (c == '"') {
            quoted(Ctx::Name, '"', false);
        } else if (!pg && c == '`') {
            quoted(Ctx::Name, '`', false);
        } else if (!pg && c == '[') {
            quoted(Ctx::Name, ']', false);
        } else if (c == '-' && at(i + 1) == '-') {
            while (i < n && s[i] != '\n') ctx[i++] = Ctx::Comment;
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

bool InLiteral(Ctx pg, Ctx sqlite) {
    return (pg == Ctx::Literal || pg == Ctx::EscapeLiteral) && sqlite == Ctx::Literal;
}

}  // namespace

void ExpandPlaceholders(char* text, const IDocControlTexts* idoc, const char* value, int n) {
    std::string work = TrimmedText(text, kExpandTextSize, EXPANDED_TOO_LONG);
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
            if (work.size() >= kWorkSize) throw EXPANDED_TOO_LONG;
        }
    }
    if (work.size() >= kExpandTextSize) throw EXPANDED_TOO_LONG;
    StoreText(text, work);
}

void ExpandSqlPlaceholders(char* sql, const IDocControlTexts* idoc, const char* value, int n) {
    std::string text = TrimmedText(sql, kExpandTextSize, EXPANDED_TOO_LONG);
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
    const std::vector<Ctx> pg = ReadContexts(text, Dialect::PostgreSQL, nested);
    const std::vector<Ctx> lite = ReadContexts(text, Dialect::SQLite, nested);
    if (nested) throw SQL_NESTED_COMMENT;

    Replacements values = MakeReplacements(idoc, value, n);
    std::string out;
    std::vector<Ctx> wantPg, wantLite;  // what each character of `out` must be read as
    auto emit = [&](std::string_view part, Ctx p, Ctx l) {
        out += part;
        wantPg.insert(wantPg.end(), part.size(), p);
        wantLite.insert(wantLite.end(), part.size(), l);
    };
    size_t copied = 0;
    for (const Occurrence& o : found) {
        for (size_t k = copied; k < o.at; ++k) emit(std::string_view(text).substr(k, 1), pg[k], lite[k]);
        copied = o.at + kNames[o.placeholder].size();
        const std::string& v = values[o.placeholder];
        if (InLiteral(pg[o.at], lite[o.at])) {
            std::string escaped;
            for (char c : v) {
                if (c == '\'' || (c == '\\' && pg[o.at] == Ctx::EscapeLiteral)) escaped += c;
                escaped += c;
            }
            emit(escaped, pg[o.at], lite[o.at]);
        } else {
            if (!IsNumber(v)) throw SQL_VALUE_NOT_A_NUMBER;
            if (v[0] == '-' && !out.empty() && out.back() == '-') throw SQL_NEGATIVE_AFTER_MINUS;
            emit(v, pg[o.at], lite[o.at]);
        }
    }
    for (size_t k = copied; k < text.size(); ++k) emit(std::string_view(text).substr(k, 1), pg[k], lite[k]);

    // Whatever a value is, the statement around it must read as the administrator wrote it.
    bool ignored = false;
    if (ReadContexts(out, Dialect::PostgreSQL, ignored) != wantPg || ReadContexts(out, Dialect::SQLite, ignored) != wantLite)
        throw SQL_VALUE_CHANGES_TEXT;
    if (out.size() >= kExpandTextSize) throw EXPANDED_TOO_LONG;
    StoreText(sql, out);
}

void ConvertColumnValue(char* value, const char* format, const IDocControlTexts* idoc, int n) {
    if (!format) format = "";
    if (format[0] == '#') {
        if (strnlen(format, kColumnValueSize) == kColumnValueSize) throw COLVALUE_TOO_LONG;
        char text[kColumnValueSize];
        std::strcpy(text, format);
        ExpandPlaceholders(text, idoc, "XXX", n);
        std::strcpy(value, text);
        return;
    }
    size_t length = strnlen(value, kColumnValueSize);
    if (length == kColumnValueSize) throw COLVALUE_TOO_LONG;
    const char quote = g_Settings.m_szAscii39[0];  // none: quotes stay
    const bool cp = std::strcmp(format, "CP") == 0, comma = std::strcmp(format, "COMMA") == 0,
               point = std::strcmp(format, "POINT") == 0, nonullx = std::strcmp(format, "NONULLX") == 0,
               nonull = std::strcmp(format, "NONULL") == 0;
    bool leading = true;
    size_t zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        char& c = value[i];
        if (c == '\'' && quote != '\0') c = quote;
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
    }
    if (zeros > 0) std::memmove(value, value + zeros, length - zeros + 1);
}
