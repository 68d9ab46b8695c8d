/*
 * Makes a small certificate authority and four server certificates with OpenSSL and saves each
 * with its key as PEM files in a scratch folder. One server certificate is good, and the others
 * each fail a client's check for one reason: the wrong host name, a validity that has ended, or no
 * signature from the authority. newKey, makeCert and save are run in that order for each, and the
 * authority comes first because its key signs three of the others.
 */
#include "support/tls_certs.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ulx::testing {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Turns a failed OpenSSL or file call into an exception, so a test does not go on with half-made
// files.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

PKey newKey() {
    PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EC key generation");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code the subject and issuer certificates, from which it
    // derives the key identifiers.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    // Position -1 appends. The certificate takes a copy, so the extension is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Times are seconds relative to now, negative for the past. alt_names also decides the kind of
// certificate: nullptr makes an authority.
struct CertPlan {
    const char* common_name;
    const char* alt_names;  // subjectAltName, or nullptr for a CA
    long not_before_s;      // from now
    long not_after_s;
    long serial;
};

// A certificate for `key`, signed by issuer_key with issuer's name (itself when issuer is null).
Cert makeCert(const CertPlan& plan, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "X509_new");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), plan.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), plan.not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), plan.not_after_s);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate, so the entries are added in place and the name is not
    // freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ulx test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(plan.common_name), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject has to be filled in before the
    // name is copied.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject identifier is a hash of the public key, so the key must be set by now. It goes
    // before the authority identifier, which for a self-signed certificate is read from this same
    // extension.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (plan.alt_names) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, plan.alt_names);
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last, because the signature covers all the fields above. X509_sign returns the
    // signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

CertFiles save(const std::string& folder, const std::string& name, X509* cert, EVP_PKEY* key) {
    CertFiles files{folder + "/" + name + ".crt", folder + "/" + name + ".key"};
    FILE* f = std::fopen(files.cert.c_str(), "w");
    check(f != nullptr, "writing a certificate");
    // The result is kept until the file is closed, since check() may throw.
    const bool cert_ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    check(cert_ok, "PEM_write_X509");
    f = std::fopen(files.key.c_str(), "w");
    check(f != nullptr, "writing a key");
    ::chmod(files.key.c_str(), 0600);
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase. The
    // mode was narrowed while the file was still empty.
    const bool key_ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(key_ok, "PEM_write_PrivateKey");
    return files;
}

}  // namespace

TestCerts::TestCerts() {
    constexpr long kDay = 24 * 3600;
    // Covers the loopback host by name, IPv4 and IPv6; the last entry is "IP:" followed by "::1".
    const char* here = "DNS:localhost,IP:127.0.0.1,IP:::1";
    const PKey ca_key = newKey();
    const Cert ca =
        makeCert({"ulx test CA", nullptr, -kDay, 30 * kDay, 1}, ca_key.get(), nullptr, nullptr);
    ca_ = save(dir_.path(), "ca", ca.get(), ca_key.get());

    const PKey server_key = newKey();
    // The temporary certificate lives until the end of the whole statement, so the pointer from
    // get() is valid throughout save().
    server_ = save(
        dir_.path(), "server",
        makeCert({"localhost", here, -kDay, 30 * kDay, 2}, server_key.get(), ca.get(), ca_key.get())
            .get(),
        server_key.get());
    // Signed by the same authority and in date, so only the name is at odds with a connection to
    // localhost.
    const PKey wrong_key = newKey();
    wrong_host_ = save(dir_.path(), "wrong_host",
                       makeCert({"wrong.example", "DNS:wrong.example", -kDay, 30 * kDay, 3},
                                wrong_key.get(), ca.get(), ca_key.get())
                           .get(),
                       wrong_key.get());
    // Valid from three days ago until one day ago; names and issuer are those of the good
    // certificate.
    const PKey expired_key = newKey();
    expired_ = save(dir_.path(), "expired",
                    makeCert({"localhost", here, -3 * kDay, -kDay, 4}, expired_key.get(), ca.get(),
                             ca_key.get())
                        .get(),
                    expired_key.get());
    // Null issuer arguments make it sign itself. The names and dates are right, and alt_names
    // keeps it from being an authority.
    const PKey self_key = newKey();
    self_signed_ = save(
        dir_.path(), "self_signed",
        makeCert({"localhost", here, -kDay, 30 * kDay, 5}, self_key.get(), nullptr, nullptr).get(),
        self_key.get());
}

}  // namespace ulx::testing
