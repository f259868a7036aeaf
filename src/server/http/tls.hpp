#pragma once
// TLS for a listener that serves the network: a server context made from a
// PEM certificate chain and its private key.
#include <memory>
#include <string_view>

#include "base/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace km::server::http {

using TlsContext = std::shared_ptr<SSL_CTX>;

// The suites of TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// TLS 1.2 (with kTls12Ciphers only) and TLS 1.3. The error names what could
// not be read.
base::Result<TlsContext> tlsServerContext(std::string_view certificatePem, std::string_view keyPem);

}  // namespace km::server::http
