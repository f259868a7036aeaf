// The scan command of the real program against the vSphere simulator: each
// output form, the untrusted certificate and its pin, each password source,
// and the failures that leave no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/harness.hpp"
#include "base/text.hpp"
#include "inventory/decode.hpp"
#include "plus/commands/scan_command.hpp"
#include "plus/history/store.hpp"
#include "plus/program.hpp"
#include "unit/stores/temp_dir.hpp"

#ifdef KMSIM_PATH
#include "plus/sim_suite.hpp"

namespace km::plus {
namespace {

using plus::testing::Program;
using stores::testing::names;
using stores::testing::readFile;
using stores::testing::TempDir;
using stores::testing::writeFile;

const std::string& kUser = plus::testing::kSimUser;
const std::string& kPass = plus::testing::kSimPass;

class ScanCommand : public plus::testing::SimSuite {
 protected:
  // A scan in `home` with the password in the environment unless `env` says otherwise.
  int scan(std::vector<std::string> args, std::vector<std::string> env = {"KESTRELMARK_PASSWORD=" + kPass},
           const std::string& input = "", std::string* errOut = nullptr) {
    args.insert(args.begin(), {"scan", "-server", sim->server(), "-user", kUser});
    Program p(home.path(), args, env, input);
    int code = p.wait(120);
    if (errOut) *errOut = p.err;
    last = p.err;
    return code;
  }
  std::string pinsFile() { return home / "config/kestrelmark/pins.json"; }

