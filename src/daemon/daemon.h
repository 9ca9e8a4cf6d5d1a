// The daemon: sets up the process core, runs the start-up sequence of every
// subsystem in its fixed order and then serves the main loop for ever.
#pragma once

// Run the daemon on the calling thread, which becomes the main thread.
// `argc`/`argv` are the program's full arguments; everything from argument 1
// on (the command word included) goes into the option list. Never returns:
// the daemon ends when it is killed.
[[noreturn]] void daemon_main(int argc, char** argv);
