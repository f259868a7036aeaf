#pragma once
// What the API's description says of one route, kept beside the route where
// it is registered: the router takes no API route without it, and GET
// /api/openapi.json is made from the router's registrations. Schemas are JSON
// Schema texts (the 2020-12 dialect of OpenAPI 3.1); "#/components/schemas/X"
// names a schema a router was given with Router::schema.
#include <string>
#include <string_view>
#include <vector>

namespace km::server {

// A path parameter ("{id}" in the pattern) or a query parameter.
struct Parameter {
  std::string name{};
  std::string description{};
  std::string schema = R"json({"type":"string"})json";
  bool query = false;    // a query parameter, else a path parameter
  bool required = true;  // path parameters always are
};

struct Body {
  std::string description{};
  std::string schema{};
  std::string type = "application/json";
  bool required = false;
};

struct Answer {
  int status = 200;
  std::string description{};
  // Empty: no body.
  std::string schema{};
  std::string type = "application/json";
};

struct Endpoint {
  std::string summary{};
  std::string description{};
  std::vector<Parameter> params{};
  std::vector<Body> body{};  // none, or the one request body
  std::vector<Answer> answers{};
  // Reached without the private token or a sign-in.
  bool open = false;
};

// {"$ref":"#/components/schemas/<name>"}.
std::string schemaRef(std::string_view name);
// An answer with the JSON error body {"error": text}.
Answer errorAnswer(int status, std::string description);

}  // namespace km::server