  TempDir home, out;
  std::string last;
};

TEST_F(ScanCommand, UntrustedThenPinnedThenEveryForm) {
  // Not trusted by this computer: the fingerprint and subject, the hint, no output.
  EXPECT_EQ(scan({"-o", out / "a.json"}), 1) << last;
  EXPECT_NE(last.find("\nkestrelmark-plus: connect to "), std::string::npos) << last;
  EXPECT_NE(last.find("is not trusted by this computer"), std::string::npos) << last;
  EXPECT_NE(last.find("SHA-256 fingerprint: " + sim->fingerprint()), std::string::npos) << last;
  EXPECT_NE(last.find("Subject: "), std::string::npos) << last;
  EXPECT_NE(last.find("-fingerprint " + sim->fingerprint()), std::string::npos) << last;
  EXPECT_TRUE(names(out.path()).empty());

  // The fingerprint in lower case without colons is taken, and pinned.
  std::string loose = base::asciiLower(sim->fingerprint());
  loose.erase(std::remove(loose.begin(), loose.end(), ':'), loose.end());
  ASSERT_EQ(scan({"-fingerprint", loose, "-o", out / "a.json"}), 0) << last;
  EXPECT_NE(readFile(pinsFile()).value_or("").find(sim->fingerprint()), std::string::npos);
  EXPECT_NE(last.find("section=\"virtual machines\""), std::string::npos) << last;
  EXPECT_NE(last.find("listed datastore"), std::string::npos) << last;

  auto inv = inventory::Decode(*readFile(out / "a.json"));  // the reader of an import
  ASSERT_TRUE(inv) << inv.error().message();
  auto facts = sim->facts();
  EXPECT_EQ(inv->VMs.size(), facts.at("vms").as_array().size());
  EXPECT_EQ(inv->Hosts.size(), facts.at("hosts").as_array().size());
  EXPECT_EQ(inv->Datastores.size(), facts.at("datastores").as_array().size());
  EXPECT_EQ(inv->Source.Server, sim->server());
  EXPECT_EQ(inv->Source.Kind, "live");
  // The Base edition opens it as the simulator's estate.
  apitest::Harness base;
  auto loaded = base.post("/api/import", *readFile(out / "a.json"));
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  for (std::string view : {"vms", "hosts", "datastores"}) {
    auto rows = base.get("/api/views/" + view).json().at("rows").as_array().size();
    EXPECT_EQ(rows, facts.at(view).as_array().size()) << view;
  }

  // Pinned now: the next scans need no -fingerprint.
  ASSERT_EQ(scan({"-no-files", "-o", out / "a.xlsx"}), 0) << last;
  EXPECT_EQ(last.find("listed datastore"), std::string::npos) << "-no-files lists no datastore";
  // The workbook reads in openpyxl, one row a VM below the headings.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null"), 0)
      << "python3-openpyxl is missing (scripts/setup installs it)";
  std::string check =
      "/usr/bin/python3 -c 'import sys, openpyxl; ws = openpyxl.load_workbook(sys.argv[1])[\"Virtual "
      "machines\"]; "
      "sys.exit(0 if ws.max_row - 1 == int(sys.argv[2]) else 1)' " +
      out / "a.xlsx" + " " + std::to_string(facts.at("vms").as_array().size());
  EXPECT_EQ(std::system(check.c_str()), 0) << "the workbook reads in openpyxl";

  ASSERT_EQ(scan({"-o", out / "a.json.gz"}), 0) << last;
  EXPECT_TRUE(readFile(out / "a.json.gz")->starts_with("\x1f\x8b"));
  std::filesystem::create_directory(out / "csv");
  ASSERT_EQ(scan({"-o", out / "csv"}), 0) << last;
  auto csv = names(out / "csv");
  EXPECT_EQ(csv.size(), 30u);
  EXPECT_NE(std::find(csv.begin(), csv.end(), "vms.csv"), csv.end());
}

TEST_F(ScanCommand, PasswordSourcesAndFailures) {
  std::string fp = sim->fingerprint();
  writeFile(home / "pw", kPass + "\n");
  EXPECT_EQ(
      scan({"-fingerprint", fp, "-no-files", "-password-file", home / "pw", "-o", out / "file.json"}, {}), 0)
      << last;
  EXPECT_EQ(scan({"-no-files", "-o", out / "stdin.json"}, {}, kPass + "\n"), 0) << last;

  // A wrong password: a readable reason and no output.
  EXPECT_EQ(scan({"-no-files", "-o", out / "wrong.json"}, {"KESTRELMARK_PASSWORD=not it"}), 1) << last;
  EXPECT_NE(
      last.find("\nkestrelmark-plus: The user name or password was not accepted by " + sim->server() + ".\n"),
      std::string::npos)
      << last;
  EXPECT_FALSE(std::filesystem::exists(out / "wrong.json"));
  // No password anywhere.
  EXPECT_EQ(scan({"-no-files", "-o", out / "none.json"}, {}), 1) << last;
  EXPECT_NE(last.find("KESTRELMARK_PASSWORD"), std::string::npos) << last;

  struct Usage {
    std::vector<std::string> args;
    std::string reason;
  } usage[] = {
      {{"-password", kPass, "-o", out / "u.json"}, "there is no -password flag"},
      {{"-o", out / "u.txt"}, "give a name ending in .json"},
      {{}, "-o is required"},
      {{"-server", "vc/01", "-o", out / "u.json"}, "server must be a host name or IP address"},
      {{"-user", " ", "-o", out / "u.json"}, "username is required"},
      {{"-fingerprint", "abc", "-o", out / "u.json"}, "certificate fingerprint must be a SHA-256 hash"},
  };
  for (const auto& u : usage) {
    EXPECT_EQ(scan(u.args), 2) << last;
    EXPECT_NE(last.find(u.reason), std::string::npos) << last;
  }
  EXPECT_EQ(names(out.path()), (std::vector<std::string>{"file.json", "stdin.json"}));
}

// -no-files says the listing was skipped; a scan history that exists keeps
// the scan (with the program's retention untouched), and none is started.
TEST_F(ScanCommand, NoFilesSaysSoAndAnExistingHistoryKeepsTheScan) {
  const std::string db = home / ".local/share/kestrelmark/history.db";
  ASSERT_TRUE(history::Store::open(db, {}));
  ASSERT_EQ(scan({"-fingerprint", sim->fingerprint(), "-no-files", "-o", out / "a.json"}), 0) << last;
  auto inv = inventory::Decode(*readFile(out / "a.json"));
  ASSERT_TRUE(inv) << inv.error().message();
  for (const char* view : {"files", "orphans"})
    EXPECT_EQ(inv->NotCollectedReasons[view], commands::kFilesSkipped) << view;
  EXPECT_NE(last.find("msg=\"kept in the scan history\""), std::string::npos) << last;

  auto store = history::Store::open(db, {});
  ASSERT_TRUE(store);
  auto kept = (*store)->list();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().server, sim->server());
  EXPECT_EQ(kept->front().figures.vms,
            std::count_if(inv->VMs.begin(), inv->VMs.end(), [](const auto& vm) { return !vm.Template; }));

