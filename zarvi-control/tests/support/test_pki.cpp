/*
 * Builds a throwaway OpenSSL PKI for tests. Constructing a TestCa makes a self-signed P-256 CA and
 * writes its certificate to a temporary PEM file. `issue` then makes fresh server certificates
 * signed with the CA key. The helpers share the work: `new_certificate` fills the common fields,
 * `add_extension` adds v3 extensions computed against an issuer, and `pem_of` captures PEM output
 * from a memory BIO. The CA key and certificate live in `Parts` until the destructor frees them
 * and removes the file.
 */
#include "test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace zarvi::control::testing {
namespace {

// Validity bounds are second offsets from the current time, as X509_gmtime_adj takes them.
constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Every OpenSSL failure becomes a std::runtime_error whose message starts with "test PKI: ".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// Both the issuer and the subject are set in the context so that values such as "hash" (subject
// key identifier) and "keyid" (authority key identifier) can be computed from those certificates;
// with no config database, values must be literal.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Version 2 is X.509 v3, since the field counts from zero. The function-static serial is shared by
// CAs and leaves, so a CA built first gets serial 1 and its first leaf gets 2. The result is
// unsigned and has no issuer; the caller completes it and owns the X509.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long not_before, long not_after) {
    static long serial = 1;
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), not_before);
    X509_gmtime_adj(X509_getm_notAfter(certificate), not_after);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return certificate;
}

// `write` returns OpenSSL's 1 on success. The memory BIO's bytes are not NUL-terminated, so the
// returned length bounds the copy into the string before the BIO is freed.
template <class Write>
std::string pem_of(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(write(bio) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, std::size_t(size));
    BIO_free(bio);
    return text;
}

}  // namespace

// Kept out of the header so it needs no OpenSSL types; owned by TestCa and freed in its
// destructor.
struct TestCa::Parts {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// The window starts an hour in the past, so a certificate checked right after it is made is
// already valid; it lasts one day.
TestCa::TestCa() : parts_(new Parts) {
    parts_->key = EVP_EC_gen("P-256");
    check(parts_->key != nullptr, "CA key");
    X509* certificate = new_certificate(parts_->key, "Zarvi Test CA", -kHour, kDay);
    // Issuer name equals subject name, and the certificate is passed as its own issuer for the
    // extensions, which makes it self-signed.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(certificate, parts_->key, EVP_sha256()) > 0, "CA signature");
    parts_->certificate = certificate;

    // mkstemp rewrites the XXXXXX in place, which is why the string's own buffer is passed;
    // afterwards `path` names the created file.
    std::string path = (std::filesystem::temp_directory_path() / "zarvi-test-ca-XXXXXX").string();
    const int fd = mkstemp(path.data());
    check(fd >= 0, "CA file");
    const std::string pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    // A short write counts as failure.
    check(write(fd, pem.data(), pem.size()) == ssize_t(pem.size()), "CA file write");
    close(fd);
    ca_file_ = path;
}

TestCa::~TestCa() {
    std::remove(ca_file_.c_str());
    X509_free(parts_->certificate);
    EVP_PKEY_free(parts_->key);
    delete parts_;
}

// Each leaf gets a new key, returned as unencrypted PEM (no cipher is given). An expired leaf is
// valid from two days ago until one day ago.
ServerCredentials TestCa::issue(const LeafRequest& request) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "server key");
    X509* certificate = request.expired ? new_certificate(key, "zarvi test server", -2 * kDay, -kDay)
                                        : new_certificate(key, "zarvi test server", -kHour, kDay);
    X509_set_issuer_name(certificate, X509_get_subject_name(parts_->certificate));
    add_extension(certificate, parts_->certificate, NID_basic_constraints, "CA:FALSE");
    add_extension(certificate, parts_->certificate, NID_ext_key_usage, "serverAuth");
    add_extension(certificate, parts_->certificate, NID_authority_key_identifier, "keyid");
    std::string names;
    for (const auto& name : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : request.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) add_extension(certificate, parts_->certificate, NID_subject_alt_name, names);
    check(X509_sign(certificate, parts_->key, EVP_sha256()) > 0, "server signature");
    ServerCredentials credentials{
        .certificate = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }),
        .private_key =
            pem_of([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); }),
    };
    // The credentials hold PEM strings, so the OpenSSL objects can be freed here.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return credentials;
}

}  // namespace zarvi::control::testing
