#pragma once
// The messages of our RFC wire protocol and their payload encodings. Decode functions
// throw ProtocolError for anything that breaks a limit of frame.h; they never read past
// the payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk/rfc/frame.h"

namespace velk::rfc {

// What a side tells about itself (each field at most 64 characters).
struct Attributes {
    std::string sysid;
    std::string host;
    std::string client;
    std::string user;
    std::string language;
    std::string release;         // e.g. "46C"
    std::string kernel_release;  // e.g. "640"
    std::string program;         // registered program ID, or the client program's name
    // SAP's code page ("1100"): told only in the answer to a logon or registration, and there
    // only when not empty; empty when the partner did not say.
    std::string codepage;
};

// Type codes of values on the wire: the elementary codes of rfcapi.h (0 C, 1 D, 2 P, 3 T,
// 4 X, 6 N, 7 F, 8 I, 9 s, 10 b), or kRecordType for a structure or any other record.
inline constexpr std::uint8_t kRecordType = 255;
bool IsValidValueType(std::uint8_t type);

struct Value {
    std::string name;
    std::string data;       // raw bytes, the sender's length
    std::uint8_t type = 0;  // what the sender declared; the receiver converts by it
};

struct Table {
    std::string name;
    std::uint32_t width = 0;  // bytes per row, at least 1
    std::string data;         // rows * width bytes, rows in order

    std::size_t RowCount() const { return width ? data.size() / width : 0; }
    std::string_view Row(std::size_t i) const { return std::string_view(data).substr(i * width, width); }
    // Appends one row, cut or padded with `pad` to the width.
    void AddRow(std::string_view row, char pad = ' ');
};

struct Call {
    std::uint32_t seq = 0;
    std::string function;
    std::string tid;  // empty, or 24 of [0-9A-F] for a transactional call
    std::vector<Value> values;
    std::vector<Table> tables;
    Attributes caller;

    const Value* FindValue(std::string_view name) const;  // without case
    const Table* FindTable(std::string_view name) const;
};

struct Reply {
    enum class Status : std::uint8_t { Ok = 0, Exception = 1, SystemFailure = 2 };
    std::uint32_t seq = 0;
    Status status = Status::Ok;
    std::string exception;  // Exception: the ABAP exception's name
    std::string key;        // SystemFailure: short key (at most 32)
    std::string text;       // SystemFailure: message (at most 511)
    std::vector<Value> values;
    std::vector<Table> tables;

    static Reply Ok() { return Reply{}; }
    static Reply RaiseException(std::string name);
    static Reply SystemFailure(std::string key, std::string text);
};

// The version of this protocol. It opens LOGON, REGISTER and their answers; a partner that
// speaks another one is refused (ProtocolError) before anything else is read.
inline constexpr std::uint8_t kProtocolVersion = 2;

struct Logon {
    std::string client, user, password, language;  // the password never leaves this record
    Attributes attributes;
    std::uint8_t version = kProtocolVersion;
};

struct Welcome {  // LogonOk and RegisterOk
    Attributes system;
    std::uint8_t version = kProtocolVersion;
};

struct Register {
    std::string program_id;
    Attributes attributes;
    std::uint8_t version = kProtocolVersion;
};

struct TConfirm {
    std::uint32_t seq = 0;
    std::string tid;
};

struct Abort {
    std::uint32_t group = 102;  // RFC error group, 101..110
    std::string key;
    std::string text;
};

struct Cancel {
    std::string text;
};

// Views into a received payload, which must outlive them: what the library decodes without
// copying values and rows.
struct ValueView {
    std::string_view name;
    std::string_view data;
    std::uint8_t type = 0;
};

struct TableView {
    std::string_view name;
    std::uint32_t width = 0;
    std::string_view data;

    std::size_t RowCount() const { return width ? data.size() / width : 0; }
};

struct CallView {
    std::uint32_t seq = 0;
    std::string_view function;
    std::string_view tid;
    std::vector<ValueView> values;
    std::vector<TableView> tables;
    Attributes caller;

    const ValueView* FindValue(std::string_view name) const;  // without case
};

struct ReplyView {
    std::uint32_t seq = 0;
    Reply::Status status = Reply::Status::Ok;
    std::string_view exception, key, text;
    std::vector<ValueView> values;
    std::vector<TableView> tables;
};

std::string Encode(const Logon& m);
std::string Encode(const Welcome& m);
std::string Encode(const Register& m);
std::string Encode(const Call& m);
std::string Encode(const Reply& m);
// The same into a string kept across frames (cleared first, its memory reused).
void Encode(const Call& m, std::string& out);
void Encode(const Reply& m, std::string& out);
// The same in pieces: the rows are spliced from m's tables, which must outlive the send.
void Encode(const Reply& m, Gather& out);
std::string Encode(const TConfirm& m);
std::string Encode(const Abort& m);
std::string Encode(const Cancel& m);

Logon DecodeLogon(std::string_view payload);
Welcome DecodeWelcome(std::string_view payload);
Register DecodeRegister(std::string_view payload);
Call DecodeCall(std::string_view payload);
Reply DecodeReply(std::string_view payload);
CallView DecodeCallView(std::string_view payload);
ReplyView DecodeReplyView(std::string_view payload);
TConfirm DecodeTConfirm(std::string_view payload);
Abort DecodeAbort(std::string_view payload);
Cancel DecodeCancel(std::string_view payload);

// Pieces of a CALL or REPLY payload for encoders that write values and rows straight from
// their own buffers. A CALL is its head, the values (a count, then each value), the tables (a
// count, then each table's head followed by rows x width bytes) and the caller's attributes;
// a REPLY is its head, the values and the tables. Each throws ProtocolError for what the
// decoder would refuse.
void EncodeCallHead(Writer& w, std::uint32_t seq, std::string_view function, std::string_view tid);
void EncodeReplyHead(Writer& w, std::uint32_t seq, Reply::Status status, std::string_view exception,
                     std::string_view key, std::string_view text);
// A count of values, tables or rows against its limit (rows are checked, not written).
void EncodeCount(Writer& w, std::size_t n, std::size_t max, const char* what, bool write = true);
void EncodeValue(Writer& w, std::string_view name, std::uint8_t type, std::string_view data);
void EncodeTableHead(Writer& w, std::string_view name, std::uint32_t width, std::size_t rows);
void EncodeAttributes(Writer& w, const Attributes& a);
Attributes DecodeAttributes(Reader& r);

// Names compare without case and without trailing blanks.
bool SameName(std::string_view a, std::string_view b);

}  // namespace velk::rfc
