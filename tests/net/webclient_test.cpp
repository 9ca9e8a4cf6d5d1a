/*
 * Runs the webclient against a real HTTP peer, a Python script started as a child process, inside
 * the test's own network namespace. Each test starts one or more `Peer`s, queues requests through
 * `get` or `post`, and pumps the dispatcher until `Outcome` shows a completion. It then compares
 * what the callbacks recorded with the peer's log file, whose connection numbers show when a
 * connection was reused. `WebClient::SetUp` builds the veth pair, a private hosts file and the
 * timer thread once per process, and each test ends by checking that every block allocated since
 * setup has been freed.
 */
#include "net/webclient.h"
#include "../support/peer_missing.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "core/text.h"
#include "core/timer.h"
#include "net/local_address.h"
#include "net_test_support.h"

// Handed to `posix_spawnp` so the peer inherits this process's environment.
extern char** environ;

namespace {

using net_test::mount_text;
using net_test::pump;
using net_test::pump_for;

// Passed as the client's extra head lines, so it must end in CRLF; the tests expect it in the
// logged head without the CRLF.
constexpr const char* user_agent = "User-Agent: QuillvaneRECORD/20250815 (FreeBSD)\r\n";

// ---- the peer: a small HTTP server in Python, in our network namespace ----------

// One request as the peer logged it.
struct Logged {
  // The peer's number for the TCP connection the request came on; equal numbers in two entries
  // mean the connection was reused.
  int connection = 0;
  bool waiting = false; // it had arrived before the last piece of a /big answer
  std::string method;
  std::string target;
  // Split back into lines by `split_head`.
  std::string head;     // the header lines, joined by '|'
};

// Finds the repository root by cutting `__FILE__` at its last "/tests/" and appending the peer
// script's path. This only works when the compiler records a path that contains "/tests/".
std::string peer_script() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/")) + "/tools/webclient_test_peer.py";
}

// Prefers the absolute interpreter path and otherwise leaves the bare name for `posix_spawnp` to
// look up on PATH.
const char* python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Owns one peer process, the two pipes to it and its log file, and releases all of them in the
// destructor.
struct Peer {
  pid_t pid = -1;
  // Write end of the pipe that became the peer's stdin.
  int to_peer = -1;   // the peer leaves when this closes
  // Read end of the pipe that became the peer's stdout, where it reports its port.
  int from_peer = -1;
  uint16_t port = 0;
  std::string log_path;

  // Start the peer on `ip`; false when it did not report its port in time.
  bool start(const char* ip) {
    // `mkstemp` replaces the X's with a unique name and creates the file. The descriptor is closed
    // at once because only the path is passed to the peer, which writes its log there.
    char path[] = "/tmp/qv_webclient_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    log_path = path;
    // Both pipes are close-on-exec so the child keeps only the dup2'd copies on 0 and 1, which
    // lose the flag, and no stray pipe end keeps the other side from seeing end of file.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = peer_script();
    const char* argv[] = {python(), script.c_str(), ip, log_path.c_str(), nullptr};
    // `argv[0]` may be a bare name, which `posix_spawnp` searches for on PATH.
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. After that, closing `to_peer` gives the peer end of file
    // on stdin, and the peer exiting gives `from_peer` end of file.
    close(in[0]);
    close(out[1]);
    to_peer = in[1];
    from_peer = out[0];
    // The pipe ends are already stored, so the destructor still closes them. Resetting `pid` keeps
    // it from signalling or waiting on a process that was never started.
    if (failed) {
      pid = -1;
      return false;
    }
    std::string line;
    pollfd entry{from_peer, POLLIN, 0};
    // Reads until the first newline. Each wait is limited to 10 s, and a read of 0 bytes means the
    // peer exited without reporting.
    while (line.find('\n') == std::string::npos && poll(&entry, 1, 10000) == 1) {
      char chunk[64];
      ssize_t n = read(from_peer, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, size_t(n));
    }
    // `atoi` takes the leading digits of the first line. An empty or non-numeric line gives 0,
    // which counts as a failed start.
    port = uint16_t(atoi(line.c_str()));
    return port != 0;
  }

  // Re-reads the whole log on every call, so it reflects everything logged so far. Each line holds
  // `<connection> <waiting> <method> <target>`, then an optional space and the joined head.
  std::vector<Logged> requests() const {
    std::vector<Logged> result;
    FILE* f = fopen(log_path.c_str(), "r");
    if (!f) return result;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      Logged entry;
      // `a`, `b`, `c` and `d` are the first four spaces. When there is no fourth space, `d`
      // becomes the line's end and `head` stays empty.
      size_t a = text.find(' '), b = text.find(' ', a + 1), c = text.find(' ', b + 1), d = text.find(' ', c + 1);
      if (d == std::string::npos) d = text.size();
      entry.connection = atoi(text.substr(0, a).c_str());
      entry.waiting = text.substr(a + 1, b - a - 1) == "1";
      entry.method = text.substr(b + 1, c - b - 1);
      entry.target = text.substr(c + 1, d - c - 1);
      if (d < text.size()) entry.head = text.substr(d + 1);
      result.push_back(entry);
    }
    fclose(f);
    return result;
  }

  std::string url_of(const char* path, const char* host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port) + path;
  }

  // Closing `to_peer` lets the peer leave by itself, and SIGTERM covers a peer that does not.
  // `waitpid` reaps the child before the log file is removed.
  ~Peer() {
    if (to_peer >= 0) close(to_peer);
    if (from_peer >= 0) close(from_peer);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!log_path.empty()) unlink(log_path.c_str());
  }
};

// ---- the owner of the requests ---------------------------------------------------

