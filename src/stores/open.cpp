/*
 * Chooses at start-up between file-backed stores and their fallbacks; a missing configuration
 * folder gives a warning, not a failure. Pins fall back to a memory store, while preferences fall
 * back to a null pointer that callers have to test.
 */
#include "stores/open.hpp"

namespace km::stores {

std::shared_ptr<pins::Store> openPins(bool container, const log::Logger& logger, pins::Valid valid) {
  if (!valid) valid = pins::canonicalFingerprint;
  // Tested before the path lookup, so a container without a configuration folder logs no warning.
  if (container) return pins::Store::memory(std::move(valid));
  auto path = pins::defaultPath();
  if (!path) {
    logger.warn("no config folder: trusted certificates are kept until Kestrelmark quits",
                {{"err", path.error().message()}});
    return pins::Store::memory(std::move(valid));
  }
  return std::make_shared<pins::Store>(std::move(*path), std::move(valid));
}

std::shared_ptr<prefs::Store> openPrefs(bool container, const log::Logger& logger,
                                        prefs::ServerCheck serverOK) {
  if (container) return nullptr;
  auto path = prefs::defaultPath();
  if (!path) {
    logger.warn("no config folder: the theme and Recent are kept by the browser for this run only",
                {{"err", path.error().message()}});
    return nullptr;
  }
  return std::make_shared<prefs::Store>(std::move(*path), std::move(serverOK));
}

}  // namespace km::stores
