#pragma once
// The program's version, as the banner, -version and the state answer give it.
#include <string>

namespace km::server {

// The program's version text ("v1.0.0").
std::string appVersion();
// The short commit id the program was built from (seven hexadecimal digits).
std::string appCommit();

}  // namespace km::server
