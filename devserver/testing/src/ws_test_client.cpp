#include "zarvi/devserver/testing/ws_test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "loopback.hpp"
#include "zarvi/base/random.hpp"

namespace zarvi::devserver::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Frame opcodes, taken from the low four bits of a frame's first byte; the pong opcode 0xA is
// written literally in read().
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
// Fixed string the WebSocket handshake appends to the client key before hashing; see
// accept_value().
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bound on the TLS handshake, on the wait for the upgrade answer and on each write_all() call.
constexpr auto kHandshakeTime = std::chrono::seconds(5);

// The output holds 4 characters per started 3-byte group, so 16 bytes give 4*6 = 24 characters;
// EVP_EncodeBlock adds the padding, and out is trimmed to the count it reports.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

// Expected Sec-WebSocket-Accept value: the SHA-1 of key plus kAcceptGuid, base64-encoded, so the
// 20-byte digest becomes 28 characters.
std::string accept_value(const std::string& key) {
    const std::string joined = key + std::string(kAcceptGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Text of the oldest queued OpenSSL error, which is taken off the thread's error queue.
std::string tls_error_text() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// Milliseconds left before deadline, rounded up so that 0.3 ms left gives 1 and poll() does not
// spin with a zero timeout; once the deadline has passed it gives 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : int(left);
}

}  // namespace

// Leaves other with fd -1 and null TLS pointers, so its destructor releases nothing the new object
// now owns.
WsTestClient::WsTestClient(WsTestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      tls_context_(std::exchange(other.tls_context_, nullptr)),
      tls_(std::exchange(other.tls_, nullptr)),
      inbox_(std::move(other.inbox_)),
      fragments_(std::move(other.fragments_)),
      fragment_opcode_(other.fragment_opcode_),
      ended_(other.ended_) {}

// Swaps every member, so whatever *this held before is released when other is destroyed.
WsTestClient& WsTestClient::operator=(WsTestClient&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(tls_context_, other.tls_context_);
    std::swap(tls_, other.tls_);
    std::swap(inbox_, other.inbox_);
    std::swap(fragments_, other.fragments_);
    std::swap(fragment_opcode_, other.fragment_opcode_);
    std::swap(ended_, other.ended_);
    return *this;
}

// TLS objects are freed first and the socket is closed last, since the SSL object reads and writes
// through fd_.
WsTestClient::~WsTestClient() {
    if (tls_) SSL_free(tls_);
    if (tls_context_) SSL_CTX_free(tls_context_);
    if (fd_ >= 0) close(fd_);
}

// Any early return destroys client, which frees whatever was set up so far. On success the client
// is in WebSocket mode, and any bytes that followed the upgrade answer are already in inbox_.
base::Result<WsTestClient> WsTestClient::connect(std::uint16_t port, Options options) {
    WsTestClient client;
    const auto fd = connect_loopback(SOCK_STREAM, port);
    if (!fd) return std::unexpected(fd.error());
    client.fd_ = *fd;
    const int yes = 1;
    // TCP_NODELAY sends small frames at once; non-blocking mode is why every read and write below
    // loops on poll() with a deadline.
    setsockopt(client.fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    fcntl(client.fd_, F_SETFL, fcntl(client.fd_, F_GETFL) | O_NONBLOCK);

    if (options.ca_file) {
        client.tls_context_ = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_load_verify_locations(client.tls_context_, options.ca_file->c_str(), nullptr) != 1) {
            return base::fail("load CA " + *options.ca_file + ": " + tls_error_text());
        }
        SSL_CTX_set_verify(client.tls_context_, SSL_VERIFY_PEER, nullptr);
        client.tls_ = SSL_new(client.tls_context_);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.tls_), "127.0.0.1");
        SSL_set_fd(client.tls_, client.fd_);
        const auto deadline = Clock::now() + kHandshakeTime;
        // On the non-blocking socket SSL_connect returns WANT_READ or WANT_WRITE until the
        // handshake finishes; the loop polls for that direction and retries until kHandshakeTime
        // runs out.
        while (true) {
            const int rc = SSL_connect(client.tls_);
            if (rc == 1) break;
            const int why = SSL_get_error(client.tls_, rc);
            if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || Clock::now() >= deadline) {
                return base::fail("TLS handshake: " + tls_error_text());
            }
            pollfd p{.fd = client.fd_, .events = short(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), .revents = 0};
            poll(&p, 1, remaining_ms(deadline));
        }
    }
    if (auto done = client.handshake(port, options.target); !done) return std::unexpected(done.error());
    return client;
}

