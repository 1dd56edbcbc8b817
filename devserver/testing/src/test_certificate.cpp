/*
 * Builds a self-signed P-256 certificate with OpenSSL and writes it and its key as PEM files.
 * Subject and issuer are the same name, CN=localhost. The extensions make it a CA allowed to sign
 * certificates and also a server certificate for localhost and 127.0.0.1. One file therefore
 * serves as both the server's chain and the client's trust anchor. Owned wraps each OpenSSL object
 * so that it is freed on every return path.
 */
#include "zarvi/devserver/testing/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace zarvi::devserver::testing {
namespace {

// One day of validity from the moment of creation.
constexpr long kValiditySeconds = 24L * 3600;

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

bool add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate acts as both issuer and subject because it signs itself; with no config
    // database, the values are read from their strings alone.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

template <class Write>
bool write_pem(const std::string& path, Write write) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return false;
    // OpenSSL's PEM writers return 1 on success.
    const bool written = write(file) == 1;
    // fclose runs even after a failed write, and a failing fclose, such as one whose buffered data
    // cannot be flushed, also counts as failure.
    return std::fclose(file) == 0 && written;
}

}  // namespace

base::Result<TestCertificate> make_test_certificate(const std::string& directory) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    Owned<X509, X509_free> certificate(X509_new());
    if (!key || !certificate) return base::fail("cannot make a test key");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour ago, so a clock slightly behind does not see the certificate as not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Setting the issuer to the subject name makes the certificate self-signed.
    X509_set_issuer_name(certificate.get(), name);
    const bool extended = add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                          add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
                          add_extension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
                          add_extension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signing comes after every extension is added, because the signature covers them.
    if (!extended || X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        return base::fail("cannot sign the test certificate");
    }
    TestCertificate files{.certificate_file = directory + "/test-cert.pem", .key_file = directory + "/test-key.pem"};
    const bool saved =
        write_pem(files.certificate_file, [&](std::FILE* f) { return PEM_write_X509(f, certificate.get()); }) &&
        write_pem(files.key_file, [&](std::FILE* f) {
            // The key is written without a cipher or password, so the server can load it
            // unattended.
            return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    if (!saved) return base::fail("cannot write the test certificate into " + directory);
    return files;
}

}  // namespace zarvi::devserver::testing
