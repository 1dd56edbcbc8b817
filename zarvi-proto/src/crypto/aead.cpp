#include "aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "zarvi/base/fatal.hpp"

// The AEAD is composed from OpenSSL's ChaCha20 and Poly1305 as RFC 8439
// section 2.8 builds it, so that opening can verify the tag before a single
// byte is decrypted. Each thread keeps its own cipher and MAC context; the
// key is set per message, which costs a copy, not an allocation.
namespace zarvi::proto::aead {
namespace {

constexpr std::size_t kPolyKeySize = 32;
constexpr std::size_t kPolyBlock = 16;
constexpr std::size_t kChaChaBlock = 64;

const EVP_CIPHER* chacha20_cipher() {
    static EVP_CIPHER* cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
        if (fetched == nullptr) base::fatal("OpenSSL has no ChaCha20");
        return fetched;
    }();
    return cipher;
}

EVP_MAC* poly1305_mac() {
    static EVP_MAC* mac = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
        if (fetched == nullptr) base::fatal("OpenSSL has no Poly1305");
        return fetched;
    }();
    return mac;
}

struct ThreadContexts {
    EVP_CIPHER_CTX* cipher = nullptr;
    EVP_MAC_CTX* mac = nullptr;
    bool cipher_bound = false;

    ThreadContexts() {
        cipher = EVP_CIPHER_CTX_new();
        mac = EVP_MAC_CTX_new(poly1305_mac());
        if (cipher == nullptr || mac == nullptr) base::fatal("cannot allocate the AEAD contexts");
    }
    ~ThreadContexts() {
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(cipher);
    }
};

ThreadContexts& contexts() {
    thread_local ThreadContexts per_thread;
    return per_thread;
}

void mac_update(EVP_MAC_CTX* mac, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() && EVP_MAC_update(mac, bytes.data(), bytes.size()) != 1) base::fatal("Poly1305 update failed");
}

void mac_pad(EVP_MAC_CTX* mac, std::size_t length) {
    static constexpr std::uint8_t kZeros[kPolyBlock] = {};
    if (const std::size_t rest = length % kPolyBlock; rest != 0) mac_update(mac, {kZeros, kPolyBlock - rest});
}

void store_le64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

namespace {

// OpenSSL's ChaCha20 is fast on whole 64-byte blocks and slow on a ragged
// tail, and each call has a fixed cost. So the keystream is made on zeros,
// whole blocks at a time, into a per-thread buffer: block 0 (the Poly1305
// key) and the start of the message's keystream in a single call. The
// message is then XORed with it by plain code.
constexpr std::size_t kKeystreamChunk = 2048;

class Keystream {
public:
    // Starts the stream at block 0 and makes the keystream for up to
    // `message_length` bytes of message from block 1 on.
    Keystream(ThreadContexts& ctx, const VoiceKey& key, const Nonce& nonce, std::size_t message_length) : ctx_(ctx) {
        // OpenSSL's ChaCha20 IV: the 32-bit block counter (little-endian, here 0), then the nonce.
        std::uint8_t iv[16] = {};
        std::memcpy(iv + 4, nonce.data(), nonce.size());
        const EVP_CIPHER* cipher = ctx.cipher_bound ? nullptr : chacha20_cipher();
        if (EVP_EncryptInit_ex2(ctx.cipher, cipher, key.data(), iv, nullptr) != 1) base::fatal("ChaCha20 init failed");
        ctx.cipher_bound = true;
        generate(0, kChaChaBlock + whole_blocks(std::min(message_length, kKeystreamChunk)));
        ready_ = std::min(message_length, kKeystreamChunk);
    }
    // The thread's context would keep this key's state until its next
    // message, on the session worker long after the link is gone: it is
    // rebound to a zero key, and the keystream is wiped.
    ~Keystream() {
        static constexpr VoiceKey kZeroKey{};
        if (EVP_EncryptInit_ex2(ctx_.cipher, nullptr, kZeroKey.data(), nullptr, nullptr) != 1)
            base::fatal("ChaCha20 init failed");
        OPENSSL_cleanse(buffer().bytes, used_);
    }

    std::span<const std::uint8_t, kPolyKeySize> poly_key() const {
        return std::span<const std::uint8_t, kPolyKeySize>(buffer().bytes, kPolyKeySize);
    }

    // XORs the message keystream into `text`, the message from its start.
    void apply(std::span<std::uint8_t> text) {
        std::size_t done = 0;
        std::size_t offset = kChaChaBlock;
        while (done < text.size()) {
            if (ready_ == 0) {
                ready_ = std::min(text.size() - done, kKeystreamChunk);
                generate(kChaChaBlock, whole_blocks(ready_));
                offset = kChaChaBlock;
            }
            const std::uint8_t* stream = buffer().bytes + offset;
            for (std::size_t i = 0; i < ready_; ++i) text[done + i] ^= stream[i];
            done += ready_;
            offset += ready_;
            ready_ = 0;
        }
    }

private:
    struct Buffer {
        std::uint8_t bytes[kChaChaBlock + kKeystreamChunk];
    };
    static Buffer& buffer() {
        thread_local Buffer per_thread;
        return per_thread;
    }
    static std::size_t whole_blocks(std::size_t length) {
        return (length + kChaChaBlock - 1) / kChaChaBlock * kChaChaBlock;
    }

    void generate(std::size_t offset, std::size_t length) {
        std::uint8_t* out = buffer().bytes + offset;
        std::memset(out, 0, length);
        used_ = std::max(used_, offset + length);
        int written = 0;
        if (EVP_EncryptUpdate(ctx_.cipher, out, &written, out, int(length)) != 1) base::fatal("ChaCha20 failed");
    }

    ThreadContexts& ctx_;
    std::size_t ready_ = 0;
    std::size_t used_ = 0;
};

Tag poly1305_tag(ThreadContexts& ctx, std::span<const std::uint8_t, kPolyKeySize> poly_key,
                 std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext) {
    EVP_MAC_CTX* mac = ctx.mac;
    if (EVP_MAC_init(mac, poly_key.data(), poly_key.size(), nullptr) != 1) base::fatal("Poly1305 init failed");
    mac_update(mac, aad);
    mac_pad(mac, aad.size());
    mac_update(mac, ciphertext);
    mac_pad(mac, ciphertext.size());
    std::uint8_t lengths[kPolyBlock];
    store_le64(lengths, aad.size());
    store_le64(lengths + 8, ciphertext.size());
    mac_update(mac, lengths);
    Tag tag;
    std::size_t tag_length = 0;
    if (EVP_MAC_final(mac, tag.data(), &tag_length, tag.size()) != 1 || tag_length != tag.size())
        base::fatal("Poly1305 final failed");
    return tag;
}

}  // namespace

Tag seal_in_place(const VoiceKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> text) {
    ThreadContexts& ctx = contexts();
    Keystream stream(ctx, key, nonce, text.size());
    stream.apply(text);
    return poly1305_tag(ctx, stream.poly_key(), aad, text);
}

bool open_in_place(const VoiceKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                   std::span<std::uint8_t> text, std::span<const std::uint8_t> tag) {
    ThreadContexts& ctx = contexts();
    Keystream stream(ctx, key, nonce, text.size());
    if (!tags_equal(poly1305_tag(ctx, stream.poly_key(), aad, text), tag)) return false;
    stream.apply(text);
    return true;
}

bool tags_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zarvi::proto::aead
