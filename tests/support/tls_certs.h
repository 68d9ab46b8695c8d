// Certificates made at test time for TLS tests on loopback, as PEM files in a scratch folder:
// a CA, a server certificate for 127.0.0.1, ::1 and localhost signed by it, one for another
// host name, an expired one (both signed by the CA too), and a self-signed one from an issuer
// nobody trusts. Every key is an EC P-256 key, made fresh.
#pragma once

#include <string>

#include "support/process.h"

namespace ulx::testing {

struct CertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key (unencrypted, mode 600)
};

class TestCerts {
  public:
    // Throws std::runtime_error when OpenSSL cannot make them.
    TestCerts();
    const std::string& folder() const { return dir_.path(); }
    // The CA's certificate: the trust anchor a client is given (--bridge-ca).
    const CertFiles& ca() const { return ca_; }
    // Valid now, for 127.0.0.1, ::1 and localhost.
    const CertFiles& server() const { return server_; }
    // Signed by the CA and valid, but only for the name "wrong.example".
    const CertFiles& wrongHost() const { return wrong_host_; }
    // Signed by the CA, for the right names, but expired yesterday.
    const CertFiles& expired() const { return expired_; }
    // For the right names, valid, but signed by itself.
    const CertFiles& selfSigned() const { return self_signed_; }

  private:
    TempDir dir_;
    CertFiles ca_, server_, wrong_host_, expired_, self_signed_;
};

}  // namespace ulx::testing
