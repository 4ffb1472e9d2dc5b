// Each frame kind against bytes written out here from docs/rfc-protocol.md: a codec change
// that breaks the documented format fails even though sapsim and the library share the codec.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "velk/rfc/frame.h"
#include "velk/rfc/messages.h"

namespace {

using namespace velk::rfc;
using namespace std::string_literals;

// u32 little-endian payload length | u8 kind | payload
std::string Framed(unsigned char kind, const std::string& payload) {
    // Writes the payload length low byte first, so a 300-byte payload gives 0x2C 0x01 0x00 0x00
    // and then the kind byte; because it is built by hand and not with EncodeHeader, a change in
    // the codec's header makes the golden and encoded bytes differ.
    const std::size_t n = payload.size();
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF),
                       static_cast<char>(kind)} +
           payload;
}

// Only sysid and release are set, so the other six of the eight short texts stay empty and appear
// in kAttributes as one zero length byte each, while "VLK" and "46C" each carry a length byte of
// 3.
Attributes SomeAttributes() {
    Attributes a;
    a.sysid = "VLK";
    a.release = "46C";
    return a;
}
// Eight short texts: sysid, host, client, user, language, release, kernel release, program.
const std::string kAttributes = "\x03VLK"s + "\0\0\0\0"s + "\x03" "46C"s + "\0\0"s;

// Twenty-four characters; in the CALL and TCONFIRM bytes it follows without a length byte of its
// own.
const std::string kTid = "0123456789ABCDEF01234567";

template <class M>
std::string Whole(Kind kind, const M& m) {
    // The header comes from the codec here, so the encoded side checks EncodeHeader and Encode
    // together against what Framed writes.
    const std::string payload = Encode(m);
    return EncodeHeader(kind, payload.size()) + payload;
}

