/*
 * Words common socket errors as Linux does and fills an OpenSSL context with the Windows root
 * certificates; the two functions share no state.
 */
#include "platform/network_errors.h"

#include <windows.h>
#include <winsock2.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <boost/asio/error.hpp>

#include "platform/windows/win_text.h"

namespace ulx::platform {

std::string errorWords(const boost::system::error_code& ec) {
    // Other categories number their errors independently, so their values must not be matched
    // against Winsock codes.
    if (ec.category() != boost::system::system_category()) return ec.message();
    switch (ec.value()) {
        case WSAECONNREFUSED:
            return "Connection refused";
        case WSAECONNRESET:
            return "Connection reset by peer";
        case WSAECONNABORTED:
            return "Software caused connection abort";
        case WSAETIMEDOUT:
            return "Connection timed out";
        case WSAEHOSTUNREACH:
            return "No route to host";
        case WSAENETUNREACH:
            return "Network is unreachable";
        case WSAENETDOWN:
            return "Network is down";
        case WSAEADDRINUSE:
            return "Address already in use";
        case WSAEADDRNOTAVAIL:
            return "Cannot assign requested address";
        case WSAENOTCONN:
            return "Transport endpoint is not connected";
        case WSAESHUTDOWN:
            return "Cannot send after transport endpoint shutdown";
        case WSAEACCES:
            return "Permission denied";
        default:
            break;
    }
    return win::errorText(static_cast<DWORD>(ec.value()));
}

bool trustSystemRoots(SSL_CTX* ctx) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return false;
    X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
    int taken = 0;
    // Each call frees the certificate passed in, so neither continue nor the loop's end leaves one
    // to free.
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        // Parsing moves der forward, so it has to be a copy of the pointer.
        const unsigned char* der = c->pbCertEncoded;
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
        if (!cert) continue;
        // The store takes its own reference, so cert is freed whether or not it was added.
        if (X509_STORE_add_cert(trusted, cert) == 1) ++taken;
        X509_free(cert);
    }
    CertCloseStore(store, 0);
    // Certificates that do not parse or cannot be added are passed over; one taken is enough.
    return taken > 0;
}

}  // namespace ulx::platform
