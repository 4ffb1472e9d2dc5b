#include "velk/rfc/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velk::rfc {
namespace {

struct KnownCodePage {
    const char* sap;
    const char* iconv;
    bool singleByte;
};

// SAP's numbers of the code pages of non-Unicode systems, and 4110 for a Unicode one.
constexpr std::array<KnownCodePage, 8> kCodePages = {{
    {"1100", "ISO-8859-1", true},
    {"1160", "CP1252", true},
    {"1401", "ISO-8859-2", true},
    {"1500", "ISO-8859-5", true},
    {"1610", "ISO-8859-9", true},
    {"1700", "ISO-8859-7", true},
    {"1800", "ISO-8859-8", true},
    {"4110", "UTF-8", false},
}};

const KnownCodePage* Find(std::string_view sap) {
    for (const KnownCodePage& c : kCodePages)
        if (sap == c.sap) return &c;
    return nullptr;
}

bool Ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of the UTF-8 sequence that starts `s`, 0 when it starts none.
std::size_t Utf8Sequence(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > s.size() || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0;
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;  // overlong, surrogate
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;  // overlong, beyond U+10FFFF
    return n;
}

// The bytes at the start of `s` that stand for one character: a whole UTF-8 sequence, else the
// longest start of one that is cut or broken, at least one byte. So a character cut at the end
// of a field, or broken in the middle of a text, is one character, not one per byte.
std::size_t CharacterBytes(std::string_view s) {
    if (s.empty()) return 0;
    if (const std::size_t n = Utf8Sequence(s)) return n;
    const unsigned char c = static_cast<unsigned char>(s[0]);
    const std::size_t need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    std::size_t i = 1;
    for (; i < need && i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1) {
            if (c == 0xE0) low = 0xA0;   // no overlong form
            if (c == 0xED) high = 0x9F;  // no surrogate
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
        }
        if (b < low || b > high) break;
    }
    return i;
}

iconv_t Open(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
    return cd;
}

}  // namespace

struct CodePageText::Descriptors {
    iconv_t toUtf8;
    iconv_t fromUtf8;
    ~Descriptors() {
        iconv_close(toUtf8);
        iconv_close(fromUtf8);
    }
};

const char* IconvCodePage(std::string_view sapCodePage) {
    const KnownCodePage* c = Find(sapCodePage);
    return c ? c->iconv : nullptr;
}

std::string KnownCodePages() {
    std::string list;
    for (const KnownCodePage& c : kCodePages) list += (list.empty() ? "" : ", ") + std::string(c.sap);
    return list;
}

CodePageText::CodePageText(std::string_view sapCodePage) : m_codePage(sapCodePage) {
    const KnownCodePage* c = Find(sapCodePage);
    if (!c)
        throw std::invalid_argument("SAP code page '" + m_codePage + "' is not known here (known: " +
                                    KnownCodePages() + ")");
    m_singleByte = c->singleByte;
    iconv_t to = Open("UTF-8", c->iconv);
    try {
        m_iconv.reset(new Descriptors{to, Open(c->iconv, "UTF-8")});
    } catch (...) {
        iconv_close(to);
        throw;
    }
}

CodePageText::~CodePageText() = default;

namespace {

// Runs `cd` over `in`; on EILSEQ or EINVAL `at` is the offset of the sequence it stopped at.
bool Run(iconv_t cd, std::string_view in, std::string& out, std::size_t& at) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.clear();
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    char buffer[1024];
    while (left > 0) {
        char* dst = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            at = static_cast<std::size_t>(src - in.data());
            return false;
        }
    }
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &room);  // a stateful target's closing bytes
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    return true;
}

}  // namespace

CodePageText::Result CodePageText::ToUtf8(std::string_view sap, std::string& out, std::string& bad) const {
    if (Ascii(sap)) {
        out.assign(sap);
        return Result::Ok;
    }
    std::size_t at = 0;
    if (Run(m_iconv->toUtf8, sap, out, at)) return Result::Ok;
    // iconv stops at the first byte of what it cannot read: in a single-byte code page that
    // byte alone, in UTF-8 the sequence it starts, or that one byte.
    bad.assign(sap.substr(at, 1));
    return Result::Invalid;
}

CodePageText::Result CodePageText::FromUtf8(std::string_view utf8, std::string& out, std::string& bad) const {
    if (Ascii(utf8)) {
        out.assign(utf8);
        return Result::Ok;
    }
    std::size_t at = 0;
    if (Run(m_iconv->fromUtf8, utf8, out, at)) return Result::Ok;
    const std::size_t n = Utf8Sequence(utf8.substr(at));
    bad.assign(utf8.substr(at, n ? n : 1));
    return n ? Result::NotInCodePage : Result::Invalid;
}