// Sends the upgrade request with a fresh random 16-byte key, reads up to the blank line that ends
// the response head, and checks the 101 status and the Accept value. Bytes past the head stay in
// inbox_ for read(). A non-101 answer fails with its status line, e.g. "HTTP/1.1 400 Bad Request".
base::Result<void> WsTestClient::handshake(std::uint16_t port, const std::string& target) {
    std::array<std::uint8_t, 16> nonce = base::random_key16();
    const std::string key = base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto sent = write_all(request); !sent) return sent;
    const auto deadline = Clock::now() + kHandshakeTime;
    std::size_t end;
    // fill() returns false only once the stream has ended; the failure then carries the first line
    // received, if any.
    while ((end = inbox_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline) && inbox_.find("\r\n\r\n") == std::string::npos) {
            return base::fail("no upgrade answer: " + inbox_.substr(0, inbox_.find("\r\n")));
        }
        // fill() also returns true on a timeout, so the deadline has to be checked here.
        if (Clock::now() >= deadline) return base::fail("upgrade timed out");
    }
    const std::string head = inbox_.substr(0, end + 4);
    inbox_.erase(0, end + 4);
    const std::string status = head.substr(0, head.find("\r\n"));
    if (!status.starts_with("HTTP/1.1 101")) return base::fail(status);
    // A plain substring search over the whole head.
    if (head.find("Sec-WebSocket-Accept: " + accept_value(key)) == std::string::npos) {
        return base::fail("wrong Sec-WebSocket-Accept");
    }
    return {};
}

// Appends one chunk read from the socket or TLS to inbox_. Returns true when data arrived or the
// deadline passed, and false once the stream has ended; ended_ stays set, so later calls return
// false at once.
bool WsTestClient::fill(Clock::time_point deadline) {
    if (ended_) return false;
    char chunk[16384];
    while (true) {
        if (tls_) {
            const int got = SSL_read(tls_, chunk, sizeof chunk);
            if (got > 0) {
                inbox_.append(chunk, std::size_t(got));
                return true;
            }
            const int why = SSL_get_error(tls_, got);
            // WANT_READ or WANT_WRITE means no decrypted data is ready yet; any other result ends
            // the stream.
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
                ended_ = true;
                return false;
            }
        } else {
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                inbox_.append(chunk, std::size_t(got));
                return true;
            }
            // recv gives 0 at end of stream; a would-block or interrupted call falls through to
            // poll().
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended_ = true;
                return false;
            }
        }
        if (Clock::now() >= deadline) return true;
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        // poll() returning 0 means the deadline passed with nothing to read.
        if (poll(&p, 1, remaining_ms(deadline)) == 0) return true;
    }
}

// Loops until every byte is written, polling for POLLOUT while the socket is full. It has its own
// kHandshakeTime deadline, independent of the caller's.
base::Result<void> WsTestClient::write_all(std::string_view bytes) {
    const auto deadline = Clock::now() + kHandshakeTime;
    while (!bytes.empty()) {
        ssize_t sent;
        if (tls_) {
            const int rc = SSL_write(tls_, bytes.data(), int(bytes.size()));
            // A failed TLS write counts as no progress; only WANT_READ or WANT_WRITE lead on to
            // the poll below.
            sent = rc > 0 ? rc : -1;
            if (rc <= 0) {
                const int why = SSL_get_error(tls_, rc);
                if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return base::fail("TLS write failed");
            }
        } else {
            // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE.
            sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return base::fail("send: " + base::system_error_text(errno));
            }
        }
        if (sent > 0) {
            bytes.remove_prefix(std::size_t(sent));
            continue;
        }
        if (Clock::now() >= deadline) return base::fail("send timed out");
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        poll(&p, 1, remaining_ms(deadline));
    }
    return {};
}

