// The discovery client: sweeps that ask every interface for tuners and record
// engines, collect the replies for half a second and keep the device list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "core/timer.h"
#include "engine/discover_device.h"

struct udp_socket;
struct local_address;

// Tracked-memory type of a per-address sender (package 128).
constexpr uint8_t discover_sender_type = 83;

// Milliseconds between the two sends of a sweep, and from the second to its end.
constexpr uint64_t discover_sweep_step_ms = 250;
// Refused replies (a full device list, a device auth too long) are logged at
// most once in this many ms, so a flood of them costs a line, not thousands.
constexpr uint64_t discover_refusal_note_ms = 60000;
// Hop limit of discover requests: devices on this host and on the LAN.
constexpr uint8_t discover_request_hops = 3;

// A socket bound to one local address and the client socket's port, so a
// request leaves through that address's interface (package 128, type 83).
struct discover_sender {
  discover_sender* next;
  address local;
  uint32_t interface_index;
  uint32_t scope;           // interface of an IPv6 link-local address, else 0
  udp_socket* socket;
  bool bound;               // its bind succeeded; a failed one fails every send through it
  bool all_ones;            // the all-ones broadcast setting last applied
};

// One client socket (IPv4 or IPv6) with its per-address senders.
struct discover_endpoint {
  udp_socket* socket;       // nullptr when it could not be made
  bool broadcast;           // broadcast enabled on it
  discover_sender* senders;
};

// Hooks of the owner of the device list (the cloud client), each with `context`.
struct discover_hooks {
  void (*device_added)(void* context, discover_device* device);   // once per new device
  void (*device_removed)(void* context, discover_device* device); // before a device is freed
  void (*sweep_complete)(void* context);                          // at the end of every sweep
  void* context;
};

// Called once at the end of the sweep it was given to, after the hooks.
using discover_sweep_callback = void (*)(void* context);

// All state of the client. The daemon has one (discover_client_main); tests
// make their own.
struct discover_client {
  discover_endpoint ipv4;
  discover_endpoint ipv6;
  discover_device* devices;    // the device list
  discover_hooks hooks;
  timer sweep_timer;           // armed exactly while a sweep runs
  uint8_t sweep_sends;         // requests sent in the running sweep
  discover_sweep_callback done;
  void* done_context;
  uint64_t refusal_note_at;    // clock_ms() before which no refusal is logged
  uint32_t refusals;           // replies refused since the last line about them
};

// ---- world lock held for everything below ------------------------------------

discover_client* discover_client_main();

// Clear the record and make the client sockets: one IPv4 socket with broadcast
// and one IPv6 socket, each on the wildcard address and a port the system
// chooses, their datagrams going to the reply handler. A socket that cannot be
// made (or bound) is left out. True when at least one exists.
bool discover_client_init(discover_client* c);
// Set the hooks (copied; nullptr clears them).
void discover_set_hooks(discover_client* c, const discover_hooks* hooks);

// Start a sweep: two requests 250 ms apart on every interface, the end 250 ms
// after the second. `done` (may be nullptr) is called once at that sweep's end,
// after the hooks. False, and `done` not kept, when a sweep is running already.
bool discover_sweep_start(discover_client* c, discover_sweep_callback done, void* context);
// True while a sweep runs.
bool discover_running(const discover_client* c);
// The first device of the list (walk with ->next; see discover_device.h).
discover_device* discover_devices(const discover_client* c);
// True when some device has an authentication text.
bool discover_any_device_auth(const discover_client* c);

// Send one discover request now, as each step of a sweep does: to 127.0.0.1 and
// ::1, and from each local address at 255.255.255.255, ff05::176, or ff02::176
// for a link-local one. Sends that fail are logged.
void discover_send_request(discover_client* c);
// Send `datagram` from the local address record through the endpoint's
// per-address sender for that address and interface (made on first use, bound
// to the endpoint's port; a failed bind is remembered and fails every later
// send through it). 255.255.255.255 needs broadcast on the endpoint: the
// datagram goes to the record's directed broadcast address with the all-ones
// option on, so it leaves through the record's interface addressed to
// 255.255.255.255 (a directed broadcast of zero or all ones fails). Returns 0
// when sent, else an error number. Replies reach the client's reply handler.
int discover_send_from(discover_client* c, discover_endpoint* endpoint, address destination, uint16_t port,
                       const local_address* record, uint8_t hops, const buffer* datagram);

// The directed broadcast address of an IPv4 record (its address with every
// host bit of its mask set), or zero when the record is not IPv4 or that
// address is 0.0.0.0 or 255.255.255.255 (a request is never sent there).
address discover_directed_broadcast(const local_address* record);

// The reply handler of the client sockets (a udp_receive_callback with the
// client as context). Replies count only while a sweep runs: one that comes at
// any other time answers no request of ours and is dropped, so nothing joins
// the list that the next sweep's end would keep without its answering.
void discover_reply_received(void* context, address source, uint16_t port, uint32_t scope, buffer* datagram);
// End the running sweep now (the timer's last step): prune, log, hooks.
void discover_sweep_end(discover_client* c);

// The request packet every sweep sends (type 2, tag 45 with types 1 and 5), CRC
// included; returns its length (18).
size_t discover_request_build(uint8_t* out, size_t capacity);
