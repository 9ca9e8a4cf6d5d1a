// Start-up functions whose result is dropped, one per CASE, each of which must
// draw the compiler's unused-result diagnostic; CASE 0 checks every result.
#include "core/dispatcher.h"
#include "core/file_sender.h"
#include "core/fs_watch.h"
#include "core/logfile.h"
#include "core/timer.h"
#include "net/socket.h"
#include "net/udp_socket.h"

bool calls() {
#if CASE == 0
  return timers_start() && sockets_start() && udp_start() && workers_start() && fswatch_start() &&
         file_sender_start() && log_files_start("/");
#elif CASE == 1
  timers_start();
#elif CASE == 2
  sockets_start();
#elif CASE == 3
  udp_start();
#elif CASE == 4
  workers_start();
#elif CASE == 5
  fswatch_start();
#elif CASE == 6
  file_sender_start();
#elif CASE == 7
  log_files_start("/");
#endif
  return true;
}
