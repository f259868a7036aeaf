// Network mode's flags: nothing without -network (and its flags alone are a
// mistake worth saying), and the refusals that end the start.
#include "plus/network/service_feature.hpp"

#include <gtest/gtest.h>

#include "plus/accounts/password.hpp"
#include "plus/accounts/users_file.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::network {
namespace {

using stores::testing::TempDir;

// Runs the flags through parsing and then networkMode, and gives three outcomes: an error from
// either step, success with an empty optional (no network mode), or success with a configuration.
base::Result<std::optional<edition::NetworkConfig>> withFlags(std::vector<std::string> args) {
  ServiceFeature f;
  base::FlagSet flags;
  f.flags(flags);
  if (auto r = flags.parse(args); !r) return base::fail(r.error());
  return f.networkMode({});
}

TEST(ServiceFeature, NetworkModeOnlyWithTheFlagAndRefusalsOtherwise) {
  auto none = withFlags({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  TempDir dir;
  std::string users = dir / "users";
  ASSERT_TRUE(accounts::writeUsers(users, {{"alice", *accounts::hashPassword("a long enough password")}}));
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool usage;  // a mistake on the command line (exit 2 with the -help hint)
  } cases[] = {
      {{"-listen", ":8443"}, "-listen only applies to network mode: add -network", true},
      {{"-servers", "vc1"}, "-servers only applies to network mode", true},
      {{"-network", "-listen", "8443", "-users", users}, "invalid -listen \"8443\"", true},
      {{"-network", "-host", "bad_name", "-users", users}, "invalid -host \"bad_name\"", true},
      {{"-network", "-users", dir / "nobody"}, "does not exist", false},
      {{"-network", "-users", users, "-tls-cert", dir / "c.pem"}, "-tls-cert and -tls-key go together", true},
      {{"-network", "-users", users, "-tls-cert", dir / "c.pem", "-tls-key", dir / "k.pem"},
       "-tls-cert",
       false},
  };
  for (const auto& c : cases) {
    auto r = withFlags(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(base::is(r.error(), base::errUsage), c.usage) << r.error().message();
  }
}

}  // namespace
}  // namespace km::plus::network