struct Outcome {
  // Set by `get` and `post` so the callbacks can destroy the client when a flag asks them to.
  webclient* client = nullptr;
  // The live request. Callbacks compare against it and set it to null once the request is finished
  // or cancelled, so any later callback for the same request fails its `EXPECT_EQ`.
  webclient_request* request = nullptr;
  int completes = 0;
  // Out-of-range starting values, so a completion that never set them cannot pass for success,
  // whose status is 0.
  uint8_t code = 255;
  uint16_t status = 0xFFFF;
  std::string message;
  std::string body;
  int data_calls = 0;
  std::vector<std::string> redirects;  // "<status> <path>"
  std::vector<std::string> headers;    // "<name>=<value>"
  // The flags from here down choose what the callbacks do in the middle of a request: cancel it,
  // disarm its timeout, or destroy the whole client.
  bool cancel_in_data = false;
  bool disarm_timeout_in_data = false;
  bool cancel_in_redirect = false;
  size_t largest_piece = 0;
  bool destroy_in_complete = false;
  bool destroy_in_data = false;      // after cancelling, as owners do
  bool destroy_in_redirect = false;
  // Each entry goes out as its own `send_body` call. An empty entry is still sent.
  std::vector<std::string> upload_pieces;  // sent by the upload callback, the last one flagged
  int uploads = 0;
  // Cleared if any `send_body` call inside the upload callback returns false.
  bool upload_accepted = true;
  bool done() const { return completes > 0; }
};

// Checks that the callback runs with the world lock held and gets the request's own `target`
// field. Cancelling before destroying keeps the order that owners use; clearing `request` records
// that the owner has let the request go.
void on_redirect(void* user, webclient_request* request, const url* target, uint16_t status) {
  auto* o = static_cast<Outcome*>(user);
  EXPECT_TRUE(world_lock_held());
  EXPECT_EQ(request, o->request);
  EXPECT_EQ(target, &request->target);
  o->redirects.push_back(std::to_string(status) + " " + target->path);
  if (o->cancel_in_redirect || o->destroy_in_redirect) {
    webclient_request_cancel(request);
    o->request = nullptr;
  }
  if (o->destroy_in_redirect) webclient_destroy(o->client);
}

// `largest_piece` lets a test bound the size of each piece. The buffer is read through its cursor
// without being advanced. Only the first call cancels, because after a cancel no further data call
// may come.
void on_data(void* user, webclient_request* request, buffer* data) {
  auto* o = static_cast<Outcome*>(user);
  EXPECT_TRUE(world_lock_held());
  EXPECT_EQ(request, o->request);
  o->data_calls++;
  if (buffer_remaining(data) > o->largest_piece) o->largest_piece = buffer_remaining(data);
  if (o->disarm_timeout_in_data) webclient_request_set_timeout(request, webclient_no_timeout);
  o->body.append(reinterpret_cast<const char*>(buffer_cursor(data)), buffer_remaining(data));
  if ((o->cancel_in_data || o->destroy_in_data) && o->data_calls == 1) {
    webclient_request_cancel(request);
    o->request = nullptr;
    if (o->destroy_in_data) webclient_destroy(o->client);
  }
}

// The request is over once this runs, so `request` is cleared. The cancel call that follows checks
// that cancelling an already-completed request is harmless. Destroying the client here tests
// teardown from inside the last callback.
void on_complete(void* user, webclient_request* request, uint8_t code, uint16_t status, const char* message) {
  auto* o = static_cast<Outcome*>(user);
  EXPECT_TRUE(world_lock_held());
  EXPECT_EQ(request, o->request);
  o->completes++;
  o->code = code;
  o->status = status;
  o->message = message;
  o->request = nullptr;
  // A cancel inside the complete callback changes nothing.
  webclient_request_cancel(request);
  if (o->destroy_in_complete) webclient_destroy(o->client);
}

// Sends every piece while the request is current, flagging only the last one as final. Each buffer
// is freed right after its send. An `ASSERT` failure leaves the function early without sending the
// rest.
void on_upload(void* user, webclient_request* request) {
  auto* o = static_cast<Outcome*>(user);
  EXPECT_EQ(request, o->request);
  o->uploads++;
  for (size_t i = 0; i < o->upload_pieces.size(); i++) {
    buffer* b = buffer_create();
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(buffer_printf(b, "%s", o->upload_pieces[i].c_str()));
    if (!webclient_request_send_body(request, b, i + 1 == o->upload_pieces.size())) o->upload_accepted = false;
    buffer_free(b);
  }
}

// Records each header the table routes here as "name=value". The expected rows further down show
// that the name keeps the spelling of the response, not of the table entry. The return value 0 is
// what every entry in these tests gives back.
int on_header(void* user, const char* name, buffer* value) {
  auto* o = static_cast<Outcome*>(user);
  o->headers.push_back(std::string(name) + "=" +
                       std::string(reinterpret_cast<const char*>(buffer_cursor(value)), buffer_remaining(value)));
  return 0;
}

// A parse failure is reported together with the text, but the unparsed `u` is still returned, so
// the call that follows shows the second symptom.
url url_from(const std::string& text) {
  url u;
  EXPECT_TRUE(url_parse_absolute(&u, text.c_str())) << text;
  return u;
}

// `extra` holds raw head lines ending in CRLF, sent after the client's own lines; `headers` is the
// table that routes response headers to handlers. No callback runs inside `webclient_get` itself.
webclient_request* get(webclient* client, const std::string& text, Outcome* o,
                       const http_header_entry* headers = nullptr, const char* extra = nullptr) {
  url u = url_from(text);
  o->client = client;
  o->request = webclient_get(client, &u, extra, headers, on_redirect, on_data, on_complete, o);
  EXPECT_NE(o->request, nullptr);
  return o->request;
}

