#pragma once
// What every command of the program shares: its flags (written with one or two
// dashes, anywhere among the other arguments, "--" ending them), its own
// -help, the exit codes and the one-line "kestrelmark-plus: " error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace km::plus::commands {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kProgram = "kestrelmark-plus";

// Prints "kestrelmark-plus: " and the reason on one line; gives kExitFailure.
int failed(std::FILE* err, std::string_view reason);

class CommandLine {
 public:
  // `synopsis` follows the command's name in the usage ("add NAME [-users file]").
  CommandLine(std::string name, std::string synopsis, std::string summary);

  void text(std::string name, std::string help, std::string* target);
  void flag(std::string name, std::string help, bool* target);
  // A flag that does not exist, with the reason given when it is used.
  void refuse(std::string name, std::string reason);

  enum class Outcome { kRun, kHelp, kUsageError };
  // Parses `args`. -h and -help print the usage to `out`; a usage error
  // prints its one line to `err`.
  Outcome parse(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
  // The exit code for an outcome other than kRun.
  static int exitCode(Outcome o) { return o == Outcome::kHelp ? kExitOk : kExitUsage; }

  const std::vector<std::string>& positional() const { return positional_; }
  std::string usage() const;
  // Prints a usage error line that points at -help; gives kExitUsage.
  int usageError(std::FILE* err, std::string_view reason) const;

 private:
  struct Flag {
    std::string name, help;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string refusal;
  };
  Flag* find(std::string_view name);

  std::string name_, synopsis_, summary_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
};

}  // namespace km::plus::commands
