#include "core/file_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/net_test_support.h"
#include "core/buffer.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/text.h"
#include "net/tcp_connection.h"

namespace {

using net_test::pump;
using net_test::pump_for;

uint8_t pattern(size_t i) { return uint8_t(i * 13 + (i >> 11)); }

// A file of `size` pattern bytes in a private temporary directory.
struct temp_file {
  std::string dir;
  std::string path;
  explicit temp_file(size_t size) {
    char name[] = "/tmp/qv-sender-XXXXXX";
    dir = mkdtemp(name) ? name : "/tmp";
    path = dir + "/data.mpg";
    append(0, size);
  }
  ~temp_file() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  // Append the pattern bytes [from, from + n) at the end of the file.
  void append(size_t from, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++) bytes[i] = pattern(from + i);
    EXPECT_EQ(write(fd, bytes.data(), n), ssize_t(n));
    close(fd);
  }
};

// A plain peer on 127.0.0.1: the test's connection connects to it, a reader
// thread collects what arrives once `reading` is set.
struct peer {
  int listener = -1;
  int socket = -1;
  uint16_t port = 0;
  std::thread reader;
  std::mutex lock;
  std::vector<uint8_t> got;
  std::atomic<bool> reading{true};
  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  std::atomic<size_t> read_size{65536};
  std::atomic<int> pause_us{0};     // between two reads: a slow client

  explicit peer(int receive_buffer = 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~peer() {
    stop = true;
    if (reader.joinable()) reader.join();
    if (socket >= 0) close(socket);
    close(listener);
  }
  bool accept_one() {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, 3000) != 1) return false;
    socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return false;
    reader = std::thread([this] { read_loop(); });
    return true;
  }
  void read_loop() {
    std::vector<uint8_t> chunk(65536);
    while (!stop) {
      if (!reading) {
        usleep(1000);
        continue;
      }
      pollfd entry{socket, POLLIN, 0};
      if (poll(&entry, 1, 20) != 1) continue;
      ssize_t n = recv(socket, chunk.data(), read_size.load(), 0);
      if (n <= 0) {
        closed = true;
        return;
      }
      {
        std::lock_guard guard(lock);
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
      }
      if (pause_us) usleep(useconds_t(pause_us.load()));
    }
  }
  size_t received() {
    std::lock_guard guard(lock);
    return got.size();
  }
  // The received bytes are the pattern from `from` on.
  bool matches(size_t from, size_t n) {
    std::lock_guard guard(lock);
    if (got.size() != n) return false;
    for (size_t i = 0; i < n; i++)
      if (got[i] != pattern(from + i)) return false;
    return true;
  }
};

// What the sender tells the owner.
struct owner {
  int done_calls = 0;
  file_send_result result{};
  uint64_t sent = 0;
  int more_calls = 0;
  std::vector<uint64_t> asked_at;       // clock_ms of each question
  int64_t more_answer = 0;
  bool cancel_in_more = false;
  file_send_job* job = nullptr;
};

void on_done(void* argument, file_send_result result, uint64_t sent) {
  auto* o = static_cast<owner*>(argument);
  EXPECT_TRUE(world_lock_held());
  o->done_calls++;
  o->result = result;
  o->sent = sent;
}

int64_t on_more(void* argument) {
  auto* o = static_cast<owner*>(argument);
  EXPECT_TRUE(world_lock_held());
  o->more_calls++;
  o->asked_at.push_back(clock_ms());
  if (o->cancel_in_more) {
    file_send_cancel(o->job);
    return 0;
  }
  return o->more_answer;
}

void ignore_connected(void*) {}
void ignore_data(void*, buffer*) {}
void ignore_closed(void*) {}

constexpr size_t sender_threads = 3;

struct FileSender : NetTest {
  tcp_connection* connection = nullptr;
  open_file* file = nullptr;

  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    static bool started = false;
    if (!started) {
      ASSERT_TRUE(file_sender_init());
      // several threads whatever the machine, so spreading is tested everywhere
      ASSERT_TRUE(file_sender_start_threads(sender_threads));
      started = true;
    }
    file_sender_use_sendfile(true);
    file_sender_spread(0);
  }
  void TearDown() override {
    if (connection) {
      tcp_connection_close(connection);
      tcp_connection_release(connection);
    }
    file_close(file);
    file_sender_use_sendfile(true);
    file_sender_spread(0);
  }
  // Close what one row of a table used, so the next row starts afresh.
  void end_row() {
    TearDown();
    connection = nullptr;
    file = nullptr;
  }
  // Connect to the peer, accept there, and open the file at `offset`.
  void connect(peer* p, const temp_file& f, uint64_t offset, uint32_t send_buffer = 0) {
    connection = tcp_connection_create();
    ASSERT_NE(connection, nullptr);
    if (send_buffer) tcp_connection_set_send_buffer(connection, send_buffer);
    ASSERT_TRUE(tcp_connection_connect(connection, address_from_ipv4(0x7F000001), p->port, 0, ignore_connected,
                                       ignore_data, ignore_closed, nullptr));
    ASSERT_TRUE(p->accept_one());
    file = file_open_read(f.path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file_seek(file, offset));
  }
};

