#pragma once
// Test extensions that record every call the core makes: one that offers
// every interface, and one that is only an Extension.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "edition/edition.hpp"
#include "server/respond.hpp"
#include "support/memory_file.hpp"

namespace km::editiontest {

using MemoryFile = test_support::MemoryFile;

// The names of the calls, in order.
class CallLog {
 public:
  // Hooks may run on different threads, so the order kept is the order in which they got the lock.
  void add(std::string name) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(name));
  }
  // Hands out a copy made under the lock, so a test can walk it while hooks go on adding.
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t count(std::string_view name) const {
    // Counts in a snapshot. all() takes the lock itself, so count must not be called with mu_
    // held: std::mutex is not recursive.
    auto c = all();
    return static_cast<size_t>(std::count(c.begin(), c.end(), name));
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class PlainExtension : public edition::Extension {
 public:
  CallLog calls;
  // The files served under /ext/.
  server::http::Files files = std::make_shared<server::http::FileSystem>(
      server::http::FileSystem{{"/app.js", "export function start() {}\n"}, {"/style.css", "body {}\n"}});
  // Null until routes() has run. It is not owned, so use it only while that host lives.
  edition::Host* host = nullptr;

  server::http::Files assets() override {
    calls.add("assets");
    return files;
  }
  void augment(report::Report& report, const inventory::Inventory&) override {
    calls.add("augment");
    // A view of its own, which the view list then shows.
    report::View v;
    v.ID = "extra";
    v.Group = "Compute";
    v.Label = "Extra";
    report.add(std::move(v));
  }
  void reset() override { calls.add("reset"); }
  void routes(server::Router& router, edition::Host& h) override {
    calls.add("routes");
    host = &h;
    router.handle(
        "GET /api/ext/hello",
        {.summary = "a greeting",
         .answers =
             {{200, "the greeting",
               R"json({"type":"object","required":["hello"],"properties":{"hello":{"type":"string"}}})json"}}},
        [&h](server::http::ResponseWriter& w, server::http::Request&) {
          h.writeJSON(w, 200, [](base::JsonWriter& j) {
            j.beginObject();
            j.member("hello", "world");
            j.endObject();
          });
        });
  }
  std::vector<std::string> scripts() override {
    calls.add("scripts");
    return {"app.js"};
  }
  edition::JsonValue state() override {
    calls.add("state");
    return [](base::JsonWriter& j) {
      j.beginObject();
      j.member("plus", true);
      j.endObject();
    };
  }
};

class FullExtension final : public PlainExtension,
                            public edition::Flagger,
                            public edition::Commander,
                            public edition::Network,
                            public edition::ReportCombiner,
                            public edition::Rescanner,
                            public edition::Closer,
                            public edition::KeepAliver {
 public:
  // What the hooks give back.
  std::string flagValue;
  edition::InventoryPtr combined;  // null: combine nothing
  bool useCombinedReport = true;
  // Atomic, so a test can flip it while another thread is asking keepRunning().
  std::atomic<bool> keep{true};
  // By default the call succeeds but holds no configuration. A test can put in a function that
  // returns a configuration or an error.
  std::function<base::Result<std::optional<edition::NetworkConfig>>()> network = [] {
    return std::optional<edition::NetworkConfig>();
  };
  std::vector<std::string> commandArgs;

  void flags(base::FlagSet& set) override {
    calls.add("flags");
    set.stringFlag("extra", flagValue, "an extension's own flag");
  }
  std::vector<edition::Command> commands() override {
    calls.add("commands");
    edition::Command cmd;
    cmd.name = "hello";
    cmd.summary = "say hello";
    cmd.run = [this](const base::Context&, edition::Tools& tools, const std::vector<std::string>& args,
                     std::FILE* out, std::FILE*) {
      commandArgs = args;
      std::fputs("hello from the command\n", out);
      return tools.connect ? 7 : 1;
    };
    return {cmd, edition::Command{"other", "another command", nullptr}};
  }
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger&) override {
    calls.add("networkMode");
    return network();
  }
  edition::InventoryPtr combine(const edition::InventoryPtr&) override {
    calls.add("combine");
    return combined;
  }
  std::shared_ptr<report::Report> combinedReport(const edition::InventoryPtr&, const base::Time&) override {
    calls.add("combinedReport");
    if (!useCombinedReport) return nullptr;
    auto r = std::make_shared<report::Report>();
    for (const char* id : {"a", "b", "c"}) {
      report::View v;
      v.ID = id;
      r->add(std::move(v));
    }
    return r;
  }
  bool rescan(const base::Context&, const std::string&, const base::Error*) override {
    calls.add("rescan");
    return false;
  }
  void close(const base::Context&) override { calls.add("close"); }
  bool keepRunning() override {
    calls.add("keepRunning");
    return keep.load();
  }
};

}  // namespace km::editiontest
