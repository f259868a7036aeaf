/*
 * Starts the program by handing the arguments after the program name, and an extension object, to
 * km::edition::Main.
 */
#include "edition/main.hpp"

#include <memory>
#include <string>
#include <vector>

#include "plus/extension.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return km::edition::Main("Plus", std::make_shared<km::plus::Extension>(), std::move(args));
}
