#include "base/memory.hpp"

#include <malloc.h>

namespace km::base {

void returnFreedMemory() { malloc_trim(0); }

void returnLargeBlocksAtOnce() { mallopt(M_MMAP_THRESHOLD, 4 << 20); }

}  // namespace km::base
