/*
 * Moves the frames of frame.h over TCP sockets. A send writes the header and every payload part
 * with gathered writes, so spliced rows are never copied. A receive reads the five header bytes,
 * checks the length against the caller's limit (ProtocolError), then reads exactly that many bytes
 * into a reused Buffer, under one deadline for the whole frame. Listener binds a listening socket
 * and turns each accepted socket into a Channel. Socket failures become ConnectionClosed, and the
 * socket's receive timeout is cached so that setsockopt runs only when it changes.
 */
#include "velk/rfc/channel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

namespace velk::rfc {
namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Numeric text of an IPv4 or IPv6 address; for any other family it is empty, because buf starts
// zeroed.
std::string AddressText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

// TCP_NODELAY sends small frames such as a Reply or TConfirm at once instead of holding them back
// for coalescing; the result is not checked.
Channel::Channel(int fd) : m_fd(fd) {
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Channel::~Channel() { Close(); }

// The moved-from channel is left with fd -1, so its destructor closes nothing.
Channel::Channel(Channel&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_receive_timeout_ms(other.m_receive_timeout_ms) {}

// Without the self-check, Close would close the very descriptor that is about to be kept.
Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        Close();
        m_fd = std::exchange(other.m_fd, -1);
        m_receive_timeout_ms = other.m_receive_timeout_ms;
    }
    return *this;
}

// Each address from getaddrinfo is tried in order and the first one that connects wins; `why`
// holds the failure of the last one tried. The address list is freed on both the success and the
// failure path.
Channel Channel::Connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) throw ConnectionClosed("cannot resolve host " + host + ": " + ::gai_strerror(rc));
    std::string why = "no address for host " + host;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // SOCK_CLOEXEC keeps the socket out of any program started by exec.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = Errno("socket");
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(list);
            return Channel(fd);
        }
        why = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    throw ConnectionClosed(why);
}

void Channel::Send(Kind kind, std::string_view payload) { SendParts(kind, {&payload, 1}, payload.size()); }

void Channel::Send(Kind kind, const Gather& payload) {
    const std::vector<std::string_view> parts = payload.Parts();
    SendParts(kind, parts, payload.Size());
}

// sendmsg may take fewer bytes than offered, and at most IOV_MAX entries per call, so the loop
// advances through the iovecs until all are sent. MSG_NOSIGNAL turns a write to a closed peer into
// EPIPE, thrown as ConnectionClosed, instead of SIGPIPE.
void Channel::SendParts(Kind kind, std::span<const std::string_view> parts, std::size_t size) {
    if (m_fd < 0) throw ConnectionClosed("connection is closed");
    const std::string header = EncodeHeader(kind, size);
    std::vector<iovec> iov;
    iov.reserve(parts.size() + 1);
    iov.push_back({const_cast<char*>(header.data()), header.size()});
    for (std::string_view p : parts)
        if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    // Example: entries of 5, 100 and 50 bytes with 60 sent leave the header done, the second entry
    // advanced by 55 with 45 left, and next at 1.
    std::size_t next = 0;  // the first part not sent whole
    while (next < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + next;
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - next, IOV_MAX);
        ssize_t r = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed(Errno("send failed"));
        }
        // Skip what is sent already.
        for (auto sent = static_cast<std::size_t>(r); sent > 0;) {
            iovec& v = iov[next];
            const std::size_t n = std::min(sent, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + n;
            v.iov_len -= n;
            sent -= n;
            if (v.iov_len == 0) ++next;
        }
    }
}

// Raw bytes with no frame header, looped until all are written.
void Channel::SendBytes(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed(Errno("send failed"));
        }
        sent += static_cast<std::size_t>(r);
    }
}

// A timeout of 0 means no timeout for SO_RCVTIMEO. Example: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
void Channel::SetReceiveTimeout(long timeout_ms) {
    if (timeout_ms == m_receive_timeout_ms) return;
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    m_receive_timeout_ms = timeout_ms;
}

// MSG_WAITALL asks for everything still missing, but a signal or the receive timeout can return
// less, so the loop resumes. The time left is rounded up, so 0.3 ms becomes 1 and not 0, which
// would mean no limit. After EAGAIN the next pass finds no time left and throws.
void Channel::ReadFully(char* buf, std::size_t n, bool at_frame_start, const std::optional<Clock::time_point>& deadline) {
    std::size_t got = 0;
    while (got < n) {
        // One receive takes all that is missing, bounded by the time left.
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) throw ConnectionClosed("no complete frame from the partner in time");
            SetReceiveTimeout(left);
        } else {
            SetReceiveTimeout(0);
        }
        ssize_t r = ::recv(m_fd, buf + got, n - got, MSG_WAITALL);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // Only a close before the first byte of a frame counts as a close between frames.
            throw ConnectionClosed(got == 0 && at_frame_start ? "connection closed by the partner"
                                                              : "connection closed by the partner inside a frame");
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            throw ConnectionClosed(Errno("receive failed"));
        }
    }
}

// The whole header is read under the frame's deadline.
Kind Channel::ReceiveInto(Buffer& payload, std::uint32_t max_payload, int timeout_ms) {
    if (m_fd < 0) throw ConnectionClosed("connection is closed");
    unsigned char header[kHeaderSize];
    return ReceiveRest(header, 0, payload, max_payload, timeout_ms);
}