// Like `get`, but with `on_upload` supplying the body and with no extra lines or header table.
webclient_request* post(webclient* client, const std::string& text, Outcome* o) {
  url u = url_from(text);
  o->client = client;
  o->request = webclient_post(client, &u, nullptr, nullptr, on_redirect, on_upload, on_data, on_complete, o);
  EXPECT_NE(o->request, nullptr);
  return o->request;
}

// Pump until the outcome is complete, then a little longer so a second
// completion would show.
bool finish(Outcome* o, uint64_t limit_ms = 8000) {
  // The 30 ms after success give a second, unwanted completion a chance to show up in `completes`.
  bool done = pump([&] { return o->done(); }, limit_ms);
  pump_for(30);
  return done;
}

// The loop runs while `start <= size`, so a trailing bar gives a last empty line. For example "a|"
// gives {"a", ""}, and an empty head gives {""}.
std::vector<std::string> split_head(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= head.size()) {
    size_t bar = head.find('|', start);
    if (bar == std::string::npos) bar = head.size();
    lines.push_back(head.substr(start, bar - start));
    start = bar + 1;
  }
  return lines;
}

// ---- the test environment ----------------------------------------------------------

// A veth pair carries the test addresses: 192.0.2.1 and 2001:db8::1 (a global
// IPv6 address, so names are looked up IPv6 first), and 10.9.2.1 with a
// neighbour 10.9.2.2 that never answers. Names come from a hosts file of our
// own mounted over /etc/hosts in the private mount namespace.
struct WebClient : NetTest {
  // Static, so the setup work runs once per process and every later test is skipped with the same
  // reason if it failed.
  static std::string problem;
  // Block count taken at each test's start, compared against by `expect_all_freed`.
  uint64_t baseline = 0;


  // Returns an empty string on success, or the name of the first step that failed.
  static std::string prepare() {
    // No duplicate address detection: link-local addresses that turn usable
    // a second later would show up as new records in the middle of a test.
    net_test::sysctl("net/ipv6/conf/default/accept_dad", "0");
    // With transmits at 0 as well, no address waits in the tentative state.
    net_test::sysctl("net/ipv6/conf/default/dad_transmits", "0");
    // Creates the veth pair and its addresses. The permanent neighbour entry gives the silent
    // address a link-layer address without any resolution traffic, so packets to it leave the host
    // and nothing ever answers them.
    const char* commands[] = {
        "link add wc0 type veth peer name wc1", "link set wc0 up", "link set wc1 up",
        "addr add 192.0.2.1/24 dev wc0", "-6 addr add 2001:db8::1/64 dev wc0 nodad",
        "addr add 10.9.2.1/24 dev wc0", "neigh add 10.9.2.2 lladdr 02:00:00:00:00:02 dev wc0 nud permanent",
    };
    for (const char* command : commands)
      if (!net_test::ip(command)) return std::string("ip ") + command;
    // Addresses on a link without carrier are not usable yet, so the connection tests would fail
    // for the wrong reason.
    if (!net_test::wait_link("wc0", true)) return "wc0 has no carrier";
    // dual.test lists the IPv6 address before the IPv4 one; sixonly.test and fouronly.test each
    // have one family only. nosuch.test is deliberately absent.
    const char* hosts =
        "2001:db8::1 dual.test\n"
        "192.0.2.1 dual.test\n"
        "2001:db8::1 sixonly.test\n"
        "192.0.2.1 fouronly.test\n";
    // Restricting lookups to files keeps any outside resolver out of the tests. `mount_text`
    // returns an empty string on success, so the joined result is empty only if both mounts
    // worked.
    std::string mounted = mount_text("/etc/hosts", hosts) + mount_text("/etc/nsswitch.conf", "hosts: files\n");
    if (!mounted.empty()) return mounted;
    if (!timers_init()) return "timer queue";
    if (!timers_start()) return "timer thread";
    local_addresses_init();
    local_addresses_refresh();
    // Without a listed global IPv6 address, the client would not try IPv6 first and the dual-stack
    // tests would prove nothing.
    if (!local_addresses_have_global_ipv6()) return "the global IPv6 test address is not listed";
    return "";
  }

  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before `prepare` runs, so a failed setup is not attempted again; `problem` carries the
    // failure to later tests.
    static bool prepared = false;
    if (!prepared) {
      prepared = true;
      problem = prepare();
    }
    if (!problem.empty()) QV_PEER_MISSING() << problem;
    ASSERT_EQ(access(peer_script().c_str(), R_OK), 0) << "no test peer at " << peer_script();
    // Taken after the peer check so blocks left over from earlier tests sit inside the baseline.
    baseline = memory_block_count();
  }

  // Everything the webclients allocated is gone once they are destroyed.
  // (At most: a failed test before may leave blocks that go later.)
  void expect_all_freed() {
    // Polls for up to 3 s because freeing may complete only on later dispatcher turns after
    // `webclient_destroy` returns.
    EXPECT_TRUE(pump([&] { return memory_block_count() <= baseline; }, 3000))
        << memory_block_count() << " blocks, " << baseline << " before";
  }
};
std::string WebClient::problem;

// ---- plain requests and reuse ---------------------------------------------------------

