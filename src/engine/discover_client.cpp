/*
 * Finds tuner and storage devices on the LAN over UDP. Each family (IPv4, IPv6) has one wildcard
 * client socket, and each local address and interface gets its own sender socket bound to that
 * socket's port; replies on any of them reach discover_reply_received. A sweep sends the request
 * twice, discover_sweep_step_ms apart, and ends one step after the second send. Replies count only
 * while the sweep timer is armed. At the end the device list is reconciled through the hooks, new
 * devices are announced once, and the caller's callback runs.
 */
#include "engine/discover_client.h"

#include <cerrno>
#include <cstring>

#include "core/clock.h"
#include "core/guid.h"
#include "core/list.h"
#include "core/log.h"
#include "core/memory.h"
#include "engine/discover_packet.h"
#include "net/local_address.h"
#include "net/socket.h"
#include "net/udp_socket.h"

namespace {

// Loopback requests reach a server on this host; the all-ones address is never sent as is, since
// discover_send_from turns it into each interface's directed broadcast.
constexpr address ipv4_loopback = address_from_ipv4(0x7F000001);
constexpr address ipv4_all_ones = address_from_ipv4(0xFFFFFFFF);
constexpr address ipv6_loopback{0, 1};
constexpr address ipv6_link_local_group{0xFF02000000000000ull, 0x176}; // ff02::176
constexpr address ipv6_site_group{0xFF05000000000000ull, 0x176};       // ff05::176

void sweep_step(void* argument);

// One client socket on the wildcard address and a port of the system's choice.
void endpoint_open(discover_client* c, discover_endpoint* e, uint32_t family) {
  // Cleared first so that any failure below leaves the endpoint closed, and send_all then skips
  // it.
  e->socket = nullptr;
  e->broadcast = false;
  e->senders = nullptr;
  udp_socket* socket = udp_socket_create(family);
  if (!socket) return;
  // Only IPv4 has broadcast; the flag is kept so the per-address senders enable it too.
  if (family == socket_family_ipv4) e->broadcast = udp_socket_enable_broadcast(socket);
  // Port 0 lets the system pick the port; replies are handed to discover_reply_received with this
  // client as context.
  if (udp_socket_bind(socket, nullptr, 0, discover_reply_received, c) != udp_bind_ok) {
    udp_socket_destroy(socket);
    e->broadcast = false;
    return;
  }
  e->socket = socket;
}

// The sender for this local address and interface, made when missing.
// nullptr when a new one cannot be had.
discover_sender* sender_for(discover_client* c, discover_endpoint* e, const local_address* record) {
  // Senders are keyed by the pair of local address and interface index, so one address on two
  // interfaces gets two sockets.
  address local = local_address_address(record);
  uint32_t index = local_address_interface(record);
  for (discover_sender* s = e->senders; s; s = s->next)
    if (address_equal(s->local, local) && s->interface_index == index) return s;
  auto* s = tracked_new<discover_sender>(pkg::infra, discover_sender_type);
  if (!s) return nullptr;
  udp_socket* socket = udp_socket_create(e->socket->family);
  if (!socket) {
    tracked_free(s);
    return nullptr;
  }
  if (e->broadcast) udp_socket_enable_broadcast(socket);
  s->local = local;
  s->interface_index = index;
  s->scope = local_address_scope(record);
  // Bound to the record's address on the endpoint socket's port.
  s->bound = udp_socket_bind(socket, record, e->socket->port, discover_reply_received, c) == udp_bind_ok;
  if (s->bound) {
    s->socket = socket;
  } else {
    // remembered as failed; the socket itself is given back at once
    udp_socket_destroy(socket);
  }
  // Kept even when the bind failed, so later sends for this address return EADDRNOTAVAIL at once
  // instead of retrying the bind on every sweep.
  list_push_front(&e->senders, s);
  return s;
}

void send_all(discover_client* c, const buffer* datagram) {
  // Loopback goes out through the wildcard sockets. Then each local address sends once: IPv4 to
  // all-ones, IPv6 to ff02::176 from a link-local address and to ff05::176 otherwise.
  if (c->ipv6.socket)
    udp_socket_send(c->ipv6.socket, ipv6_loopback, discover_port, 0, discover_request_hops, 0, datagram);
  if (c->ipv4.socket)
    udp_socket_send(c->ipv4.socket, ipv4_loopback, discover_port, 0, discover_request_hops, 0, datagram);
  for (const local_address* record = local_addresses_list(); record; record = record->next) {
    address local = local_address_address(record);
    bool ipv4 = address_is_ipv4(local);
    discover_endpoint* e = ipv4 ? &c->ipv4 : &c->ipv6;
    if (!e->socket) continue;
    uint32_t index = local_address_interface(record);
    log_message("Recording", "sending discover using local ip %V (ifindex %u)", &local, index);
    address destination = ipv4 ? ipv4_all_ones
                          : address_classify(local) == address_class::ipv6_link_local ? ipv6_link_local_group
                                                                  : ipv6_site_group;
    if (discover_send_from(c, e, destination, discover_port, record, discover_request_hops, datagram) != 0)
      log_message("Recording", "sending discover via %V (ifindex %u) failed", &local, index);
  }
}

void log_devices(const discover_client* c) {
  if (!c->devices) {
    log_message("Recording", "discover - no tuners detected");
    return;
  }
  for (const discover_device* d = c->devices; d; d = d->next) {
    for (const discover_address* a = d->addresses; a; a = a->next) {
      // A device_id of 0 marks a device known only by its storage id, so that id is printed as a
      // GUID instead.
      if (d->device_id != 0) {
        log_message("Recording", "discover response from %08X %s", d->device_id, static_cast<const char*>(a->base_url));
      } else {
        char id[guid_text_length + 1];
        guid_format(&d->storage_id, id);
        log_message("Recording", "discover response from %s %s", static_cast<const char*>(id),
                    static_cast<const char*>(a->base_url));
      }
    }
  }
}

// One line for the first refusal, then none for a while: forged replies come
// by the thousand.
void note_refusal(discover_client* c, address source, const char* why) {
  // Every refusal is counted, but at most one line per discover_refusal_note_ms is logged. For
  // example, with 40 refusals muted inside the window and one after it, that one logs "41 refused"
  // and restarts the window.
  c->refusals++;
  uint64_t now = clock_ms();
  if (now < c->refusal_note_at) return;
  log_message("Recording", "discover reply from %V refused: %s (%u refused since the last such line)", &source, why,
              c->refusals);
  c->refusals = 0;
  c->refusal_note_at = now + discover_refusal_note_ms;
}

void sweep_step(void* argument) {
  auto* c = static_cast<discover_client*>(argument);
  // The first call (timer 0) sends and sets sweep_sends to 1, the second sends and sets it to 2,
  // and the third ends the sweep.
  if (c->sweep_sends < 2) {
    c->sweep_sends++;
    discover_send_request(c);
    timer_set(&c->sweep_timer, discover_sweep_step_ms, sweep_step, c);
    return;
  }
  discover_sweep_end(c);
}

} // namespace

