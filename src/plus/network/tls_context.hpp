#pragma once
// The TLS settings the service answers with: TLS 1.2 or newer, the
// certificate chain and its key, no renegotiation.
#include <openssl/ssl.h>

#include <memory>

#include "base/error.hpp"
#include "plus/network/certificate.hpp"

namespace km::plus::network {

using SslContext = std::shared_ptr<SSL_CTX>;

base::Result<SslContext> serverContext(const Certificate& cert);

}  // namespace km::plus::network
