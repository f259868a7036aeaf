#pragma once
// What signs in to a vSphere server, with the meanings of the connect form.
#include <string>

namespace km::edition {

struct Credentials {
  std::string server;
  std::string username;
  std::string password;
  std::string fingerprint;
};

}  // namespace km::edition
