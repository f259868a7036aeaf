/*
 * Passes the arguments after the program name to Main, without an extension.
 */
#include <string>
#include <vector>

#include "app/shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return km::app::Main("Base", nullptr, std::move(args));
}
