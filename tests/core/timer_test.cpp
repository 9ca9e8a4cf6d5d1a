// Timer list: ordering, firing one per turn, cancelling, re-arming from a
// callback, jitter, and the timer thread's wake-up when an earlier timer arrives.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"

namespace {

// Every test runs on the main thread holding the world lock, so the timer
// thread (started once) only runs while a test lets go of the lock.
class Timers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    threads_init();
    ASSERT_TRUE(timers_init());
    ASSERT_TRUE(timers_start());
  }
};

// A timer that is cancelled when the test leaves, so no stack record stays listed.
struct test_timer {
  timer t;
  std::vector<int>* fired = nullptr;
  int id = 0;
  int rearm_times = 0; // re-arm with delay 0 from the callback this many times
  bool under_world_lock = true;
  test_timer(std::vector<int>* log, int n) : fired(log), id(n) { timer_init(&t); }
  ~test_timer() { timer_cancel(&t); }
  void set(uint64_t delay) { timer_set(&t, delay, callback, this); }
  static void callback(void* argument) {
    auto* self = static_cast<test_timer*>(argument);
    if (!world_lock_held()) self->under_world_lock = false;
    if (self->timer_armed_in_callback()) self->under_world_lock = false; // must be disarmed already
    self->fired->push_back(self->id);
    if (self->rearm_times > 0) {
      self->rearm_times--;
      timer_set(&self->t, 0, callback, self);
    }
  }
  bool timer_armed_in_callback() const { return timer_is_set(&t) || t.next != nullptr; }
};

// Run turns until the next timer is not due now (bounded).
void run_all_due() {
  for (int turn = 0; turn < 100; turn++)
    if (timers_run_due() > clock_ms()) return;
}

TEST_F(Timers, FireInDeadlineOrderOnePerTurn) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2), c(&fired, 3);
  a.set(30);
  b.set(10);
  c.set(20);
  EXPECT_EQ(fired.size(), 0u);
  sleep_ms(40);
  timers_run_due();
  EXPECT_EQ(fired, (std::vector<int>{2}));
  timers_run_due();
  timers_run_due();
  EXPECT_EQ(fired, (std::vector<int>{2, 3, 1}));
  EXPECT_TRUE(a.under_world_lock && b.under_world_lock && c.under_world_lock);
  EXPECT_EQ(timers_run_due(), event_deadline_never);
}

TEST_F(Timers, EqualDeadlinesFireInArmingOrder) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2), c(&fired, 3);
  // Arm until all three got the same millisecond (a tick between calls is rare).
  for (int attempt = 0; attempt < 100; attempt++) {
    a.set(5);
    b.set(5);
    c.set(5);
    if (a.t.deadline == c.t.deadline) break;
    timer_cancel(&a.t);
    timer_cancel(&b.t);
    timer_cancel(&c.t);
  }
  ASSERT_EQ(a.t.deadline, c.t.deadline);
  sleep_ms(10);
  run_all_due();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST_F(Timers, NotDueYetReturnsItsDeadline) {
  std::vector<int> fired;
  test_timer a(&fired, 1);
  EXPECT_EQ(timers_run_due(), event_deadline_never);
  a.set(60000);
  uint64_t deadline = a.t.deadline;
  EXPECT_EQ(timers_run_due(), deadline);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(timer_is_set(&a.t));
}

TEST_F(Timers, RearmedWithDelayZeroFiresAfterOthersDueNow) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2);
  a.rearm_times = 1;
  a.set(0);
  b.set(0);
  sleep_ms(2);
  run_all_due();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(a.under_world_lock); // also: disarmed and unlinked during the callback
  EXPECT_FALSE(timer_is_set(&a.t));
}

TEST_F(Timers, CancelBeforeAndAfterFiring) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2), c(&fired, 3);
  a.set(0);
  b.set(0);
  c.set(0);
  EXPECT_TRUE(timer_cancel(&b.t)); // from the middle of the list
  EXPECT_FALSE(timer_is_set(&b.t));
  EXPECT_FALSE(timer_cancel(&b.t)); // twice
  sleep_ms(2);
  run_all_due();
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_FALSE(timer_cancel(&a.t)); // already fired
  EXPECT_FALSE(timer_is_set(&a.t));
}

TEST_F(Timers, CancelledFirstTimerLeavesTheRest) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2);
  a.set(0);
  b.set(1);
  EXPECT_TRUE(timer_cancel(&a.t));
  sleep_ms(5);
  run_all_due();
  EXPECT_EQ(fired, (std::vector<int>{2}));
}

