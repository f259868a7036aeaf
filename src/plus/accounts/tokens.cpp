#include "plus/accounts/tokens.hpp"

namespace km::plus::accounts {

Tokens::Tokens(std::string path, std::shared_ptr<Accounts> accounts, log::Logger logger, Counted counted)
    : path_(path),
      usesPath_(tokenUsesPathFor(path)),
      accounts_(std::move(accounts)),
      logger_(std::move(logger)),
      counted_(std::move(counted)),
      file_(std::move(path)) {}

base::Result<std::shared_ptr<Tokens>> Tokens::open(std::string path, std::shared_ptr<Accounts> accounts,
                                                   log::Logger logger, Counted counted) {
  if (auto file = readTokensForService(path); !file) return base::fail(file.error());
  std::shared_ptr<Tokens> t(
      new Tokens(std::move(path), std::move(accounts), std::move(logger), std::move(counted)));
  std::lock_guard lock(t->mu_);
  t->readUsesLocked();
  t->refreshLocked();
  return t;
}

void Tokens::readUsesLocked() { knownUses_ = readTokenUses(usesPath_); }

void Tokens::refreshLocked() {
  if (!file_.changed()) return;
  std::map<std::string, Held, std::less<>> next;
  auto file = readTokensForService(path_);
  if (!file) {
    // No token counts until the file is fixed; the error says how.
    logger_.error("the tokens file cannot be used; no API token is accepted until it is fixed",
                  {{"err", file.error().message()}});
  } else {
    for (const auto& p : file->problems)
      logger_.warn("tokens file line skipped", {{"path", path_}, {"problem", p}});
    for (auto& t : file->tokens) {
      Held h;
      if (auto old = byHash_.find(t.hash); old != byHash_.end()) {
        h.lastUsed = old->second.lastUsed;
        h.written = old->second.written;
        h.uses = old->second.uses;
      } else if (auto known = knownUses_.find(t.hash); known != knownUses_.end()) {
        h.lastUsed = h.written = known->second;
      }
      h.entry = std::move(t);
      std::string hash = h.entry.hash;
      next.emplace(std::move(hash), std::move(h));
    }
    logger_.info("API tokens read", {{"path", path_}, {"tokens", next.size()}});
  }
  byHash_ = std::move(next);
}

std::expected<TokenHolder, TokenRefusal> Tokens::use(std::string_view token, base::Time now) {
  std::string hash = tokenHash(token);
  TokenHolder holder;
  {
    std::lock_guard lock(mu_);
    refreshLocked();
    auto it = byHash_.find(hash);
    if (it == byHash_.end()) return std::unexpected(TokenRefusal::kNotValid);
    const TokenEntry& e = it->second.entry;
    if (e.expires && now >= *e.expires) return std::unexpected(TokenRefusal::kExpired);
    holder = {e.name, e.account, e.readOnly};
  }
  // Asked outside mu_: the accounts keep their own lock and file.
  if (!accounts_->stamp(holder.account)) return std::unexpected(TokenRefusal::kNotValid);
  Counts counts;
  {
    std::lock_guard lock(mu_);
    if (auto it = byHash_.find(hash); it != byHash_.end()) {
      Held& h = it->second;
      h.lastUsed = now;
      ++h.uses;
      unwritten_ = true;
      if (!h.written || now.sub(*h.written) >= kUseResolution) counts = writeUsesLocked();
    }
  }
  tell(counts);
  return holder;
}

void Tokens::flush() {
  Counts counts;
  {
    std::lock_guard lock(mu_);
    if (unwritten_) counts = writeUsesLocked();
  }
  tell(counts);
}

void Tokens::tell(const Counts& counts) const {
  for (const auto& [holder, uses] : counts) {
    logger_.info("API token used", {{"token", holder.name}, {"user", holder.account}, {"uses", uses}});
    if (counted_) counted_(holder, uses);
  }
}

Tokens::Counts Tokens::writeUsesLocked() {
  TokenUses uses;
  for (const auto& [hash, h] : byHash_)
    if (h.lastUsed) uses.emplace(hash, *h.lastUsed);
  // A file that cannot be written is tried again a minute later, not at
  // every request; the uses are counted all the same.
  if (auto st = writeTokenUses(usesPath_, uses); !st)
    logger_.warn("could not note when the API tokens were last used", {{"err", st.error().message()}});
  Counts counts;
  for (auto& [hash, h] : byHash_) {
    h.written = h.lastUsed;
    if (h.uses > 0) counts.emplace_back(TokenHolder{h.entry.name, h.entry.account, h.entry.readOnly}, h.uses);
    h.uses = 0;
  }
  unwritten_ = false;
  return counts;
}

}  // namespace km::plus::accounts