discover_client* discover_client_main() {
  // One process-wide client; as a static it starts zeroed.
  static discover_client client;
  return &client;
}

// Wipes the whole struct, devices and hooks included, so the hooks must be set after this. It
// succeeds when at least one family opened.
bool discover_client_init(discover_client* c) {
  *c = discover_client{};
  timer_init(&c->sweep_timer);
  endpoint_open(c, &c->ipv4, socket_family_ipv4);
  endpoint_open(c, &c->ipv6, socket_family_ipv6);
  return c->ipv4.socket || c->ipv6.socket;
}

void discover_set_hooks(discover_client* c, const discover_hooks* hooks) {
  c->hooks = hooks ? *hooks : discover_hooks{};
}

// Refused while a sweep is running. The 0 ms timer makes the first send happen on the next timer
// run, not inside this call.
bool discover_sweep_start(discover_client* c, discover_sweep_callback done, void* context) {
  if (discover_running(c)) return false;
  c->sweep_sends = 0;
  c->done = done;
  c->done_context = context;
  timer_set(&c->sweep_timer, 0, sweep_step, c);
  return true;
}

// Running means the sweep timer is armed; discover_sweep_end cancels it first, so replies arriving
// during its hooks are dropped.
bool discover_running(const discover_client* c) { return timer_is_set(&c->sweep_timer); }

discover_device* discover_devices(const discover_client* c) { return c->devices; }

bool discover_any_device_auth(const discover_client* c) { return discover_devices_have_auth(c->devices); }

