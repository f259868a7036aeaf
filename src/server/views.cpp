// The overview, the view list, one view and one row's detail, all read from
// the report that `load` built and compressed when the browser accepts it.
#include <charconv>

#include "server/middleware.hpp"
#include "server/respond.hpp"
#include "server/server.hpp"

namespace km::server {

namespace {
// A decimal integer with an optional sign, as the whole text.
std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

void Server::viewRoutes(Router& api) {
  auto zip = [](http::Handler h) {
    return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) { gzipped(w, r, h); };
  };

  api.handle("GET /api/overview", zip([this](http::ResponseWriter& w, http::Request&) {
    auto got = report(w);
    if (!got) return;
    ReportPtr rp = got->second;
    writeOverview(w, *rp);
  }));

  api.handle("GET /api/views", zip([this](http::ResponseWriter& w, http::Request&) {
    auto got = report(w);
    if (!got) return;
    auto summaries = got->second->Summaries();
    writeJSON(w, 200, [&](base::JsonWriter& j) {
      j.beginArray();
      for (const auto& s : summaries) report::writeJSON(j, s);
      j.endArray();
    });
  }));

  api.handle("GET /api/views/{id}", zip([this](http::ResponseWriter& w, http::Request& r) {
    ReportPtr rp;
    uint64_t revision;
    {
      std::shared_lock lk(mu);
      rp = rep;
      revision = rev;
    }
    if (!rp) {
      writeError(w, 409, "no scan loaded");
      return;
    }
    const report::View* v = rp->view(r.pathValue("id"));
    if (!v) {
      writeError(w, 404, "no such view");
      return;
    }
    writeJSON(w, 200, [&](base::JsonWriter& j) {
      j.beginObject();
      report::writeViewMembers(j, *v);
      j.key("rev");
      j.u64(revision);
      j.endObject();
    });
  }));

  api.handle("GET /api/views/{id}/rows/{n}", zip([this](http::ResponseWriter& w, http::Request& r) {
    ReportPtr rp;
    uint64_t revision;
    {
      std::shared_lock lk(mu);
      rp = rep;
      revision = rev;
    }
    if (!rp) {
      writeError(w, 409, "no scan loaded");
      return;
    }
    if (!r.hasQuery("rev") || r.query("rev") != std::to_string(revision)) {
      writeError(w, 412, "the scan has changed since this view was loaded");
      return;
    }
    auto n = parseInt(r.pathValue("n"));
    std::optional<std::vector<report::Section>> detail;
    if (n) detail = rp->RowDetail(r.pathValue("id"), *n);
    if (!detail) {
      writeError(w, 404, "no such row");
      return;
    }
    writeJSON(w, 200, [&](base::JsonWriter& j) {
      j.beginObject();
      j.key("detail");
      report::writeJSON(j, *detail);
      j.endObject();
    });
  }));
}

}  // namespace km::server
