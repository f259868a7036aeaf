#pragma once
// Creating the stores at start-up, from the user's configuration folder.
#include <memory>

#include "log/logger.hpp"
#include "stores/pins.hpp"
#include "stores/prefs.hpp"

namespace km::stores {

// The pin store: on the default path, or in memory only in a container or
// when there is no configuration folder (then with a warning). Never null.
// `valid` accepts only canonical fingerprints; it defaults to
// pins::canonicalFingerprint.
std::shared_ptr<pins::Store> openPins(bool container, const log::Logger& logger, pins::Valid valid = {});

// The preferences store on the default path; null in a container or when
// there is no configuration folder (then with a warning), in which case the
// browser keeps the preferences itself.
std::shared_ptr<prefs::Store> openPrefs(bool container, const log::Logger& logger,
                                        prefs::ServerCheck serverOK);

}  // namespace km::stores
