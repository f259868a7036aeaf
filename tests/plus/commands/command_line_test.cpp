// The shared command pieces: flag parsing, -help, usage errors, and output
// files that appear under their name only when complete.
#include "plus/commands/command_line.hpp"

#include <gtest/gtest.h>

#include "plus/commands/output_file.hpp"
#include "plus/commands/streams.hpp"
#include "unit/stores/temp_dir.hpp"

namespace km::plus::commands {
namespace {

using testing::Streams;

// Each row is parsed by a newly built command that offers one text flag, one boolean flag and one
// refused name. The rows fix these rules: flags may stand before or after the scan name, a value
// may follow as its own argument or after "=", and everything after "--" is positional, so "-x"
// there is no unknown flag.
TEST(CommandLine, ParsesFlagsAnywhereAndRefusesWhatIsNotOffered) {
  // An empty errPart means the error output is not checked for that row. The server, positional
  // and noFiles values are compared only when the outcome is kRun.
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    std::string server, positional, errPart;
    bool noFiles = false;
  } cases[] = {
      {{"-server", "vc1", "a.json"}, CommandLine::Outcome::kRun, "vc1", "a.json", ""},
      {{"a.json", "--server=vc2", "-no-files"}, CommandLine::Outcome::kRun, "vc2", "a.json", "", true},
      {{"-no-files=false", "--", "-x"}, CommandLine::Outcome::kRun, "", "-x", ""},
      {{"-nope"}, CommandLine::Outcome::kUsageError, "", "", "flag provided but not defined: -nope"},
      {{"-server"}, CommandLine::Outcome::kUsageError, "", "", "flag needs an argument: -server"},
      {{"-no-files=maybe"}, CommandLine::Outcome::kUsageError, "", "", "invalid boolean value"},
      {{"-password", "x"}, CommandLine::Outcome::kUsageError, "", "", "no -password here"},
      {{"-server", "a", "-help"}, CommandLine::Outcome::kHelp, "a", "", ""},
  };
  for (const auto& c : cases) {
    std::string server;
    bool noFiles = false;
    // Built anew for each row, along with its targets, so a value set by one row cannot carry over
    // into the next. Parsing writes through the pointers given here, so the targets must outlive
    // it.
    CommandLine cl("scan", "-server NAME", "Scans.");
    cl.text("server", "the server", &server);
    cl.flag("no-files", "skip files", &noFiles);
    cl.refuse("password", "no -password here");
    Streams s;
    auto o = cl.parse(c.args, s.out, s.err);
    // The first argument names the row in a failure message, so a row must have at least one
    // argument.
    std::string label = c.args.front();
    EXPECT_EQ(o, c.outcome) << label;
    if (o == CommandLine::Outcome::kRun) {
      EXPECT_EQ(server, c.server) << label;
      EXPECT_EQ(noFiles, c.noFiles) << label;
      EXPECT_EQ(cl.positional().empty() ? "" : cl.positional()[0], c.positional) << label;
    }
    std::string err = s.errText();
    if (!c.errPart.empty()) {
      EXPECT_TRUE(err.starts_with("kestrelmark-plus: ")) << err;
      EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
      // Exactly one newline is allowed, so the reason and the hint to run -help have to share a
      // line.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
      EXPECT_NE(err.find("kestrelmark-plus scan -help"), std::string::npos) << err;
    }
    if (o == CommandLine::Outcome::kHelp) {
      // The list shows no-files before server although they were added the other way round, and
      // the refused password flag does not appear in it.
      EXPECT_EQ(
          s.outText(),
          "Usage: kestrelmark-plus scan -server NAME\n\nScans.\n\nFlags:\n  -no-files\n    \tskip files\n"
          "  -server string\n    \tthe server\n");
      EXPECT_EQ(CommandLine::exitCode(o), 0);
    }
  }
  EXPECT_EQ(CommandLine::exitCode(CommandLine::Outcome::kUsageError), 2);
}

TEST(OutputFile, AppearsUnderItsNameOnlyWhenCommitted) {
  stores::testing::TempDir dir;
  std::string path = dir / "out.json";
  {
    // The inner block matters: leaving it destroys the file object without a commit, and that is
    // what has to remove the partial output.
    auto f = OutputFile::create(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->write("partial"));
    EXPECT_FALSE(std::filesystem::exists(path));
  }  // abandoned: nothing is left behind
  // Lists the whole folder instead of testing one path, so a leftover under a temporary name fails
  // too.
  EXPECT_TRUE(stores::testing::names(dir.path()).empty());

  auto f = OutputFile::create(path);
  ASSERT_TRUE(f);
  std::string big(3 << 20, 'x');  // more than the buffer
  ASSERT_TRUE(f->sink()(big));
  ASSERT_TRUE(f->commit());
  EXPECT_EQ(stores::testing::readFile(path), big);
  // After the commit the final name is the only entry, so no temporary file stays beside it.
  EXPECT_EQ(stores::testing::names(dir.path()), std::vector<std::string>{"out.json"});

  // A folder that does not exist is reported by create itself, before anything is written, and the
  // message carries the path.
  auto missing = OutputFile::create(dir / "no/such/folder/out.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no/such/folder/out.json"), std::string::npos);
}

}  // namespace
}  // namespace km::plus::commands
