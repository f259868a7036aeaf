#pragma once
// TLS for a listener that serves the network: a server context made from a
// PEM certificate chain and its private key.
#include <memory>
#include <string_view>

#include "base/error.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace km::server::http {

using TlsContext = std::shared_ptr<SSL_CTX>;

// TLS 1.2 and later. The error names what could not be read.
base::Result<TlsContext> tlsServerContext(std::string_view certificatePem, std::string_view keyPem);

}  // namespace km::server::http
