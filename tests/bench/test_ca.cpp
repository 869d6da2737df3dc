/*
 * Makes a certificate authority and server certificates with OpenSSL and leaves them as PEM files
 * in a temporary directory. The constructor creates the CA key and its self-signed certificate;
 * each issue() then makes a fresh key and a certificate signed with the CA key. Both build the
 * certificate in the same order: fields, issuer name, extensions, signature, file. Failures are
 * reported as GoogleTest failures and not thrown, so callers still get file paths back.
 */
#include "tests/bench/test_ca.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "tests/bench/internal.h"

namespace bench {
namespace {

// In seconds, the unit X509_gmtime_adj takes its offsets in.
constexpr long kDay = 24 * 60 * 60;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Reports the oldest queued error and drops the others, so that a later failure is not explained
// by a leftover of this one.
std::string openSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// `bytes` may be at most 16, the size of the buffer; each byte gives two digits, so 6 bytes make
// 12 characters.
std::string randomHex(std::size_t bytes) {
    unsigned char random[16];
    RAND_bytes(random, static_cast<int>(bytes));
    return internal::hexLower(random, bytes);
}

bool isIpLiteral(const std::string& name) {
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

std::string subjectAltNames(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        if (!list.empty()) list += ',';
        list += (isIpLiteral(name) ? "IP:" : "DNS:") + name;
    }
    return list;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension code reads both certificates through this context: "hash" needs the subject's
    // public key, and "keyid:always" needs the issuer's key identifier. Both must be set before
    // the extension is asked for.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for the key, named and valid as given, still to be extended and signed.
CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName, long validFrom, long validUntil) {
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    std::string serial = randomHex(8);
    BIGNUM* number = nullptr;
    BN_hex2bn(&number, serial.c_str());
    // Writes into the serial number the certificate already owns; only the BIGNUM has to be freed.
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), validFrom);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validUntil);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
    BIO* file = BIO_new_file(path.c_str(), "w");
    if (file == nullptr) return false;
    bool written = PEM_write_bio_X509(file, cert) == 1;
    BIO_free(file);
    return written;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    BIO* file = BIO_new_file(path.c_str(), "w");
    if (file == nullptr) return false;
    // Without a cipher the key is written unencrypted, so a server can load it with no passphrase.
    bool written = PEM_write_bio_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(file);
    return written;
}

}  // namespace

// The deleters are function pointers, so these pointers cannot be default-constructed and need
// their initial values.
struct TestCa::Keys {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertPtr cert{nullptr, X509_free};
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()), caFile_(dir_.file("ca.pem")) {
    keys_->key = newKey();
    if (!keys_->key) {
        ADD_FAILURE() << "cannot make the CA key: " << openSslError();
        // Leaves the certificate null, which issue() checks before it uses it.
        return;
    }
    // A name of its own, so that a certificate of another TestCa never looks issued by this one.
    keys_->cert = newCertificate(keys_->key.get(), "tarnbeck test CA " + randomHex(6), -kDay, 30 * kDay);
    X509* cert = keys_->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // The chain stops at the first step that fails, so the error reported is that step's. Signing
    // follows the extensions because the signature covers them.
    bool made = addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
                addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                addExtension(cert, cert, NID_subject_key_identifier, "hash") &&
                X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0 && writeCertificate(caFile_, cert);
    if (!made) ADD_FAILURE() << "cannot make the CA certificate: " << openSslError();
}

// Defined here because the unique_ptr needs the complete Keys type to delete it.
TestCa::~TestCa() = default;

ServerCertificate TestCa::issue(const CertificateOptions& options) {
    ++issued_;
    ServerCertificate files{dir_.file("server-" + std::to_string(issued_) + ".pem"),
                            dir_.file("server-" + std::to_string(issued_) + "-key.pem")};
    KeyPtr key = newKey();
    // The paths are returned all the same, though no files stand behind them.
    if (!key || !keys_->cert) {
        ADD_FAILURE() << "cannot make a server key: " << openSslError();
        return files;
    }
    std::string commonName = options.names.empty() ? "tarnbeck test server" : options.names.front();
    CertPtr cert = options.expired ? newCertificate(key.get(), commonName, -2 * kDay, -kDay)
                                   : newCertificate(key.get(), commonName, -kDay, 30 * kDay);
    X509* issuer = keys_->cert.get();
    // Must equal the CA's subject name, as that is how a client finds the issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    bool made = addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
                addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
                addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always") &&
                (options.names.empty() ||
                 addExtension(cert.get(), issuer, NID_subject_alt_name, subjectAltNames(options.names))) &&
                X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0 &&
                writeCertificate(files.certFile, cert.get()) && writeKey(files.keyFile, key.get());
    if (!made) ADD_FAILURE() << "cannot make a server certificate: " << openSslError();
    return files;
}

}  // namespace bench
