#pragma once
// Health findings: a fixed set of checks run over the inventory while the
// report is built. Each hit says how bad it is, which rule found it, on which
// object, what was found, what to do and which view shows the rows behind
// it. The findings feed the "health" view, the Overview's attention list and
// its findings figure and chart; they are computed once per report index.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/index.hpp"
#include "report/model.hpp"
#include "report/sources.hpp"

namespace km::report {

// One hit of a health check. Rule, Fix and View are static texts.
struct Finding {
  Tone Severity = Tone::None;  // crit, warn or muted, from the rule
  std::string_view Rule;       // rule key, e.g. "snap-old"
  std::string Object;          // the VM, host, datastore, cluster or licence
  std::string Text;            // what was found, with the object's numbers
  std::string_view Fix;        // the suggested fix
  std::string_view View;       // the view that shows the rows behind it
  std::string Origin;          // the object's origin key; empty in a single scan
};

// One entry of the Overview's "Needs attention" list.
struct Attention {
  report::Tone severity = Tone::None;
  std::string title;
  std::string sub;
  std::string view;
  // The filter and sort (column names joined by ",", "-" first when
  // descending) that show the rule's rows in the view; omitted when empty.
  std::string query;
  std::string sort;
};

// A health rule: severity, view and the words of its headline.
struct Rule {
  std::string_view key;
  report::Tone severity;
  std::string_view view;
  std::string_view singular;
  std::string_view plural;
  std::string_view suffix;
  // The filter and sort that show this rule's rows in its view, and the
  // view's column that holds a finding's object.
  std::string_view query = {};
  std::string_view sort = {};
  std::string_view column = {};

  // The headline for n findings: plural(n, singular, plural) + suffix.
  std::string title(int64_t n) const;
};

// The 26 rules, in table order.
std::span<const Rule> rules();
// The rule of a key, or nullptr.
const Rule* rule(std::string_view key);

// Runs every check in its order and sorts the hits stably by severity
// (crit, warn, then the rest). Pure: reads only the index.
std::vector<Finding> computeFindings(const Index& ix);
// The index's findings: computed on first use, then shared by the health
// view and the Overview of the same report.
const std::vector<Finding>& findings(const Index& ix);

// One entry per rule that hit, worst first; the sub line names the first
// three distinct objects, then " and N more". Objects are distinct by
// (origin, name) and named with their vCenter by `names`.
std::vector<Attention> attention(std::span<const Finding> findings, const SourceNames& names = {});

// The rows of the health view. The findings must outlive the rows (their
// details read them): pass the index's list or keep the vector alive.
std::vector<Row> healthRows(const std::vector<Finding>& findings);
// The registry's builder of the health view: the rows of the index's findings.
std::vector<Row> healthRows(const Index& ix);

// "Critical", "Warning" or "Info".
std::string_view severityWord(Tone t);

void writeJSON(base::JsonWriter& w, const Attention& a);

}  // namespace km::report