struct mode_row {
  const char* name;
  bool sendfile;
};
constexpr mode_row modes[] = {{"sendfile", true}, {"read and send", false}};

TEST_F(FileSender, AllRequestedBytesArriveAndTheJobCompletes) {
  for (const mode_row& mode : modes) {
    SCOPED_TRACE(mode.name);
    file_sender_use_sendfile(mode.sendfile);
    temp_file f(400000);
    peer p;
    connect(&p, f, 0);
    uint64_t bytes, ms, worst;
    file_sender_take_stats(&bytes, &ms, &worst);
    owner o;
    ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, 300000, nullptr, on_done, &o), nullptr);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 5000));
    EXPECT_EQ(o.result, file_send_result::complete);
    EXPECT_EQ(o.sent, 300000u);
    EXPECT_TRUE(pump([&] { return p.received() >= 300000; }, 5000));
    EXPECT_TRUE(p.matches(0, 300000));
    // the file position is just after the last byte sent
    EXPECT_EQ(file_tell(file, 0), 300000u);
    file_sender_take_stats(&bytes, &ms, &worst);
    EXPECT_EQ(bytes, 300000u);
    file_sender_take_stats(&bytes, &ms, &worst);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(file_sender_job_count(), 0u);
    pump_for(20);
    EXPECT_EQ(o.done_calls, 1);
    end_row();
  }
}

// Every length around the piece size, by sendfile and by copying, on one
// thread and spread over several: the bytes arrive whole and in order, and the
// peer reads the end of the stream right after the last one, before the test
// closes anything.
TEST_F(FileSender, BoundedJobsDeliverExactlyTheirBytesAndThenTheEnd) {
  struct row {
    bool sendfile;
    size_t threads;
  };
  const row rows[] = {{true, 1}, {true, sender_threads}, {false, 1}, {false, sender_threads}};
  for (const row& r : rows) {
    size_t piece = r.sendfile ? file_send_piece : file_send_copy_piece;
    const size_t lengths[] = {0, 1, piece - 1, piece, piece + 1, 3 * piece + 7};
    temp_file f(3 * piece + 100);  // more than any job asks for
    for (size_t length : lengths) {
      SCOPED_TRACE(std::string(r.sendfile ? "sendfile" : "copying") + ", threads " + std::to_string(r.threads) +
                   ", length " + std::to_string(length));
      file_sender_use_sendfile(r.sendfile);
      file_sender_spread(r.threads);
      peer p;
      connect(&p, f, 0);
      owner o;
      ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, int64_t(length), nullptr, on_done, &o),
                nullptr);
      ASSERT_TRUE(pump([&] { return o.done_calls > 0 && p.closed; }, 10000));
      EXPECT_EQ(o.result, file_send_result::complete);
      EXPECT_EQ(o.sent, length);
      EXPECT_TRUE(p.matches(0, length)) << p.received() << " bytes arrived";
      EXPECT_EQ(file_sender_job_count(), 0u);
      end_row();
    }
  }
}

// A header goes out before the file's bytes in both modes, and a bounded job
// of no bytes still sends it.
TEST_F(FileSender, AHeaderGoesOutFirstAndAloneWhenNoBytesFollow) {
  for (const mode_row& mode : modes) {
    for (size_t length : {size_t(0), size_t(5000)}) {
      SCOPED_TRACE(std::string(mode.name) + ", length " + std::to_string(length));
      file_sender_use_sendfile(mode.sendfile);
      temp_file f(0);
      f.append(300, length + 10);  // the pattern goes on where the header's part ends
      peer p;
      connect(&p, f, 0);
      buffer* header = buffer_create();
      ASSERT_TRUE(header);
      ASSERT_TRUE(buffer_reserve(header, 300));
      for (size_t i = 0; i < 300; i++) buffer_put_u8(header, pattern(i));
      buffer_rewind(header);
      owner o;
      ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, int64_t(length), nullptr, on_done, &o, header),
                nullptr);
      EXPECT_EQ(buffer_length(header), 0u) << "the job took the header over";
      buffer_free(header);
      ASSERT_TRUE(pump([&] { return o.done_calls > 0 && p.closed; }, 5000));
      EXPECT_EQ(o.result, file_send_result::complete);
      EXPECT_EQ(o.sent, length) << "the header is not counted";
      EXPECT_TRUE(p.matches(0, 300 + length)) << p.received();
      end_row();
    }
  }
}

