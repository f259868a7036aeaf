// The kestrelmark-plus program itself: its version line, its usage with the
// edition's flags and commands, and the -help of every command, each with
// its exit code, before anything is started.
#include "plus/program.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "unit/stores/temp_dir.hpp"

namespace km::plus {
namespace {

using plus::testing::Program;
using stores::testing::TempDir;

TEST(PlusProgram, VersionUsageAndEveryCommandsHelp) {
  TempDir home;
  Program version(home.path(), {"-version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_TRUE(
      std::regex_match(version.out, std::regex("kestrelmark Plus v\\d+\\.\\d+\\.\\d+ \\([0-9a-f]{7}\\)\n")))
      << version.out;

  Program usage(home.path(), {"-h"});
  EXPECT_EQ(usage.wait(), 0);
  EXPECT_EQ(usage.err, "");
  for (const char* listed :
       {"\n  scan       ", "\n  export     ", "\n  diff       ", "\n  report     ", "\n  user       ",
        "\n  -network\n", "\n  -listen string\n", "\n  -host string\n", "\n  -users string\n",
        "\n  -tls-cert string\n", "\n  -tls-key string\n", "\n  -servers string\n",
        "\n  -keep N\n    \tkeep at most N scans in the history (default 100)\n",
        "\n  -keep-days D\n    \tkeep scans in the history for D days (default 400)\n"})
    EXPECT_NE(usage.out.find(listed), std::string::npos) << listed << usage.out;
  EXPECT_EQ(usage.out.find('`'), std::string::npos) << usage.out;
  // The usage and a failed start name this program, whose commands they point
  // to; its first line says what network mode is.
  EXPECT_TRUE(
      usage.out.starts_with("Usage: kestrelmark-plus [flags]  (with -network: serves several people over "
                            "HTTPS, who sign in with their accounts)\n"))
      << usage.out;
  EXPECT_NE(usage.out.find("\nCommands (kestrelmark-plus <command> -help for theirs):\n  scan       "),
            std::string::npos)
      << usage.out;
  Program refused(home.path(), {"-network", "-users", home.path() + "/no-such-users"});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_TRUE(std::regex_search(refused.err, std::regex("(^|\n)kestrelmark-plus: the users file ")))
      << refused.err;

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"user", "-help"},
       0,
       "Usage: kestrelmark-plus user add|remove|list|unlock [NAME] [-read-only] [-all] [-users file]\n",
       ""},
      {{"scan", "-help"}, 0, "Usage: kestrelmark-plus scan -server NAME[:port] -user NAME", ""},
      {{"export", "--help"}, 0, "Usage: kestrelmark-plus export IN... -o OUT\n", ""},
      {{"scan", "-server", "vc1"},
       2,
       "",
       "kestrelmark-plus: -user is required (see kestrelmark-plus scan -help)\n"},
      {{"export", "-o"},
       2,
       "",
       "kestrelmark-plus: flag needs an argument: -o (see kestrelmark-plus export -help)\n"},
  };
  for (const auto& c : cases) {
    Program p(home.path(), c.args);
    EXPECT_EQ(p.wait(), c.code) << c.args[0] << p.err;
    EXPECT_TRUE(p.out.starts_with(c.out)) << p.out;
    EXPECT_EQ(p.err, c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace km::plus
