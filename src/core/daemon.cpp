#include "core/daemon.h"

#include <tomcrypt.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/memory.h"

void daemon_main(int argc, char** argv) {
  // libtommath does the big-number work for libtomcrypt's RSA.
  ltc_mp = ltm_desc;

  memory_init();
  // missing: initialise the byte-buffer accounting lock

  // missing: parse argv[1..argc-1] into the option list

  // From here until the main loop turns, this thread holds the world lock, so
  // every service thread started below waits for it before touching anything.
  threads_init();

  // missing: create the timer event (timers_init)
  bool queues = workers_init();

  // missing: local_addresses_init
  // missing: sockets_init and udp_init (wake-up pipes and poll arrays)

  queues = main_queue_init() && queues;
  // Without its queues the process core cannot run at all.
  if (!queues) _exit(1);

  // missing: system_init
  // missing: system_start

  workers_start();

  // missing: synchronise the multicast memberships with the interfaces
  // missing: udp_start, then sockets_start
  // missing: start the timer thread (timers_start)

  // Later memory reports show only what grew after start-up.
  memory_set_ignore();

  main_loop();
}
