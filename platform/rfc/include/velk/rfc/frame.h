#pragma once
// Frames of our RFC wire protocol: u32 little-endian payload length | u8 kind | payload.
// Every length, count and name read from the peer is checked against the limits below
// before use; a violation is a ProtocolError and the connection is closed.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::rfc {

enum class Kind : std::uint8_t {
    Logon = 1,       // client -> gateway: logon data and the client's attributes
    LogonOk = 2,     // gateway -> client: the system's attributes
    Register = 3,    // server program -> gateway: program ID and attributes
    RegisterOk = 4,  // gateway -> server program: the system's attributes
    Call = 5,        // either way: one function call (optionally under a TID)
    Reply = 6,       // answer to a Call or TConfirm
    TConfirm = 7,    // either way: forget a TID; answered by a Reply
    Abort = 8,       // either way: the sender closes; carries the reason
    Cancel = 9,      // gateway -> server program: the registration is cancelled
};

inline constexpr std::uint32_t kMaxFrame = 64u << 20;   // payload bytes
inline constexpr std::size_t kMaxName = 30;             // function, parameter, table, exception
inline constexpr std::size_t kMaxProgramId = 64;
inline constexpr std::size_t kTidLength = 24;           // exactly, of [0-9A-F]
inline constexpr std::size_t kMaxKey = 32;
inline constexpr std::size_t kMaxText = 511;
inline constexpr std::size_t kMaxShortText = 64;        // attribute and logon fields
inline constexpr std::size_t kHeaderSize = 5;
// Items of one CALL or REPLY: each costs memory beyond its bytes on the wire, so a frame of
// millions of empty items would cost many times its size.
inline constexpr std::size_t kMaxValues = 10000;
inline constexpr std::size_t kMaxTables = 1000;
inline constexpr std::size_t kMaxRows = 1u << 20;  // all tables of the frame together

// The peer broke the protocol: the connection must be closed (error group 107).
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The connection ended or failed (error group 102).
class ConnectionClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    Kind kind = Kind::Abort;
    std::string payload;
};

// The payload of a received frame, kept from frame to frame: making room does not zero what
// the socket is about to overwrite, and the memory of one frame serves the next. Memory that
// is reserved but not yet written costs address space, not memory.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        return *this;
    }

    std::string_view View() const { return {m_data.get(), m_size}; }
    std::size_t Capacity() const { return m_capacity; }
    // Room for exactly n bytes, their contents undefined. The memory is kept unless it is
    // far more than n.
    char* Prepare(std::size_t n);

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// A payload to send, written in pieces: encoded bytes, with bytes that live elsewhere (the
// rows of a table) spliced in where they belong, so that they go to the socket without being
// copied into the payload first. The spliced bytes must stay put until the payload is sent.
class Gather {
public:
    std::string& Bytes() { return m_bytes; }  // append encoded bytes here
    // Makes data follow the bytes appended so far.
    void Splice(std::string_view data);
    std::size_t Size() const { return m_bytes.size() + m_spliced; }
    std::size_t Capacity() const { return m_bytes.capacity(); }
    // The payload in order, as views into the bytes and the spliced data.
    std::vector<std::string_view> Parts() const;
    // Empties the payload; the memory is kept unless a far larger payload left it.
    void Clear();

private:
    std::string m_bytes;
    std::vector<std::pair<std::size_t, std::string_view>> m_splices;  // at offset in m_bytes
    std::size_t m_spliced = 0;
};

bool IsValidKind(std::uint8_t kind);
bool IsValidName(std::string_view name);          // 1..30 printable ASCII characters
bool IsValidProgramId(std::string_view id);       // 1..64 printable ASCII, no blank
bool IsValidTid(std::string_view tid);            // exactly 24 of [0-9A-F]

// Header bytes of a frame; throws ProtocolError for a payload above kMaxFrame.
std::string EncodeHeader(Kind kind, std::size_t payload_size);
// Reads a header; throws ProtocolError for an unknown kind or an oversized length.
void DecodeHeader(const unsigned char (&header)[kHeaderSize], Kind& kind, std::uint32_t& length);

// Appends the wire forms of primitive values to a payload.
class Writer {
public:
    explicit Writer(std::string& out) : m_out(out) {}
    void Reserve(std::size_t n) { m_out.reserve(m_out.size() + n); }
    void U8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void U32(std::uint32_t v);
    void Bytes(std::string_view v);                 // u32 length + bytes
    void Short(std::string_view v);                 // u8 length + bytes (at most 255)
    void Raw(std::string_view v) { m_out.append(v); }

private:
    std::string& m_out;
};

// Reads primitive values from a payload; every read is bounds-checked and throws
// ProtocolError when the payload is too short or a limit is broken.
class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    std::uint8_t U8();
    std::uint32_t U32();
    std::string Bytes(std::size_t max);
    std::string_view BytesView(std::size_t max);
    std::string Short(std::size_t max);
    std::string Name();                 // a Short that must be a valid name
    std::string_view Raw(std::size_t n);
    std::size_t Remaining() const { return m_in.size() - m_pos; }
    void ExpectEnd() const;             // trailing bytes are a protocol error

private:
    std::string_view m_in;
    std::size_t m_pos = 0;
};

}  // namespace velk::rfc