TEST_F(WebClient, GetSendsTheHeadAndReusesTheConnection) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  // The second argument is how long an idle connection is kept, in ms, as
  // `IdleConnectionStaysForTheKeepTimeOnly` shows.
  webclient* client = webclient_create(user_agent, 5000);
  ASSERT_NE(client, nullptr);
  Outcome first, second;
  get(client, peer.url_of("/ok?a=1"), &first, nullptr, "X-Request: one\r\n");
  EXPECT_EQ(first.completes, 0);  // nothing happens before the dispatcher runs
  ASSERT_TRUE(finish(&first));
  EXPECT_EQ(first.completes, 1);
  EXPECT_EQ(first.code, WEBCLIENT_RESULT_SUCCESS);
  // A success reports status 0, not the HTTP status.
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.message, "success");
  EXPECT_EQ(first.body, "ok /ok?a=1");
  address local;
  webclient_local_address(client, &local);
  EXPECT_TRUE(address_equal(local, address_from_ipv4(0x7F000001)));

  get(client, peer.url_of("/ok?a=2"), &second);
  ASSERT_TRUE(finish(&second));
  EXPECT_EQ(second.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(second.body, "ok /ok?a=2");

  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);  // kept alive
  EXPECT_EQ(log[0].method, "GET");
  // The expected head order is Host, then the client's extra lines, then the request's own extra
  // lines, then the Connection line.
  std::string host = "HOST: 127.0.0.1:" + std::to_string(peer.port);
  std::vector<std::string> expected = {host, "User-Agent: QuillvaneRECORD/20250815 (FreeBSD)", "X-Request: one",
                                       "CONNECTION: keep-alive"};
  EXPECT_EQ(split_head(log[0].head), expected);
  expected = {host, "User-Agent: QuillvaneRECORD/20250815 (FreeBSD)", "CONNECTION: keep-alive"};
  EXPECT_EQ(split_head(log[1].head), expected);

  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, StatusOutcomesAndWhetherTheConnectionStays) {
  struct {
    const char* path;
    uint8_t code;
    uint16_t status;
    const char* message;
    bool reused;  // the next request goes on the same connection
  } const rows[] = {
      {"/missing", WEBCLIENT_RESULT_HTTP_ERROR, 404, "http error 404", true},
      {"/missing-close", WEBCLIENT_RESULT_HTTP_ERROR, 404, "http error 404", false},
      {"/cached", WEBCLIENT_RESULT_HTTP_ERROR, 304, "not-modified", true},
      {"/redirect-bare", WEBCLIENT_RESULT_HTTP_ERROR, 302, "http error 302", true},
      {"/ok-close", WEBCLIENT_RESULT_SUCCESS, 0, "success", false},
      {"/until-close", WEBCLIENT_RESULT_SUCCESS, 0, "success", false},
      {"/early", WEBCLIENT_RESULT_EARLY_CLOSE, 0, "early close", false},
      {"/garbage", WEBCLIENT_RESULT_PARSE_ERROR, 0, "parse error", false},
  };
  // Every row gets a fresh peer and client, so the connection numbers in the log cover only that
  // row's two requests.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Peer peer;
    ASSERT_TRUE(peer.start("127.0.0.1"));
    webclient* client = webclient_create(user_agent, 5000);
    ASSERT_NE(client, nullptr);
    Outcome first, next;
    get(client, peer.url_of(row.path), &first);
    ASSERT_TRUE(finish(&first));
    EXPECT_EQ(first.completes, 1);
    EXPECT_EQ(first.code, row.code);
    EXPECT_EQ(first.status, row.status);
    EXPECT_EQ(first.message, row.message);
    // `data_calls` stays 0 for an error status, which shows that the error body was drained
    // without being passed on.
    if (row.code == WEBCLIENT_RESULT_HTTP_ERROR) {
      EXPECT_EQ(first.data_calls, 0);  // error bodies are not handed on
    }
    // The next request, queued at once: on the same connection after the
    // error body has drained, or on a new one.
    get(client, peer.url_of("/ok"), &next);
    ASSERT_TRUE(finish(&next));
    EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
    EXPECT_EQ(next.body, "ok /ok");
    std::vector<Logged> log = peer.requests();
    ASSERT_EQ(log.size(), 2u);
    // True only for answers after which the connection stays usable: a 404 or 304 with keep-alive,
    // or a bare redirect with no location to follow.
    EXPECT_EQ(log[0].connection == log[1].connection, row.reused);
    webclient_destroy(client);
    expect_all_freed();
  }
}

TEST_F(WebClient, KeptConnectionClosedBeforeTheAnswerIsAnEarlyClose) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome first, dropped;
  get(client, peer.url_of("/ok"), &first);
  ASSERT_TRUE(finish(&first));
  // The previous answer ended cleanly, but this one never began.
  get(client, peer.url_of("/close-now"), &dropped);
  ASSERT_TRUE(finish(&dropped));
  EXPECT_EQ(dropped.completes, 1);
  EXPECT_EQ(dropped.code, WEBCLIENT_RESULT_EARLY_CLOSE);
  EXPECT_EQ(dropped.message, "early close");
  EXPECT_EQ(peer.requests().size(), 2u);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, BodyUntilCloseIsHandedOnWhole) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  // An idle keep of 0, so the connection does not outlive the answer, which in any case ends with
  // the close.
  webclient* client = webclient_create(user_agent, 0);
  Outcome o;
  get(client, peer.url_of("/until-close"), &o);
  ASSERT_TRUE(finish(&o));
  EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(o.body, "all of it until the end");
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, IdleConnectionStaysForTheKeepTimeOnly) {
  struct {
    uint32_t idle_keep;
    uint64_t pause_ms;
    bool reused;
  } const rows[] = {
      {0, 50, false},
      {100, 600, false},
      {5000, 50, true},
      {webclient_keep_forever, 600, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idle_keep);
    Peer peer;
    ASSERT_TRUE(peer.start("127.0.0.1"));
    webclient* client = webclient_create(nullptr, row.idle_keep);
    Outcome first, second;
    get(client, peer.url_of("/ok"), &first);
    ASSERT_TRUE(finish(&first));
    pump_for(row.pause_ms);
    // Checks the client's connection field directly, before the second request could open a new
    // connection.
    EXPECT_EQ(client->tcp != nullptr, row.reused);
    get(client, peer.url_of("/ok"), &second);
    ASSERT_TRUE(finish(&second));
    EXPECT_EQ(second.code, WEBCLIENT_RESULT_SUCCESS);
    std::vector<Logged> log = peer.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection == log[1].connection, row.reused);
    EXPECT_EQ(log[0].head.find("User-Agent"), std::string::npos);  // no extra lines given
    webclient_destroy(client);
    expect_all_freed();
  }
}