// An unbounded job on a file that has no bytes yet sends its header at once,
// not with the first bytes that arrive later.
TEST_F(FileSender, AHeaderBeforeAGrowingFileGoesOutAtOnce) {
  for (const mode_row& mode : modes) {
    SCOPED_TRACE(mode.name);
    file_sender_use_sendfile(mode.sendfile);
    temp_file f(0);
    peer p;
    connect(&p, f, 0);
    buffer* header = buffer_create();
    ASSERT_TRUE(header && buffer_printf(header, "HEADER"));
    buffer_rewind(header);
    owner o;
    o.more_answer = 50;
    o.job = file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, on_more, on_done, &o, header);
    buffer_free(header);
    ASSERT_NE(o.job, nullptr);
    // The owner is asked for more in the same turn that found no data: by
    // then the header must have left the socket, none of it held back for
    // bytes that are not there.
    ASSERT_TRUE(pump([&] { return o.more_calls > 0; }, 3000));
    int unsent = -1;
    ASSERT_EQ(ioctl(connection->descriptor, SIOCOUTQNSD, &unsent), 0);
    EXPECT_EQ(unsent, 0) << "the header waited for data";
    ASSERT_TRUE(pump([&] { return p.received() >= 6; }, 3000));
    {
      std::lock_guard guard(p.lock);
      EXPECT_EQ(std::string(p.got.begin(), p.got.end()), "HEADER");
    }
    f.append(0, 1000);
    ASSERT_TRUE(pump([&] { return p.received() >= 1006; }, 3000));
    file_send_cancel(o.job);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
    EXPECT_EQ(o.result, file_send_result::cancelled);
    EXPECT_EQ(o.sent, 1000u);
    EXPECT_FALSE(p.closed) << "an unbounded job leaves the stream open";
    end_row();
  }
}

// Jobs spread evenly over the threads; cancelling each reaches its own thread.
TEST_F(FileSender, CancellingJobsSpreadOverTheThreadsEndsEach) {
  constexpr size_t jobs = 2 * sender_threads;
  temp_file f(8 << 20);
  struct blocked {
    std::unique_ptr<peer> p;
    tcp_connection* connection = nullptr;
    open_file* file = nullptr;
    owner o;
  };
  std::vector<blocked> b(jobs);
  for (blocked& one : b) {
    one.p = std::make_unique<peer>(4096);
    one.p->reading = false;
    one.connection = tcp_connection_create();
    ASSERT_NE(one.connection, nullptr);
    tcp_connection_set_send_buffer(one.connection, 16384);
    ASSERT_TRUE(tcp_connection_connect(one.connection, address_from_ipv4(0x7F000001), one.p->port, 0,
                                       ignore_connected, ignore_data, ignore_closed, nullptr));
    ASSERT_TRUE(one.p->accept_one());
    one.file = file_open_read(f.path.c_str());
    ASSERT_NE(one.file, nullptr);
    one.o.job = file_send(one.file, &tcp_connection_file_sink, one.connection, file_send_unbounded, nullptr, on_done,
                          &one.o);
    ASSERT_NE(one.o.job, nullptr);
  }
  EXPECT_EQ(file_sender_job_count(), jobs);
  for (size_t i = 0; i < sender_threads; i++) EXPECT_EQ(file_sender_thread_job_count(i), 2u) << "thread " << i;
  // every job has sent and now waits on its full socket
  ASSERT_TRUE(pump([&] {
    for (blocked& one : b)
      if (file_tell(one.file, 0) == 0) return false;
    return true;
  }, 3000));
  for (blocked& one : b) EXPECT_EQ(one.o.done_calls, 0);
  for (blocked& one : b) file_send_cancel(one.o.job);
  ASSERT_TRUE(pump([&] {
    for (blocked& one : b)
      if (!one.o.done_calls) return false;
    return true;
  }, 3000));
  for (blocked& one : b) {
    EXPECT_EQ(one.o.done_calls, 1);
    EXPECT_EQ(one.o.result, file_send_result::cancelled);
    tcp_connection_close(one.connection);
    tcp_connection_release(one.connection);
    file_close(one.file);
  }
  EXPECT_EQ(file_sender_job_count(), 0u);
}

