#pragma once
// Tells the edition what a user did, when it listens (edition::ActivityListener).
#include <string_view>

#include "edition/extension.hpp"

namespace km::server {

class ActivityTeller {
 public:
  explicit ActivityTeller(edition::Extension* ext) : to_(dynamic_cast<edition::ActivityListener*>(ext)) {}

  void operator()(std::string_view user, std::string_view action, std::string_view detail = {}) const {
    if (to_) to_->activity(user, action, detail);
  }

 private:
  edition::ActivityListener* to_;
};

}  // namespace km::server