TEST(Golden, EveryFrameKindHasItsDocumentedBytes) {
    Logon logon{"100", "DEMO", "pw", "E", SomeAttributes()};
    Register reg{"ORDVIK", SomeAttributes()};
    Call call;
    call.seq = 7;
    call.function = "STFC_CONNECTION";
    call.tid = kTid;
    // The third field of each value becomes its type byte: 0, 8 and kRecordType appear in the
    // golden bytes as 0x00, 0x08 and 0xFF, each followed by a u32 data length and then the data.
    call.values = {{"REQUTEXT", "hello", 0}, {"COUNT", "\x2A\0\0\0"s, 8}, {"MIX", "ab", kRecordType}};
    Table rows;
    rows.name = "ROWS";
    // With width 3 the row "ab" is padded with one blank, so after the u32 width 3 and the u32 row
    // count 2 the table's data reads "ab abc".
    rows.width = 3;
    rows.AddRow("ab");
    rows.AddRow("abc");
    call.tables = {rows};
    call.caller = SomeAttributes();
    // A reply starts with the u32 seq and a status byte (0 here, 1 for the exception, 2 for the
    // system failure) and ends with a u32 value count and a u32 table count.
    Reply ok = Reply::Ok();
    ok.seq = 7;
    ok.values = {{"ECHOTEXT", "hi", 0}};
    Reply raised = Reply::RaiseException("NOT_FOUND");
    raised.seq = 8;
    // The key goes out as a short text with a length byte, and the message text with a u32 length,
    // as in "\x04\0\0\0" "text".
    Reply failed = Reply::SystemFailure("KEY", "text");
    failed.seq = 9;

    struct Case {
        const char* what;
        std::string golden;
        std::string encoded;
        std::function<std::string(std::string_view)> reencode;  // decode, then encode again
    } cases[] = {
        {"LOGON", Framed(1, "\x02" "\x03" "100" "\x04" "DEMO" "\x02" "pw" "\x01" "E"s + kAttributes), Whole(Kind::Logon, logon),
         [](std::string_view p) { return Whole(Kind::Logon, DecodeLogon(p)); }},
        {"LOGON_OK", Framed(2, "\x02"s + kAttributes), Whole(Kind::LogonOk, Welcome{SomeAttributes()}),
         [](std::string_view p) { return Whole(Kind::LogonOk, DecodeWelcome(p)); }},
        {"REGISTER", Framed(3, "\x02" "\x06" "ORDVIK"s + kAttributes), Whole(Kind::Register, reg),
         [](std::string_view p) { return Whole(Kind::Register, DecodeRegister(p)); }},
        {"REGISTER_OK", Framed(4, "\x02"s + kAttributes), Whole(Kind::RegisterOk, Welcome{SomeAttributes()}),
         [](std::string_view p) { return Whole(Kind::RegisterOk, DecodeWelcome(p)); }},
        {"CALL",
         Framed(5, "\x07\0\0\0"s                                   // seq
                   "\x0F" "STFC_CONNECTION"                          // function
                   "\x01" + kTid +                                   // TID
                   "\x03\0\0\0"s                                     // three values:
                   "\x08" "REQUTEXT" "\x00" "\x05\0\0\0" "hello"s    //   C
                   "\x05" "COUNT" "\x08" "\x04\0\0\0" "\x2A\0\0\0"s  //   I
                   "\x03" "MIX" "\xFF" "\x02\0\0\0" "ab"s            //   a record
                   "\x01\0\0\0"s                                     // one table:
                   "\x04" "ROWS" "\x03\0\0\0" "\x02\0\0\0" "ab abc"s //   width 3, two rows
                   + kAttributes),
         Whole(Kind::Call, call), [](std::string_view p) { return Whole(Kind::Call, DecodeCall(p)); }},
        {"REPLY OK", Framed(6, "\x07\0\0\0" "\x00" "\x01\0\0\0" "\x08" "ECHOTEXT" "\x00" "\x02\0\0\0" "hi" "\0\0\0\0"s),
         Whole(Kind::Reply, ok), [](std::string_view p) { return Whole(Kind::Reply, DecodeReply(p)); }},
        {"REPLY EXCEPTION", Framed(6, "\x08\0\0\0" "\x01" "\x09" "NOT_FOUND" "\0\0\0\0" "\0\0\0\0"s),
         Whole(Kind::Reply, raised), [](std::string_view p) { return Whole(Kind::Reply, DecodeReply(p)); }},
        {"REPLY SYSTEM_FAILURE", Framed(6, "\x09\0\0\0" "\x02" "\x03" "KEY" "\x04\0\0\0" "text" "\0\0\0\0" "\0\0\0\0"s),
         Whole(Kind::Reply, failed), [](std::string_view p) { return Whole(Kind::Reply, DecodeReply(p)); }},
        {"TCONFIRM", Framed(7, "\x0A\0\0\0"s + kTid), Whole(Kind::TConfirm, TConfirm{10, kTid}),
         [](std::string_view p) { return Whole(Kind::TConfirm, DecodeTConfirm(p)); }},
        {"ABORT", Framed(8, "\x6B\0\0\0" "\x12" "RFC_ERROR_PROTOCOL" "\x03\0\0\0" "bad"s),
         Whole(Kind::Abort, Abort{107, "RFC_ERROR_PROTOCOL", "bad"}),
         [](std::string_view p) { return Whole(Kind::Abort, DecodeAbort(p)); }},
        {"CANCEL", Framed(9, "\x03\0\0\0" "bye"s), Whole(Kind::Cancel, Cancel{"bye"}),
         [](std::string_view p) { return Whole(Kind::Cancel, DecodeCancel(p)); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encoded, c.golden) << c.what;
        // Strips the header, decodes the golden payload and encodes it again, so a decoder that
        // drops or misreads a field fails here even when encoding alone matches.
        EXPECT_EQ(c.reencode(std::string_view(c.golden).substr(kHeaderSize)), c.golden) << c.what;
    }
}

}  // namespace
