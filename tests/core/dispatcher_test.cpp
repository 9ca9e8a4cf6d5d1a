#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/memory.h"

namespace {

// Every test starts and ends with this thread registered as the main thread
// and holding the world lock, the way the daemon runs its start-up.
struct Dispatcher : ::testing::Test {
  static void SetUpTestSuite() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    threads_init();
    ASSERT_TRUE(workers_init());
    ASSERT_TRUE(main_queue_init());
    ASSERT_TRUE(workers_start());
  }
  void TearDown() override { EXPECT_TRUE(world_lock_held()); }
};

// Wait (without the world lock) until `flag` is true, for at most 5 s.
bool wait_for(const std::atomic<bool>& flag) {
  uint64_t deadline = clock_ms() + 5000;
  while (!flag.load() && clock_ms() < deadline) sleep_ms(1);
  return flag.load();
}

// ---- Callback queues ------------------------------------------------------

std::vector<uint64_t> pulled;

void pull_one_u64(callback_queue* queue) {
  pulled.push_back(callback_queue_pull_u64(queue));
  callback_queue_release(queue);
}

TEST_F(Dispatcher, ArgumentsComeBackInPushOrder) {
  static event* e = event_create();
  static callback_queue* q = callback_queue_create(4, e);
  int marker = 0;
  struct {
    uint8_t small;
    uint64_t wide;
    void* pointer;
  } const rows[] = {{0, 0, nullptr}, {255, ~uint64_t(0), &marker}, {7, 0x0123456789ABCDEFull, &pulled}};
  for (const auto& row : rows) {
    ASSERT_TRUE(callback_queue_reserve(q, nullptr, 17));
    callback_queue_push_u8(q, row.small);
    callback_queue_push_u64(q, row.wide);
    callback_queue_push_ptr(q, row.pointer);
    callback_queue_commit(q);
  }
  for (const auto& row : rows) {
    callback_queue_pop(q);
    EXPECT_EQ(callback_queue_pull_u8(q), row.small);
    EXPECT_EQ(callback_queue_pull_u64(q), row.wide);
    EXPECT_EQ(callback_queue_pull_ptr(q), row.pointer);
    callback_queue_release(q);
  }
  EXPECT_EQ(callback_queue_pop(q), nullptr);
  EXPECT_EQ(callback_queue_count(q), 0u);
}

TEST_F(Dispatcher, QueueOfCapacityOneRefusesUntilRelease) {
  static event* e = event_create();
  static callback_queue* q = callback_queue_create(1, e);
  pulled.clear();
  uint64_t blocks = memory_block_count();

  ASSERT_TRUE(callback_queue_reserve(q, pull_one_u64, 8));
  callback_queue_push_u64(q, 41);
  callback_queue_commit(q);
  // queued: no room, and the refused entry is not left allocated
  EXPECT_FALSE(callback_queue_reserve(q, pull_one_u64, 8));
  EXPECT_EQ(memory_block_count(), blocks + 1);

  callback_function run = callback_queue_pop(q);
  ASSERT_EQ(run, pull_one_u64);
  // being run: still no room
  EXPECT_FALSE(callback_queue_reserve(q, pull_one_u64, 8));
  run(q);
  EXPECT_EQ(pulled, std::vector<uint64_t>{41});
  EXPECT_EQ(memory_block_count(), blocks);

  // released: room again
  ASSERT_TRUE(callback_queue_reserve(q, pull_one_u64, 8));
  callback_queue_push_u64(q, 42);
  callback_queue_commit(q);
  ASSERT_EQ(callback_queue_pop(q), pull_one_u64);
  pull_one_u64(q);
  EXPECT_EQ(pulled, (std::vector<uint64_t>{41, 42}));
}

// A consumer that takes exactly one entry per wake-up, as the main loop and the
// workers do; it ends after `wanted` entries.
struct consumer {
  event* wake = nullptr;
  callback_queue* queue = nullptr;
  int wanted = 0;
  std::atomic<bool> first_running{false};
  std::atomic<bool> gate_open{false};
  std::atomic<bool> finished{false};
  std::vector<uint64_t> order;
};
consumer* current_consumer = nullptr;