  TempDir other;
  Program p(other.path(),
            {"scan", "-server", sim->server(), "-user", kUser, "-fingerprint", sim->fingerprint(),
             "-no-files", "-o", out / "b.json"},
            {"KESTRELMARK_PASSWORD=" + kPass});
  ASSERT_EQ(p.wait(120), 0) << p.err;
  EXPECT_FALSE(std::filesystem::exists(other / ".local/share/kestrelmark")) << "a command started a history";
}

// Every mistake the command line shows is found before the program connects:
// one line on standard error, its exit code, no output, and no sign-in at
// the simulator.
TEST_F(ScanCommand, BadInvocationsConnectToNothing) {
  std::filesystem::create_directory(out / "taken.json");
  writeFile(home / "users", "");
  const std::string s = sim->server();
  const std::string hint = " (see kestrelmark-plus scan -help)\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
    std::vector<std::string> env = {"KESTRELMARK_PASSWORD=" + kPass};  // so that only the mistake stops it
  } cases[] = {
      {{"scans", "-server", s, "-user", kUser, "-o", out / "a.json"},
       2,
       "kestrelmark-plus: unknown command \"scans\" (commands: scan, export, diff, report, user, token, "
       "trust) (see "
       "kestrelmark-plus -help)\n"},
      {{"-verbose", "scan", "-server", s, "-user", kUser, "-o", out / "a.json"},
       2,
       "kestrelmark-plus: the command \"scan\" goes first, before any flag: kestrelmark-plus scan ... (see "
       "kestrelmark-plus -help)\n"},
      {{"-network", "-listen", "127.0.0.1:27446", "serve", "-users", home / "users"},
       2,
       "kestrelmark-plus: unknown command \"serve\" (commands: scan, export, diff, report, user, token, "
       "trust) (see "
       "kestrelmark-plus -help)\n"},
      {{"scan", "-server", s, "-user", kUser, "-o", out / "a.json", "extra"},
       2,
       "kestrelmark-plus: unexpected argument \"extra\"" + hint},
      {{"scan", "-server", s, "-user", kUser, "-o", out / "a.txt"},
       2,
       "kestrelmark-plus: -o " + out / "a.txt" +
           ": give a name ending in .json, .json.gz or .xlsx, or an existing folder for one CSV file per "
           "view" +
           hint},
      {{"scan", "-server", s, "-user", kUser, "-password", kPass, "-o", out / "a.json"},
       2,
       "kestrelmark-plus: there is no -password flag, so that the password never shows in the process list: "
       "use KESTRELMARK_PASSWORD, -password-file or standard input" +
           hint},
      {{"scan", "-server", s, "-user", kUser, "-o", out / "no/such/a.json"},
       1,
       "kestrelmark-plus: cannot write " + out / "no/such/a.json" + ": the folder " + out / "no/such" +
           " does not exist\n"},
      {{"scan", "-server", s, "-user", kUser, "-o", out / "taken.json"},
       1,
       "kestrelmark-plus: " + out / "taken.json" + " is a folder: name the file to write\n"},
      {{"scan", "-server", s, "-user", kUser, "-password-file", home / "no-such-file", "-o", out / "a.json"},
       1,
       "kestrelmark-plus: -password-file " + home / "no-such-file" + ": no such file\n",
       {}},
  };
  const int64_t logins = sim->calls("Login"), contacts = sim->calls("RetrieveServiceContent");
  for (const auto& c : cases) {
    Program p(home.path(), c.args, c.env);
    EXPECT_EQ(p.wait(60), c.code) << c.args[0] << p.err;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n') + 1), c.firstLine);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(names(out.path()), std::vector<std::string>{"taken.json"}) << c.firstLine;
  }
  EXPECT_EQ(sim->calls("Login"), logins) << "a bad invocation signed in";
  EXPECT_EQ(sim->calls("RetrieveServiceContent"), contacts) << "a bad invocation connected";
}

}  // namespace
}  // namespace km::plus
#endif
