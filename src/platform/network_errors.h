// Network failures and TLS trust as the system has them: an error in the words the Linux build
// prints ("Connection refused", not Windows' sentence for WSAECONNREFUSED), and the system's
// trusted root certificates for a TLS client.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <string>

namespace ulx::platform {

// The error in the C library's words where the system gives another text for the same error.
std::string errorWords(const boost::system::error_code& ec);

// Makes the context trust the system's root certificates: OpenSSL's default locations on
// Linux, the ROOT certificate store on Windows. False when none could be taken.
bool trustSystemRoots(SSL_CTX* ctx);

}  // namespace ulx::platform
