// The certificates the TLS tests make: each one fails (or passes) verification for the reason
// its name gives.
#include "support/tls_certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace ulx::testing {
namespace {

X509* load(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

// The verification error of the certificate against the CA, checked for host "127.0.0.1".
int verify(const TestCerts& certs, const std::string& path) {
    X509* ca = load(certs.ca().cert);
    X509* cert = load(path);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
    X509_verify_cert(ctx);
    const int error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(cert);
    X509_free(ca);
    return error;
}

TEST(TestCerts, EachCertificateVerifiesAsNamed) {
    const TestCerts certs;
    EXPECT_EQ(verify(certs, certs.server().cert), X509_V_OK);
    EXPECT_EQ(verify(certs, certs.wrongHost().cert), X509_V_ERR_IP_ADDRESS_MISMATCH);
    EXPECT_EQ(verify(certs, certs.expired().cert), X509_V_ERR_CERT_HAS_EXPIRED);
    EXPECT_EQ(verify(certs, certs.selfSigned().cert), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

}  // namespace
}  // namespace ulx::testing