TEST_F(WebClient, ReadSizeBoundsEachPieceAndAppliesToTheOpenConnection) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome first, second;
  get(client, peer.url_of("/ok"), &first);
  ASSERT_TRUE(finish(&first));
  ASSERT_NE(client->tcp, nullptr);
  // Set while a connection is already open, to show that the new read size also applies to it.
  webclient_set_read_size(client, 1000);
  get(client, peer.url_of("/big?n=12000"), &second);
  ASSERT_TRUE(finish(&second));
  EXPECT_EQ(second.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(second.body.size(), 12000u);
  EXPECT_LE(second.largest_piece, 1000u);
  // 12000 bytes in pieces of at most 1000 bytes take at least 12 data calls.
  EXPECT_GE(second.data_calls, 12);
  webclient_destroy(client);
  expect_all_freed();
}

// ---- the response limit ------------------------------------------------------------------

// What a peer would send for ever (a body, a head, chunks whose framing
// outweighs their data) ends at the request's limit; a response within it
// comes whole. The timeout is off, so only the limit can end the endless ones.
TEST_F(WebClient, ResponseLimitEndsWhatANeverEndingPeerSends) {
  struct {
    const char* path;
    uint64_t limit;
    uint8_t code;
    const char* message;
    size_t body;  // the bytes handed on for a success
  } const rows[] = {
      {"/endless", 1 << 20, WEBCLIENT_RESULT_TOO_LARGE, "too large", 0},
      {"/endless-head", 65536, WEBCLIENT_RESULT_TOO_LARGE, "too large", 0},
      {"/padded", 1 << 20, WEBCLIENT_RESULT_TOO_LARGE, "too large", 0},
      {"/big?n=12000", 8000, WEBCLIENT_RESULT_TOO_LARGE, "too large", 0},
      {"/big?n=12000", 13000, WEBCLIENT_RESULT_SUCCESS, "success", 12000},  // the head fits in the rest
      {"/big?n=12000", 0, WEBCLIENT_RESULT_SUCCESS, "success", 12000},      // no limit
  };
  // One peer serves every row; each row gets its own client.
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " limit " + std::to_string(row.limit));
    webclient* client = webclient_create(user_agent, 5000);
    Outcome o, next;
    webclient_request* r = get(client, peer.url_of(row.path), &o);
    // The timeout is off so that only the response limit can end the endless answers.
    webclient_request_set_timeout(r, webclient_no_timeout);
    webclient_request_set_response_limit(r, row.limit);
    ASSERT_TRUE(finish(&o, 15000));
    EXPECT_EQ(o.completes, 1);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.message, row.message);
    if (row.code == WEBCLIENT_RESULT_SUCCESS) {
      EXPECT_EQ(o.body.size(), row.body);
    }
    if (row.limit) {
      // The limit counts the head as well, so a body that got through is always smaller than the
      // limit.
      EXPECT_LT(o.body.size(), row.limit) << "the body comes after the head, within the limit";
    }
    // The webclient goes on with a new connection.
    get(client, peer.url_of("/ok"), &next);
    ASSERT_TRUE(finish(&next));
    EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
    webclient_destroy(client);
    expect_all_freed();
  }
}

// ---- redirects ------------------------------------------------------------------------

