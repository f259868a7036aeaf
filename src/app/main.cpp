#include <cstdio>

#include "km_version.hpp"

int main() {
  std::printf("kestrelmark Base v%s (%s)\n", KM_VERSION, KM_COMMIT);
  return 0;
}
