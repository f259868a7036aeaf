#include "server/openapi.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <set>

#include "base/json.hpp"

namespace km::server {
namespace {

constexpr std::string_view kRefPrefix = "#/components/schemas/";

// Collects the schema names a schema refers to.
void refsOf(const boost::json::value& v, std::set<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, m] : *o) {
      if (k == "$ref" && m.is_string() && std::string_view(m.as_string()).starts_with(kRefPrefix))
        out.insert(std::string(std::string_view(m.as_string()).substr(kRefPrefix.size())));
      else
        refsOf(m, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& m : *a) refsOf(m, out);
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : j_(out) {}

  // A schema text, checked and written compact.
  base::Status schema(std::string_view where, std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object())
      return base::fail(fmt::format("a schema of {} is not a JSON object: {}", where, text));
    refsOf(v, refs_);
    j_.raw(boost::json::serialize(v));
    return {};
  }
  base::JsonWriter& j() { return j_; }
  const std::set<std::string>& refs() const { return refs_; }

 private:
  base::JsonWriter j_;
  std::set<std::string> refs_;
};

// "getViewsByIdRowsByN" from GET /api/views/{id}/rows/{n}.
std::string operationId(const std::string& method, const std::string& path) {
  std::string id;
  for (char c : method) id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  bool first = true, upper = true;
  for (auto& seg : pathSegments(path)) {
    if (first && seg == "api") {
      first = false;
      continue;
    }
    first = false;
    if (seg.size() >= 2 && seg.front() == '{') {
      id += "By";
      seg = seg.substr(1, seg.size() - 2);
    }
    upper = true;
    for (char c : seg) {
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum) {
        upper = true;
        continue;
      }
      id.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      upper = false;
    }
  }
  return id;
}

// The operation's group: the first segment after /api/ (after /api/plus/ for
// an edition's features).
std::string tagOf(const std::string& path) {
  auto segs = pathSegments(path);
  size_t at = segs.size() > 2 && segs[1] == "plus" ? 2 : 1;
  return at < segs.size() ? segs[at] : "api";
}

std::vector<std::string> pathParams(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& seg : pathSegments(path))
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}')
      out.push_back(seg.substr(1, seg.size() - 2));
  return out;
}

base::Status writeOperation(Writer& w, const Router::Operation& op) {
  const Endpoint& e = *op.endpoint;
  auto& j = w.j();
  std::string where = op.method + " " + op.path;
  j.beginObject();
  j.member("operationId", operationId(op.method, op.path));
  j.member("summary", e.summary);
  if (!e.description.empty()) j.member("description", e.description);
  j.key("tags");
  j.beginArray();
  j.str(tagOf(op.path));
  j.endArray();

  std::vector<Parameter> params;
  for (const auto& name : pathParams(op.path)) {
    Parameter p{name, "", R"({"type":"string"})", false, true};
    for (const auto& given : e.params)
      if (!given.query && given.name == name) p = given, p.required = true;
    params.push_back(p);
  }
  for (const auto& given : e.params) {
    if (given.query) {
      params.push_back(given);
      continue;
    }
    auto names = pathParams(op.path);
    if (std::find(names.begin(), names.end(), given.name) == names.end())
      return base::fail(
          fmt::format("{} describes a path parameter {} that its path lacks", where, given.name));
  }
  if (!params.empty()) {
    j.key("parameters");
    j.beginArray();
    for (const auto& p : params) {
      j.beginObject();
      j.member("name", p.name);
      j.member("in", p.query ? "query" : "path");
      if (!p.description.empty()) j.member("description", p.description);
      j.member("required", p.required);
      j.key("schema");
      if (auto st = w.schema(where, p.schema); !st) return st;
      j.endObject();
    }
    j.endArray();
  }
  if (!e.body.empty()) {
    const Body& b = e.body.front();
    j.key("requestBody");
    j.beginObject();
    if (!b.description.empty()) j.member("description", b.description);
    j.member("required", b.required);
    j.key("content");
    j.beginObject();
    j.key(b.type);
    j.beginObject();
    j.key("schema");
    if (auto st = w.schema(where, b.schema); !st) return st;
    j.endObject();
    j.endObject();
    j.endObject();
  }
  if (e.answers.empty()) return base::fail(fmt::format("{} describes no answer", where));
  j.key("responses");
  j.beginObject();
  std::set<int> seen;
  for (const auto& a : e.answers) {
    if (!seen.insert(a.status).second)
      return base::fail(fmt::format("{} describes the answer {} twice", where, a.status));
    j.key(std::to_string(a.status));
    j.beginObject();
    j.member("description", a.description);
    if (!a.schema.empty()) {
      j.key("content");
      j.beginObject();
      j.key(a.type);
      j.beginObject();
      j.key("schema");
      if (auto st = w.schema(where, a.schema); !st) return st;
      j.endObject();
      j.endObject();
    }
    j.endObject();
  }
  j.endObject();
  if (e.open) {
    j.key("security");
    j.beginArray();
    j.endArray();
  }
  j.endObject();
  return {};
}

