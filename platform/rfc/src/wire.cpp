#include <algorithm>
#include <cctype>
#include <cstring>

#include "velk/rfc/frame.h"
#include "velk/rfc/messages.h"

namespace velk::rfc {

bool IsValidKind(std::uint8_t kind) { return kind >= 1 && kind <= 9; }

bool IsValidValueType(std::uint8_t type) { return (type <= 10 && type != 5) || type == kRecordType; }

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

bool IsValidTid(std::string_view tid) {
    if (tid.size() != kTidLength) return false;
    for (char c : tid)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string EncodeHeader(Kind kind, std::size_t payload_size) {
    if (payload_size > kMaxFrame) throw ProtocolError("frame of " + std::to_string(payload_size) + " bytes exceeds the limit");
    std::string h;
    Writer w(h);
    w.U32(static_cast<std::uint32_t>(payload_size));
    w.U8(static_cast<std::uint8_t>(kind));
    return h;
}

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

void Writer::Short(std::string_view v) {
    if (v.size() > 255) v = v.substr(0, 255);
    U8(static_cast<std::uint8_t>(v.size()));
    m_out.append(v);
}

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
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void Table::AddRow(std::string_view row, char pad) {
    std::size_t n = row.size() < width ? row.size() : width;
    data.append(row.substr(0, n));
    data.append(width - n, pad);
}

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

void EncodeName(Writer& w, std::string_view name) {
    if (!IsValidName(name)) throw ProtocolError("invalid name '" + std::string(name.substr(0, 40)) + "'");
    w.Short(name);
}

void EncodeTid(Writer& w, std::string_view tid) {
    if (tid.empty()) {
        w.U8(0);
        return;
    }
    if (!IsValidTid(tid)) throw ProtocolError("invalid TID");
    w.U8(1);
    w.Raw(tid);
}

std::string DecodeTid(Reader& r) {
    std::uint8_t has = r.U8();
    if (has == 0) return {};
    if (has != 1) throw ProtocolError("invalid TID flag");
    std::string tid(r.Raw(kTidLength));
    if (!IsValidTid(tid)) throw ProtocolError("invalid TID");
    return tid;
}

void EncodeValues(Writer& w, const std::vector<Value>& values) {
    if (values.size() > kMaxValues)
        throw ProtocolError(std::to_string(values.size()) + " values exceed the limit of " + std::to_string(kMaxValues));
    w.U32(static_cast<std::uint32_t>(values.size()));
    for (const Value& v : values) {
        EncodeName(w, v.name);
        if (!IsValidValueType(v.type)) throw ProtocolError("value " + v.name + " has an invalid type code");
        w.U8(v.type);
        w.Bytes(v.data);
    }
}

std::vector<Value> DecodeValues(Reader& r) {
    std::uint32_t n = r.U32();
    if (n > kMaxValues) throw ProtocolError(std::to_string(n) + " values exceed the limit of " + std::to_string(kMaxValues));
    std::vector<Value> values;
    values.reserve(std::min<std::size_t>(n, r.Remaining() / 7));  // the smallest value takes 7 bytes
    for (std::uint32_t i = 0; i < n; ++i) {
        Value v;
        v.name = r.Name();
        v.type = r.U8();
        if (!IsValidValueType(v.type)) throw ProtocolError("value " + v.name + " has an invalid type code");
        v.data = r.Bytes(kMaxFrame);
        values.push_back(std::move(v));
    }
    return values;
}

void EncodeTables(Writer& w, const std::vector<Table>& tables) {
    if (tables.size() > kMaxTables)
        throw ProtocolError(std::to_string(tables.size()) + " tables exceed the limit of " + std::to_string(kMaxTables));
    std::size_t rows = 0;
    for (const Table& t : tables) rows += t.width ? t.RowCount() : 0;
    if (rows > kMaxRows) throw ProtocolError(std::to_string(rows) + " rows exceed the limit of " + std::to_string(kMaxRows));
    w.U32(static_cast<std::uint32_t>(tables.size()));
    for (const Table& t : tables) {
        EncodeName(w, t.name);
        if (t.width == 0 || t.data.size() % t.width != 0) throw ProtocolError("table " + t.name + " has a bad width");
        w.U32(t.width);
        w.U32(static_cast<std::uint32_t>(t.RowCount()));
        w.Raw(t.data);
    }
}

std::vector<Table> DecodeTables(Reader& r) {
    std::uint32_t n = r.U32();
    if (n > kMaxTables) throw ProtocolError(std::to_string(n) + " tables exceed the limit of " + std::to_string(kMaxTables));
    std::vector<Table> tables;
    tables.reserve(std::min<std::size_t>(n, r.Remaining() / 10));  // the smallest table takes 10 bytes
    std::uint64_t all_rows = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        Table t;
        t.name = r.Name();
        t.width = r.U32();
        std::uint32_t rows = r.U32();
        if (t.width == 0 || t.width > kMaxFrame) throw ProtocolError("table " + t.name + " has an invalid row width");
        all_rows += rows;
        if (all_rows > kMaxRows)
            throw ProtocolError(std::to_string(all_rows) + " rows exceed the limit of " + std::to_string(kMaxRows));
        std::uint64_t bytes = static_cast<std::uint64_t>(t.width) * rows;
        if (bytes > r.Remaining()) throw ProtocolError("table " + t.name + " is longer than its frame");
        t.data = std::string(r.Raw(static_cast<std::size_t>(bytes)));
        tables.push_back(std::move(t));
    }
    return tables;
}

void ShortChecked(Writer& w, const std::string& v, std::size_t max, const char* what) {
    if (v.size() > max) throw ProtocolError(std::string(what) + " is too long");
    w.Short(v);
}

void CheckVersion(Reader& r) {
    const std::uint8_t version = r.U8();
    if (version != kProtocolVersion)
        throw ProtocolError("protocol version " + std::to_string(version) + " is not spoken here (only " +
                            std::to_string(kProtocolVersion) + ")");
}

}  // namespace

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