TEST_F(FileSender, AShortFileWithoutMoreFunctionEndsWithWhatItHad) {
  for (const mode_row& mode : modes) {
    SCOPED_TRACE(mode.name);
    file_sender_use_sendfile(mode.sendfile);
    temp_file f(5000);
    peer p;
    connect(&p, f, 1000);
    owner o;
    ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, 10000, nullptr, on_done, &o), nullptr);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 5000));
    EXPECT_EQ(o.result, file_send_result::file_ended);
    EXPECT_EQ(o.sent, 4000u);
    EXPECT_TRUE(pump([&] { return p.received() >= 4000; }, 3000));
    EXPECT_TRUE(p.matches(1000, 4000));
    end_row();
  }
}

TEST_F(FileSender, UnboundedJobOnAFileAtItsEndEndsAtOnceWithoutMoreFunction) {
  temp_file f(100);
  peer p;
  connect(&p, f, 100);
  owner o;
  ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, nullptr, on_done, &o), nullptr);
  ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
  EXPECT_EQ(o.result, file_send_result::file_ended);
  EXPECT_EQ(o.sent, 0u);
}

TEST_F(FileSender, TheOwnerIsAskedAgainOnlyAfterItsDelayAndGrowthIsPickedUp) {
  temp_file f(1000);
  peer p;
  connect(&p, f, 0);
  owner o;
  o.more_answer = 1000;
  o.job = file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, on_more, on_done, &o);
  ASSERT_NE(o.job, nullptr);
  // three questions while the file does not grow: each at least a second apart
  ASSERT_TRUE(pump([&] { return o.more_calls >= 3; }, 6000));
  for (size_t i = 1; i < o.asked_at.size(); i++)
    EXPECT_GE(o.asked_at[i] - o.asked_at[i - 1], 1000u) << "question " << i;
  EXPECT_TRUE(p.matches(0, 1000));
  // the file grows: the new bytes go out without waiting for more questions
  // (the sender follows the file itself; the owner's delay is for its end)
  int asked = o.more_calls;
  f.append(1000, 70000);
  ASSERT_TRUE(pump([&] { return p.received() >= 71000; }, 3000));
  EXPECT_LE(o.more_calls, asked + 1);
  EXPECT_TRUE(p.matches(0, 71000));
  EXPECT_EQ(o.done_calls, 0);
  file_send_cancel(o.job);
  ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
  EXPECT_EQ(o.result, file_send_result::cancelled);
  EXPECT_EQ(o.sent, 71000u);
}

TEST_F(FileSender, AMoreFunctionThatCancelsEndsTheJobCancelled) {
  temp_file f(20000);
  peer p;
  connect(&p, f, 0);
  owner o;
  o.cancel_in_more = true;
  o.job = file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, on_more, on_done, &o);
  ASSERT_NE(o.job, nullptr);
  ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
  EXPECT_EQ(o.more_calls, 1);
  EXPECT_EQ(o.result, file_send_result::cancelled);
  EXPECT_EQ(o.sent, 20000u);
}

TEST_F(FileSender, AJobBlockedOnAFullSocketCountsAsStalledAndCancellingEndsIt) {
  for (const mode_row& mode : modes) {
    SCOPED_TRACE(mode.name);
    file_sender_use_sendfile(mode.sendfile);
    temp_file f(8 << 20);
    peer p(4096);
    p.reading = false;
    connect(&p, f, 0, 16384);
    owner o;
    o.job = file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, nullptr, on_done, &o);
    ASSERT_NE(o.job, nullptr);
    pump_for(200);
    ASSERT_EQ(o.done_calls, 0);
    // The peer takes nothing: from the full socket on, the job counts as stalled.
    ASSERT_TRUE(pump([&] { return file_send_stalled_ms(o.job) > 0; }, 5000));
    uint64_t first = file_send_stalled_ms(o.job);
    ASSERT_TRUE(pump([&] { return file_send_stalled_ms(o.job) > first; }, 5000));
    file_send_cancel(o.job);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 1000));
    EXPECT_EQ(o.result, file_send_result::cancelled);
    EXPECT_LT(o.sent, uint64_t(8 << 20));
    end_row();
  }
}

