// Test support for the TLS client's users: a test address on a veth link in
// the test's own namespaces, with server.example.test naming it, the runtime
// with timers, the test root in the process's trust store, and the Python TLS
// peer (tools/tls_test_peer.py) presenting a chain of the test PKI.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "core/timer.h"
#include "net/local_address.h"
#include "net/trust_store.h"
#include "../net/net_test_support.h"
#include "address_text.h"
#include "child_process.h"
#include "test_pki.h"

namespace tls_test {

// The test root's DER bytes; the trust stores point into them.
inline const std::string& root_bytes() {
  static const std::string bytes = test_pki::read("root.der");
  return bytes;
}

// Link `a` (with `ip`/24) to `b`, name `ip` server.example.test, start the
// timers and the local address list, and trust the test root process-wide.
// Empty on success, else what failed. Once per test process.
inline std::string prepare_network(const char* a, const char* b, const char* ip) {
  // No duplicate address detection: link-local addresses that turn usable a
  // second later would join the local address list in the middle of a test.
  net_test::sysctl("net/ipv6/conf/default/accept_dad", "0");
  net_test::sysctl("net/ipv6/conf/default/dad_transmits", "0");
  std::string commands[] = {std::string("link add ") + a + " type veth peer name " + b,
                            std::string("link set ") + a + " up", std::string("link set ") + b + " up",
                            std::string("addr add ") + ip + "/24 dev " + a};
  for (const std::string& command : commands)
    if (!net_test::ip(command)) return "ip " + command;
  if (!net_test::wait_link(a, true)) return std::string(a) + " has no carrier";
  if (!net_test::wait_address(test_support::parse_address(ip), 0)) return std::string(ip) + " not usable";
  std::string mounted = net_test::mount_text("/etc/hosts", (std::string(ip) + " server.example.test\n").c_str()) +
                        net_test::mount_text("/etc/nsswitch.conf", "hosts: files\n");
  if (!mounted.empty()) return mounted;
  if (!timers_init() || !timers_start()) return "timer thread";
  local_addresses_init();
  local_addresses_refresh();
  const std::string& root = root_bytes();
  tls_credentials_add_roots(tls_credentials_process(), reinterpret_cast<const uint8_t*>(root.data()), root.size());
  return "";
}

// Start the Python TLS peer on `ip` with the chain of the named certificates
// (the server's first, its key server.key) and the extra arguments; *port is
// the port to ask for (0: any) and becomes the one it listens on.
inline bool start_peer(child_process& peer, std::initializer_list<const char*> chain, const char* ip,
                       uint16_t* port, const std::vector<std::string>& extra = {}) {
  std::string bundle = test_pki::directory() + "/bundle";
  std::string content;
  for (const char* name : chain) {
    bundle += std::string("_") + name;
    content += test_pki::read(std::string(name) + ".pem");
  }
  bundle += ".pem";
  FILE* f = fopen(bundle.c_str(), "w");
  if (!f) return false;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  std::vector<std::string> argv = {"/usr/bin/python3", test_pki::repository() + "/tools/tls_test_peer.py",
                                   "--cert", bundle, "--key", test_pki::path("server.key"), "--host", ip,
                                   "--port", std::to_string(*port), "--cipher", "AES128-SHA:@SECLEVEL=0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!peer.start(argv)) return false;
  std::string line = peer.wait("port ", 10000);
  if (line.empty()) return false;
  *port = static_cast<uint16_t>(std::stoul(line.substr(5)));
  return true;
}

} // namespace tls_test

// Base fixture of the TLS users' tests: the namespaces and runtime of
// NetTest, the test PKI, and the fixture's prepare() once per test process
// (one such fixture per test program).
struct TlsNetTest : NetTest {
  virtual std::string prepare() = 0;

  void SetUp() override {
    QV_REQUIRE_PKI();
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static const std::string problem = prepare();
    if (!problem.empty()) GTEST_SKIP() << problem;
  }
};