TEST_F(Timers, CancelOfUnarmedTimerIsFalse) {
  timer t;
  timer_init(&t);
  EXPECT_FALSE(timer_is_set(&t));
  EXPECT_FALSE(timer_cancel(&t));
}

TEST_F(Timers, SettingAnArmedTimerMovesIt) {
  std::vector<int> fired;
  test_timer a(&fired, 1), b(&fired, 2);
  a.set(60000);
  b.set(0);
  a.set(0); // re-armed while listed: now after b, listed once
  sleep_ms(2);
  run_all_due();
  EXPECT_EQ(fired, (std::vector<int>{2, 1}));
  EXPECT_EQ(timers_run_due(), event_deadline_never);
}

TEST_F(Timers, CallbackMayFreeItsOwner) {
  struct owner {
    timer t;
    int* freed;
  };
  int freed = 0;
  auto* o = new owner{};
  o->freed = &freed;
  timer_init(&o->t);
  timer_set(&o->t, 0, [](void* argument) {
    auto* self = static_cast<owner*>(argument);
    (*self->freed)++;
    delete self;
  }, o);
  sleep_ms(2);
  run_all_due();
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(timers_run_due(), event_deadline_never);
}

TEST_F(Timers, JitterStaysWithinTheSpread) {
  struct {
    uint64_t delay;
    uint32_t spread;
    uint64_t low;  // smallest delay allowed
    uint64_t high; // largest delay allowed
  } cases[] = {
      {10000, 1000, 9500, 10499},
      {7200000, 900000, 6750000, 7649999},
      {100, 1000, 0, 599}, // a negative delay arms for now
      {5000, 0, 5000, 5000},
      {5000, 1, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spread);
    uint64_t smallest = ~uint64_t(0), largest = 0;
    for (int i = 0; i < 300; i++) {
      timer t;
      timer_init(&t);
      uint64_t before = clock_ms();
      timer_set_jitter(&t, c.delay, c.spread, [](void*) {}, nullptr);
      uint64_t after = clock_ms();
      ASSERT_TRUE(timer_is_set(&t));
      ASSERT_GE(t.deadline, before + c.low);
      ASSERT_LE(t.deadline, after + c.high);
      smallest = std::min(smallest, t.deadline - before);
      largest = std::max(largest, t.deadline - before);
      ASSERT_TRUE(timer_cancel(&t));
    }
    // 300 draws over a wide spread are not all the same.
    if (c.spread >= 1000) {
      EXPECT_GT(largest - smallest, c.spread / 4);
    }
  }
}

// The timer thread is waiting for a timer a minute away; arming one for now
// must wake it rather than leave the new timer waiting a minute.
TEST_F(Timers, ThreadWakesForAnEarlierTimer) {
  static std::atomic<int> early_fired{0}, late_fired{0};
  static std::atomic<bool> early_under_lock{false};
  timer late, early;
  timer_init(&late);
  timer_init(&early);
  timer_set(&late, 60000, [](void*) { late_fired++; }, nullptr);
  world_lock_release();
  sleep_ms(100); // the thread settles into its wait for `late`
  world_lock_acquire();
  timer_set(&early, 0, [](void*) {
    early_under_lock = world_lock_held();
    early_fired++;
  }, nullptr);
  world_lock_release();
  for (int i = 0; i < 500 && early_fired == 0; i++) sleep_ms(10);
  world_lock_acquire();
  EXPECT_EQ(early_fired, 1);
  EXPECT_TRUE(early_under_lock);
  EXPECT_EQ(late_fired, 0);
  EXPECT_FALSE(timer_is_set(&early));
  EXPECT_TRUE(timer_cancel(&late));
}

// Several due timers are fired by the thread in deadline order.
TEST_F(Timers, ThreadFiresDueTimersInOrder) {
  static std::vector<int> fired;
  fired.clear();
  struct numbered {
    timer t;
    int id;
  } timers[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  uint64_t delays[4] = {40, 10, 30, 20};
  for (int i = 0; i < 4; i++) {
    timer_init(&timers[i].t);
    timer_set(&timers[i].t, delays[i], [](void* argument) {
      fired.push_back(static_cast<numbered*>(argument)->id);
    }, &timers[i]);
  }
  world_lock_release();
  for (int i = 0; i < 500; i++) {
    sleep_ms(10);
    world_lock_acquire();
    bool done = fired.size() == 4;
    world_lock_release();
    if (done) break;
  }
  world_lock_acquire();
  EXPECT_EQ(fired, (std::vector<int>{2, 4, 3, 1}));
  for (auto& n : timers) timer_cancel(&n.t);
}

} // namespace
