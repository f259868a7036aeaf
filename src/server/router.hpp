#pragma once
// Method-and-path routing: "GET /api/views/{id}" (a {name} stands for one
// path segment), "/api/" (a pattern ending in "/" matches every path below
// it), "GET /{$}" (exactly "/"). A pattern with a method matches only that
// method, GET also answering HEAD. Of several matching routes the most
// specific wins: at the first segment where they differ a literal beats a
// wildcard, which beats the open end of a prefix; then an exact pattern beats
// a prefix, and a pattern with a method beats one without.
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace km::server {

class Router {
 public:
  void handle(std::string_view pattern, http::Handler handler);
  // The best route for the request, with its path values set on it; nullptr
  // when none matches.
  const http::Handler* match(http::Request& r) const;
  // Runs the matching route, or answers a plain-text 404.
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool prefix = false;
    http::Handler handler;
  };
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

// Splits a path ("/a/b/") into its decoded segments ("a", "b", "").
std::vector<std::string> pathSegments(std::string_view path);

}  // namespace km::server
