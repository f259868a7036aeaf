#include "server/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "server/respond.hpp"

namespace km::server {

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    // Decoded only after the split, so an encoded slash stays inside its segment. The result is
    // never empty: "/" gives one empty segment.
    out.push_back(http::unescape(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string schemaRef(std::string_view name) {
  return std::string(R"({"$ref":"#/components/schemas/)") + std::string(name) + "\"}";
}

Answer errorAnswer(int status, std::string description) {
  return {status, std::move(description), schemaRef("Error")};
}

Router::Route Router::parse(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  std::string_view path = pattern;
  r.path = std::string(path);
  if (path.size() >= 4 && path.substr(path.size() - 4) == "/{$}") {
    path.remove_suffix(3);  // keeps the final "/": an exact match of the empty last segment
    for (auto& s : pathSegments(path)) r.segments.push_back({false, s});
  } else {
    if (path.back() == '/') {
      r.prefix = true;
      path.remove_suffix(1);
    }
    if (!path.empty()) {
      for (auto& s : pathSegments(path)) {
        if (s.size() >= 2 && s.front() == '{' && s.back() == '}')
          r.segments.push_back({true, s.substr(1, s.size() - 2)});
        else
          r.segments.push_back({false, s});
      }
    }
  }
  return r;
}

void Router::handle(std::string_view pattern, Endpoint endpoint, http::Handler handler) {
  Route r = parse(pattern);
  if (r.method.empty() || r.prefix || !r.path.starts_with("/api/") || r.path.ends_with("/{$}")) {
    std::fprintf(stderr, "an API operation needs a method and a whole /api/ path: %s\n", r.pattern.c_str());
    std::abort();
  }
  r.described = true;
  r.endpoint = std::move(endpoint);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::handleOther(std::string_view pattern, http::Handler handler) {
  Route r = parse(pattern);
  if (!r.prefix && r.path.starts_with("/api/")) {
    std::fprintf(stderr, "an API operation needs its description: %s\n", r.pattern.c_str());
    std::abort();
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

void Router::schema(std::string name, std::string json) { schemas_[std::move(name)] = std::move(json); }

std::vector<Router::Operation> Router::operations() const {
  std::vector<Operation> out;
  for (const auto& r : routes_)
    if (r.described) out.push_back({r.method, r.path, &r.endpoint});
  return out;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // Ranks are 2 for a literal, 1 for a wildcard and 0 past the end. "/api/views/{id}" beats
    // "/api/" at the second segment, 2 against 0.
    int ra = i < a.segments.size() ? (a.segments[i].wildcard ? 1 : 2) : 0;
    int rb = i < b.segments.size() ? (b.segments[i].wildcard ? 1 : 2) : 0;
    if (ra != rb) return ra > rb;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  return false;
}

const http::Handler* Router::match(http::Request& r) const {
  auto segs = pathSegments(r.path());
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (!route.method.empty() && route.method != r.method() &&
        !(route.method == "GET" && r.method() == "HEAD"))
      continue;
    // A prefix needs at least one segment more than its own: "/api/" matches the path "/api/"
    // (["api", ""]) but not "/api". This check also keeps `segs[i]` below in range.
    if (route.prefix ? segs.size() <= route.segments.size() : segs.size() != route.segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < route.segments.size() && ok; ++i) {
      const auto& s = route.segments[i];
      // A wildcard refuses an empty segment, so "/api/views/" does not reach "/api/views/{id}".
      ok = s.wildcard ? !segs[i].empty() : segs[i] == s.text;
    }
    if (!ok) continue;
    // On a tie the route registered first stays.
    if (!best || moreSpecific(route, *best)) best = &route;
  }
  if (!best) return nullptr;
  // Set only for the winner, so routes that lost leave no path values behind.
  for (size_t i = 0; i < best->segments.size(); ++i)
    if (best->segments[i].wildcard) r.setPathValue(best->segments[i].text, segs[i]);
  return &best->handler;
}

void Router::serve(http::ResponseWriter& w, http::Request& r) const {
  if (const auto* h = match(r)) {
    (*h)(w, r);
    return;
  }
  // Also the answer when the path is known only under another method.
  writePlain(w, 404, "404 page not found");
}

}  // namespace km::server
