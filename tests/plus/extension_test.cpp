// The edition's one Extension forwards every hook to its features in order:
// lists are joined, the first combination and network configuration win,
// every feature is told of resets, rescans and closes, and any feature may
// keep the program running.
#include "plus/extension.hpp"

#include <gtest/gtest.h>

namespace km::plus {
namespace {

struct Probe final : Feature {
  Probe(std::string n, std::vector<std::string>& calls) : name_(std::move(n)), calls_(calls) {}
  std::string_view name() const override { return name_; }
  void flags(base::FlagSet& f) override { f.boolFlag(name_ + "-on", on, "switch"); }
  std::vector<edition::Command> commands() override { return {{name_ + "-cmd", "summary", nullptr}}; }
  std::vector<std::string> scripts() override { return {name_ + ".js"}; }
  edition::JsonValue state() override {
    if (!withState) return {};
    return [this](base::JsonWriter& j) { j.str(name_); };
  }
  void augment(report::Report&, const inventory::Inventory&) override {
    calls_.push_back(name_ + " augment");
  }
  void reset() override { calls_.push_back(name_ + " reset"); }
  edition::InventoryPtr combine(const edition::InventoryPtr&) override { return combined; }
  bool rescan(const base::Context&, const std::string&, const base::Error*) override {
    calls_.push_back(name_ + " rescan");
    return false;
  }
  void close(const base::Context&) override { calls_.push_back(name_ + " close"); }
  bool keepRunning() override {
    calls_.push_back(name_ + " keep");
    return keep;
  }
  base::Result<std::optional<edition::NetworkConfig>> networkMode(const log::Logger&) override {
    calls_.push_back(name_ + " network");
    if (networkError) return base::fail("no network for " + name_);
    if (!serve) return std::nullopt;
    edition::NetworkConfig cfg;
    cfg.url = "https://" + name_ + "/";
    return cfg;
  }

  std::string name_;
  std::vector<std::string>& calls_;
  bool on = false, withState = true, keep = false, serve = false, networkError = false;
  edition::InventoryPtr combined;
};

TEST(Extension, ForwardsEveryHookToTheFeaturesInOrder) {
  std::vector<std::string> calls;
  auto a = std::make_unique<Probe>("a", calls);
  auto b = std::make_unique<Probe>("b", calls);
  auto c = std::make_unique<Probe>("c", calls);
  Probe &pa = *a, &pb = *b, &pc = *c;
  pb.withState = false;
  pc.keep = true;
  pb.serve = pc.serve = true;
  pc.combined = std::make_shared<const inventory::Inventory>();
  std::vector<FeaturePtr> features;
  features.push_back(std::move(a));
  features.push_back(std::move(b));
  features.push_back(std::move(c));
  Extension ext(std::move(features));

  base::FlagSet flags;
  ext.flags(flags);
  ASSERT_TRUE(flags.parse({"-b-on"}));
  EXPECT_TRUE(pb.on);
  std::vector<std::string> names;
  for (const auto& cmd : ext.commands()) names.push_back(cmd.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-cmd", "b-cmd", "c-cmd"}));
  EXPECT_EQ(ext.scripts(), (std::vector<std::string>{"a.js", "b.js", "c.js"}));

  std::string state;
  {
    base::JsonWriter j(state);
    ext.state()(j);
  }
  EXPECT_EQ(state, R"({"a":"a","c":"c"})");

  EXPECT_EQ(ext.combine(nullptr), pc.combined);  // the first feature that combines
  EXPECT_EQ(ext.combinedReport(nullptr, {}), nullptr);

  report::Report rep;
  ext.augment(rep, inventory::Inventory{});
  ext.reset();
  EXPECT_FALSE(ext.rescan(base::Context::background(), "", nullptr));
  ext.close(base::Context::background());
  EXPECT_TRUE(ext.keepRunning());
  auto cfg = ext.networkMode({});
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(*cfg);
  EXPECT_EQ((*cfg)->url, "https://b/");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"a augment", "b augment", "c augment", "a reset", "b reset", "c reset",
                                      "a rescan", "b rescan", "c rescan", "a close", "b close", "c close",
                                      "a keep", "b keep", "c keep", "a network", "b network", "c network"}));

  // Every feature checks its start-up flags, also after one gave the configuration.
  pc.networkError = true;
  auto failed = ext.networkMode({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no network for c");
  pa.networkError = true;  // the first error ends the round
  failed = ext.networkMode({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no network for a");
}

TEST(Extension, TheEditionOffersItsCommandsAndServesNoNetworkWithoutTheFlag) {
  Extension ext;
  std::vector<std::string> names;
  for (const auto& cmd : ext.commands()) names.push_back(cmd.name);
  for (const char* want : {"user", "scan", "export"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  base::FlagSet flags;
  ext.flags(flags);
  ASSERT_TRUE(flags.parse({}));
  // Two layers are checked: the call succeeds, and the optional inside it is empty. Not serving is
  // a normal answer, not an error.
  auto cfg = ext.networkMode({});
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(*cfg);
  ASSERT_NE(ext.assets(), nullptr);
}

}  // namespace
}  // namespace km::plus
