// The user command over real files: add, change, remove, list, and the
// refusals (short passwords, bad names, usage errors) that leave the file alone.
#include "plus/accounts/user_command.hpp"

#include <gtest/gtest.h>

#include "plus/accounts/password.hpp"
#include "plus/accounts/users_file.hpp"
#include "plus/commands/streams.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::accounts {
namespace {

using plus::testing::Streams;
using stores::testing::TempDir;

struct Run {
  int code;
  std::string out, err;
};

Run user(std::vector<std::string> args, const std::string& input = "") {
  Streams s(input);
  int code = runUser(args, s.in, s.out, s.err);
  return {code, s.outText(), s.errText()};
}

TEST(UserCommand, AddsChangesListsAndRemovesAccounts) {
  TempDir dir;
  std::string path = dir / "conf/users";
  auto r = user({"add", "Alice", "-users", path}, "a long enough password\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stores::testing::mode(path), 0600u);
  auto file = readUsers(path);
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0].name, "alice");
  EXPECT_TRUE(verifyPassword(file->accounts[0].hash, "a long enough password"));

  ASSERT_EQ(user({"add", "bob", "-users", path}, "bobs long password").code,
            0);  // no line break: still one line
  r = user({"-users=" + path, "add", "ALICE"}, "another long password\r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Changed the password of alice"), std::string::npos) << r.err;
  file = readUsers(path);
  ASSERT_EQ(file->accounts.size(), 2u);
  EXPECT_TRUE(verifyPassword(file->accounts[0].hash, "another long password"));

  r = user({"list", "-users", path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "alice\nbob\n");

  EXPECT_EQ(user({"remove", "alice", "-users", path}).code, 0);
  EXPECT_EQ(user({"list", "-users", path}).out, "bob\n");
  r = user({"remove", "alice", "-users", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kestrelmark-plus: there is no account alice in " + path + "\n");
  EXPECT_EQ(stores::testing::names(dir / "conf"),
            std::vector<std::string>{"users"});  // no temporary files left
}

TEST(UserCommand, RefusalsChangeNothing) {
  TempDir dir;
  std::string path = dir / "users";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string err;
  } cases[] = {
      {{"add", "alice", "-users", path}, "short pw\n", 1, "the password must have at least 12 characters"},
      {{"add", "alice", "-users", path}, "", 1, "no password on standard input"},
      {{"add", "al ice", "-users", path}, "a long enough password\n", 2, "printable ASCII"},
      {{"add", "a:b", "-users", path}, "a long enough password\n", 2, "without blanks or \":\""},
      {{"add", std::string(65, 'a'), "-users", path}, "a long enough password\n", 2, "1 to 64 characters"},
      {{"add", "-users", path}, "", 2, "user add takes one account name"},
      {{"rename", "x", "-users", path}, "", 2, "unknown user command rename"},
      {{}, "", 2, "say add, remove or list"},
      {{"list", "-password", "x"}, "", 2, "flag provided but not defined: -password"},
  };
  for (const auto& c : cases) {
    auto r = user(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with("kestrelmark-plus: ")) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path)) << r.err;
  }
  auto help = user({"-help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: kestrelmark-plus user add|remove|list")) << help.out;
}

}  // namespace
}  // namespace km::plus::accounts
