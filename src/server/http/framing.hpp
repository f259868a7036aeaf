#pragma once
// The request framing rules of HTTP/1.1 (RFC 9112) that Beast's parser leaves
// to its user. A request that breaks one is answered and the connection
// closed, so that no byte after it is read as a request of its own.
#include <string_view>

#include "server/http/request.hpp"

namespace km::server::http {

enum class Framing {
  kOk,
  kBadRequest,      // 400
  kNotImplemented,  // 501: a transfer coding other than chunked
};

// The headers the guards read, which a request may carry only once: with two,
// a check of one and a use of the other would disagree.
inline constexpr std::string_view kSingleHeaders[] = {"Host", "Origin", "Sec-Fetch-Site", "Authorization"};

// Checks the Transfer-Encoding lines (the final coding must be chunked, and
// chunked only there; none at all in HTTP/1.0), the headers that may appear
// once, and the form of the target (origin-form, or absolute-form with an
// http or https scheme).
Framing checkFraming(const Fields& headers, unsigned version, std::string_view target);

// For an absolute-form target ("http://host:port/path"): its authority and
// the rest from the path on; false for any other form.
bool splitAbsoluteForm(std::string_view target, std::string_view& authority, std::string_view& rest);

}  // namespace km::server::http
