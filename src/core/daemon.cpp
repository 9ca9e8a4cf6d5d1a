#include "core/daemon.h"

#include <tomcrypt.h>
#include <unistd.h>

#include "core/buffer.h"
#include "core/config.h"
#include "core/dispatcher.h"
#include "core/memory.h"
#include "core/system.h"
#include "core/timer.h"
#include "net/local_address.h"
#include "net/socket.h"
#include "net/udp_socket.h"

void daemon_main(int argc, char** argv) {
  // libtommath does the big-number work for libtomcrypt's RSA.
  ltc_mp = ltm_desc;

  memory_init();
  buffer_init();

  // The command word goes in too; it is a name without a value and harmless.
  options_parse_command_line(argc, argv);

  // From here until the main loop turns, this thread holds the world lock, so
  // every service thread started below waits for it before touching anything.
  threads_init();

  bool queues = timers_init();
  queues = workers_init() && queues;

  local_addresses_init();
  queues = sockets_init() && queues;
  queues = udp_init() && queues;

  queues = main_queue_init() && queues;
  // Without its queues the process core cannot run at all.
  if (!queues) _exit(1);

  system_init();
  system_start();

  // A thread that cannot start is logged and the rest go on: a daemon without
  // one of them still serves what it can, and its log says what is missing.
  system_step(workers_start(), "worker threads start");

  local_addresses_refresh();
  system_step(udp_start(), "UDP receive thread start");
  system_step(sockets_start(), "socket threads start");
  system_step(timers_start(), "timer thread start");

  // Later memory reports show only what grew after start-up.
  memory_set_ignore();

  main_loop();
}
