// Accounts: the users file, Argon2id hashes, sign-in checks and stamps, and
// the file read again when it changes.
#include "plus/accounts/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "plus/accounts/password.hpp"
#include "plus/accounts/users_file.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::accounts {
namespace {

using stores::testing::TempDir;
using stores::testing::writeFile;

// One hash for the whole suite: each costs tens of milliseconds.
const std::string& aliceHash() {
  // Hashing salts at random, so tests can compare stored hashes for equality only because this one
  // string is kept and handed out again.
  static const std::string h = *hashPassword("correct horse battery");
  return h;
}

TEST(Password, HashesAreArgon2idSaltedAndVerified) {
  const std::string& h = aliceHash();
  EXPECT_TRUE(h.starts_with("$argon2id$")) << h;
  EXPECT_TRUE(isPasswordHash(h));
  EXPECT_TRUE(verifyPassword(h, "correct horse battery"));
  EXPECT_FALSE(verifyPassword(h, "correct horse batterY"));
  // A stored text that is no hash must not match, even when the password equals it letter for
  // letter.
  EXPECT_FALSE(verifyPassword("plain-text", "plain-text"));
  EXPECT_NE(*hashPassword("correct horse battery"), h);  // a fresh salt each time
}

// The lower limit counts characters and the upper one bytes. Eleven é take 22 bytes and are still
// too short, while twelve of them, 24 bytes, pass.
TEST(Password, NewPasswordRules) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"eleven-char", false},
      {"twelve-chars", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       false},  // 11 é
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       true},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},  // the sign-in takes at most 1,024 bytes
  };
  // An empty text from passwordProblem means that the password is accepted.
  for (const auto& c : cases) EXPECT_EQ(passwordProblem(c.password).empty(), c.ok) << c.password;
}

TEST(UsersFile, ParsesAccountsAndSkipsBadLines) {
  const std::string& h = aliceHash();
  std::string text = "# team\n\nAlice:" + h + "\r\nbob\ncarol:$2y$10$abcdefghijklmnopqrstuv\n" + "dave:" + h +
                     "\nALICE:" + h + "\nbad name:" + h + "\n" + std::string(65, 'e') + ":" + h;
  auto f = parseUsers(text);
  ASSERT_EQ(f.accounts.size(), 2u);
  EXPECT_EQ(f.accounts[0].name, "alice");
  EXPECT_EQ(f.accounts[0].hash, h);
  EXPECT_EQ(f.accounts[1].name, "dave");
  ASSERT_EQ(f.problems.size(), 5u);
  EXPECT_TRUE(f.problems[0].starts_with("line 4:")) << f.problems[0];
  EXPECT_NE(f.problems[1].find("Argon2id"), std::string::npos);
  EXPECT_NE(f.problems[2].find("alice is listed again"), std::string::npos);
  EXPECT_EQ(parseUsers(formatUsers(f.accounts)).accounts.size(), 2u);
}

TEST(UsersFile, AReadOnlyMarkRoundTripsAndAnUnknownRoleIsSkipped) {
  const std::string& h = aliceHash();
  auto f = parseUsers("alice:" + h + "\nreader:" + h + ":read-only\nroot:" + h + ":admin\n");
  ASSERT_EQ(f.accounts.size(), 2u);
  EXPECT_FALSE(f.accounts[0].readOnly);
  EXPECT_TRUE(f.accounts[1].readOnly);
  EXPECT_EQ(f.accounts[1].hash, h);
  ASSERT_EQ(f.problems.size(), 1u);
  EXPECT_TRUE(f.problems[0].starts_with("line 3: unknown role")) << f.problems[0];
  EXPECT_EQ(formatUsers(f.accounts), "alice:" + h + "\nreader:" + h + ":read-only\n");
}

