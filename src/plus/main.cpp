#include "edition/main.hpp"

#include <memory>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "plus/extension.hpp"

int main(int argc, char** argv) {
  // Schedule and mail passwords, session and API tokens live in this
  // process's memory for as long as it runs.
  km::base::keepOutOfCoreDumps();
  std::vector<std::string> args(argv + 1, argv + argc);
  return km::edition::Main("Plus", std::make_shared<km::plus::Extension>(), std::move(args));
}