// Asks for both tuner and storage devices. It returns 0 when the packet cannot be finished or does
// not fit in `capacity`; the caller offers 32 bytes.
size_t discover_request_build(uint8_t* out, size_t capacity) {
  static const uint32_t wanted[] = {discover_device_tuner, discover_device_storage};
  discover_packet p;
  discover_packet_begin(&p, discover_type_request);
  discover_packet_put_u32s(&p, discover_tag::multi_type, wanted, 2);
  if (!discover_packet_finish(&p) || p.length > capacity) return 0;
  memcpy(out, p.bytes, p.length);
  return p.length;
}

void discover_send_request(discover_client* c) {
  uint8_t packet[32];
  size_t size = discover_request_build(packet, sizeof packet);
  if (!size) return;
  buffer* datagram = buffer_create_size(size);
  if (!datagram) return;
  buffer_put_bytes(datagram, packet, size);
  send_all(c, datagram);
  buffer_free(datagram);
}

address discover_directed_broadcast(const local_address* record) {
  address a = local_address_address(record);
  address mask = local_address_mask(record);
  if (!address_is_ipv4(a)) return address_none;
  uint32_t value = address_ipv4(a) | ~address_ipv4(mask);
  // 0.0.0.0 and 255.255.255.255 name no one subnet: a broadcast there would
  // leave by whatever route the kernel picks, not by this record's interface
  if (value == 0 || value == 0xFFFFFFFF) return address_none;
  return address_from_ipv4(value);
}

// The kernel sends a limited broadcast out of its default route only; the
// directed broadcast address with the all-ones option picks the interface.
int discover_send_from(discover_client* c, discover_endpoint* e, address destination, uint16_t port,
                       const local_address* record, uint8_t hops, const buffer* datagram) {
  // The result is 0 or an errno value; EINVAL covers a zero destination, a zero local address or a
  // closed endpoint.
  if (address_is_zero(destination) || address_is_zero(local_address_address(record)) || !e->socket) return EINVAL;
  bool all_ones = address_equal(destination, ipv4_all_ones);
  if (all_ones) {
    if (!e->broadcast) return EINVAL;
    destination = discover_directed_broadcast(record);
    if (address_is_zero(destination)) return EINVAL;
  }
  discover_sender* s = sender_for(c, e, record);
  if (!s) return ENOMEM;
  if (!s->bound) return EADDRNOTAVAIL;
  // The option is changed only when it differs from the cached state. A failure to set it returns
  // EINVAL and leaves the cache alone; a failure to clear it is ignored.
  if (s->all_ones != all_ones) {
    if (!udp_socket_set_all_ones_broadcast(s->socket, all_ones) && all_ones) return EINVAL;
    s->all_ones = all_ones;
  }
  // s->scope carries the interface scope that IPv6 link-local destinations need.
  return udp_socket_send(s->socket, destination, port, s->scope, hops, 0, datagram);
}

void discover_reply_received(void* context, address source, uint16_t, uint32_t scope, buffer* datagram) {
  auto* c = static_cast<discover_client*>(context);
  // Replies outside a sweep are dropped. Of the read failures only an over-long device auth is
  // logged; the rest are silent.
  if (!discover_running(c)) return;
  discover_refusal why;
  discover_device* device = discover_reply_read(buffer_cursor(datagram), buffer_remaining(datagram), scope, &why);
  if (!device) {
    if (why == discover_refusal::auth_too_long) note_refusal(c, source, "device auth too long");
    return;
  }
  switch (discover_devices_merge(&c->devices, device)) {
  case discover_merge::added:
  case discover_merge::updated: break;
  case discover_merge::list_full: note_refusal(c, source, "device list full"); break;
  case discover_merge::addresses_full: note_refusal(c, source, "too many addresses for one device"); break;
  }
}

void discover_sweep_end(discover_client* c) {
  // Cancelled first, so discover_running is false from here on and replies stop being merged.
  timer_cancel(&c->sweep_timer);
  discover_devices_sweep_end(&c->devices, c->hooks.device_removed, c->hooks.context);
  log_devices(c);
  for (discover_device* d = c->devices; d; d = d->next) {
    if (d->announced) continue;
    // The announced flag makes device_added fire only once per device, in the first sweep that
    // keeps it.
    d->announced = true;
    if (c->hooks.device_added) c->hooks.device_added(c->hooks.context, d);
  }
  if (c->hooks.sweep_complete) c->hooks.sweep_complete(c->hooks.context);
  // The callback is copied and cleared before it runs, so it may start a new sweep, which stores
  // its own callback.
  discover_sweep_callback done = c->done;
  void* done_context = c->done_context;
  c->done = nullptr;
  c->done_context = nullptr;
  if (done) done(done_context);
}
