// File-system watch: tells owners when entries of a watched directory come and
// go, and when the directory itself is deleted, moved away or unmounted.
#pragma once

// One watched directory (tracked, package 128, type 31). Opaque to owners.
struct fswatch;

// A notification: called with the argument given to fswatch_add, on the watch
// thread, under the world lock when the watch was added as locked.
using fswatch_function = void (*)(void* argument);

// Create the kernel queue of the watches. False when it cannot be had (the
// watches then cannot be added). Start-up, before any fswatch_add.
[[nodiscard]] bool fswatch_init();
// Start the watch thread. False when it could not be started.
[[nodiscard]] bool fswatch_start();

// Watch the directory `path` (a link to a directory is followed). on_change runs
// when entries inside were created, deleted, renamed, or moved in or out; several
// changes read from the kernel at once give one call. on_gone runs once when the
// directory itself was deleted, moved or unmounted; the watch is then
// deregistered and gets nothing more, but stays the owner's until fswatch_remove.
// Either function may be nullptr. `locked`: run the functions under the world
// lock (otherwise they run on the watch thread without it, and the owner must
// keep `argument` valid until fswatch_remove has returned).
// Returns nullptr when the path is missing, not a directory, or memory or a
// kernel watch cannot be had. Called under the world lock.
fswatch* fswatch_add(const char* path, fswatch_function on_change, fswatch_function on_gone, void* argument,
                     bool locked);
// Deregister the watch if it still is, and free it. Once all watches of a
// directory are gone, its kernel watch is removed. No notification of it runs
// after this returns, as long as it was added as locked. Called under the
// world lock, also from inside its own functions. nullptr is ignored.
void fswatch_remove(fswatch* watch);
