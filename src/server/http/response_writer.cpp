/*
 * Gives the reason phrase for a numeric status, such as "Not Found" for 404, from Beast's own
 * table.
 */
#include "server/http/response_writer.hpp"

#include <boost/beast/http/status.hpp>

namespace km::server::http {

std::string_view statusText(int status) {
  auto r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string_view(r.data(), r.size());
}

}  // namespace km::server::http