std::string Encode(const Welcome& m) {
    std::string out;
    Writer w(out);
    w.U8(m.version);
    EncodeAttributes(w, m.system);
    return out;
}

Welcome DecodeWelcome(std::string_view payload) {
    Reader r(payload);
    CheckVersion(r);
    Welcome m;
    m.system = DecodeAttributes(r);
    r.ExpectEnd();
    return m;
}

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

std::string Encode(const Call& m) {
    std::string out;
    Writer w(out);
    w.U32(m.seq);
    EncodeName(w, m.function);
    EncodeTid(w, m.tid);
    EncodeValues(w, m.values);
    EncodeTables(w, m.tables);
    EncodeAttributes(w, m.caller);
    return out;
}

Call DecodeCall(std::string_view payload) {
    Reader r(payload);
    Call m;
    m.seq = r.U32();
    m.function = r.Name();
    m.tid = DecodeTid(r);
    m.values = DecodeValues(r);
    m.tables = DecodeTables(r);
    m.caller = DecodeAttributes(r);
    r.ExpectEnd();
    return m;
}

std::string Encode(const Reply& m) {
    std::string out;
    Writer w(out);
    w.U32(m.seq);
    w.U8(static_cast<std::uint8_t>(m.status));
    if (m.status == Reply::Status::Exception) EncodeName(w, m.exception);
    if (m.status == Reply::Status::SystemFailure) {
        w.Short(m.key.substr(0, kMaxKey));
        w.Bytes(std::string_view(m.text).substr(0, kMaxText));
    }
    EncodeValues(w, m.values);
    EncodeTables(w, m.tables);
    return out;
}

Reply DecodeReply(std::string_view payload) {
    Reader r(payload);
    Reply m;
    m.seq = r.U32();
    std::uint8_t status = r.U8();
    if (status > 2) throw ProtocolError("invalid reply status");
    m.status = static_cast<Reply::Status>(status);
    if (m.status == Reply::Status::Exception) m.exception = r.Name();
    if (m.status == Reply::Status::SystemFailure) {
        m.key = r.Short(kMaxKey);
        m.text = r.Bytes(kMaxText);
    }
    m.values = DecodeValues(r);
    m.tables = DecodeTables(r);
    r.ExpectEnd();
    return m;
}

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
