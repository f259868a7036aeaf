#pragma once
// Method-and-path routing: "GET /api/views/{id}" (a {name} stands for one
// path segment), "/api/" (a pattern ending in "/" matches every path below
// it), "GET /{$}" (exactly "/"). A pattern with a method matches only that
// method, GET also answering HEAD. Of several matching routes the most
// specific wins: at the first segment where they differ a literal beats a
// wildcard, which beats the open end of a prefix; then an exact pattern beats
// a prefix, and a pattern with a method beats one without.
//
// Every route of the API is registered with its description (server/
// endpoint.hpp), from which the API document is made.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/endpoint.hpp"
#include "server/http.hpp"

namespace km::server {

class Router {
 public:
  // An operation of the API: a method and a whole path under /api/ (not a
  // prefix). Aborts on another pattern: that is a fault of the program.
  void handle(std::string_view pattern, Endpoint endpoint, http::Handler handler);
  // A route outside the described operations: a prefix (a catch-all, the
  // client's files) or the index page.
  void handleOther(std::string_view pattern, http::Handler handler);
  // A schema that descriptions name as "#/components/schemas/<name>".
  void schema(std::string name, std::string json);

  // The best route for the request, with its path values set on it; nullptr
  // when none matches.
  const http::Handler* match(http::Request& r) const;
  // Runs the matching route, or answers a plain-text 404.
  void serve(http::ResponseWriter& w, http::Request& r) const;

  struct Operation {
    std::string method;
    std::string path;  // the pattern's path, "{name}" kept
    const Endpoint* endpoint;
  };
  // The described operations, in the order they were registered.
  std::vector<Operation> operations() const;
  // Every pattern as registered, the other routes included.
  std::vector<std::string> patterns() const;
  const std::map<std::string, std::string>& schemas() const { return schemas_; }

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::string path;
    std::vector<Segment> segments;
    bool prefix = false;
    bool described = false;
    Endpoint endpoint;
    http::Handler handler;
  };
  static Route parse(std::string_view pattern);
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
  std::map<std::string, std::string> schemas_;
};

// Splits a path ("/a/b/") into its decoded segments ("a", "b", "").
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace km::server