TEST_F(WebClient, RelativeRedirectIsFollowedOnTheSameConnection) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome o;
  // The table ends with a null entry. Only X-Test headers from the final answer should reach
  // `on_header`.
  static const http_header_entry table[] = {{"X-Test", on_header}, {nullptr, nullptr}};
  get(client, peer.url_of("/dir/redirect"), &o, table);
  ASSERT_TRUE(finish(&o));
  EXPECT_EQ(o.completes, 1);
  EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(o.body, "ok /dir/target?from=redirect");
  std::vector<std::string> redirects = {"302 /dir/target?from=redirect"};
  EXPECT_EQ(o.redirects, redirects);
  // The redirect's own headers are not the owner's.
  EXPECT_TRUE(o.headers.empty());
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/dir/target?from=redirect");
  EXPECT_EQ(log[0].connection, log[1].connection);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, RedirectToAnotherHostOpensANewConnection) {
  Peer first, second;
  ASSERT_TRUE(first.start("127.0.0.1"));
  ASSERT_TRUE(second.start("192.0.2.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome o;
  // The full target goes into the query, so the first peer answers with a redirect to the second
  // peer's address.
  std::string target = second.url_of("/ok?moved=1", "192.0.2.1");
  get(client, first.url_of(("/redirect-to?to=" + target).c_str()), &o);
  ASSERT_TRUE(finish(&o));
  EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(o.body, "ok /ok?moved=1");
  ASSERT_EQ(o.redirects.size(), 1u);
  // The first peer saw only the request it redirected; the followed request went to the second
  // peer.
  EXPECT_EQ(first.requests().size(), 1u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_NE(second.requests()[0].head.find("HOST: 192.0.2.1:" + std::to_string(second.port)), std::string::npos);
  webclient_destroy(client);
  expect_all_freed();
}

// ---- timeouts and connection failures --------------------------------------------------

TEST_F(WebClient, ServerThatNeverAnswersTimesOutAndTheNextRequestGetsANewConnection) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  // Kept forever, so only the timeout can be the reason the next request gets a new connection.
  webclient* client = webclient_create(user_agent, webclient_keep_forever);
  Outcome silent, next;
  webclient_request* r = get(client, peer.url_of("/silent"), &silent);
  webclient_request_set_timeout(r, 300);  // pending until it goes out
  // The value waits in `pending_timeout` because the request has not gone out yet.
  EXPECT_EQ(r->pending_timeout, 300u);
  ASSERT_TRUE(finish(&silent));
  EXPECT_EQ(silent.completes, 1);
  EXPECT_EQ(silent.code, WEBCLIENT_RESULT_TIMEOUT);
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.message, "timeout");
  get(client, peer.url_of("/ok"), &next);
  ASSERT_TRUE(finish(&next));
  EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, QueuedRequestTimesOutWhileTheOneBeforeItHangs) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome silent, queued;
  webclient_request* first = get(client, peer.url_of("/silent"), &silent);
  webclient_request_set_timeout(first, 2000);
  webclient_request* second = get(client, peer.url_of("/ok"), &queued);
  // By this time the first request has gone out and hangs, and the second is queued behind it.
  pump_for(100);
  // Not yet current: the timeout waits for its turn, so it does not run out
  // while the first one hangs.
  webclient_request_set_timeout(second, 1500);
  EXPECT_EQ(second->pending_timeout, 1500u);
  // The first request's 2000 ms timeout ends it within the 5 s wait. The second request's 1500 ms
  // only starts counting once it is current.
  ASSERT_TRUE(finish(&silent, 5000));
  EXPECT_EQ(silent.code, WEBCLIENT_RESULT_TIMEOUT);
  // After the first one timed out, the second runs on a new connection.
  ASSERT_TRUE(finish(&queued));
  EXPECT_EQ(queued.code, WEBCLIENT_RESULT_SUCCESS);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, ConnectionFailures) {
  uint16_t closed_port;
  {
    // The peer is destroyed when the block ends, so its port is left without a listener.
    Peer gone;
    ASSERT_TRUE(gone.start("127.0.0.1"));
    closed_port = gone.port;
  }  // nothing listens there any more
  std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/ok";
  struct {
    std::string url;
    uint32_t connect_timeout;
    uint8_t code;
    const char* message;
  } const rows[] = {
      {refused, 10000, WEBCLIENT_RESULT_EARLY_CLOSE, "early close"},
      {"http://10.9.2.2:9/ok", 300, WEBCLIENT_RESULT_EARLY_CLOSE, "early close"},  // silent address
      {"https://127.0.0.1:1/ok", 10000, WEBCLIENT_RESULT_EARLY_CLOSE, "early close"},  // refused, as for http
      {"rtsp://127.0.0.1/ok", 10000, WEBCLIENT_RESULT_CONNECT_FAILED, "connect failed"},
      {"http://nosuch.test/ok", 10000, WEBCLIENT_RESULT_DNS_FAILED, "dns failed"},
      {"http://sixonly.test:" + std::to_string(closed_port) + "/ok", 10000, WEBCLIENT_RESULT_DNS_FAILED,
       "dns failed"},  // IPv6 refused, and no IPv4 address
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // An idle keep of 0, with the connect timeout set per row before the request is queued.
    webclient* client = webclient_create(user_agent, 0);
    webclient_set_connect_timeout(client, row.connect_timeout);
    Outcome o;
    get(client, row.url, &o);
    ASSERT_TRUE(finish(&o));
    EXPECT_EQ(o.completes, 1);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.message, row.message);
    webclient_destroy(client);
    expect_all_freed();
  }
}

TEST_F(WebClient, IPv6RefusedThenIPv4) {
  Peer peer;
  // The peer listens only on IPv4, so dual.test's IPv6 address, tried first, refuses.
  ASSERT_TRUE(peer.start("192.0.2.1"));  // nothing on 2001:db8::1
  for (const char* host : {"dual.test", "fouronly.test"}) {
    SCOPED_TRACE(host);
    webclient* client = webclient_create(user_agent, 0);
    Outcome o;
    get(client, peer.url_of("/ok", host), &o);
    ASSERT_TRUE(finish(&o));
    EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
    EXPECT_EQ(o.body, "ok /ok");
    // After the fallback succeeds, `retry_ipv4` is back at 0.
    EXPECT_EQ(client->retry_ipv4, 0);
    webclient_destroy(client);
    expect_all_freed();
  }
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  // The loop runs dual.test first, so the first log entry must carry its Host header.
  EXPECT_NE(log[0].head.find("HOST: dual.test:"), std::string::npos);
}

TEST_F(WebClient, IPv6AddressIsUsedWhenItAnswers) {
  Peer peer;
  // The peer listens on the IPv6 address, which is tried first for dual.test, so no IPv4 attempt
  // is needed and the peer sees exactly one request.
  ASSERT_TRUE(peer.start("2001:db8::1"));
  webclient* client = webclient_create(user_agent, 0);
  Outcome o;
  get(client, peer.url_of("/ok", "dual.test"), &o);
  ASSERT_TRUE(finish(&o));
  EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
  webclient_destroy(client);
  expect_all_freed();
  EXPECT_EQ(peer.requests().size(), 1u);
}

// ---- pipelining ---------------------------------------------------------------------------

