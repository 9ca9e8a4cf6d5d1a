// Test certificates made at test time by tools/test_pki.py (the openssl tool)
// into /tmp, once for all test processes of the same script.
#pragma once
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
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

// The directory of the certificates, or "" when they could not be made. One
// set serves every test process of the same tools/test_pki.py (ctest runs
// each test alone): it is made aside and renamed into place, so processes
// that race both succeed and one set wins.
inline const std::string& directory() {
  static const std::string made = [] {
    std::string script = repository() + "/tools/test_pki.py";
    std::ifstream in(script, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    char name[96];
    // a new set every 30 days, well inside the year the certificates last
    snprintf(name, sizeof name, "/tmp/qv_pki_%u_%zx_%ld", unsigned(getuid()), std::hash<std::string>{}(content.str()),
             static_cast<long>(time(nullptr) / (86400 * 30)));
    std::string dir = name;
    if (access((dir + "/until_2050.der").c_str(), R_OK) == 0) return dir;
    char pattern[] = "/tmp/qv_pki_new_XXXXXX";
    if (!mkdtemp(pattern)) return std::string();
    std::string command = "/usr/bin/python3 " + script + " " + pattern + " >/dev/null 2>&1";
    if (system(command.c_str()) != 0) return std::string();
    if (rename(pattern, dir.c_str()) != 0) system((std::string("rm -rf ") + pattern).c_str()); // another made it first
    return access((dir + "/until_2050.der").c_str(), R_OK) == 0 ? dir : std::string();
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
