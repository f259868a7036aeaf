#pragma once
// The OpenAPI 3.1 document of the running program's API, made from the
// routers' own registrations: every described operation with its parameters,
// body and answers, the schemas the routers were given, and the ways a
// request is signed.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/router.hpp"

namespace km::server {

struct ApiInfo {
  std::string title;
  std::string version;
  std::string description;
  // The private token of the link mode ("privateToken"), and, for an edition
  // that offers network mode, its session or API token ("signIn").
  bool networkScheme = false;
  // The scheme every operation that is not open asks for.
  bool networkMode = false;
};

// The document as compact JSON. Fails when a schema text is not JSON or
// names a schema that no router holds.
base::Result<std::string> openApiDocument(const ApiInfo& info, const std::vector<const Router*>& routers);

}  // namespace km::server
