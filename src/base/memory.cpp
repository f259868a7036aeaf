#include "base/memory.hpp"

#include <malloc.h>

namespace km::base {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace km::base
