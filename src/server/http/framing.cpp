/*
 * Refuses requests whose framing is ambiguous, whose guarded headers repeat or whose target has a
 * form not served here. checkFraming tests the Transfer-Encoding lines, then the single headers,
 * then the target, and the first failure settles the result. splitAbsoluteForm serves the last
 * test and also the Request constructor, so both cut a target at the same place.
 */
#include "server/http/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <vector>

#include "base/text.hpp"

namespace km::server::http {

namespace beast = boost::beast;

namespace {

// Every transfer coding named, in order, over all the header's lines.
std::vector<std::string> transferCodings(const Fields& headers) {
  std::vector<std::string> out;
  auto range = headers.equal_range(beast::http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      item = item.substr(0, item.find(';'));  // parameters
      item = base::trimSpace(item);
      if (!item.empty()) out.push_back(base::asciiLower(item));
    }
  }
  return out;
}

bool iStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && beast::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool splitAbsoluteForm(std::string_view target, std::string_view& authority, std::string_view& rest) {
  size_t skip = iStartsWith(target, "http://") ? 7 : iStartsWith(target, "https://") ? 8 : 0;
  if (skip == 0) return false;
  std::string_view after = target.substr(skip);
  size_t end = after.find_first_of("/?#");
  authority = after.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return true;
}

Framing checkFraming(const Fields& headers, unsigned version, std::string_view target) {
  if (headers.count(beast::http::field::transfer_encoding) > 0) {
    if (version < 11) return Framing::kBadRequest;
    auto codings = transferCodings(headers);
    // A header that names no coding at all, such as a lone comma, is malformed too.
    if (codings.empty() || codings.back() != "chunked") return Framing::kBadRequest;
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return Framing::kBadRequest;
    }
    // "gzip, chunked" gets here with two codings; "chunked, gzip" and "chunked, chunked" have
    // already been refused above.
    if (codings.size() > 1) return Framing::kNotImplemented;
  }
  for (std::string_view name : kSingleHeaders) {
    if (headers.count(beast::string_view(name.data(), name.size())) > 1) return Framing::kBadRequest;
  }
  std::string_view authority, rest;
  // "*" and "host:443" pass neither test and end as a bad request.
  if (target.starts_with('/')) return Framing::kOk;
  if (splitAbsoluteForm(target, authority, rest) && !authority.empty()) return Framing::kOk;
  return Framing::kBadRequest;
}

}  // namespace km::server::http
