#pragma once
// The overview, the view list, one view and one row's detail, all read from
// the report state and compressed when the browser accepts it.
#include "server/http.hpp"
#include "server/report_state.hpp"
#include "server/router.hpp"
#include "server/view_orders.hpp"

namespace km::server {

// The report's Overview as JSON.
void writeOverview(http::ResponseWriter& w, const report::Report& rep);

class ViewEndpoints {
 public:
  explicit ViewEndpoints(const ReportState& reports) : reports_(reports) {}

  void routes(Router& api);

 private:
  void handleOverview(http::ResponseWriter& w, http::Request& r);
  void handleViews(http::ResponseWriter& w, http::Request& r);
  void handleView(http::ResponseWriter& w, http::Request& r);
  void handleRowDetail(http::ResponseWriter& w, http::Request& r);
  // A window of a view: its rows from "offset", at most "limit", of those
  // that match the filter "q", in the order of "sort".
  void handleWindow(http::ResponseWriter& w, http::Request& r, const ReportState::Shown& shown,
                    const report::View& v);

  const ReportState& reports_;
  ViewOrders orders_;
};

}  // namespace km::server
