#pragma once
// A command-line flag set: switches and text flags written with one or two
// dashes, a text flag's value after "=" or as the next argument, a switch set
// by its name alone or by "=true" / "=false". Parsing stops at the first
// argument that is not a flag ("--" is dropped).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace km::base {

// -h or -help was given.
extern const ErrorId errHelp;  // "flag: help requested"
// The command line itself is wrong (an unknown flag, a bad value, a stray
// word, flags that do not go together): the program says so in one line,
// points at -help and exits 2 before anything starts.
extern const ErrorId errUsage;  // "usage error"

// An error with the identity errUsage and the text `message`.
Error usageError(std::string message);

class FlagSet {
 public:
  void boolFlag(std::string name, bool& target, std::string help);
  void stringFlag(std::string name, std::string& target, std::string help);
  // A text flag whose value `set` reads; its failure becomes
  // "invalid value "v" for flag -name: reason".
  void funcFlag(std::string name, std::string help, std::function<Status(std::string_view)> set);

  // Sets the flags named in `args`; gives the arguments after them. A name
  // defined twice fails here ("flag redefined: name").
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // Every flag in name order: "  -name string\n    \thelp\n" (no "string"
  // for a switch). A text flag whose help names its value in backquotes
  // ("keep at most `N` scans") shows that name instead of "string", and the
  // help without the backquotes.
  std::string defaults() const;

 private:
  struct Flag {
    std::string name;
    bool isBool = false;
    std::string help;
    std::function<Status(std::string_view)> set;
  };
  void define(Flag f);

  std::vector<Flag> flags_;
  std::string redefined_;
};

}  // namespace km::base