// A line whose hash asks for more than four times the memory, time or lanes
// of what user add writes is skipped, so no sign-in can be made to take
// gigabytes or minutes.
TEST(UsersFile, AHashBeyondFourTimesTheCostIsSkipped) {
  const std::string& h = aliceHash();  // $argon2id$v=19$m=65536,t=2,p=1$...
  auto withCost = [&](const std::string& cost) {
    std::string out = h;
    auto at = out.find("m=65536,t=2,p=1");
    EXPECT_NE(at, std::string::npos) << h;
    return out.replace(at, 15, cost);
  };
  struct Case {
    std::string cost;
    bool ok;
  } cases[] = {
      {"m=65536,t=2,p=1", true},  {"m=262144,t=8,p=4", true}, {"m=262145,t=2,p=1", false},
      {"m=65536,t=9,p=1", false}, {"m=65536,t=2,p=5", false}, {"m=4194304,t=2,p=1", false},
      {"m=65536,t=2", false},     {"m=x,t=2,p=1", false},
  };
  for (const auto& c : cases) {
    auto f = parseUsers("alice:" + withCost(c.cost) + "\n");
    EXPECT_EQ(f.accounts.size(), c.ok ? 1u : 0u) << c.cost;
    if (!c.ok && !f.problems.empty()) {
      EXPECT_NE(f.problems[0].find("kestrelmark-plus user add"), std::string::npos) << f.problems[0];
    }
  }
}

// Whoever may write the users file's folder, or owns the file, could put
// accounts of their own into it.
TEST(UsersFile, TheFileAndItsFolderAreTheServiceUsers) {
  TempDir dir;
  std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  std::string path = shared + "/users";
  ASSERT_TRUE(writeUsers(path, {{"alice", aliceHash(), false}}));
  ASSERT_TRUE(readUsersForService(path));
  ::chmod(shared.c_str(), 0777);
  auto open = readUsersForService(path);
  ASSERT_FALSE(open);
  EXPECT_NE(
      open.error().message().find("the folder " + shared + " of the users file may be written by other"),
      std::string::npos)
      << open.error().message();
  ::chmod(shared.c_str(), 0700);
  if (::geteuid() == 0) {  // only root can give the file away
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto given = readUsersForService(path);
    ASSERT_FALSE(given);
    EXPECT_NE(given.error().message().find("belongs to another user"), std::string::npos);
  }
}

TEST(UsersFile, StartChecksNameTheFileAndTheFix) {
  TempDir dir;
  std::string path = dir / "users";
  struct Case {
    const char* what;
    // nullopt means that no file is made at all, while an empty text makes an empty file. The two
    // must give different messages.
    std::optional<std::string> content;
    mode_t mode;
    const char* expected;
  } cases[] = {
      {"missing", std::nullopt, 0600,
       "does not exist: create the first account with kestrelmark-plus user add"},
      {"empty", "", 0600, "has no accounts: add one with kestrelmark-plus user add"},
      {"only comments", "# nobody\n\n", 0600, "has no accounts"},
      {"others may write", "alice:" + aliceHash() + "\n", 0606, "may be written by other users"},
      {"the group may write", "alice:" + aliceHash() + "\n", 0620, "make it private with chmod 600"},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so neither the content nor the mode of the case before
    // carries over.
    std::filesystem::remove(path);
    if (c.content) {
      writeFile(path, *c.content);
      // Set by chmod after the write, so the umask cannot take away the write bits that the case
      // is about.
      chmod(path.c_str(), c.mode);
    }
    auto r = readUsersForService(path);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(path), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos)
        << c.what << ": " << r.error().message();
    // Opening the accounts must refuse the same files, so that a service cannot start on one that
    // the check rejects.
    EXPECT_FALSE(Accounts::open(path, {})) << c.what;
  }
  writeFile(path, "alice:" + aliceHash() + "\n");
  // Others may read the file: with 0644 it is accepted, while 0620 and 0606 above, which let
  // others write, are not.
  chmod(path.c_str(), 0644);
  EXPECT_TRUE(readUsersForService(path));
}