std::string DescribeCharacter(std::string_view s) {
    const std::size_t n = Utf8Sequence(s);
    if (n == 0 || n != s.size()) {
        std::string bytes;
        for (unsigned char c : s) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s0x%02x", bytes.empty() ? "" : " ", c);
            bytes += hex;
        }
        return bytes;
    }
    unsigned long cp = static_cast<unsigned char>(s[0]) & (n == 1 ? 0x7F : n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04lX", cp);
    return "'" + std::string(s) + "' (" + code + ")";
}

std::size_t Utf8Length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) {
        const std::size_t n = Utf8Sequence(utf8.substr(i, 4));
        i += n ? n : 1;
    }
    return count;
}

std::size_t Utf8Offset(std::string_view utf8, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < chars && i < utf8.size(); ++k) {
        const std::size_t n = Utf8Sequence(utf8.substr(i, 4));
        i += n ? n : 1;
    }
    return i;
}

std::string PartnerCodePage(RFC_HANDLE handle) {
    RFC_ATTRIBUTES attributes{};
    if (handle == RFC_HANDLE_NULL || RfcGetAttributes(handle, &attributes) != RFC_OK) return kDefaultCodePage;
    std::string codePage(attributes.partner_codepage, strnlen(attributes.partner_codepage, sizeof attributes.partner_codepage));
    while (!codePage.empty() && codePage.back() == ' ') codePage.pop_back();
    return codePage.empty() ? kDefaultCodePage : codePage;
}

namespace {

std::unique_ptr<CodePageText> TextOrNone(std::string_view sapCodePage) {
    if (IconvCodePage(sapCodePage) == nullptr) return nullptr;
    return std::make_unique<CodePageText>(sapCodePage);
}

}  // namespace

std::size_t BytesPerCharacter(std::string_view sapCodePage) {
    const KnownCodePage* c = Find(sapCodePage);
    return !c ? 0 : c->singleByte ? 1 : 4;
}

namespace {

void Mark(std::string& out, std::string_view character, Marks* marks) {
    out += '?';
    if (!marks) return;
    if (marks->count++ == 0) marks->first.assign(character);
}

// The bytes of the character at the start of `sap`: one in a single-byte code page and in one
// not known here.
std::size_t SapCharacterBytes(std::string_view sap, std::string_view sapCodePage) {
    return BytesPerCharacter(sapCodePage) > 1 ? CharacterBytes(sap) : std::min<std::size_t>(1, sap.size());
}

}  // namespace

std::string ToSapMarked(std::string_view utf8, std::string_view sapCodePage, Marks* marks) {
    const std::unique_ptr<CodePageText> text = TextOrNone(sapCodePage);
    std::string out, converted, bad;
    for (std::size_t i = 0; i < utf8.size();) {
        const std::string_view character = utf8.substr(i, CharacterBytes(utf8.substr(i)));
        i += character.size();
        if (static_cast<unsigned char>(character[0]) < 0x80)
            out += character;
        else if (text && text->FromUtf8(character, converted, bad) == CodePageText::Result::Ok)
            out += converted;
        else
            Mark(out, character, marks);
    }
    return out;
}

std::string ToUtf8Marked(std::string_view sap, std::string_view sapCodePage, Marks* marks) {
    const std::unique_ptr<CodePageText> text = TextOrNone(sapCodePage);
    std::string out, converted, bad;
    if (text && text->ToUtf8(sap, out, bad) == CodePageText::Result::Ok) return out;
    // Character by character, so that one that is no text costs that character alone.
    out.clear();
    for (std::size_t i = 0; i < sap.size();) {
        const std::string_view character = sap.substr(i, SapCharacterBytes(sap.substr(i), sapCodePage));
        i += character.size();
        if (static_cast<unsigned char>(character[0]) < 0x80)
            out += character;
        else if (text && text->ToUtf8(character, converted, bad) == CodePageText::Result::Ok)
            out += converted;
        else
            Mark(out, character, marks);
    }
    return out;
}

std::size_t SapOffset(std::string_view sap, std::string_view sapCodePage, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < sap.size(); ++k) i += SapCharacterBytes(sap.substr(i), sapCodePage);
    return i;
}

}  // namespace velk::rfc
