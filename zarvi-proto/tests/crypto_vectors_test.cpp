// Known-answer tests of the primitives under the voice seal, and a cross
// check against OpenSSL's own one-pass AEAD.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "crypto/aead.hpp"
#include "crypto/hkdf.hpp"
#include "hex.hpp"
#include "zarvi/proto/keys.hpp"

namespace zarvi::proto {
namespace {

using testing::array_from_hex;
using testing::from_hex;

// Checks seal against the published AEAD example. It then checks that a one-bit tag change is
// refused with the ciphertext untouched, and that the right tag decrypts back to the plaintext.
TEST(Rfc8439, AeadVectorOfSection282) {
    const auto key = array_from_hex<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const auto nonce = array_from_hex<12>("070000004041424344454647");
    const auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const auto expected_cipher = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
        "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
        "d26586cec64b6116");
    const auto expected_tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

    std::vector<std::uint8_t> text(plain.begin(), plain.end());
    const auto tag = aead::seal_in_place(key, nonce, aad, text);
    EXPECT_EQ(text, expected_cipher);
    EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), expected_tag);

    auto wrong_tag = tag;
    // Flipping the lowest bit of the last tag byte must be enough to fail verification.
    wrong_tag[15] ^= 1;
    EXPECT_FALSE(aead::open_in_place(key, nonce, aad, text, wrong_tag));
    // open_in_place verifies before applying the keystream, so a failed open must leave text as
    // ciphertext.
    EXPECT_EQ(text, expected_cipher);
    EXPECT_TRUE(aead::open_in_place(key, nonce, aad, text, tag));
    EXPECT_EQ(std::string(text.begin(), text.end()), plain);
}

// OpenSSL's one-pass ChaCha20-Poly1305 over the same input.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> openssl_seal(const VoiceKey& key,
                                                                             const aead::Nonce& nonce,
                                                                             const std::vector<std::uint8_t>& aad,
                                                                             const std::vector<std::uint8_t>& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr);
    int length = 0;
    // A null output buffer makes this update feed only the additional data into the tag.
    EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), int(aad.size()));
    std::vector<std::uint8_t> cipher(plain.size());
    if (!plain.empty()) EVP_EncryptUpdate(ctx, cipher.data(), &length, plain.data(), int(plain.size()));
    // Finalising must happen before the tag can be read.
    EVP_EncryptFinal_ex(ctx, nullptr, &length);
    std::vector<std::uint8_t> tag(16);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_CIPHER_CTX_free(ctx);
    return {cipher, tag};
}

// Runs the composed AEAD and OpenSSL's one-pass cipher on identical inputs at sizes chosen around
// block edges.
TEST(Rfc8439, AgreesWithOpenSslAcrossLengths) {
    VoiceKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 3);
    aead::Nonce nonce{};
    nonce[11] = 5;
    // Additional data sizes are 0, 12, 14 and 16 bytes. 14 is the packet header size, 12 and 14
    // need Poly1305 padding, and 16 needs none.
    for (std::size_t aad_size : {0u, 12u, 14u, 16u}) {
        // Lengths straddle the 16-byte Poly1305 block, the 64-byte ChaCha20 block, a 1500-byte
        // datagram and the 2048-byte keystream chunk. 5000 takes three chunks: 2048 + 2048 + 904.
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 64u, 65u, 1500u, 2048u, 2049u, 5000u}) {
            std::vector<std::uint8_t> aad(aad_size, 0xA5);
            std::vector<std::uint8_t> plain(length);
            for (std::size_t i = 0; i < length; ++i) plain[i] = std::uint8_t(i);
            const auto [want_cipher, want_tag] = openssl_seal(key, nonce, aad, plain);
            // The plaintext is encrypted in place, so afterwards it holds the ciphertext compared
            // below.
            const auto tag = aead::seal_in_place(key, nonce, aad, plain);
            EXPECT_EQ(plain, want_cipher) << aad_size << "/" << length;
            EXPECT_EQ(std::vector<std::uint8_t>(tag.begin(), tag.end()), want_tag) << aad_size << "/" << length;
        }
    }
}

// Compares extract and expand_first_block with two cases' expected PRK and first 32 output bytes.
// The second case has an empty salt and empty info, so it exercises the zero-salt branch.
TEST(Rfc5869, ExtractAndFirstExpandBlock) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ikm, salt, info;
        const char* prk;
        const char* okm_first_32;
    } cases[] = {
        {"test case 1", std::vector<std::uint8_t>(22, 0x0b), from_hex("000102030405060708090a0b0c"),
         from_hex("f0f1f2f3f4f5f6f7f8f9"), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"test case 3",
         std::vector<std::uint8_t>(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto& c : cases) {
        const auto prk = hkdf::extract(c.salt, c.ikm);
        EXPECT_EQ(std::vector<std::uint8_t>(prk.begin(), prk.end()), from_hex(c.prk)) << c.name;
        const auto okm = hkdf::expand_first_block(prk, c.info);
        EXPECT_EQ(std::vector<std::uint8_t>(okm.begin(), okm.end()), from_hex(c.okm_first_32)) << c.name;
    }
}

// OpenSSL's HKDF with the voice labels, as an independent derivation.
VoiceKey openssl_hkdf(const SessionSecret& secret, std::string_view label) {
    // No salt is given, which matches derive_voice_key calling extract with an empty salt.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // The mode is left at its default of extract then expand, so the 32-byte output is the full
    // derivation.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_end(),
    };
    VoiceKey key{};
    EVP_KDF_derive(ctx, key.data(), key.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return key;
}

// Checks each direction's key against OpenSSL's HKDF using the matching 31-byte half of
// kKeyInfoLabels, and checks that the two directions differ.
TEST(DeriveVoiceKey, MatchesHkdfWithTheDirectionsLabel) {
    SessionSecret secret;
    // The secret is a fixed nonzero pattern: byte 0 is 0xF0 and byte 31 is 0xD1.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(0xF0 - i);
    const VoiceKey send = derive_voice_key(secret, KeyDirection::ClientToServer);
    const VoiceKey receive = derive_voice_key(secret, KeyDirection::ServerToClient);
    EXPECT_NE(send, receive);
    EXPECT_EQ(send, openssl_hkdf(secret, kKeyInfoLabels.substr(0, kKeyInfoLabelSize)));
    EXPECT_EQ(receive, openssl_hkdf(secret, kKeyInfoLabels.substr(kKeyInfoLabelSize)));
}

}  // namespace
}  // namespace zarvi::proto
