#include "plus/commands/scan_command.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/text.hpp"
#include "edition/input_error.hpp"
#include "plus/commands/command_line.hpp"
#include "plus/commands/secret_input.hpp"
#include "stores/files.hpp"
#include "vsphere/files.hpp"
#include "vsphere/trust.hpp"

namespace km::plus::commands {
namespace {

struct Options {
  std::string server, user, fingerprint, passwordFile, output;
  bool noFiles = false;
};

CommandLine scanLine(Options& o) {
  CommandLine cl("scan",
                 "-server NAME[:port] -user NAME [-password-file FILE] [-fingerprint FP] [-no-files] -o OUT",
                 "Signs in to a vCenter Server or ESXi host, collects the inventory, lists the datastore\n"
                 "files (unless -no-files), signs out and writes OUT, chosen by its name: *.json the scan\n"
                 "file, *.json.gz the same compressed, *.xlsx the workbook of the whole report, an existing\n"
                 "folder one CSV file per view. The password comes from the environment variable\n"
                 "KESTRELMARK_PASSWORD, else from -password-file, else as one line of standard input.\n"
                 "When Kestrelmark Plus keeps a scan history, the scan is kept there too.\n"
                 "Progress goes to standard error; the exit code is 0 on success, 1 on a failure, 2 on a\n"
                 "usage error.");
  cl.text("server", "the vCenter Server or ESXi host, with :port when it is not 443", &o.server);
  cl.text("user", "the user name to sign in with", &o.user);
  cl.text("fingerprint",
          "the SHA-256 fingerprint of the server's certificate, when this computer does not trust it; it is "
          "remembered for the next scans",
          &o.fingerprint);
  cl.text("password-file", "a file whose first line is the password", &o.passwordFile);
  cl.flag("no-files", "skip the datastore file listing (faster; the file views stay empty)", &o.noFiles);
  cl.text("o", "the output file or folder", &o.output);
  cl.refuse("password",
            "there is no -password flag, so that the password never shows in the process list: use "
            "KESTRELMARK_PASSWORD, -password-file or standard input");
  return cl;
}

// The first source that is there wins. A variable that is set but empty is passed over, while a
// password file that is named but missing or unreadable is an error and does not fall back to
// standard input.
base::Result<std::string> password(const Options& o, std::FILE* in, std::FILE* err) {
  if (const char* env = std::getenv(kPasswordVariable); env && *env) return std::string(env);
  if (!o.passwordFile.empty()) {
    auto data = stores::readLimited(o.passwordFile, kMaxSecretBytes);
    if (!data) return base::fail(base::Error::wrap("-password-file", data.error()));
    if (!*data) return base::fail(fmt::format("-password-file {}: no such file", o.passwordFile));
    std::string_view text = **data;
    // "abc\r\nxyz" gives "abc"; without a newline find returns npos and the whole text stays.
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return std::string(text);
  }
  auto line = readSecretLine(in, err, "Password: ");
  if (!line)
    return base::fail(
        "no password: set KESTRELMARK_PASSWORD, pass -password-file or give it on standard input");
  return std::move(*line);
}

// The lines that let the user decide whether to trust a certificate.
int untrusted(std::FILE* err, const vsphere::UntrustedCertError& cert, const base::Error& e) {
  failed(err, e.message());
  fmt::print(err, "  SHA-256 fingerprint: {}\n  Subject: {}\n  Issuer: {}\n", cert.Fingerprint, cert.Subject,
             cert.Issuer);
  if (cert.Changed)
    fmt::print(err,
               "The server now shows another certificate than the one trusted before. If that is expected,\n"
               "check the new fingerprint with the server's administrator and pass it with -fingerprint.\n");
  else
    fmt::print(err,
               "Check the fingerprint with the one the server shows; to trust it, scan again with\n"
               "  -fingerprint {}\n",
               cert.Fingerprint);
  std::fflush(err);
  return kExitFailure;
}

void logCounts(const log::Logger& log, const inventory::Inventory& inv) {
  std::pair<const char*, size_t> sections[] = {
      {"clusters", inv.Clusters.size()},
      {"datastores", inv.Datastores.size()},
      {"distributed switches", inv.DVSwitches.size()},
      {"distributed port groups", inv.DVPortGroups.size()},
      {"hosts", inv.Hosts.size()},
      {"resource pools", inv.ResourcePools.size()},
      {"virtual machines", inv.VMs.size()},
      {"licenses", inv.Licenses.size()},
  };
  for (auto [name, n] : sections) log.info("collected", {{"section", name}, {"count", n}});
}

// What the finished scan could not read, and why.
void logGaps(const log::Logger& log, const inventory::Inventory& inv) {
  // A key without an entry in NotCollectedReasons is still logged, with an empty reason.
  for (const auto& key : inv.NotCollected) {
    auto it = inv.NotCollectedReasons.find(key);
    log.warn("not collected",
             {{"view", key}, {"reason", it == inv.NotCollectedReasons.end() ? "" : it->second}});
  }
}

// The file views of a scan run with -no-files say that they were skipped, not
// that the listing was still to come.
edition::InventoryPtr skippedFiles(const inventory::Inventory& scanned) {
  auto inv = std::make_shared<inventory::Inventory>(scanned);
  for (auto& [view, reason] : inv->NotCollectedReasons)
    if ((view == "files" || view == "orphans") && reason == vsphere::kFilesStillListed)
      reason = std::string(kFilesSkipped);
  return inv;
}

}  // namespace

int runScan(const base::Context& ctx, edition::Tools& tools, const std::vector<std::string>& args,
            const ScanInput& input, const Augment& augment, std::FILE* out, std::FILE* err) {
  Options o;
  CommandLine cl = scanLine(o);
  if (auto outcome = cl.parse(args, out, err); outcome != CommandLine::Outcome::kRun)
    return CommandLine::exitCode(outcome);
  if (!cl.positional().empty())
    return cl.usageError(err, fmt::format("unexpected argument {}", base::quoted(cl.positional()[0])));
  if (o.server.empty()) return cl.usageError(err, "-server is required");
  if (o.user.empty()) return cl.usageError(err, "-user is required");
  if (o.output.empty()) return cl.usageError(err, "-o is required: where to write");
  auto form = outputForm(o.output);
  if (!form) return cl.usageError(err, form.error().message());
  auto key = vsphere::serverKey(o.server);
  if (!key) return cl.usageError(err, key.error().message());
  auto given = vsphere::parseFingerprint(o.fingerprint);
  if (!given) return cl.usageError(err, given.error().message());
  // Found now, not after a scan that may take an hour.
  if (auto st = checkOutput(o.output, *form); !st) return failed(err, st.error().message());
  auto pass = password(o, input.in, err);
  if (!pass) return failed(err, pass.error().message());

  std::string pin = *given;
  if (pin.empty() && input.pins) {
    auto stored = input.pins->get(*key);
    if (stored)
      pin = *stored;
    else
      tools.log.warn("could not read trusted certificates", {{"err", stored.error().message()}});
  }
  const log::Logger& log = tools.log;
  log.info("connecting", {{"server", o.server}, {"user", o.user}});
  auto session = tools.connect(ctx, {o.server, o.user, *pass, pin});
  if (!session) {
    const base::Error& e = session.error();
    if (auto* cert = base::as<vsphere::UntrustedCertError>(e)) return untrusted(err, *cert, e);
    if (edition::isInputError(e)) return cl.usageError(err, e.message());
    return failed(err, e.message());
  }
  if (!given->empty() && input.pins) {
    if (auto st = input.pins->set(*key, *given); !st)
      log.warn("could not save the trusted certificate; it is used for this scan only",
               {{"server", o.server}, {"err", st.error().message()}});
  }
  auto logout = [&] {
    if (auto st = (*session)->logout(base::Context::cleanup()); !st)
      log.warn("log out", {{"server", o.server}, {"err", st.error().message()}});
  };
  auto scanned = (*session)->scan(ctx);
  if (!scanned) {
    logout();
    return failed(err, scanned.error().message());
  }
  logCounts(log, *scanned->inventory);
  edition::InventoryPtr inv = scanned->inventory;
  if (!o.noFiles && scanned->finish) {
    auto done = scanned->finish(ctx, inv);
    if (!done) {
      logout();
      return failed(err, base::Error::wrap("list datastore files", done.error()).message());
    }
    inv = *done;
  } else if (o.noFiles) {
    inv = skippedFiles(*inv);
  }
  logout();
  logGaps(log, *inv);
  auto what = exportedOf({inv}, base::Time::now(), augment);
  if (!what) return failed(err, what.error().message());
  if (input.keep && what->report->index) input.keep(*what->report->index, log);
  if (auto st = writeOutput(ctx, o.output, *form, *what, log); !st) return failed(err, st.error().message());
  log.info("written", {{"output", o.output}, {"vms", inv->VMs.size()}, {"hosts", inv->Hosts.size()}});
  return kExitOk;
}

}  // namespace km::plus::commands
