// Test certificates made at test time by tools/test_pki.py (the openssl tool),
// once per test process, in a scratch directory that is removed at exit.
#pragma once
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace test_pki {

inline std::string repository() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/"));
}

// Peers and tools a test needs must be there under CI; elsewhere their
// absence skips the test.
inline bool running_under_ci() {
  const char* ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

inline bool have_tool(const char* path) { return access(path, X_OK) == 0; }

// The directory of the certificates, or "" when they could not be made.
inline const std::string& directory() {
  static const std::string made = [] {
    char pattern[] = "/tmp/qv_pki_XXXXXX";
    if (!mkdtemp(pattern)) return std::string();
    std::string dir = pattern;
    std::string command = "/usr/bin/python3 " + repository() + "/tools/test_pki.py " + dir + " >/dev/null 2>&1";
    if (system(command.c_str()) != 0) return std::string();
    static std::string removal = dir;
    atexit([] { system(("rm -rf " + removal).c_str()); });
    return dir;
  }();
  return made;
}

inline std::string path(const std::string& name) { return directory() + "/" + name; }

inline std::string read(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Skip (or fail under CI) when openssl or python3 is missing.
#define QV_REQUIRE_PKI()                                                                   \
  do {                                                                                     \
    ltc_mp = ltm_desc;                                                                     \
    if (test_pki::directory().empty()) {                                                   \
      if (test_pki::running_under_ci()) FAIL() << "test certificates could not be made";   \
      GTEST_SKIP() << "openssl or python3 missing: no test certificates";                  \
    }                                                                                      \
  } while (0)

} // namespace test_pki
