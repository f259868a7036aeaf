#include "base/flags.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace km::base {

const ErrorId errHelp{"flag: help requested"};
const ErrorId errUsage{"usage error"};

Error usageError(std::string message) { return Error::withId(errUsage, std::move(message)); }

namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::define(Flag f) {
  auto same = [&](const Flag& g) { return g.name == f.name; };
  if (std::find_if(flags_.begin(), flags_.end(), same) != flags_.end()) {
    // The first duplicate is the one reported; the flag already registered under that name stays.
    if (redefined_.empty()) redefined_ = f.name;
    return;
  }
  flags_.push_back(std::move(f));
}

void FlagSet::boolFlag(std::string name, bool& target, std::string help) {
  define({std::move(name), true, std::move(help), [&target](std::string_view v) -> Status {
            auto b = parseBool(v);
            if (!b) return fail("parse error");
            target = *b;
            return {};
          }});
}

void FlagSet::stringFlag(std::string name, std::string& target, std::string help) {
  define({std::move(name), false, std::move(help), [&target](std::string_view v) -> Status {
            target = std::string(v);
            return {};
          }});
}

void FlagSet::funcFlag(std::string name, std::string help, std::function<Status(std::string_view)> set) {
  define({std::move(name), false, std::move(help), std::move(set)});
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  if (!redefined_.empty()) return fail("flag redefined: " + redefined_);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument also ends the flags and stays in the result.
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not a flag ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--"
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    // With the dashes cut, "---x" leaves "-x" and "-=x" leaves "=x"; neither can name a flag.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Only the first "=" splits: -a=b=c gives a the value b=c, and -a= gives it an empty value
    // rather than none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      // Checked after the lookup, so a program can define an h or help flag of its own.
      if (name == "h" || name == "help") return fail(errHelp);
      return fail("flag provided but not defined: -" + name);
    }
    if (it->isBool) {
      // The default "true" parses, so a failure means that a value was written and *value exists.
      // A switch does not take the next argument: in "-v false" it becomes true and "false" ends
      // the flags.
      if (auto st = it->set(value.value_or("true")); !st)
        return fail(
            fmt::format("invalid boolean value {} for -{}: {}", quoted(*value), name, st.error().message()));
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even with a leading dash.
      value = args[++i];
    }
    if (auto st = it->set(*value); !st)
      return fail(
          fmt::format("invalid value {} for flag -{}: {}", quoted(*value), name, st.error().message()));
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                                  args.end());
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string help = f->help;
    std::string value = "string";
    auto open = help.find('`');
    auto close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      value = help.substr(open + 1, close - open - 1);
      help.erase(close, 1);
      help.erase(open, 1);
    }
    out += "  -" + f->name;
    if (!f->isBool) out += " " + value;
    out += "\n    \t" + help + "\n";
  }
  return out;
}

}  // namespace km::base
