#include "core/fswatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/dispatcher.h"
#include "core/memory.h"

struct fswatch {
  fswatch* next;
  int wd;  // the kernel's watch number; -1 once deregistered
  fswatch_function on_change;
  fswatch_function on_gone;
  void* argument;
  bool locked;
  // Set by the watch thread while it reads a batch of kernel events, cleared
  // when the notification is taken for delivery.
  bool change_pending;
  bool gone_pending;
  // Tells a freed record from a new one at the same address.
  uint64_t serial;
};

namespace {

constexpr uint8_t watch_type = 31;

// What makes a directory "changed": an entry created, deleted, or renamed
// within, into or out of it. Changes to the files' contents are not reported.
constexpr uint32_t change_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// The directory itself deleted or moved; unmounting and the removal of the
// kernel watch are always reported.
constexpr uint32_t gone_events = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

std::mutex watch_mutex;
fswatch* watches = nullptr;  // newest first; registered and deregistered alike
int queue_fd = -1;
uint64_t last_serial = 0;

// Watch mutex held. Take the watch out of the kernel queue. Several watches of
// one directory share the kernel's watch; it is removed with the last of them.
void deregister(fswatch* w) {
  int wd = w->wd;
  if (wd < 0) return;
  w->wd = -1;
  for (fswatch* other = watches; other; other = other->next)
    if (other->wd == wd) return;
  // Fails harmlessly when the kernel has dropped the watch already.
  inotify_rm_watch(queue_fd, wd);
}

// Watch mutex held. The record, when `w` with `serial` is still the owner's.
fswatch* find_live(fswatch* w, uint64_t serial) {
  for (fswatch* each = watches; each; each = each->next)
    if (each == w && each->serial == serial) return each;
  return nullptr;
}

// Watch mutex held. Note one kernel event on the watches it concerns.
void note_event(const inotify_event* e) {
  if (e->mask & IN_Q_OVERFLOW) {
    // Events were lost: every directory may have changed.
    for (fswatch* w = watches; w; w = w->next)
      if (w->wd >= 0) w->change_pending = true;
    return;
  }
  if (e->wd < 0) return;
  bool gone = e->mask & gone_events;
  bool changed = e->mask & change_events;
  for (fswatch* w = watches; w; w = w->next) {
    if (w->wd != e->wd) continue;
    if (changed) w->change_pending = true;
    if (gone) w->gone_pending = true;
  }
  if (gone) {
    for (fswatch* w = watches; w; w = w->next)
      if (w->wd == e->wd && w->gone_pending) deregister(w);
  }
}

// One notification on its way to its function.
struct delivery {
  fswatch* watch;
  uint64_t serial;
  bool gone;
};

void deliver(void* argument) {
  auto* d = static_cast<delivery*>(argument);
  fswatch_function function;
  void* watch_argument;
  {
    std::lock_guard guard(watch_mutex);
    // The owner may have removed the watch since the event was read; under
    // the world lock it cannot do so while the function runs.
    fswatch* w = find_live(d->watch, d->serial);
    if (!w) return;
    function = d->gone ? w->on_gone : w->on_change;
    watch_argument = w->argument;
  }
  if (function) function(watch_argument);
}

// Deliver every pending notification, changes before the gone report of the
// same watch. The mutex is released for each delivery.
void deliver_pending() {
  for (;;) {
    delivery d{};
    bool locked = false;
    {
      std::lock_guard guard(watch_mutex);
      fswatch* w = watches;
      while (w && !w->change_pending && !w->gone_pending) w = w->next;
      if (!w) return;
      d.watch = w;
      d.serial = w->serial;
      d.gone = !w->change_pending;
      if (d.gone) w->gone_pending = false;
      else w->change_pending = false;
      locked = w->locked;
    }
    if (locked) world_run(deliver, &d);
    else deliver(&d);
  }
}

void watch_thread(void*) {
  // Large enough for many events with names of up to NAME_MAX bytes.
  alignas(inotify_event) static char events[64 * 1024];
  for (;;) {
    ssize_t got = read(queue_fd, events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // the queue is broken: no further notifications
    {
      std::lock_guard guard(watch_mutex);
      for (char* p = events; p < events + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        note_event(e);
        p += sizeof(inotify_event) + e->len;
      }
    }
    deliver_pending();
  }
}

} // namespace

bool fswatch_init() {
  if (queue_fd >= 0) return true;
  queue_fd = inotify_init1(IN_CLOEXEC);
  return queue_fd >= 0;
}

bool fswatch_start() { return queue_fd >= 0 && thread_start(watch_thread, nullptr); }

fswatch* fswatch_add(const char* path, fswatch_function on_change, fswatch_function on_gone, void* argument,
                     bool locked) {
  if (queue_fd < 0) return nullptr;
  auto* w = tracked_new<fswatch>(pkg::infra, watch_type);
  if (!w) return nullptr;
  w->on_change = on_change;
  w->on_gone = on_gone;
  w->argument = argument;
  w->locked = locked;
  std::lock_guard guard(watch_mutex);
  // IN_ONLYDIR refuses anything but a directory; the kernel hands out the same
  // watch number for a directory that is watched already.
  int wd = inotify_add_watch(queue_fd, path, change_events | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) {
    tracked_free(w);
    return nullptr;
  }
  w->wd = wd;
  w->serial = ++last_serial;
  w->next = watches;
  watches = w;
  return w;
}

void fswatch_remove(fswatch* watch) {
  if (!watch) return;
  {
    std::lock_guard guard(watch_mutex);
    fswatch** link = &watches;
    while (*link && *link != watch) link = &(*link)->next;
    if (!*link) return;
    *link = watch->next;
    deregister(watch);
  }
  tracked_free(watch);
}
