// A scan of a large simulator estate: wall time, SOAP calls, bytes and peak
// memory. Not a test; run by hand (sim_scan_bench [clusters hosts-per-cluster vms-per-cluster]).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.hpp"
#include "vsphere/files.hpp"
#include "vsphere/session.hpp"

using namespace km;

int main(int argc, char** argv) {
  // The defaults make 5 clusters of 10 hosts and 400 VMs each, so 50 hosts and 2,000 VMs, with no
  // standalone hosts. The arguments go to the simulator as text, unchecked here.
  std::string clusters = argc > 1 ? argv[1] : "5";
  std::string perCluster = argc > 2 ? argv[2] : "10";
  std::string vms = argc > 3 ? argv[3] : "400";
  auto t0 = std::chrono::steady_clock::now();
  kmtest::Sim sim({"-clusters", clusters, "-cluster-hosts", perCluster, "-hosts", "0", "-vms", vms});
  if (!sim.ready()) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  // Passes the fingerprint the simulator printed, so its certificate is accepted without a pin
  // store.
  auto s = vsphere::connect(base::Context::background(), sim.server(), "admin", "secret", sim.fingerprint());
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  auto t2 = std::chrono::steady_clock::now();
  auto r = (*s)->collect(base::Context::background(), log::Logger());
  auto t3 = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  struct rusage ru {};
  // RUSAGE_SELF leaves out the simulator, which is a child process, so the memory and CPU figures
  // are the scanning side's alone.
  getrusage(RUSAGE_SELF, &ru);
  // Read and printed before the logout, so that call is not in the numbers.
  const auto& st = (*s)->client()->stats();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("simulator start   %lld ms\n", static_cast<long long>(ms(t1 - t0)));
  std::printf("connect + login   %lld ms\n", static_cast<long long>(ms(t2 - t1)));
  std::printf("collect           %lld ms (%zu hosts, %zu VMs, %zu datastores)\n",
              static_cast<long long>(ms(t3 - t2)), r->inv.Hosts.size(), r->inv.VMs.size(),
              r->inv.Datastores.size());
  std::printf("SOAP calls        %llu (dials %llu)\n", static_cast<unsigned long long>(st.calls.load()),
              static_cast<unsigned long long>(st.dials.load()));
  std::printf("bytes received    %llu, sent %llu\n", static_cast<unsigned long long>(st.bytesReceived.load()),
              static_cast<unsigned long long>(st.bytesSent.load()));
  // Linux gives ru_maxrss in KiB, so dividing by 1024 gives MiB.
  std::printf("peak RSS          %ld MiB\n", ru.ru_maxrss / 1024);
  // Seconds and microseconds are joined into milliseconds: 2 s and 345,678 µs print as 2345.
  std::printf("client CPU        %ld ms user, %ld ms system\n",
              ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000,
              ru.ru_stime.tv_sec * 1000 + ru.ru_stime.tv_usec / 1000);
  // Logging out is a courtesy: the vCenter ends an idle session itself.
  (void)(*s)->logout(base::Context::background());
  return 0;
}
