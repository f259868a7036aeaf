#pragma once
// A vSphere connection handed to an edition (a command's tools, an
// extension's routes).
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "edition/credentials.hpp"
#include "edition/session.hpp"
#include "log/logger.hpp"

namespace km::server {

// Opens a vSphere session with the user name trimmed; a bad server name, an
// empty user name or a bad fingerprint comes back as an InputError. The
// session logs with `logger`.
base::Result<edition::SessionPtr> openEditionSession(const base::Context& ctx,
                                                     const edition::Credentials& credentials,
                                                     const log::Logger& logger);

}  // namespace km::server
