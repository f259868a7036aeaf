/*
 * Reads one line as a secret, switching the terminal's echo off around the read when the input is
 * a terminal.
 */
#include "plus/commands/secret_input.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

namespace km::plus::commands {
namespace {

std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  int c;
  // Bytes past the limit are still consumed, so the rest of a long line is not taken for the next
  // one.
  while ((c = std::fgetc(in)) != EOF && c != '\n')
    if (line.size() <= kMaxSecretBytes) line.push_back(static_cast<char>(c));
  // An empty line gives an empty string, and a last line without a line break still counts.
  if (c == EOF && line.empty()) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

bool isTerminal(std::FILE* in) { return ::isatty(::fileno(in)) == 1; }

std::optional<std::string> readSecretLine(std::FILE* in, std::FILE* err, const char* prompt) {
  if (!isTerminal(in)) return readLine(in);
  fmt::print(err, "{}", prompt);
  std::fflush(err);
  int fd = ::fileno(in);
  termios old{};
  bool restore = ::tcgetattr(fd, &old) == 0;
  // Without the old settings there is nothing to restore, so echo is then left alone.
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readLine(in);
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &old);
  // The user's Enter was not echoed either.
  fmt::print(err, "\n");
  return line;
}

}  // namespace km::plus::commands
