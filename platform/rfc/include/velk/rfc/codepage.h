#pragma once
// SAP's code pages and the conversion of field values between one of them and UTF-8, the
// text of the database side. The library itself passes every value as the bytes it is given:
// converting is the business of whoever puts text into a field or takes it out.
#include <memory>
#include <string>
#include <string_view>

#include "rfcapi.h"

namespace velk::rfc {

// What a system that says nothing about its code page is taken to use: ISO 8859-1, the code
// page of a non-Unicode system.
inline constexpr const char* kDefaultCodePage = "1100";

// The iconv name of an SAP code page ("1100" gives "ISO-8859-1"); nullptr for one not known here.
const char* IconvCodePage(std::string_view sapCodePage);
// "1100, 1160, 1401, 4110", for error texts.
std::string KnownCodePages();
// SAP's code page of a connection: what the partner told at the logon, else kDefaultCodePage.
std::string PartnerCodePage(RFC_HANDLE handle);

// Converts between one SAP code page and UTF-8 with iconv: never a replacement character,
// never a character left out. One object per thread at a time.
class CodePageText {
public:
    enum class Result {
        Ok,
        NotInCodePage,  // a character the target cannot hold (`bad` is the character, as UTF-8)
        Invalid,        // bytes that are no text of the source (`bad` is them, raw)
    };

    // std::invalid_argument for a code page IconvCodePage does not know.
    explicit CodePageText(std::string_view sapCodePage);
    ~CodePageText();
    CodePageText(const CodePageText&) = delete;
    CodePageText& operator=(const CodePageText&) = delete;

    const std::string& CodePage() const { return m_codePage; }
    // Whether every character is one byte in SAP's code page, so that a field's width in
    // characters is its width in bytes.
    bool SingleByte() const { return m_singleByte; }

    // SAP's bytes as UTF-8.
    Result ToUtf8(std::string_view sap, std::string& out, std::string& bad) const;
    // UTF-8 as SAP's bytes.
    Result FromUtf8(std::string_view utf8, std::string& out, std::string& bad) const;

private:
    struct Descriptors;
    std::string m_codePage;
    bool m_singleByte = true;
    std::unique_ptr<Descriptors> m_iconv;
};

// The most bytes one character takes in SAP's code page: 1 in the single-byte ones, 4 in
// 4110 (UTF-8); 0 for a code page not known here.
std::size_t BytesPerCharacter(std::string_view sapCodePage);

// What a marked conversion wrote as '?': how many characters, and the first of them as it was.
struct Marks {
    std::size_t count = 0;
    std::string first;
};

// For texts that only inform (a failure's text, a result file), never a field's value: a
// character the target cannot hold, or bytes that are no text of the source, become '?', one
// for each such character alone (a cut or broken UTF-8 sequence is one); the rest converts. A
// code page not known here keeps ASCII only.
std::string ToSapMarked(std::string_view utf8, std::string_view sapCodePage, Marks* marks = nullptr);
std::string ToUtf8Marked(std::string_view sap, std::string_view sapCodePage, Marks* marks = nullptr);
// The byte offset of character `n` of a text in SAP's code page, characters counted as
// ToUtf8Marked counts them (its size when it has fewer), so that a prefix of n characters
// is never cut inside one.
std::size_t SapOffset(std::string_view sap, std::string_view sapCodePage, std::size_t n);

// How a character or a byte sequence is shown in an error text: 'ł' (U+0142), or the bytes
// as 0x81 0x9D when they are no UTF-8.
std::string DescribeCharacter(std::string_view utf8OrBytes);
// The number of characters of a UTF-8 text; a byte that starts no character counts as one.
std::size_t Utf8Length(std::string_view utf8);
// The byte offset of character `n` of a UTF-8 text (its size when it has fewer).
std::size_t Utf8Offset(std::string_view utf8, std::size_t n);

}  // namespace velk::rfc
