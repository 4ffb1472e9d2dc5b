#pragma once
// Column value conversion and placeholder expansion, shared by the converter and the sender.
//
// Refusals are thrown as the texts below; the buffer is then left as it was.
#include <cstddef>
#include <string>

// The texts of an IDoc's control record that the IDoc placeholders read, without trailing
// blanks. A caller without an IDoc passes none, and those placeholders give "??".
struct IDocControlTexts {
    std::string idocType;     // IDOCTYP: #IDOCTYP
    std::string number;       // DOCNUM: #IDOCNUMBER, #IDOC_ISNR
    std::string partnerType;  // SNDPRT: #IDOCPORT
    std::string partner;      // SNDPRN: #IDOCPARTNER
    std::string messageType;  // MESTYP: #IDOCMESSAGETYP
};

// Limits count characters; the buffers hold them as UTF-8, up to 4 bytes each.
constexpr size_t kUtf8CharBytes = 4;
constexpr size_t kColumnValueChars = 255;  // a value of ConvertColumnValue
constexpr size_t kExpandTextChars = 254;   // the result of both expansions
constexpr size_t kColumnValueSize = kColumnValueChars * kUtf8CharBytes + 1;
constexpr size_t kExpandTextSize = kExpandTextChars * kUtf8CharBytes + 1;

// Where an expansion was refused as EXPANDED_TOO_LONG: the characters of the text that did
// not fit (as far as the expansion got) and the limit it passed, kExpandTextChars for a result
// or 495 for the working text of a template.
struct ExpansionOverflow {
    size_t chars = 0;
    size_t limit = 0;
};

// Rewrites `value` (a buffer of kColumnValueSize, at most kColumnValueChars characters) by
// `format`: "CP", "COMMA", "POINT", "NONULLX", "NONULL", anything else (also empty or null)
// only the quote replacement by the first character (of UTF-8) of ASCII39 (none when ASCII39
// is empty); a format beginning with '#' is a template whose expansion replaces the value,
// with #VALUE giving "XXX". `n` is the segment counter of #IDOCSEGMENT and #IDOC_ISNR.
// On EXPANDED_TOO_LONG, `overflow` (when given) says by how much.
void ConvertColumnValue(char* value, const char* format, const IDocControlTexts* idoc, int n,
                        ExpansionOverflow* overflow = nullptr);

// Expands the placeholders of a template in `text` (a buffer of kExpandTextSize; the result
// at most kExpandTextChars characters) after trimming it: repeated sweeps in table order, so
// a replacement that holds a placeholder is expanded too. The result is data, never SQL.
void ExpandPlaceholders(char* text, const IDocControlTexts* idoc, const char* value, int n,
                        ExpansionOverflow* overflow = nullptr);

// Expands the placeholders of an administrator's SQL statement in `sql` (a buffer of
// kExpandTextSize) after trimming it, so that no substituted value can change what the
// statement does: one pass, replacements are never expanded again; inside a quoted literal
// every ' of the value is doubled (and every \ in a PostgreSQL E'' or U&'' literal);
// anywhere else (code, "names", comments) the value must be a number, and a negative one may
// not follow a '-'. A placeholder counts as inside a literal only where SQLite and
// PostgreSQL, with standard_conforming_strings on and off, all read one, and the expanded
// text must read around each value as before in all three.
void ExpandSqlPlaceholders(char* sql, const IDocControlTexts* idoc, const char* value, int n,
                           ExpansionOverflow* overflow = nullptr);

// Whether #VALUE stands inside a plain '...' literal of the statement (not E'...' or U&'...'),
// where a value with a backslash before the closing quote is refused.
bool ValueInPlainLiteral(const std::string& sql);

extern const char* const COLVALUE_TOO_LONG;         // a value not terminated within its buffer
extern const char* const EXPANDED_TOO_LONG;         // the expansion would not fit its buffer
extern const char* const SQL_VALUE_NOT_A_NUMBER;    // a value outside a literal
extern const char* const SQL_NEGATIVE_AFTER_MINUS;  // "10-#VALUE" with -5 would start a comment
extern const char* const SQL_NESTED_COMMENT;        // read differently by SQLite and PostgreSQL
extern const char* const SQL_VALUE_CHANGES_TEXT;    // a value that would alter the text around it
extern const char* const SQL_UNICODE_ESCAPE_CHANGED;  // U&'...' with UESCAPE: the escape is not '\'
extern const char* const VALUE_HOLDS_NUL;           // an IDoc text that would end early
