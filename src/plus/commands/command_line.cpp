/*
 * Parses the arguments of one command and prints its usage and error lines. A command first
 * registers its flags through text, flag and refuse, each adding an entry with a pointer to the
 * caller's variable or a reason for refusing. parse then writes straight into those variables, so
 * they must stay alive and in place until it returns. Arguments that are not flags end up in
 * positional().
 */
#include "plus/commands/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace km::plus::commands {

int failed(std::FILE* err, std::string_view reason) {
  fmt::print(err, "{}: {}\n", kProgram, reason);
  std::fflush(err);
  return kExitFailure;
}

CommandLine::CommandLine(std::string name, std::string synopsis, std::string summary)
    : name_(std::move(name)), synopsis_(std::move(synopsis)), summary_(std::move(summary)) {}

void CommandLine::text(std::string name, std::string help, std::string* target) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, {}});
}

void CommandLine::flag(std::string name, std::string help, bool* target) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target, {}});
}

void CommandLine::refuse(std::string name, std::string reason) {
  flags_.push_back({std::move(name), {}, nullptr, nullptr, std::move(reason)});
}

CommandLine::Flag* CommandLine::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string CommandLine::usage() const {
  std::string out = fmt::format("Usage: {} {} {}\n\n{}\n", kProgram, name_, synopsis_, summary_);
  // Pointers are sorted, so flags_ keeps its order of registration; refused flags are left out of
  // the listing.
  std::vector<const Flag*> listed;
  for (const auto& f : flags_)
    if (f.refusal.empty()) listed.push_back(&f);
  std::sort(listed.begin(), listed.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  if (!listed.empty()) out += "\nFlags:\n";
  for (const Flag* f : listed)
    out += fmt::format("  -{}{}\n    \t{}\n", f->name, f->text ? " string" : "", f->help);
  return out;
}

int CommandLine::usageError(std::FILE* err, std::string_view reason) const {
  fmt::print(err, "{}: {} (see {} {} -help)\n", kProgram, reason, kProgram, name_);
  std::fflush(err);
  return kExitUsage;
}

CommandLine::Outcome CommandLine::parse(const std::vector<std::string>& args, std::FILE* out,
                                        std::FILE* err) {
  // Only the positional arguments are reset. A flag's target keeps its value unless the flag is
  // given, so the caller's initial value is the default.
  positional_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    std::string_view body = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    std::string_view name = body.substr(0, body.find('='));
    std::optional<std::string_view> value;
    // "--o=a=b" gives the name o and the value "a=b", as only the first "=" splits. "-o=" has an
    // empty value, which differs from having none.
    if (name.size() < body.size()) value = body.substr(name.size() + 1);
    if (name == "h" || name == "help") {
      fmt::print(out, "{}", usage());
      std::fflush(out);
      return Outcome::kHelp;
    }
    Flag* f = find(name);
    if (!f || name.empty()) {
      usageError(err, fmt::format("flag provided but not defined: -{}", name));
      return Outcome::kUsageError;
    }
    if (!f->refusal.empty()) {
      usageError(err, f->refusal);
      return Outcome::kUsageError;
    }
    // A boolean takes its value only after "=": in "-no-files false" the flag becomes true and
    // "false" is a positional argument.
    if (f->flag) {
      if (!value || *value == "true") {
        *f->flag = true;
      } else if (*value == "false") {
        *f->flag = false;
      } else {
        usageError(err, fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
        return Outcome::kUsageError;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        usageError(err, fmt::format("flag needs an argument: -{}", name));
        return Outcome::kUsageError;
      }
      // The next argument is taken whatever it looks like, even "--", and ++i keeps the loop from
      // reading it again.
      value = args[++i];
    }
    *f->text = std::string(*value);
  }
  return Outcome::kRun;
}

}  // namespace km::plus::commands
