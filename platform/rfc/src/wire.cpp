/*
 * Encodes and decodes frames and their messages. A frame is a header of four little-endian length
 * bytes and a kind byte, followed by a payload that Writer builds and Reader takes apart as
 * little-endian integers, one-byte-prefixed short texts and four-byte-prefixed byte strings.
 * Decoding checks each length against its limit and against the bytes left before reading,
 * validates names, TIDs and codes, and rejects trailing bytes, always by throwing ProtocolError.
 * The View decoders return string_views into the payload, which must outlive them, while
 * DecodeCall and DecodeReply copy. Buffer and Gather hold frame memory, and Gather lets table rows
 * be sent from their own storage.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "velk/rfc/frame.h"
#include "velk/rfc/messages.h"

namespace velk::rfc {

// Returns storage for n bytes and sets the size to n, keeping no old contents when it reallocates.
// It reallocates when n exceeds the capacity, or when a capacity above 8 MiB is more than four
// times n. Example: at 40 MiB, an n of 1 MiB reallocates, while an n of 12 MiB keeps the 40 MiB.
char* Buffer::Prepare(std::size_t n) {
    // A frame of many megabytes is not held for the small ones after it.
    constexpr std::size_t kAlwaysKept = 8u << 20;
    if (n > m_capacity || (m_capacity > kAlwaysKept && m_capacity / 4 > n)) {
        // The old block is freed before the new one is taken, so the two are never held together.
        m_data.reset();
        // At least one byte is allocated, so the returned pointer is not null even for n = 0.
        m_data.reset(new char[n ? n : 1]);
        m_capacity = n;
    }
    m_size = n;
    return m_data.get();
}

// Records data to go out at the current end of the written bytes without copying it, so the data
// must stay alive until the parts are sent. Empty data is skipped.
void Gather::Splice(std::string_view data) {
    if (data.empty()) return;
    m_splices.emplace_back(m_bytes.size(), data);
    m_spliced += data.size();
}

// Interleaves written bytes and spliced data by offset. Example: 10 bytes, then a splice, then 5
// more bytes give the parts bytes 0 to 9, the splice, and bytes 10 to 14.
std::vector<std::string_view> Gather::Parts() const {
    std::vector<std::string_view> parts;
    parts.reserve(2 * m_splices.size() + 1);
    std::size_t at = 0;
    for (const auto& [offset, data] : m_splices) {
        if (offset > at) parts.emplace_back(m_bytes.data() + at, offset - at);
        parts.push_back(data);
        at = offset;
    }
    if (at < m_bytes.size()) parts.emplace_back(m_bytes.data() + at, m_bytes.size() - at);
    return parts;
}

void Gather::Clear() {
    constexpr std::size_t kAlwaysKept = 8u << 20;
    // Above 8 MiB the string's memory is released by swapping in an empty one; a smaller capacity
    // is kept for the next frame.
    if (m_bytes.capacity() > kAlwaysKept) std::string().swap(m_bytes);
    m_bytes.clear();
    m_splices.clear();
    m_spliced = 0;
}

// DecodeHeader accepts only these kinds.
bool IsValidKind(std::uint8_t kind) { return kind >= 1 && kind <= 9; }

// Codes 0 to 10 except 5 are accepted, plus kRecordType.
bool IsValidValueType(std::uint8_t type) { return (type <= 10 && type != 5) || type == kRecordType; }

// A name is 1 to kMaxName printable ASCII characters, blanks included; IsValidProgramId also
// refuses the blank and has its own length limit.
bool IsValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxName) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

bool IsValidProgramId(std::string_view id) {
    if (id.empty() || id.size() > kMaxProgramId) return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c > 0x7E) return false;
    return true;
}

// A TID is exactly kTidLength characters of digits and uppercase A to F, so lowercase hex is
// refused, while NewTid's %X output passes.
bool IsValidTid(std::string_view tid) {
    if (tid.size() != kTidLength) return false;
    for (char c : tid)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The limit is checked before a header is written, so a sender never announces a frame that
// DecodeHeader would refuse.
std::string EncodeHeader(Kind kind, std::size_t payload_size) {
    if (payload_size > kMaxFrame) throw ProtocolError("frame of " + std::to_string(payload_size) + " bytes exceeds the limit");
    std::string h;
    Writer w(h);
    w.U32(static_cast<std::uint32_t>(payload_size));
    w.U8(static_cast<std::uint8_t>(kind));
    return h;
}

// Example: header bytes 0x10, 0, 0, 0 give a length of 16. The length is checked before the kind,
// and both are checked before kind is set.
void DecodeHeader(const unsigned char (&header)[kHeaderSize], Kind& kind, std::uint32_t& length) {
    length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
             static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    if (length > kMaxFrame) throw ProtocolError("frame of " + std::to_string(length) + " bytes exceeds the limit");
    if (!IsValidKind(header[4])) throw ProtocolError("unknown frame kind " + std::to_string(header[4]));
    kind = static_cast<Kind>(header[4]);
}

void Writer::U32(std::uint32_t v) {
    char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                 static_cast<char>((v >> 24) & 0xFF)};
    m_out.append(b, 4);
}

void Writer::Bytes(std::string_view v) {
    U32(static_cast<std::uint32_t>(v.size()));
    m_out.append(v);
}

// Cuts text to 255 bytes so its length fits the one-byte prefix. Callers that must not lose bytes
// check first, as ShortChecked does.
void Writer::Short(std::string_view v) {
    if (v.size() > 255) v = v.substr(0, 255);
    U8(static_cast<std::uint8_t>(v.size()));
    m_out.append(v);
}

// Every read goes through Raw, so no read passes the end of the input. The returned view points
// into the input.
std::string_view Reader::Raw(std::size_t n) {
    if (n > Remaining()) throw ProtocolError("truncated payload");
    std::string_view v = m_in.substr(m_pos, n);
    m_pos += n;
    return v;
}

std::uint8_t Reader::U8() { return static_cast<std::uint8_t>(Raw(1)[0]); }

std::uint32_t Reader::U32() {
    std::string_view b = Raw(4);
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

// The length is checked against max before Raw checks it against what remains, so an oversized
// field reports its own limit.
std::string_view Reader::BytesView(std::size_t max) {
    std::uint32_t n = U32();
    if (n > max) throw ProtocolError("field of " + std::to_string(n) + " bytes exceeds its limit");
    return Raw(n);
}

std::string Reader::Bytes(std::size_t max) { return std::string(BytesView(max)); }

std::string Reader::Short(std::size_t max) {
    std::size_t n = U8();
    if (n > max) throw ProtocolError("text of " + std::to_string(n) + " characters exceeds its limit");
    return std::string(Raw(n));
}

std::string Reader::Name() {
    std::size_t n = U8();
    if (n > kMaxName) throw ProtocolError("name of " + std::to_string(n) + " characters exceeds 30");
    std::string name(Raw(n));
    if (!IsValidName(name)) throw ProtocolError("invalid name");
    return name;
}

void Reader::ExpectEnd() const {
    if (Remaining() != 0) throw ProtocolError("unexpected bytes at the end of a frame");
}

// ---------------------------------------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
    while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
    while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
    // Trailing blanks are dropped and letters are compared in upper case, so "ABC  " matches "abc"
    // but " ABC" does not.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Cuts or pads the row to width. Example: with width 5, the row "AB" and pad ' ' append "AB   ",
// and a 7-byte row keeps its first 5 bytes.
void Table::AddRow(std::string_view row, char pad) {
    std::size_t n = row.size() < width ? row.size() : width;
    data.append(row.substr(0, n));
    data.append(width - n, pad);
}

// The first match wins when names repeat.
const Value* Call::FindValue(std::string_view name) const {
    for (const Value& v : values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

const Table* Call::FindTable(std::string_view name) const {
    for (const Table& t : tables)
        if (SameName(t.name, name)) return &t;
    return nullptr;
}

Reply Reply::RaiseException(std::string name) {
    Reply r;
    r.status = Status::Exception;
    r.exception = std::move(name);
    return r;
}

Reply Reply::SystemFailure(std::string key, std::string text) {
    Reply r;
    r.status = Status::SystemFailure;
    r.key = std::move(key);
    r.text = std::move(text);
    return r;
}

namespace {

// Applies the same rule as Reader::Name, so an encoded name always decodes; at most 40 characters
// of a bad name go into the message.
void EncodeName(Writer& w, std::string_view name) {
    if (!IsValidName(name)) throw ProtocolError("invalid name '" + std::string(name.substr(0, 40)) + "'");
    w.Short(name);
}

// Flag byte 0 means no TID, and flag 1 is followed by the kTidLength characters with no length
// prefix.
void EncodeTid(Writer& w, std::string_view tid) {
    if (tid.empty()) {
        w.U8(0);
        return;
    }
    if (!IsValidTid(tid)) throw ProtocolError("invalid TID");
    w.U8(1);
    w.Raw(tid);
}

// Any flag besides 0 and 1 is refused.
std::string_view DecodeTid(Reader& r) {
    std::uint8_t has = r.U8();
    if (has == 0) return {};
    if (has != 1) throw ProtocolError("invalid TID flag");
    std::string_view tid = r.Raw(kTidLength);
    if (!IsValidTid(tid)) throw ProtocolError("invalid TID");
    return tid;
}

std::string_view NameView(Reader& r) {
    std::size_t n = r.U8();
    if (n > kMaxName) throw ProtocolError("name of " + std::to_string(n) + " characters exceeds 30");
    std::string_view name = r.Raw(n);
    if (!IsValidName(name)) throw ProtocolError("invalid name");
    return name;
}

// Each value is a name, a type byte, a four-byte length and its data. The reserve is capped by the
// bytes left, so a large count cannot reserve more than the payload could hold.
std::vector<ValueView> DecodeValues(Reader& r) {
    std::uint32_t n = r.U32();
    if (n > kMaxValues) throw ProtocolError(std::to_string(n) + " values exceed the limit of " + std::to_string(kMaxValues));
    std::vector<ValueView> values;
    values.reserve(std::min<std::size_t>(n, r.Remaining() / 7));  // the smallest value takes 7 bytes
    for (std::uint32_t i = 0; i < n; ++i) {
        ValueView v;
        v.name = NameView(r);
        v.type = r.U8();
        if (!IsValidValueType(v.type)) throw ProtocolError("value " + std::string(v.name) + " has an invalid type code");
        v.data = r.BytesView(kMaxFrame);
        values.push_back(v);
    }
    return values;
}

// Each table is a name, a row width, a row count and width × rows bytes, and the rows of all
// tables together are checked against kMaxRows.
std::vector<TableView> DecodeTables(Reader& r) {
    std::uint32_t n = r.U32();
    if (n > kMaxTables) throw ProtocolError(std::to_string(n) + " tables exceed the limit of " + std::to_string(kMaxTables));
    std::vector<TableView> tables;
    tables.reserve(std::min<std::size_t>(n, r.Remaining() / 10));  // the smallest table takes 10 bytes
    std::uint64_t all_rows = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        TableView t;
        t.name = NameView(r);
        t.width = r.U32();
        std::uint32_t rows = r.U32();
        if (t.width == 0 || t.width > kMaxFrame)
            throw ProtocolError("table " + std::string(t.name) + " has an invalid row width");
        all_rows += rows;
        if (all_rows > kMaxRows)
            throw ProtocolError(std::to_string(all_rows) + " rows exceed the limit of " + std::to_string(kMaxRows));
        // Computed in 64 bits so that width times rows cannot wrap. Example: width 100 and 3 rows
        // need 300 bytes left.
        std::uint64_t bytes = static_cast<std::uint64_t>(t.width) * rows;
        if (bytes > r.Remaining()) throw ProtocolError("table " + std::string(t.name) + " is longer than its frame");
        t.data = r.Raw(static_cast<std::size_t>(bytes));
        tables.push_back(t);
    }
    return tables;
}

// Copies names and data out of the payload, so the result outlives it.
std::vector<Value> Owned(const std::vector<ValueView>& views) {
    std::vector<Value> values;
    values.reserve(views.size());
    for (const ValueView& v : views) values.push_back({std::string(v.name), std::string(v.data), v.type});
    return values;
}

std::vector<Table> Owned(const std::vector<TableView>& views) {
    std::vector<Table> tables;
    tables.reserve(views.size());
    for (const TableView& t : views) {
        Table table;
        table.name = t.name;
        table.width = t.width;
        table.data = t.data;
        tables.push_back(std::move(table));
    }
    return tables;
}

// An estimate for Reserve: 8 for the two counts, 1 + name + 1 + 4 + data for each value, and 1 +
// name + 8 + rows for each table. Example: a value "A" with 3 data bytes counts 10.
std::size_t EncodedSize(const std::vector<Value>& values, const std::vector<Table>& tables) {
    std::size_t n = 8;
    for (const Value& v : values) n += 1 + v.name.size() + 1 + 4 + v.data.size();
    for (const Table& t : tables) n += 1 + t.name.size() + 8 + t.data.size();
    return n;
}

void EncodeValues(Writer& w, const std::vector<Value>& values) {
    EncodeCount(w, values.size(), kMaxValues, "values");
    for (const Value& v : values) EncodeValue(w, v.name, v.type, v.data);
}

// Rows are written into the payload, or spliced into `splice` when given.
void EncodeTables(Writer& w, const std::vector<Table>& tables, Gather* splice = nullptr) {
    // The row total is only checked against kMaxRows and is not written; only the table count goes
    // on the wire.
    std::size_t rows = 0;
    for (const Table& t : tables) rows += t.width ? t.RowCount() : 0;
    EncodeCount(w, rows, kMaxRows, "rows", false);
    EncodeCount(w, tables.size(), kMaxTables, "tables");
    for (const Table& t : tables) {
        // The data must be whole rows: 12 bytes at width 4 pass, while 10 bytes throw.
        if (t.width == 0 || t.data.size() % t.width != 0) throw ProtocolError("table " + t.name + " has a bad width");
        EncodeTableHead(w, t.name, t.width, t.RowCount());
        // Spliced rows are sent from the table's own memory, so the table must outlive the send.
        if (splice)
            splice->Splice(t.data);
        else
            w.Raw(t.data);
    }
}

// Refuses over-long text instead of cutting it as Writer::Short would.
void ShortChecked(Writer& w, const std::string& v, std::size_t max, const char* what) {
    if (v.size() > max) throw ProtocolError(std::string(what) + " is too long");
    w.Short(v);
}

// Only the exact kProtocolVersion is accepted.
void CheckVersion(Reader& r) {
    const std::uint8_t version = r.U8();
    if (version != kProtocolVersion)
        throw ProtocolError("protocol version " + std::to_string(version) + " is not spoken here (only " +
                            std::to_string(kProtocolVersion) + ")");
}

}  // namespace

// Throws when n exceeds max; with write false it only checks.
void EncodeCount(Writer& w, std::size_t n, std::size_t max, const char* what, bool write) {
    if (n > max)
        throw ProtocolError(std::to_string(n) + " " + what + " exceed the limit of " + std::to_string(max));
    if (write) w.U32(static_cast<std::uint32_t>(n));
}

void EncodeValue(Writer& w, std::string_view name, std::uint8_t type, std::string_view data) {
    EncodeName(w, name);
    if (!IsValidValueType(type)) throw ProtocolError("value " + std::string(name) + " has an invalid type code");
    w.U8(type);
    w.Bytes(data);
}

void EncodeTableHead(Writer& w, std::string_view name, std::uint32_t width, std::size_t rows) {
    EncodeName(w, name);
    if (width == 0) throw ProtocolError("table " + std::string(name) + " has a bad width");
    w.U32(width);
    w.U32(static_cast<std::uint32_t>(rows));
}

void EncodeCallHead(Writer& w, std::uint32_t seq, std::string_view function, std::string_view tid) {
    w.U32(seq);
    EncodeName(w, function);
    EncodeTid(w, tid);
}

// Only an exception carries a name, and only a system failure carries a key and text, cut to
// kMaxKey and kMaxText. An OK head is the seq and status alone.
void EncodeReplyHead(Writer& w, std::uint32_t seq, Reply::Status status, std::string_view exception,
                     std::string_view key, std::string_view text) {
    w.U32(seq);
    w.U8(static_cast<std::uint8_t>(status));
    if (status == Reply::Status::Exception) EncodeName(w, exception);
    if (status == Reply::Status::SystemFailure) {
        w.Short(key.substr(0, kMaxKey));
        w.Bytes(text.substr(0, kMaxText));
    }
}

// Writes eight short fields, each cut to kMaxShortText, in the one order DecodeAttributes reads
// them.
void EncodeAttributes(Writer& w, const Attributes& a) {
    for (const std::string* f : {&a.sysid, &a.host, &a.client, &a.user, &a.language, &a.release, &a.kernel_release,
                                 &a.program})
        w.Short(f->substr(0, kMaxShortText));
}

Attributes DecodeAttributes(Reader& r) {
    Attributes a;
    for (std::string* f : {&a.sysid, &a.host, &a.client, &a.user, &a.language, &a.release, &a.kernel_release,
                           &a.program})
        *f = r.Short(kMaxShortText);
    return a;
}

// Credentials go through ShortChecked, so an over-long one throws instead of being cut.
std::string Encode(const Logon& m) {
    std::string out;
    Writer w(out);
    w.U8(m.version);
    ShortChecked(w, m.client, kMaxShortText, "client");
    ShortChecked(w, m.user, kMaxShortText, "user");
    ShortChecked(w, m.password, kMaxShortText, "password");
    ShortChecked(w, m.language, kMaxShortText, "language");
    EncodeAttributes(w, m.attributes);
    return out;
}

Logon DecodeLogon(std::string_view payload) {
    Reader r(payload);
    CheckVersion(r);
    Logon m;
    m.client = r.Short(kMaxShortText);
    m.user = r.Short(kMaxShortText);
    m.password = r.Short(kMaxShortText);
    m.language = r.Short(kMaxShortText);
    m.attributes = DecodeAttributes(r);
    r.ExpectEnd();
    return m;
}

// The codepage is optional: it is written only when non-empty and read by DecodeWelcome only when
// bytes remain.
std::string Encode(const Welcome& m) {
    std::string out;
    Writer w(out);
    w.U8(m.version);
    EncodeAttributes(w, m.system);
    if (!m.system.codepage.empty()) w.Short(m.system.codepage.substr(0, kMaxShortText));
    return out;
}

Welcome DecodeWelcome(std::string_view payload) {
    Reader r(payload);
    CheckVersion(r);
    Welcome m;
    m.system = DecodeAttributes(r);
    if (r.Remaining() > 0) m.system.codepage = r.Short(kMaxShortText);
    r.ExpectEnd();
    return m;
}

// The program ID is validated before anything is written, by the same rule DecodeRegister applies.
std::string Encode(const Register& m) {
    std::string out;
    Writer w(out);
    if (!IsValidProgramId(m.program_id)) throw ProtocolError("invalid program ID");
    w.U8(m.version);
    w.Short(m.program_id);
    EncodeAttributes(w, m.attributes);
    return out;
}

Register DecodeRegister(std::string_view payload) {
    Reader r(payload);
    CheckVersion(r);
    Register m;
    m.program_id = r.Short(kMaxProgramId);
    if (!IsValidProgramId(m.program_id)) throw ProtocolError("invalid program ID");
    m.attributes = DecodeAttributes(r);
    r.ExpectEnd();
    return m;
}

// The reserve counts 4 for the seq, 31 for a name with its length byte, 25 for a TID with its
// flag, then the values and tables, and the eight attributes at their longest.
void Encode(const Call& m, std::string& out) {
    out.clear();
    Writer w(out);
    w.Reserve(4 + 31 + 25 + EncodedSize(m.values, m.tables) + 8 * (1 + kMaxShortText));
    EncodeCallHead(w, m.seq, m.function, m.tid);
    EncodeValues(w, m.values);
    EncodeTables(w, m.tables);
    EncodeAttributes(w, m.caller);
}

std::string Encode(const Call& m) {
    std::string out;
    Encode(m, out);
    return out;
}

const ValueView* CallView::FindValue(std::string_view name) const {
    for (const ValueView& v : values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

// Reads the fields in the order Encode(Call) writes them; every view points into payload, which
// must outlive the result.
CallView DecodeCallView(std::string_view payload) {
    Reader r(payload);
    CallView m;
    m.seq = r.U32();
    m.function = NameView(r);
    m.tid = DecodeTid(r);
    m.values = DecodeValues(r);
    m.tables = DecodeTables(r);
    m.caller = DecodeAttributes(r);
    r.ExpectEnd();
    return m;
}

Call DecodeCall(std::string_view payload) {
    const CallView v = DecodeCallView(payload);
    Call m;
    m.seq = v.seq;
    m.function = v.function;
    m.tid = v.tid;
    m.values = Owned(v.values);
    m.tables = Owned(v.tables);
    m.caller = v.caller;
    return m;
}

namespace {

// Rows into the bytes, or spliced into `splice` when given.
void EncodeReply(const Reply& m, std::string& bytes, Gather* splice) {
    Writer w(bytes);
    // When rows are spliced, their bytes are left out of the reserve, and 40 per table covers a
    // table head of at most 39 bytes.
    w.Reserve(5 + 31 + 1 + kMaxKey + 4 + kMaxText + EncodedSize(m.values, splice ? std::vector<Table>{} : m.tables) +
              m.tables.size() * 40);
    EncodeReplyHead(w, m.seq, m.status, m.exception, m.key, m.text);
    EncodeValues(w, m.values);
    EncodeTables(w, m.tables, splice);
}

}  // namespace

void Encode(const Reply& m, std::string& out) {
    out.clear();
    EncodeReply(m, out, nullptr);
}

// Clears the Gather, then writes the heads and values into its bytes while the table rows are
// spliced rather than copied.
void Encode(const Reply& m, Gather& out) {
    out.Clear();
    EncodeReply(m, out.Bytes(), &out);
}

std::string Encode(const Reply& m) {
    std::string out;
    Encode(m, out);
    return out;
}

ReplyView DecodeReplyView(std::string_view payload) {
    Reader r(payload);
    ReplyView m;
    m.seq = r.U32();
    std::uint8_t status = r.U8();
    // Status codes above 2 are refused, and the key's length is checked against kMaxKey before its
    // bytes are read.
    if (status > 2) throw ProtocolError("invalid reply status");
    m.status = static_cast<Reply::Status>(status);
    if (m.status == Reply::Status::Exception) m.exception = NameView(r);
    if (m.status == Reply::Status::SystemFailure) {
        std::size_t n = r.U8();
        if (n > kMaxKey) throw ProtocolError("text of " + std::to_string(n) + " characters exceeds its limit");
        m.key = r.Raw(n);
        m.text = r.BytesView(kMaxText);
    }
    m.values = DecodeValues(r);
    m.tables = DecodeTables(r);
    r.ExpectEnd();
    return m;
}

Reply DecodeReply(std::string_view payload) {
    const ReplyView v = DecodeReplyView(payload);
    Reply m;
    m.seq = v.seq;
    m.status = v.status;
    m.exception = v.exception;
    m.key = v.key;
    m.text = v.text;
    m.values = Owned(v.values);
    m.tables = Owned(v.tables);
    return m;
}

// The seq is followed by the kTidLength characters with no flag or length prefix, which is exactly
// what DecodeTConfirm reads.
std::string Encode(const TConfirm& m) {
    std::string out;
    Writer w(out);
    w.U32(m.seq);
    if (!IsValidTid(m.tid)) throw ProtocolError("invalid TID");
    w.Raw(m.tid);
    return out;
}

TConfirm DecodeTConfirm(std::string_view payload) {
    Reader r(payload);
    TConfirm m;
    m.seq = r.U32();
    m.tid = std::string(r.Raw(kTidLength));
    if (!IsValidTid(m.tid)) throw ProtocolError("invalid TID");
    r.ExpectEnd();
    return m;
}

// The key and text are cut to their limits rather than refused.
std::string Encode(const Abort& m) {
    std::string out;
    Writer w(out);
    w.U32(m.group);
    w.Short(m.key.substr(0, kMaxKey));
    w.Bytes(std::string_view(m.text).substr(0, kMaxText));
    return out;
}

Abort DecodeAbort(std::string_view payload) {
    Reader r(payload);
    Abort m;
    m.group = r.U32();
    // Only error groups 101 to 110 are accepted.
    if (m.group < 101 || m.group > 110) throw ProtocolError("invalid error group");
    m.key = r.Short(kMaxKey);
    m.text = r.Bytes(kMaxText);
    r.ExpectEnd();
    return m;
}

std::string Encode(const Cancel& m) {
    std::string out;
    Writer w(out);
    w.Bytes(std::string_view(m.text).substr(0, kMaxText));
    return out;
}

Cancel DecodeCancel(std::string_view payload) {
    Reader r(payload);
    Cancel m;
    m.text = r.Bytes(kMaxText);
    r.ExpectEnd();
    return m;
}

}  // namespace velk::rfc