TEST_F(WebClient, SecondGetGoesOutWhileTheFirstBodyStreams) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome big, small;
  get(client, peer.url_of("/big?n=20000"), &big);
  get(client, peer.url_of("/ok"), &small);
  ASSERT_TRUE(finish(&big));
  ASSERT_TRUE(finish(&small));
  EXPECT_EQ(big.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(big.body.size(), 20000u);
  EXPECT_GT(big.data_calls, 1);
  EXPECT_EQ(small.code, WEBCLIENT_RESULT_SUCCESS);
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_FALSE(log[0].waiting);
  EXPECT_TRUE(log[1].waiting);  // it arrived while the first answer was still going out
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, PipelinedGetIsRetriedOnANewConnectionWhenTheFirstFails) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome broken, behind;
  get(client, peer.url_of("/chunked-bad"), &broken);
  get(client, peer.url_of("/ok?behind=1"), &behind);
  ASSERT_TRUE(finish(&broken));
  ASSERT_TRUE(finish(&behind));
  EXPECT_EQ(broken.code, WEBCLIENT_RESULT_PARSE_ERROR);
  EXPECT_EQ(broken.message, "parse error");
  // The bytes before the bad chunk framing were passed on before the parse error.
  EXPECT_EQ(broken.body, "hello");
  EXPECT_EQ(behind.completes, 1);
  EXPECT_EQ(behind.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(behind.body, "ok /ok?behind=1");
  std::vector<Logged> log = peer.requests();
  // Three entries: the broken request, the pipelined request on the same connection, and the retry
  // on a new one.
  ASSERT_EQ(log.size(), 3u);
  // The second request went out behind the first on its connection, and was
  // answered on a second one.
  EXPECT_EQ(log[1].connection, log[0].connection);
  // This is how the peer logs the pipelined request it received behind the broken answer.
  EXPECT_EQ(log[1].method, "pipelined");
  EXPECT_EQ(log[1].target, "GET");
  EXPECT_NE(log[2].connection, log[0].connection);
  EXPECT_EQ(log[2].target, "/ok?behind=1");
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, StreamOwnerDisarmsTheTimeoutAtTheFirstBytes) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  for (bool disarm : {false, true}) {
    SCOPED_TRACE(disarm);
    webclient* client = webclient_create(user_agent, 0);
    Outcome o;
    o.disarm_timeout_in_data = disarm;
    // Over a second of body in pieces 20 ms apart, against a 400 ms timeout.
    webclient_request* r = get(client, peer.url_of("/big?n=245760"), &o);
    webclient_request_set_timeout(r, 400);
    ASSERT_TRUE(finish(&o));
    EXPECT_EQ(o.completes, 1);
    EXPECT_EQ(o.code, disarm ? WEBCLIENT_RESULT_SUCCESS : WEBCLIENT_RESULT_TIMEOUT);
    if (disarm) {
      EXPECT_EQ(o.body.size(), 245760u);
    }
    webclient_destroy(client);
    expect_all_freed();
  }
}

// ---- cancelling ----------------------------------------------------------------------------

TEST_F(WebClient, CancelInsideTheDataCallbackReportsNothingAndDrains) {
  struct {
    size_t size;
    bool reused;  // at most 16 KiB is drained; past that the connection closes
  } const rows[] = {{12000, true}, {100000, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    Peer peer;
    ASSERT_TRUE(peer.start("127.0.0.1"));
    webclient* client = webclient_create(user_agent, 5000);
    Outcome cancelled, next;
    cancelled.cancel_in_data = true;
    get(client, peer.url_of(("/big?n=" + std::to_string(row.size)).c_str()), &cancelled);
    // Waits for the first piece, which triggers the cancel, before queuing the next request.
    ASSERT_TRUE(pump([&] { return cancelled.data_calls > 0; }, 5000));
    get(client, peer.url_of("/ok"), &next);
    ASSERT_TRUE(finish(&next));
    // Extra time so a late data or complete callback for the cancelled request would be counted.
    pump_for(200);
    EXPECT_EQ(cancelled.completes, 0);
    EXPECT_EQ(cancelled.data_calls, 1);
    EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
    std::vector<Logged> log = peer.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection == log[1].connection, row.reused);
    webclient_destroy(client);
    expect_all_freed();
  }
}

