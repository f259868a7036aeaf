// The real program refuses to start with mail flags it cannot use safely,
// in desktop and in network mode, and says which flag to mend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "plus/notify/peers.hpp"
#include "plus/program.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::notify {
namespace {

using notify::testing::freePort;
using plus::testing::Program;
using stores::testing::TempDir;

TEST(MailFlagsProgram, UnsafeOrIncompleteMailSettingsStopTheStart) {
  TempDir home;
  const std::string shared = home / "smtp-password";
  std::ofstream(shared) << "relay-secret-4711\n";
  chmod(shared.c_str(), 0644);
  Program add(home.path(), {"user", "add", "alice", "-users", home / "users"}, {},
              "Pass word 12345!\nPass word 12345!\n");
  ASSERT_EQ(add.wait(), 0) << add.err;
  const std::vector<std::string> network = {"-network", "-listen", "127.0.0.1:" + std::to_string(freePort()),
                                            "-users", home / "users"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-no-browser", "-smtp", "mail.example.com:587", "-mail-from", "k@example.com", "-smtp-user", "k",
        "-smtp-password-file", shared},
       "may be read or written by other users: make it private with chmod 600"},
      {{"-no-browser", "-smtp", "mail.example.com:25", "-smtp-tls", "none", "-mail-from", "k@example.com"},
       "-smtp-tls none sends mail in the clear"},
      {{"-no-browser", "-mail-from", "k@example.com"}, "-mail-from needs -smtp HOST:PORT"},
      {{"-no-browser", "-smtp", "mail.example.com:587"}, "-mail-from is required with -smtp"},
  };
  for (const Case& c : cases) {
    for (bool networked : {false, true}) {
      std::vector<std::string> args = c.args;
      if (networked) args.insert(args.begin(), network.begin(), network.end());
      Program p(home.path(), args);
      EXPECT_EQ(p.wait(), 1) << c.err;
      EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
      EXPECT_EQ(p.err.find("relay-secret-4711"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace km::plus::notify
