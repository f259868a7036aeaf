/*
 * Builds an export's download name from the inventory's server name and collection time, with the
 * server name reduced to characters that file systems accept.
 */
#include "export/file_name.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace km::exporter {

std::string fileName(const inventory::Inventory& inv, std::string_view middle, std::string_view extension) {
  std::string server;
  const std::string& name = inv.Source.Server;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < 64; ++chars) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t len = 1;
    if (c >= 0x80) base::utf8::decode(name, i, len);
    // A multi-byte character has len above 1 and gives a single "_", so the 64 limit counts
    // characters read, not bytes.
    bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.');
    server.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  base::Time t = inv.Source.CollectedAt;
  if (!t.isZero()) t = t.local();
  base::Civil c = t.civil();
  return fmt::format("kestrelmark-{}-{}-{:04d}{:02d}{:02d}-{:02d}{:02d}.{}", server, middle, c.year, c.month,
                     c.day, c.hour, c.minute, extension);
}

}  // namespace km::exporter
