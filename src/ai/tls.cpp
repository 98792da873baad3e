// TLS contexts. Peers are verified against the roots compiled into the program (roots.cpp), so
// the system's trust store is never consulted.

#include "ai/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace orvel::detail {

namespace ssl = boost::asio::ssl;

namespace {

std::size_t add_pem_certificates(SSL_CTX* ctx, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::size_t count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
    }
    // The end of the bundle reads as "no start line"; it is not an error.
    ERR_clear_error();
    BIO_free(bio);
    return count;
}

}  // namespace

std::shared_ptr<ssl::context> make_tls_context(std::string_view extra_pem) {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_verify_mode(ssl::verify_peer);
        if (add_pem_certificates(ctx->native_handle(), builtin_root_certificates()) == 0) {
            throw std::runtime_error("no built-in root certificates");
        }
        if (!extra_pem.empty() && add_pem_certificates(ctx->native_handle(), extra_pem) == 0) {
            throw std::runtime_error("no certificates in the extra roots");
        }
        return ctx;
    } catch (const std::exception& e) {
        throw std::logic_error(std::string(k_config_fault) + ": " + e.what());
    }
}

// Loading the roots takes tens of milliseconds: one context serves every client, built on the
// first HTTPS connection (plain-HTTP clients never pay for it).
const std::shared_ptr<ssl::context>& shared_tls_context() {
    static const std::shared_ptr<ssl::context> ctx = make_tls_context({});
    return ctx;
}

}  // namespace orvel::detail
