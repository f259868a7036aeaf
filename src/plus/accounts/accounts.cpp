#include "plus/accounts/accounts.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.hpp"
#include "plus/accounts/password.hpp"
#include "plus/accounts/users_file.hpp"

namespace km::plus::accounts {

const base::ErrorId errWrongPassword{"wrong username or password"};

Accounts::Accounts(std::string path, log::Logger logger)
    : path_(path), logger_(std::move(logger)), file_(std::move(path)) {}

base::Result<std::shared_ptr<Accounts>> Accounts::open(std::string path, log::Logger logger) {
  // This read only lets open fail with an error. The accounts are loaded by refreshLocked below,
  // which logs a failure instead of returning it.
  auto file = readUsersForService(path);
  if (!file) return base::fail(file.error());
  std::shared_ptr<Accounts> a(new Accounts(std::move(path), std::move(logger)));
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return base::fail("no random source for the password check");
  auto decoy = hashPassword(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  if (!decoy) return base::fail(decoy.error());
  a->decoyHash_ = std::move(*decoy);
  std::lock_guard lock(a->mu_);
  a->refreshLocked();
  return a;
}

void Accounts::refreshLocked() {
  if (!file_.changed()) return;
  hashes_.clear();
  readOnly_.clear();
  auto file = readUsersForService(path_);
  if (!file) {
    // Nobody signs in until the file is fixed; the error says how.
    logger_.error("the users file cannot be used; no one can sign in until it is fixed",
                  {{"err", file.error().message()}});
    return;
  }
  for (const auto& p : file->problems)
    logger_.warn("users file line skipped", {{"path", path_}, {"problem", p}});
  for (auto& a : file->accounts) {
    if (a.readOnly) readOnly_.insert(a.name);
    hashes_.emplace(std::move(a.name), std::move(a.hash));
  }
  logger_.info("accounts read", {{"path", path_}, {"accounts", hashes_.size()}});
}

std::optional<std::string> Accounts::stamp(std::string_view user) {
  std::lock_guard lock(mu_);
  refreshLocked();
  auto it = hashes_.find(base::asciiLower(user));
  if (it == hashes_.end()) return std::nullopt;
  // Setting a password again, even the same one, brings a new salt and so a different stamp.
  return it->second;
}

bool Accounts::readOnly(std::string_view user) {
  std::lock_guard lock(mu_);
  refreshLocked();
  return readOnly_.contains(base::asciiLower(user));
}

bool Accounts::takeTurn(const base::Context& ctx) {
  std::unique_lock lock(turnMu_);
  while (freeTurns_ == 0) {
    if (ctx.done()) return false;
    // Nothing wakes this wait when the context ends, so it looks again at least every 20 ms.
    turnCv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  // An ended context takes no turn even if one is free. False thus means there is nothing to give
  // back, and that ctx.err() holds the error authenticate reads.
  if (ctx.done()) return false;
  --freeTurns_;
  return true;
}

void Accounts::giveTurn() {
  {
    std::lock_guard lock(turnMu_);
    ++freeTurns_;
  }
  turnCv_.notify_one();
}

base::Status Accounts::authenticate(const base::Context& ctx, std::string_view user,
                                    std::string_view password) {
  std::string hash;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    refreshLocked();
    auto it = hashes_.find(base::asciiLower(user));
    known = it != hashes_.end();
    hash = known ? it->second : decoyHash_;
  }
  if (!takeTurn(ctx)) return base::fail(*ctx.err());
  bool match = verifyPassword(hash, password);
  giveTurn();
  // known is tested only after the verification, so an unknown name has done the same work by now.
  if (!known || !match) return base::fail(errWrongPassword);
  return {};
}

}  // namespace km::plus::accounts