void writeSchemes(base::JsonWriter& j, const ApiInfo& info) {
  j.key("securitySchemes");
  j.beginObject();
  j.key("privateToken");
  j.beginObject();
  j.member("type", "http");
  j.member("scheme", "bearer");
  j.member("description",
           "Desktop mode: the private token of the link the program prints at start (the text after "
           "\"#token=\"), sent as \"Authorization: Bearer <token>\". Only the user who started the program "
           "sees it.");
  j.endObject();
  if (info.networkScheme) {
    j.key("signIn");
    j.beginObject();
    j.member("type", "http");
    j.member("scheme", "bearer");
    j.member("description",
             "Network mode (the team service): a session token from POST /api/login, or an API token "
             "(\"kmt_\" and 43 characters) made with \"kestrelmark-plus token add\", sent as "
             "\"Authorization: Bearer <token>\". A read-only account or token gets 403 on every request "
             "that changes state.");
    j.endObject();
  }
  j.endObject();
}

}  // namespace

base::Result<std::string> openApiDocument(const ApiInfo& info, const std::vector<const Router*>& routers) {
  // Paths in the order they were first registered, each with its operations.
  std::vector<std::string> order;
  std::map<std::string, std::vector<Router::Operation>> byPath;
  std::map<std::string, std::string> schemas;
  for (const Router* r : routers) {
    for (auto& op : r->operations()) {
      auto& ops = byPath[op.path];
      if (ops.empty()) order.push_back(op.path);
      for (const auto& other : ops)
        if (other.method == op.method)
          return base::fail(fmt::format("{} {} is registered twice", op.method, op.path));
      ops.push_back(op);
    }
    for (const auto& [name, text] : r->schemas()) schemas[name] = text;
  }

  std::string out;
  Writer w(out);
  auto& j = w.j();
  j.beginObject();
  j.member("openapi", "3.1.0");
  j.key("info");
  j.beginObject();
  j.member("title", info.title);
  j.member("version", info.version);
  j.member("description", info.description);
  j.endObject();
  j.key("servers");
  j.beginArray();
  j.beginObject();
  j.member("url", "/");
  j.endObject();
  j.endArray();
  j.key("security");
  j.beginArray();
  j.beginObject();
  j.key(info.networkMode ? "signIn" : "privateToken");
  j.beginArray();
  j.endArray();
  j.endObject();
  j.endArray();

  j.key("paths");
  j.beginObject();
  for (const auto& path : order) {
    j.key(path);
    j.beginObject();
    for (const auto& op : byPath[path]) {
      std::string method;
      for (char c : op.method) method.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      j.key(method);
      if (auto st = writeOperation(w, op); !st) return base::fail(st.error());
    }
    j.endObject();
  }
  j.endObject();

  j.key("components");
  j.beginObject();
  writeSchemes(j, info);
  j.key("schemas");
  j.beginObject();
  for (const auto& [name, text] : schemas) {
    j.key(name);
    if (auto st = w.schema(name, text); !st) return base::fail(st.error());
  }
  j.endObject();
  j.endObject();
  j.endObject();
  j.finish();
  for (const auto& name : w.refs())
    if (!schemas.contains(name))
      return base::fail(fmt::format("no schema {} for the references to it", name));
  return out;
}

}  // namespace km::server
