#pragma once
// A blocking TCP connection that carries frames, and a listening socket.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/rfc/frame.h"

namespace velk::rfc {

class Channel {
public:
    Channel() = default;
    explicit Channel(int fd);  // takes ownership of fd
    ~Channel();
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to host:port; throws ConnectionClosed with a reason on failure.
    static Channel Connect(const std::string& host, std::uint16_t port);

    bool IsOpen() const { return m_fd >= 0; }
    // Sends one frame; throws ConnectionClosed when the connection fails.
    void Send(Kind kind, std::string_view payload);
    // The same for a payload in pieces, sent as one frame without joining them first.
    void Send(Kind kind, const Gather& payload);
    // Sends bytes as they are, without a header (tests use it to play a broken peer).
    void SendBytes(std::string_view bytes);
    // Waits for one whole frame. Throws ConnectionClosed at the end of the connection and
    // ProtocolError for a bad header or a payload above max_payload. Memory grows with the
    // bytes that really arrive, not with the length the header claims. With timeout_ms above
    // 0 the whole frame must arrive within that time, else ConnectionClosed: a peer that
    // stalls, or sends a byte now and then, cannot hold the reader.
    Frame Receive(std::uint32_t max_payload = kMaxFrame, int timeout_ms = 0);
    // The same into a buffer kept across frames; the payload is payload.View().
    Kind ReceiveInto(Buffer& payload, std::uint32_t max_payload = kMaxFrame, int timeout_ms = 0);
    // The same, but the wait for the frame's first byte has no bound; timeout_ms bounds the
    // rest of the frame from then on. For a partner that may stay silent between frames.
    Kind ReceiveNext(Buffer& payload, std::uint32_t max_payload = kMaxFrame, int timeout_ms = 0);
    // True when a frame (or the end of the connection) can be read without waiting longer
    // than timeout_ms (0: do not wait; below 0: no bound).
    bool WaitReadable(int timeout_ms) const;
    // True when a whole frame header (or the end of the connection) can be read without
    // waiting longer than timeout_ms; a part of a header does not end the wait.
    bool WaitHeader(int timeout_ms) const;
    // True when the peer has closed the connection and nothing is left to read. Never blocks.
    bool PeerClosed() const;
    // The header of the next frame when all its bytes have arrived, without consuming it.
    // Never blocks; false when fewer bytes are there or the header is invalid.
    bool PeekHeader(Kind& kind, std::uint32_t& length) const;
    // Bytes that can be read now without waiting (0 when none or unknown).
    std::size_t Pending() const;
    // Ends the connection in both directions; a thread blocked in Receive wakes up.
    // Safe to call from another thread.
    void Shutdown();
    void Close();

    // Numeric address of the peer ("127.0.0.1"), empty when unknown.
    std::string PeerAddress() const;
    // Name of this host as the socket sees it.
    std::string LocalAddress() const;

private:
    using Clock = std::chrono::steady_clock;
    void SendParts(Kind kind, std::span<const std::string_view> parts, std::size_t size);
    // Reads the rest of a frame whose first got bytes of header are in header.
    Kind ReceiveRest(unsigned char (&header)[kHeaderSize], std::size_t got, Buffer& payload, std::uint32_t max_payload,
                     int timeout_ms);
    // Reads n bytes; with a deadline the wait ends there (ConnectionClosed).
    void ReadFully(char* buf, std::size_t n, bool at_frame_start, const std::optional<Clock::time_point>& deadline);
    void SetReceiveTimeout(long timeout_ms);  // the socket's, 0 none; set only when it changes

    int m_fd = -1;
    long m_receive_timeout_ms = 0;
};

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; port 0 takes an ephemeral port. Throws ConnectionClosed on failure.
    void Bind(const std::string& host, std::uint16_t port);
    std::uint16_t Port() const { return m_port; }
    // Waits for a connection; throws ConnectionClosed once Shutdown was called.
    Channel Accept();
    void Shutdown();  // wakes a thread blocked in Accept; safe from another thread

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace velk::rfc
