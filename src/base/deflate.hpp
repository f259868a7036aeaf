#pragma once
// Deflate in blocks that can be compressed apart and joined by plain
// concatenation into one stream (the way pigz does): each block ends on a
// byte boundary, and may take the input before it as its dictionary so that
// joining costs almost nothing in size. Also the CRC-32 helpers the gzip and
// ZIP containers need.
#include <cstdint>
#include <string>
#include <string_view>

namespace km::base {

// The largest dictionary a block can use.
inline constexpr size_t kDeflateWindow = 32 * 1024;

// `in` as raw Deflate at `level`, with `dict` (the up to 32 KiB of input just
// before it, or empty) as its window. Ends with an empty stored block (a sync
// flush), or with the final block when `last`.
std::string deflateBlock(std::string_view in, std::string_view dict, int level, bool last);

// CRC-32 (as gzip and ZIP use it) of `data`, continuing from `crc` (0 to start).
uint32_t crcUpdate(uint32_t crc, std::string_view data);
// The CRC-32 of A followed by B, from the CRC-32 of each and B's length.
uint32_t crcCombine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

}  // namespace km::base
