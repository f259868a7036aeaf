#pragma once
// Reading a password from standard input: at a terminal with a prompt and
// without echo, from a pipe as one line.
#include <cstdio>
#include <optional>
#include <string>

namespace km::plus::commands {

// Lines are cut at this many bytes (more is never a valid password).
inline constexpr size_t kMaxSecretBytes = 4096;

bool isTerminal(std::FILE* in);

// One line without its line break (and a carriage return before it); nullopt
// at the end of the input. At a terminal the prompt goes to `err` and the
// typing is not echoed.
std::optional<std::string> readSecretLine(std::FILE* in, std::FILE* err, const char* prompt);

}  // namespace km::plus::commands
