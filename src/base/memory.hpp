#pragma once
// Handing freed heap memory back to the system. The allocator keeps what a
// replaced inventory and report used (a gigabyte and more for a large estate)
// for reuse; after such a swap the program returns it, so that opening a
// second large scan does not leave the process holding both.
namespace km::base {

// Returns the free pages of every heap arena to the system. Takes a few
// milliseconds per gigabyte; call it after large frees, not on hot paths.
void returnFreedMemory();

}  // namespace km::base
