#pragma once
// What the file commands' tests feed them: the demo estate at a fixed time,
// optionally as another vCenter, and how a run of a command came out.
#include <string>

#include "demo/demo.hpp"
#include "inventory/records.hpp"

namespace km::plus::testing {

// A command's exit code and its two output streams.
struct CommandRun {
  int code;
  std::string out, err;
};

// The demo estate collected at one fixed moment; with `server`, as a vCenter
// of that name and an instance of its own.
inline inventory::Inventory demoScan(const std::string& server = "") {
  auto inv = demo::Inventory(base::Time::fromCivil(2025, 12, 18, 9, 57, 0, 0, 3600, "CET"));
  if (!server.empty()) {
    inv.Source.Server = server;
    inv.Source.InstanceID = server + "-uuid";
  }
  return inv;
}

}  // namespace km::plus::testing
