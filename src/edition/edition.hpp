#pragma once
// An edition: a name and its extension, or none (the Base edition). The
// interfaces an edition builds on are all reachable from here.
#include <string>

#include "edition/command.hpp"
#include "edition/credentials.hpp"
#include "edition/extension.hpp"
#include "edition/host.hpp"
#include "edition/input_error.hpp"
#include "edition/network_config.hpp"
#include "edition/session.hpp"

namespace km::edition {

struct Edition {
  std::string name;
  ExtensionPtr ext;
};

}  // namespace km::edition