// Builds one final (FIN) frame with the mask bit set, as clients must. A length under 126 goes in
// the second byte, e.g. 5 gives 0x85. Up to 0xFFFF it uses 126 plus two big-endian bytes, e.g. 200
// gives 0xFE 0x00 0xC8, and larger lengths use 127 plus eight bytes.
base::Result<void> WsTestClient::send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame += char(0x80 | opcode);
    if (payload.size() < 126) {
        frame += char(0x80 | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += char(0x80 | 126);
        frame += char(payload.size() >> 8);
        frame += char(payload.size() & 0xFF);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += char((std::uint64_t(payload.size()) >> shift) & 0xFF);
    }
    std::array<std::uint8_t, 4> mask;
    base::fill_random(mask);
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    // Each payload byte is XORed with mask byte i mod 4 and written after the four mask bytes.
    for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ char(mask[i % 4]));
    return write_all(frame);
}

base::Result<void> WsTestClient::send_text(std::string_view text) { return send_frame(kText, text); }

base::Result<void> WsTestClient::send_close() { return send_frame(kClose, {}); }

// Ends the TCP stream in both directions without a close frame, while the descriptor stays open
// until destruction. ended_ makes read() report Ended once the buffered frames are used up.
void WsTestClient::cut() {
    shutdown(fd_, SHUT_RDWR);
    ended_ = true;
}

// Returns the next whole message. That is Text or Binary once a fragment with FIN arrives, Close
// with its payload, Ended once the stream has ended and the inbox holds no whole frame, or nullopt
// at the timeout. Pings are answered and never returned.
std::optional<WsMessage> WsTestClient::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Parse one whole frame from the inbox, if there is one.
        if (inbox_.size() >= 2) {
            const auto byte = [&](std::size_t i) { return std::uint8_t(inbox_[i]); };
            const bool fin = byte(0) & 0x80;
            const std::uint8_t opcode = byte(0) & 0x0F;
            const bool masked = byte(1) & 0x80;
            // Example: bytes 0x81 0x05 then "hello" mean FIN, text, unmasked, length 5 and payload
            // at offset 2, so 7 bytes must be buffered.
            std::uint64_t length = byte(1) & 0x7F;
            std::size_t offset = 2;
            if (length == 126) {
                // ~0 marks an extended length whose bytes have not all arrived, which leaves the
                // frame in the inbox until more is read.
                length = inbox_.size() >= 4 ? std::uint64_t(byte(2)) << 8 | byte(3) : ~0ull;
                offset = 4;
            } else if (length == 127) {
                if (inbox_.size() >= 10) {
                    length = 0;
                    for (std::size_t i = 2; i < 10; ++i) length = length << 8 | byte(i);
                } else {
                    length = ~0ull;
                }
                offset = 10;
            }
            const std::size_t mask_at = offset;
            if (masked) offset += 4;
            if (length != ~0ull && inbox_.size() >= offset + length) {
                std::string payload = inbox_.substr(offset, std::size_t(length));
                if (masked) {
                    // The mask bytes sit right before the payload, at mask_at.
                    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= inbox_[mask_at + i % 4];
                }
                inbox_.erase(0, offset + std::size_t(length));
                if (opcode == kClose) return WsMessage{WsMessage::Kind::Close, std::move(payload)};
                // The pong echoes the ping payload; its write result is ignored and parsing goes
                // on.
                if (opcode == kPing) {
                    (void)send_frame(0xA, payload);
                    continue;
                }
                // A Text or Binary frame starts a new message and sets its kind; continuation
                // frames append to it.
                if (opcode == kText || opcode == kBinary) {
                    fragment_opcode_ = opcode;
                    fragments_.clear();
                }
                if (opcode == kText || opcode == kBinary || opcode == kContinuation) {
                    fragments_ += payload;
                    if (fin) {
                        const auto kind = fragment_opcode_ == kText ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
                        return WsMessage{kind, std::exchange(fragments_, {})};
                    }
                }
                // Pong frames and other opcodes are dropped.
                continue;
            }
        }
        // Checked only after no whole frame is left, so frames buffered before the end are still
        // delivered.
        if (ended_) return WsMessage{WsMessage::Kind::Ended, {}};
        if (Clock::now() >= deadline) return std::nullopt;
        // The result is ignored, because an end shows through ended_ on the next pass.
        fill(deadline);
    }
}

}  // namespace zarvi::devserver::testing