TEST(UsersFile, WritesAreOwnerOnly) {
  TempDir dir;
  // The folder sub does not exist yet, so writeUsers has to make it.
  std::string path = dir / "sub/users";
  ASSERT_TRUE(writeUsers(path, {{"alice", aliceHash()}}));
  EXPECT_EQ(stores::testing::mode(path), 0600u);
  // A temporary file left beside the real one would show up in this list.
  EXPECT_EQ(stores::testing::names(dir / "sub"), std::vector<std::string>{"users"});
  auto back = readUsers(path);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->accounts.size(), 1u);
  EXPECT_EQ(back->accounts[0].hash, aliceHash());
}

// Uses the steady clock, so a change of the system time during the run cannot distort the result.
double secondsOf(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Accounts, AuthenticatesAndSpendsAsLongOnUnknownNames) {
  TempDir dir;
  ASSERT_TRUE(writeUsers(dir / "users", {{"alice", aliceHash()}}));
  auto accounts = Accounts::open(dir / "users", {});
  ASSERT_TRUE(accounts) << accounts.error().message();
  auto& a = **accounts;
  base::Context ctx;
  EXPECT_TRUE(a.authenticate(ctx, "alice", "correct horse battery"));
  EXPECT_TRUE(a.authenticate(ctx, "ALICE", "correct horse battery"));
  auto wrong = a.authenticate(ctx, "alice", "wrong horse battery");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::is(wrong.error(), errWrongPassword));
  auto unknown = a.authenticate(ctx, "mallory", "correct horse battery");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), wrong.error().message());

  // The least of a few runs of each: a loaded machine only ever adds time.
  double known = 1e9, stranger = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Only the time counts here; the refusals are tested above.
    known = std::min(known, secondsOf([&] { (void)a.authenticate(ctx, "alice", "wrong horse battery"); }));
    stranger =
        std::min(stranger, secondsOf([&] { (void)a.authenticate(ctx, "mallory", "wrong horse battery"); }));
  }
  EXPECT_GT(stranger, known * 0.3) << "an unknown name is answered without a hash check";

  base::Context cancelled = base::Context::background().child();
  cancelled.cancel();
  auto c = a.authenticate(cancelled, "alice", "correct horse battery");
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::is(c.error(), base::errCanceled));
}

TEST(Accounts, StampFollowsTheFileOnDisk) {
  TempDir dir;
  std::string path = dir / "users";
  ASSERT_TRUE(writeUsers(path, {{"alice", aliceHash()}}));
  auto accounts = Accounts::open(path, {});
  ASSERT_TRUE(accounts);
  auto& a = **accounts;
  EXPECT_EQ(a.stamp("Alice"), aliceHash());
  EXPECT_EQ(a.stamp("bob"), std::nullopt);

  std::string bobHash = *hashPassword("bobs password here");
  // The accounts object stays open across this write and has to pick up the new content by itself.
  // Alice gets bob's hash, which is enough to see her stamp change.
  ASSERT_TRUE(writeUsers(path, {{"alice", bobHash}, {"bob", bobHash}}));
  EXPECT_EQ(a.stamp("alice"), bobHash);  // a changed password changes the stamp
  EXPECT_EQ(a.stamp("bob"), bobHash);
  auto bobIn = a.authenticate({}, "bob", "bobs password here");
  EXPECT_TRUE(bobIn) << bobIn.error().message();

  ASSERT_TRUE(writeUsers(path, {{"bob", bobHash}}));
  EXPECT_EQ(a.stamp("alice"), std::nullopt);

  // chmod leaves the content, size and modification time alone, so a check for changes that looked
  // at those alone would miss this.
  chmod(path.c_str(), 0666);  // others could now add themselves: nobody is known
  EXPECT_EQ(a.stamp("bob"), std::nullopt);
  EXPECT_FALSE(a.authenticate({}, "bob", "bobs password here"));
  chmod(path.c_str(), 0600);
  // Putting the mode back is enough to make bob known again, with no new write and no reopening.
  EXPECT_EQ(a.stamp("bob"), bobHash);
}

}  // namespace
}  // namespace km::plus::accounts