// A peer that takes a few bytes a second is as good as stalled: below the
// minimum rate over a window it counts as stalled from that window's start; one
// that keeps up never does.
TEST_F(FileSender, APeerBelowTheMinimumRateCountsAsStalled) {
  constexpr uint64_t window_ms = 300;
  struct row {
    const char* what;
    size_t read_size;
    int pause_us;
    uint64_t min_rate;  // bytes per second
    bool slow;
  } rows[] = {
      // 4 KiB every 100 ms: about 40 KB/s, each read lets a piece through, so
      // the peer never takes nothing for a whole window
      {"a trickle under the minimum", 4096, 100000, 200000, true},
      {"a reader above the minimum", 65536, 2000, 20000, false},  // up to about 2 MB/s
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_file f(16 << 20);
    peer p(4096);
    p.read_size = r.read_size;
    p.pause_us = r.pause_us;
    connect(&p, f, 0, 16384);
    owner o;
    o.job = file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, nullptr, on_done, &o);
    ASSERT_NE(o.job, nullptr);
    file_send_set_min_rate(o.job, r.min_rate, window_ms);
    if (r.slow) {
      ASSERT_TRUE(pump([&] { return file_send_stalled_ms(o.job) >= window_ms; }, 10000));
      EXPECT_GT(p.received(), 0u) << "it took bytes: not a stall of no progress";
    } else {
      // Several windows' worth of bytes arrived and the windows were judged:
      // a window in which the reader kept up leaves it not stalled. (A loaded
      // machine may hold the reading thread back for a whole window now and
      // then, so "never once slow" is not what is asked.)
      uint64_t began = clock_ms();
      ASSERT_TRUE(pump([&] {
        return clock_ms() - began > 4 * window_ms && p.received() > (1u << 20) && file_send_stalled_ms(o.job) == 0;
      }, 20000)) << "stalled for " << file_send_stalled_ms(o.job) << " ms";
      ASSERT_EQ(o.done_calls, 0) << "still sending";
    }
    file_send_cancel(o.job);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 5000));
    end_row();
  }
}

TEST_F(FileSender, ASlowReaderGetsEveryByteOnceInBothModes) {
  for (const mode_row& mode : modes) {
    SCOPED_TRACE(mode.name);
    file_sender_use_sendfile(mode.sendfile);
    const size_t size = 600000;
    temp_file f(size);
    peer p(4096);
    p.read_size = 1500;  // the socket takes parts of chunks only
    p.pause_us = 300;
    connect(&p, f, 0, 8192);
    owner o;
    ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, size, nullptr, on_done, &o), nullptr);
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 20000));
    EXPECT_EQ(o.result, file_send_result::complete);
    EXPECT_EQ(o.sent, size);
    ASSERT_TRUE(pump([&] { return p.received() >= size; }, 5000));
    EXPECT_TRUE(p.matches(0, size));
    end_row();
  }
}

TEST_F(FileSender, APeerThatGoesAwayEndsTheJobWithAnError) {
  temp_file f(32 << 20);
  peer p(4096);
  p.reading = false;
  connect(&p, f, 0, 16384);
  owner o;
  ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, nullptr, on_done, &o), nullptr);
  pump_for(100);
  // reset rather than an orderly close, so the next send fails at once
  linger hard{1, 0};
  setsockopt(p.socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  p.stop = true;
  p.reader.join();
  close(p.socket);
  p.socket = -1;
  ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
  EXPECT_EQ(o.result, file_send_result::error);
}

TEST_F(FileSender, AClosedConnectionEndsTheJobWithAnError) {
  temp_file f(1 << 20);
  peer p(4096);
  p.reading = false;
  connect(&p, f, 0, 16384);
  owner o;
  ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, file_send_unbounded, nullptr, on_done, &o), nullptr);
  pump_for(50);
  tcp_connection_close(connection);  // the owner closes while the job runs
  ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
  EXPECT_EQ(o.result, file_send_result::error);
  tcp_connection_release(connection);
  connection = nullptr;
}

TEST_F(FileSender, JobsAndTheirReferencesAreFreedAfterDone) {
  uint64_t baseline = memory_block_count();
  {
    temp_file f(1000);
    peer p;
    connect(&p, f, 0);
    owner o;
    ASSERT_NE(file_send(file, &tcp_connection_file_sink, connection, 1000, nullptr, on_done, &o), nullptr);
    // the job holds its own reference: the owner may close and release at once
    tcp_connection_close(connection);
    tcp_connection_release(connection);
    connection = nullptr;
    ASSERT_TRUE(pump([&] { return o.done_calls > 0; }, 3000));
    file_close(file);
    file = nullptr;
  }
  EXPECT_TRUE(pump([&] { return memory_block_count() == baseline; }, 3000))
      << memory_block_count() << " blocks, " << baseline << " before";
}

} // namespace
