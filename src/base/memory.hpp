#pragma once
// Handing freed heap memory back to the system. The allocator keeps what a
// replaced inventory and report used (a gigabyte and more for a large estate)
// for reuse; after such a swap the program returns it, so that opening a
// second large scan does not leave the process holding both.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace km::base {

// Returns the free pages of every heap arena to the system. Takes a few
// milliseconds per gigabyte; call it after large frees, not on hot paths.
void returnFreedMemory();

// The same, unless it was done less than `interval` ago: for after large
// answers, whose buffers the heaps of the request threads would otherwise
// keep (a steady stream of exports grows them by tens of megabytes a minute).
void returnFreedMemoryAtMostEvery(std::chrono::steady_clock::duration interval);

// Gives a block of 4 MiB and more (view texts, export buffers) that no free
// room of the heap can hold pages of its own, which go back to the system as
// soon as it is freed. By default the allocator raises that threshold to the
// size of each such block freed, so that later ones grow the heaps of the
// request threads instead, which keep gigabytes of freed blocks. Call once
// at start, before other threads run.
void returnLargeBlocksAtOnce();

// The bytes of physical memory the process holds now (0 when unknown).
int64_t residentBytes();
// The machine's physical memory (0 when unknown).
int64_t physicalMemory();
// What the program may hold by default: half of the machine's memory, so that
// the rest of the machine (and the page cache) keeps room; at least 2 GiB.
int64_t defaultMemoryLimit();
// "8GiB", "8G", "512MiB", "512M", "1.5GiB", "4096" (bytes), any letter case;
// nothing for anything else.
std::optional<int64_t> parseByteSize(std::string_view text);

// Keeps the process's memory, which holds passwords and session tokens, out
// of core dumps and from other processes of the same user: no core file is
// written and the process is not dumpable (nor traceable by its peers).
void keepOutOfCoreDumps();

// A pointer to the same object whose last copy, in whatever thread it goes,
// frees the object (unless `p` is held elsewhere too) and then returns the
// freed memory to the system. For large objects that many readers share, so
// that the one who lets go last gives the memory back, not just the owner.
template <class T>
std::shared_ptr<const T> returnedWhenReleased(std::shared_ptr<const T> p) {
  if (!p) return p;
  const T* object = p.get();
  return std::shared_ptr<const T>(object, [held = std::move(p)](const T*) mutable {
    held.reset();
    returnFreedMemory();
  });
}

}  // namespace km::base