TEST_F(WebClient, RequestCancelledBeforeItsAnswerDoesNotHoldUpTheNext) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, webclient_keep_forever);
  Outcome first, silent, next;
  get(client, peer.url_of("/ok"), &first);
  ASSERT_TRUE(finish(&first));
  // Out on the kept connection, then given up before any answer.
  webclient_request* r = get(client, peer.url_of("/silent"), &silent);
  // Waits until the peer has logged the silent request, so the cancel happens after it went out on
  // the kept connection.
  ASSERT_TRUE(pump([&] { return peer.requests().size() == 2; }, 5000));
  webclient_request_cancel(r);
  // Cleared by hand since no callback will run for a cancelled request.
  silent.request = nullptr;
  get(client, peer.url_of("/ok?next"), &next);
  ASSERT_TRUE(finish(&next));
  EXPECT_EQ(silent.completes, 0);
  EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(next.body, "ok /ok?next");
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 3u);
  // The connection still owed the silent request's answer, so it could not carry the next one.
  EXPECT_NE(log[2].connection, log[1].connection);  // the connection owed an answer
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, CancelInsideTheRedirectCallback) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome redirected, next;
  redirected.cancel_in_redirect = true;
  get(client, peer.url_of("/dir/redirect"), &redirected);
  ASSERT_TRUE(pump([&] { return !redirected.redirects.empty(); }, 5000));
  get(client, peer.url_of("/ok"), &next);
  ASSERT_TRUE(finish(&next));
  EXPECT_EQ(redirected.completes, 0);
  EXPECT_EQ(next.code, WEBCLIENT_RESULT_SUCCESS);
  std::vector<Logged> log = peer.requests();
  // The redirect target was never requested, and the next request reused the first connection.
  ASSERT_EQ(log.size(), 2u);  // the redirect was not followed
  EXPECT_EQ(log[1].target, "/ok");
  EXPECT_EQ(log[0].connection, log[1].connection);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, CancelledQueuedAndPipelinedRequestsReportNothing) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome big, pipelined, queued, last;
  get(client, peer.url_of("/big?n=30000"), &big);
  get(client, peer.url_of("/ok?pipelined"), &pipelined);
  webclient_request* third = get(client, peer.url_of("/ok?queued"), &queued);
  // Cancelled while only queued, so it never reaches the peer and the log holds three entries, not
  // four.
  webclient_request_cancel(third);  // before anything went out
  queued.request = nullptr;
  // A non-null `pipelined` means the second request went out behind the unfinished big answer.
  ASSERT_TRUE(pump([&] { return client->pipelined != nullptr; }, 5000));
  webclient_request_cancel(pipelined.request);
  pipelined.request = nullptr;
  get(client, peer.url_of("/ok?last"), &last);
  ASSERT_TRUE(finish(&big));
  ASSERT_TRUE(finish(&last));
  pump_for(100);
  EXPECT_EQ(big.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(last.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(last.body, "ok /ok?last");
  EXPECT_EQ(pipelined.completes, 0);
  EXPECT_EQ(queued.completes, 0);
  // The abandoned pipelined answer never reaches the last request: it went on
  // a new connection.
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].target, "/big?n=30000");
  int answered = 0;
  for (const Logged& entry : log) {
    if (entry.target == "/ok?pipelined") {
      EXPECT_EQ(entry.connection, log[0].connection);
    }
    // Only the last request is checked for its connection. Its answer must come on a connection
    // other than the one still owing the abandoned pipelined answer.
    if (entry.target != "/ok?last") continue;
    answered++;
    EXPECT_NE(entry.connection, log[0].connection);
  }
  EXPECT_EQ(answered, 1);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, DestroyInsideCallbacks) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  struct {
    const char* path;
    bool in_complete, in_data, in_redirect;
    int completes;
  } const rows[] = {
      {"/ok", true, false, false, 1},
      {"/missing", true, false, false, 1},
      {"/early", true, false, false, 1},
      {"/garbage", true, false, false, 1},
      {"/big?n=30000", false, true, false, 0},
      {"/dir/redirect", false, false, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    webclient* client = webclient_create(user_agent, 5000);
    Outcome o, queued;
    o.destroy_in_complete = row.in_complete;
    o.destroy_in_data = row.in_data;
    o.destroy_in_redirect = row.in_redirect;
    get(client, peer.url_of(row.path), &o);
    // Queued only for the data and redirect rows, so that destroying the client has a request it
    // must let go without calling back.
    if (!row.in_complete) {
      // A request the owner does not cancel first is let go without a report.
      get(client, peer.url_of("/ok"), &queued);
    }
    if (row.completes) {
      ASSERT_TRUE(finish(&o));
    } else {
      ASSERT_TRUE(pump([&] { return o.data_calls > 0 || !o.redirects.empty(); }, 5000));
      pump_for(100);
    }
    EXPECT_EQ(o.completes, row.completes);
    EXPECT_EQ(queued.completes, 0);
    if (queued.request) webclient_request_cancel(queued.request);
    // No `webclient_destroy` call here: every row destroys the client inside a callback.
    expect_all_freed();
  }
}

// ---- upload and headers ------------------------------------------------------------------

TEST_F(WebClient, PostSendsTheBodyChunkedAfterTheHead) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  Outcome o;
  // The middle piece is empty, which shows that an empty send does not end the chunked body.
  o.upload_pieces = {"{\"first\":1}", "", ",{\"second\":2}"};
  webclient_request* r = post(client, peer.url_of("/upload"), &o);
  buffer* early = buffer_create();
  ASSERT_TRUE(buffer_printf(early, "too soon"));
  // Sending before the upload callback runs is refused, and the buffer stays the caller's to free.
  EXPECT_FALSE(webclient_request_send_body(r, early, true));  // not current yet
  buffer_free(early);
  ASSERT_TRUE(finish(&o));
  EXPECT_EQ(o.uploads, 1);
  EXPECT_TRUE(o.upload_accepted);
  EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
  EXPECT_EQ(o.body, "{\"first\":1},{\"second\":2}");
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  std::vector<std::string> expected = {"HOST: 127.0.0.1:" + std::to_string(peer.port), "TRANSFER-ENCODING: chunked",
                                       "User-Agent: QuillvaneRECORD/20250815 (FreeBSD)", "CONNECTION: keep-alive"};
  EXPECT_EQ(split_head(log[0].head), expected);  // no EXPECT over http

  // A second POST on the kept connection.
  Outcome again;
  // A second POST of one piece on the same client, to show that the chunked body ended cleanly
  // enough for the connection to be reused.
  again.upload_pieces = {"x"};
  post(client, peer.url_of("/upload"), &again);
  ASSERT_TRUE(finish(&again));
  EXPECT_EQ(again.body, "x");
  log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  webclient_destroy(client);
  expect_all_freed();
}

TEST_F(WebClient, ResponseHeadersReachTheRequestsTable) {
  Peer peer;
  ASSERT_TRUE(peer.start("127.0.0.1"));
  webclient* client = webclient_create(user_agent, 5000);
  struct {
    http_header_entry table[3];
    std::vector<std::string> expected;
  } const rows[] = {
      {{{"x-test", on_header}, {nullptr, nullptr}}, {"X-Test=value one"}},
      {{{"X-Test", on_header}, {"Connection", on_header}, {nullptr, nullptr}},
       {"Connection=keep-alive", "X-Test=value one"}},
      {{{nullptr, on_header}}, {"Connection=keep-alive", "X-Test=value one", "X-Other=other", "Content-Length=12"}},
  };
  for (const auto& row : rows) {
    Outcome o;
    get(client, peer.url_of("/headers"), &o, row.table);
    ASSERT_TRUE(finish(&o));
    EXPECT_EQ(o.code, WEBCLIENT_RESULT_SUCCESS);
    EXPECT_EQ(o.headers, row.expected);
  }
  // All on one connection: the Connection header still counts.
  std::vector<Logged> log = peer.requests();
  ASSERT_EQ(log.size(), 3u);
  // All three requests go over one connection, so routing the Connection header to a handler does
  // not stop the client from honouring keep-alive.
  EXPECT_EQ(log[0].connection, log[2].connection);
  webclient_destroy(client);
  expect_all_freed();
}

} // namespace