void consumer_entry(callback_queue* queue) {
  uint64_t value = callback_queue_pull_u64(queue);
  current_consumer->order.push_back(value);
  if (value == 1) {
    // stay busy with the first entry until the producer has committed the rest
    current_consumer->first_running = true;
    while (!current_consumer->gate_open.load()) sleep_ms(1);
  }
  callback_queue_release(queue);
}

void consumer_thread(void* argument) {
  auto* c = static_cast<consumer*>(argument);
  while (int(c->order.size()) < c->wanted) {
    event_wait(c->wake);
    if (callback_function run = callback_queue_pop(c->queue)) run(c->queue);
  }
  c->finished = true;
}

TEST_F(Dispatcher, ReleaseResignalsForEveryWaitingEntry) {
  static event* e = event_create();
  static callback_queue* q = callback_queue_create(8, e);
  static consumer c;
  c.wake = e;
  c.queue = q;
  c.wanted = 3;
  current_consumer = &c;
  uint64_t blocks = memory_block_count();
  ASSERT_TRUE(thread_start(consumer_thread, &c));

  auto post = [](uint64_t value) {
    ASSERT_TRUE(callback_queue_reserve(q, consumer_entry, 8));
    callback_queue_push_u64(q, value);
    callback_queue_commit(q);
  };
  post(1);
  ASSERT_TRUE(wait_for(c.first_running));
  // Two commits while the consumer is busy leave one pending signal; only the
  // releases setting the event again get both entries run.
  post(2);
  post(3);
  c.gate_open = true;
  ASSERT_TRUE(wait_for(c.finished)) << "entries run: " << c.order.size();
  EXPECT_EQ(c.order, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(callback_queue_count(q), 0u);
  // the ended thread's record and all entries are gone again
  uint64_t deadline = clock_ms() + 5000;
  while (memory_block_count() != blocks && clock_ms() < deadline) sleep_ms(1);
  EXPECT_EQ(memory_block_count(), blocks);
}

// ---- Events -----------------------------------------------------------------

TEST_F(Dispatcher, WaitUntilPastDeadlineReturnsAndClearsTheSignal) {
  static event* e = event_create();
  uint64_t now = clock_ms();
  const uint64_t deadlines[] = {0, now - 1000, now};
  for (uint64_t deadline : deadlines) {
    // pending signal: consumed at once
    event_set(e);
    EXPECT_TRUE(event_wait_until(e, deadline)) << deadline;
    // nothing pending now: a past deadline returns without a signal
    EXPECT_FALSE(event_wait_until(e, deadline)) << deadline;
    // the signal was consumed: a bounded wait finds none
    EXPECT_FALSE(event_wait_timeout(e, 100)) << deadline;
  }
}

TEST_F(Dispatcher, WaitUntilFutureDeadlineWaitsForIt) {
  // Each wait may wake early; a caller that loops until its deadline gets
  // there in a few turns, and no signal turns up on the way.
  static event* e = event_create();
  uint64_t deadline = clock_ms() + 100;
  int turns = 0;
  while (clock_ms() < deadline && turns < 1000) {
    EXPECT_FALSE(event_wait_until(e, deadline));
    turns++;
  }
  EXPECT_LT(turns, 1000) << "the waits did not wait";
}

struct setter {
  event* e;
  uint64_t delay_ms;
};

void set_later(void* argument) {
  auto* s = static_cast<setter*>(argument);
  sleep_ms(s->delay_ms);
  event_set(s->e);
}

TEST_F(Dispatcher, FarDeadlineWaitsForTheSignal) {
  // A deadline centuries away must not overflow into "already passed": the
  // waits sleep until the signal instead of returning at once each time.
  static event* e = event_create();
  static setter s{e, 100};
  ASSERT_TRUE(thread_start(set_later, &s));
  uint64_t far = clock_ms() + (uint64_t(1) << 62);
  int turns = 1;
  while (!event_wait_until(e, far) && turns < 1000) turns++;
  EXPECT_LT(turns, 1000) << "the waits did not wait";
}

TEST_F(Dispatcher, WaitWithoutLimitWakesOnSet) {
  static event* e = event_create();
  static setter s{e, 50};
  ASSERT_TRUE(thread_start(set_later, &s));
  int turns = 1;
  while (!event_wait_until(e, event_deadline_never) && turns < 1000) turns++;
  EXPECT_LT(turns, 1000);
  // the wait consumed the thread's signal: none is left
  EXPECT_FALSE(event_wait_timeout(e, 0));
}

// ---- The world lock ---------------------------------------------------------

int nesting = 0;

void inner(void* argument) {
  nesting++;
  *static_cast<bool*>(argument) = world_lock_held();
}

void outer(void* argument) {
  nesting++;
  world_run(inner, argument);
}

TEST_F(Dispatcher, WorldRunNestsWithoutDeadlock) {
  bool held_inside = false;
  nesting = 0;
  world_run(outer, &held_inside);
  EXPECT_EQ(nesting, 2);
  EXPECT_TRUE(held_inside);
  EXPECT_TRUE(world_lock_held());
}

struct contender {
  std::atomic<bool> asked{false};
  std::atomic<bool> ran{false};
  std::atomic<bool> held_inside{false};
  std::atomic<bool> held_after{true};
};

void contender_work(void* argument) {
  auto* c = static_cast<contender*>(argument);
  c->held_inside = world_lock_held();
  c->ran = true;
}

void contender_thread(void* argument) {
  auto* c = static_cast<contender*>(argument);
  c->asked = true;
  world_run(contender_work, c);
  c->held_after = world_lock_held();
}

TEST_F(Dispatcher, WorldRunFromAnotherThreadWaitsForTheHolder) {
  static contender c;
  ASSERT_TRUE(thread_start(contender_thread, &c));
  ASSERT_TRUE(wait_for(c.asked));
  sleep_ms(50);
  EXPECT_FALSE(c.ran.load()) << "ran while this thread held the world lock";
  world_lock_release();
  EXPECT_FALSE(world_lock_held());
  bool ran = wait_for(c.ran);
  world_lock_acquire();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(c.held_inside.load());
  uint64_t deadline = clock_ms() + 5000;
  while (c.held_after.load() && clock_ms() < deadline) sleep_ms(1);
  EXPECT_FALSE(c.held_after.load());
}

// ---- Main queue and workers -------------------------------------------------

struct main_record {
  int runs = 0;
  bool held = false;
  bool on_main_thread = false;
  void* argument = nullptr;
};
pthread_t main_thread_handle;
main_record on_success_record, on_failure_record;

void record_into(main_record& r, void* argument) {
  r.runs++;
  r.held = world_lock_held();
  r.on_main_thread = pthread_equal(pthread_self(), main_thread_handle);
  r.argument = argument;
}
void on_success(void* argument) { record_into(on_success_record, argument); }
void on_failure(void* argument) { record_into(on_failure_record, argument); }

std::atomic<int> works_done{0};
bool work_true(void*) {
  works_done++;
  return true;
}
bool work_false(void*) {
  works_done++;
  return false;
}

TEST_F(Dispatcher, WorkerResultSelectsTheMainThreadCallback) {
  main_thread_handle = pthread_self();
  struct {
    const char* name;
    work_function work;
    world_function success;
    world_function failure;
    int success_runs;
    int failure_runs;
  } const cases[] = {
      {"true runs on_success", work_true, on_success, on_failure, 1, 0},
      {"false runs on_failure", work_false, on_success, on_failure, 0, 1},
      {"false without on_failure runs nothing", work_false, on_success, nullptr, 0, 0},
      {"true without on_success runs nothing", work_true, nullptr, on_failure, 0, 0},
  };
  int argument = 0;
  for (const auto& c : cases) {
    on_success_record = {};
    on_failure_record = {};
    int done_before = works_done.load();
    ASSERT_TRUE(worker_run(c.work, c.success, c.failure, &argument)) << c.name;
    int expected = c.success_runs + c.failure_runs;
    uint64_t deadline = clock_ms() + 5000;
    int ran = 0;
    while (ran < expected && clock_ms() < deadline) ran += main_loop_turn(deadline);
    if (expected == 0) {
      // the work itself ran; give its worker ample time to post anything
      world_lock_release();
      while (works_done.load() == done_before && clock_ms() < deadline) sleep_ms(1);
      sleep_ms(200);
      world_lock_acquire();
      EXPECT_EQ(works_done.load(), done_before + 1) << c.name;
      EXPECT_FALSE(main_loop_turn(clock_ms())) << c.name;
      EXPECT_EQ(callback_queue_count(main_queue), 0u) << c.name;
    }
    EXPECT_EQ(on_success_record.runs, c.success_runs) << c.name;
    EXPECT_EQ(on_failure_record.runs, c.failure_runs) << c.name;
    const main_record& r = c.success_runs ? on_success_record : on_failure_record;
    if (expected) {
      EXPECT_TRUE(r.held) << c.name;
      EXPECT_TRUE(r.on_main_thread) << c.name;
      EXPECT_EQ(r.argument, &argument) << c.name;
    }
  }
}

std::atomic<bool> workers_gate{false};
std::atomic<int> works_started{0};
bool work_blocked(void*) {
  works_started++;
  while (!workers_gate.load()) sleep_ms(1);
  works_done++;
  return true;
}

TEST_F(Dispatcher, FullWorkerQueueRefusesWork) {
  main_thread_handle = pthread_self();
  on_success_record = {};
  on_failure_record = {};
  workers_gate = false;
  works_started = 0;
  int argument = 0;
  // Both workers take an entry, release it and get stuck in its work ...
  for (int i = 0; i < 2; i++) ASSERT_TRUE(worker_run(work_blocked, on_success, nullptr, &argument));
  uint64_t deadline = clock_ms() + 5000;
  while (works_started.load() < 2 && clock_ms() < deadline) sleep_ms(1);
  ASSERT_EQ(works_started.load(), 2);
  // ... so the next 32 stay queued and fill the queue.
  for (int i = 0; i < 32; i++) ASSERT_TRUE(worker_run(work_blocked, on_success, nullptr, &argument)) << i;
  EXPECT_FALSE(worker_run(work_true, on_failure, on_failure, &argument));
  EXPECT_EQ(callback_queue_count(worker_queue), 32u);
  workers_gate = true;
  deadline = clock_ms() + 10000;
  while (on_success_record.runs < 34 && clock_ms() < deadline) main_loop_turn(deadline);
  EXPECT_EQ(on_success_record.runs, 34);
  EXPECT_EQ(on_failure_record.runs, 0);
  EXPECT_EQ(callback_queue_count(worker_queue), 0u);
}

std::vector<uintptr_t> main_calls;
void note_main_call(void* argument) {
  EXPECT_TRUE(world_lock_held());
  EXPECT_TRUE(pthread_equal(pthread_self(), main_thread_handle));
  main_calls.push_back(reinterpret_cast<uintptr_t>(argument));
}

void main_call_poster(void*) {
  for (uintptr_t i = 1; i <= 5; i++) main_call(note_main_call, reinterpret_cast<void*>(i));
}

TEST_F(Dispatcher, MainCallRunsOnTheMainThreadInCommitOrder) {
  main_thread_handle = pthread_self();
  main_calls.clear();
  ASSERT_TRUE(thread_start(main_call_poster, nullptr));
  uint64_t deadline = clock_ms() + 5000;
  while (main_calls.size() < 5 && clock_ms() < deadline) main_loop_turn(deadline);
  EXPECT_EQ(main_calls, (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
}

TEST_F(Dispatcher, MainLoopTurnGivesUpAtItsDeadline) {
  uint64_t start = clock_ms();
  EXPECT_FALSE(main_loop_turn(start + 50));
  EXPECT_GE(clock_ms() - start, 50u);
  EXPECT_TRUE(world_lock_held());
}

} // namespace
