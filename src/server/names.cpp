/*
 * Accepts as a server name exactly what vsphere::parseServer can parse.
 */
#include "server/server.hpp"
#include "vsphere/trust.hpp"

namespace km::server {

bool validServerName(std::string_view s) { return vsphere::parseServer(s).has_value(); }

}  // namespace km::server