// This recv carries no deadline of its own: the frame's deadline starts only once its first bytes
// arrive. A timeout left on the socket by the previous frame shows up as EAGAIN, which clears the
// timeout before the loop retries.
Kind Channel::ReceiveNext(Buffer& payload, std::uint32_t max_payload, int timeout_ms) {
    if (m_fd < 0) throw ConnectionClosed("connection is closed");
    // One blocking read that returns with the first bytes to arrive: no wait for readiness
    // first, which would be one call more per frame.
    unsigned char header[kHeaderSize];
    for (;;) {
        const ssize_t r = ::recv(m_fd, header, sizeof header, 0);
        if (r > 0) return ReceiveRest(header, static_cast<std::size_t>(r), payload, max_payload, timeout_ms);
        if (r == 0) throw ConnectionClosed("connection closed by the partner");
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            SetReceiveTimeout(0);  // the bound of the last frame ran out; between frames there is none
        else if (errno != EINTR)
            throw ConnectionClosed(Errno("receive failed"));
    }
}

// The header remainder and the payload share one deadline, and timeout_ms <= 0 means none. The
// length is checked before Prepare, so an oversized header never makes the buffer grow.
Kind Channel::ReceiveRest(unsigned char (&header)[kHeaderSize], std::size_t got, Buffer& payload,
                          std::uint32_t max_payload, int timeout_ms) {
    std::optional<Clock::time_point> deadline;
    if (timeout_ms > 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    ReadFully(reinterpret_cast<char*>(header) + got, kHeaderSize - got, got == 0, deadline);
    Kind kind;
    std::uint32_t length = 0;
    DecodeHeader(header, kind, length);
    if (length > max_payload)
        throw ProtocolError("frame of " + std::to_string(length) + " bytes where at most " + std::to_string(max_payload) +
                            " are expected");
    // A header is cheap to send, but the room it asks for is only touched by what arrives.
    ReadFully(payload.Prepare(length), length, false, deadline);
    return kind;
}

// The payload is copied into the Frame from a Buffer used only for this call, so no memory is kept
// for the next frame.
Frame Channel::Receive(std::uint32_t max_payload, int timeout_ms) {
    Buffer payload;
    Frame f;
    f.kind = ReceiveInto(payload, max_payload, timeout_ms);
    f.payload.assign(payload.View());
    return f;
}

// A closed channel reports ready, so a read that follows throws ConnectionClosed. A negative
// timeout waits without limit, and a poll error other than EINTR reports not ready.
bool Channel::WaitReadable(int timeout_ms) const {
    if (m_fd < 0) return true;
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// The low-water mark is set back to 1 afterwards, so later reads and polls are not held back.
bool Channel::WaitHeader(int timeout_ms) const {
    if (m_fd < 0) return true;
    // poll reports the socket readable only once this many bytes are there (or at its end).
    int lowat = static_cast<int>(kHeaderSize);
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    const bool ready = WaitReadable(timeout_ms);
    lowat = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    return ready;
}

// The number of bytes readable now without blocking; 0 on any failure.
std::size_t Channel::Pending() const {
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

// Pending data means the partner is still there. A readable socket whose peek returns 0 bytes has
// been closed by the partner, and a hard error also counts as closed.
bool Channel::PeerClosed() const {
    if (m_fd < 0) return true;
    if (!WaitReadable(0)) return false;
    char c;
    ssize_t r = ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Peeks without consuming anything. The result is true only when all five header bytes are already
// there and they decode as a valid header.
bool Channel::PeekHeader(Kind& kind, std::uint32_t& length) const {
    if (m_fd < 0) return false;
    unsigned char header[kHeaderSize];
    ssize_t r = ::recv(m_fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    if (r != static_cast<ssize_t>(sizeof header)) return false;
    try {
        DecodeHeader(header, kind, length);
        return true;
    } catch (const ProtocolError&) {
        return false;
    }
}

// Ends both directions while keeping the descriptor, so a recv blocked on this socket returns;
// Close releases the descriptor.
void Channel::Shutdown() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void Channel::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::string Channel::PeerAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return AddressText(ss);
}

std::string Channel::LocalAddress() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return AddressText(ss);
}

Listener::~Listener() {
    if (m_fd >= 0) ::close(m_fd);
}

// With an empty host, AI_PASSIVE binds the wildcard address. With port 0 the kernel picks a port,
// which getsockname reads back into m_port. SO_REUSEADDR allows rebinding a port that still has
// connections in TIME_WAIT.
void Listener::Bind(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) throw ConnectionClosed("cannot resolve listen address " + host + ": " + ::gai_strerror(rc));
    std::string why = "no address to listen on";
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
            m_port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                                    : reinterpret_cast<sockaddr_in&>(ss).sin_port);
            m_fd = fd;
            ::freeaddrinfo(list);
            return;
        }
        why = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(list);
    throw ConnectionClosed(why);
}

// ECONNABORTED is a connection that was reset before it was accepted; the loop simply takes the
// next one.
Channel Listener::Accept() {
    for (;;) {
        if (m_fd < 0) throw ConnectionClosed("listener is closed");
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Channel(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw ConnectionClosed(Errno("accept failed"));
    }
}

// On Linux a blocked accept then fails, and Accept throws ConnectionClosed; the descriptor stays
// open until the destructor.
void Listener::Shutdown() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

}  // namespace velk::rfc
