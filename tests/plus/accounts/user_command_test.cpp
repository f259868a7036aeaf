// The user command over real files: add, change, remove, list, and the
// refusals (short passwords, bad names, usage errors) that leave the file alone.
#include "plus/accounts/user_command.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>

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

// Runs the command inside the test process with input as its standard input. Each call has streams
// of its own, so the texts returned belong to this call alone.
Run user(std::vector<std::string> args, const std::string& input = "") {
  Streams s(input);
  int code = runUser(args, s.in, s.out, s.err);
  return {code, s.outText(), s.errText()};
}

TEST(UserCommand, AddsChangesListsAndRemovesAccounts) {
  TempDir dir;
  std::string path = dir / "conf/users";
  // The flag follows the name here and comes before the command word further down; both orders
  // must work.
  auto r = user({"add", "Alice", "-users", path}, "a long enough password\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stores::testing::mode(path), 0600u);
  auto file = readUsers(path);
  ASSERT_EQ(file->accounts.size(), 1u);
  EXPECT_EQ(file->accounts[0].name, "alice");
  EXPECT_TRUE(verifyPassword(file->accounts[0].hash, "a long enough password"));

  ASSERT_EQ(user({"add", "bob", "-users", path}, "bobs long password").code,
            0);  // no line break: still one line
  // The name in capitals has to find the existing alice. The \r\n must not become part of the
  // password, which the verifyPassword call below would reveal.
  r = user({"-users=" + path, "add", "ALICE"}, "another long password\r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Changed the password of alice"), std::string::npos) << r.err;
  file = readUsers(path);
  // Still two accounts, with alice in first place: her entry was changed where it stood, not added
  // again.
  ASSERT_EQ(file->accounts.size(), 2u);
  EXPECT_TRUE(verifyPassword(file->accounts[0].hash, "another long password"));

  r = user({"list", "-users", path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "alice\nbob\n");

  EXPECT_EQ(user({"remove", "alice", "-users", path}).code, 0);
  EXPECT_EQ(user({"list", "-users", path}).out, "bob\n");
  r = user({"remove", "alice", "-users", path});
  // A well-formed command that cannot be carried out gives 1; wrong usage gives 2, as the table in
  // the next test shows.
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
      {{}, "", 2, "say add, remove, list or unlock"},
      {{"list", "-password", "x"}, "", 2, "flag provided but not defined: -password"},
      {{"list", "-users", path}, "", 1, "no users file at " + path + " (user add NAME makes it)\n"},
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

TEST(UserCommand, AddsToAFileNamedInTheCurrentFolder) {
  TempDir dir;
  std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = user({"add", "alice", "-users", "users"}, "a long enough password\n");
  // The current folder belongs to the whole process. It is put back before the ASSERT, which would
  // otherwise leave the test early and let later ones run in the wrong folder.
  std::filesystem::current_path(before);
  ASSERT_EQ(r.code, 0) << r.err;
  // Read through the full path, to show that the bare name ended up in that folder.
  EXPECT_EQ(readUsers(dir / "users")->accounts.size(), 1u);
}

// A pseudo-terminal: what the program writes to it, and lines typed into it
// once it has turned echo off, as a person would.
class Terminal {
 public:
  Terminal() {
    // Each stream gets its own duplicate of the slave descriptor, so closing one with fclose does
    // not close the other or slave_.
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    in = ::fdopen(::dup(slave_), "r");
    err = ::fdopen(::dup(slave_), "w");
  }
  ~Terminal() {
    std::fclose(in);
    std::fclose(err);
    ::close(slave_);
    // hangUp() may have closed the master already; it then left -1 here.
    if (master_ >= 0) ::close(master_);
  }
  // Waits for `prompt` on the screen and for echo to be off, then types `line`.
  bool typeAfter(const std::string& prompt, const std::string& line) {
    // A limit on the wait, so that a prompt that never comes fails the test instead of hanging it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      read(10);
      termios t{};
      // The search starts where the screen ended at the last typed line, so an old prompt cannot
      // match again. Echo must be off as well: the prompt may show first, and a line typed too
      // early would be echoed by the terminal itself.
      if (screen.find(prompt, typed_) != std::string::npos && ::tcgetattr(master_, &t) == 0 &&
          !(t.c_lflag & ECHO)) {
        typed_ = screen.size();
        return ::write(master_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      }
    }
    return false;
  }
  // With the master closed, a read blocked on the slave side ends. The -1 keeps the destructor
  // from closing the descriptor twice.
  void hangUp() {
    ::close(master_);
    master_ = -1;
  }
  // ms is the silence to wait for, not the total time: every piece of output starts the wait anew.
  void read(int ms) {
    pollfd p{master_, POLLIN, 0};
    char buf[512];
    while (::poll(&p, 1, ms) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
  }

  // The program's side of the terminal. The destructor closes both streams, so nothing may use
  // them after that.
  std::FILE* in;
  std::FILE* err;
  std::string screen;

 private:
  int master_ = -1, slave_ = -1;
  // An offset into screen: everything before it was there when the last line was typed.
  size_t typed_ = 0;
};

TEST(UserCommand, AsksTwiceWithoutEchoAtATerminal) {
  struct Case {
    std::string first, second;  // second empty: not asked again
    std::string error;          // empty: the password is taken
  } cases[] = {
      {"a long enough password", "a long enough password", ""},
      {"a long enough password", "a different password", "the two passwords differ"},
      {"too short", "", "the password must have at least 12 characters"},
  };
  for (const auto& c : cases) {
    Terminal t;
    // The reader blocks until lines are typed, so it runs on its own thread. The future is
    // declared after the terminal and so destroyed first; its destructor waits for the reader,
    // which therefore never outlives the streams.
    auto result = std::async(std::launch::async, [&] { return readNewPassword(t.in, t.err); });
    // The second line is typed only if the first went in and the case has one.
    bool typed = t.typeAfter("Password: ", c.first + "\n") &&
                 (c.second.empty() || t.typeAfter("The same password again: ", c.second + "\n"));
    EXPECT_TRUE(typed) << t.screen;
    // Without this, result.get() could wait forever for a line nobody types.
    if (!typed) t.hangUp();  // the reader sees the end of its input
    auto got = result.get();
    if (!typed) continue;
    // Collects what was written after the last typed line, so the checks below see the whole
    // screen.
    t.read(50);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.first);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(t.screen.find(c.first), std::string::npos) << "echoed: " << t.screen;
    // The second question must appear exactly when the case has a second password: one that is too
    // short is refused before it is asked for again.
    EXPECT_EQ(t.screen.find("again") != std::string::npos, !c.second.empty()) << t.screen;
  }
}

}  // namespace
}  // namespace km::plus::accounts
