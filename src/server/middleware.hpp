#pragma once
// The wrappers around the routes: security headers, the Host check, the
// access log, the stray service worker's removal, the origin and token
// guards, gzip for large JSON answers, and the GET-only file routes.
#include <string_view>

#include "server/http.hpp"

namespace km::server {

// Whether the request's Accept-Encoding lines accept gzip: an item "gzip" (any
// letter case) without a q parameter, or with a readable q above 0.
bool acceptsGzip(const http::Request& r);

// Runs `handler` with a gzip writer (level 1) when the request accepts gzip;
// every answer gets "Vary: Accept-Encoding".
void gzipped(http::ResponseWriter& w, http::Request& r, const http::Handler& handler);

// GET and HEAD pass; anything else gets a plain-text 405.
http::Handler getOnly(http::Handler h);

// The page with the saved preferences marked on its root element.
std::string markIndex(std::string_view page, std::string_view theme);

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace km::server
