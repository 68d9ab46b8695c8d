/*
 * Words an error through Boost and loads OpenSSL's default verify paths into a context.
 */
#include "platform/network_errors.h"

namespace ulx::platform {

std::string errorWords(const boost::system::error_code& ec) { return ec.message(); }

bool trustSystemRoots(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace ulx::platform
