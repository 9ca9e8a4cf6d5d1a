/*
 * Answers discovery requests received over UDP. discover_request_read turns each datagram into up
 * to discover_replies_max reply plans, discover_reply_build turns each plan into a packet, and
 * discover_request_received sends the packets back to the requester from the socket of its address
 * family. discover_server_start must run first: it opens an IPv4 socket with broadcast and an IPv6
 * socket, binds both to the same port with discover_request_received as the callback and the
 * server as its context, and joins the multicast groups. Besides the global identity, the handler
 * reads only the server's two socket pointers.
 */
#include "engine/discover_server.h"

#include "core/identity.h"
#include "core/text.h"
#include "engine/discover_device.h"
#include "net/local_address.h"
#include "net/socket.h"
#include "net/udp_socket.h"

// Every accepted request gets a first reply of discover_device_storage without the list. With no
// tags or a wildcard type there are 2 replies: storage without the list, then storage with it. A
// device type of storage gives 3 replies: that pair plus a second storage reply with the list. A
// multi-type list holding storage gives 2 replies, the second with no device type and only the
// list.
size_t discover_request_read(const uint8_t* datagram, size_t size, discover_reply_plan out[discover_replies_max]) {
  uint16_t type;
  discover_reader reader;
  if (!discover_packet_open(datagram, size, &type, &reader) || type != discover_type_request) return 0;
  uint32_t requested = discover_device_wildcard;
  bool named = false;
  bool wants_storage = false;
  discover_item item;
  for (;;) {
    discover_next next = discover_reader_next(&reader, &item);
    if (next == discover_next::malformed) return 0;
    if (next == discover_next::end) break;
    switch (item.tag) {
    case discover_tag::device_type:
      if (item.length < 4) break;
      requested = discover_item_u32(&item);
      named = true;
      if (requested != discover_device_wildcard && requested != discover_device_storage) return 0;
      break;
    case discover_tag::multi_type:
      // Each full 4 bytes is one type and a remainder is skipped; requested ends as the last entry
      // read.
      for (size_t i = 0; i < item.length / 4; i++) {
        requested = discover_item_u32(&item, i);
        named = true;
        if (requested == discover_device_storage) wants_storage = true;
      }
      if (!wants_storage) return 0;
      break;
    case discover_tag::device_id:
      if (item.length < 4) break;
      if (uint32_t id = discover_item_u32(&item); id != discover_device_id_wildcard && id != discover_own_device_id)
        return 0;
      break;
    default: break;
    }
  }
  size_t n = 0;
  out[n++] = {discover_device_storage, false};
  if (wants_storage) {
    out[n++] = {0, true};
  } else {
    if (named && requested != discover_device_wildcard) out[n++] = {requested, true};
    out[n++] = {discover_device_storage, true};
  }
  return n;
}

bool discover_reply_build(discover_packet* p, const discover_reply_plan* plan, address local, uint16_t port,
                          const guid* storage_id) {
  static const uint32_t storage_only[] = {discover_device_storage};
  char text[96];
  discover_packet_begin(p, discover_type_reply);
  if (plan->device_type != 0) discover_packet_put_u32(p, discover_tag::device_type, plan->device_type);
  if (plan->with_list) discover_packet_put_u32s(p, discover_tag::multi_type, storage_only, 1);
  if (discover_own_device_id != 0) discover_packet_put_u32(p, discover_tag::device_id, discover_own_device_id);
  // Both URLs share the 96-byte text buffer. An address and port that do not fit fail the whole
  // reply rather than send a cut URL.
  if (!text_format(text, text + sizeof text, "http://%V:%u", &local, uint32_t(port))) return false;
  discover_packet_put_text(p, discover_tag::base_url, text);
  if (storage_id) {
    char id[guid_text_length + 1];
    guid_format(storage_id, id);
    discover_packet_put(p, discover_tag::storage_id, id, guid_text_length);
  }
  if (!text_format(text, text + sizeof text, "http://%V:%u/recorded_files.json", &local, uint32_t(port))) return false;
  discover_packet_put_text(p, discover_tag::storage_url, text);
  return discover_packet_finish(p);
}

uint8_t discover_reply_hops(address requester) {
  // A requester reached through the Internet gets replies that die there.
  return address_class_is_public(address_classify(requester)) ? 3 : 64;
}

discover_server* discover_server_main() {
  static discover_server server;
  return &server;
}

namespace {

udp_socket* open_socket(discover_server* s, uint32_t family, uint16_t port) {
  udp_socket* socket = udp_socket_create(family);
  if (!socket) return nullptr;
  // Only IPv4 has broadcast.
  if (family == socket_family_ipv4) udp_socket_enable_broadcast(socket);
  // Bound to the wildcard address; a socket whose bind fails is destroyed, so only bound sockets
  // are kept.
  if (udp_socket_bind(socket, nullptr, port, discover_request_received, s) != udp_bind_ok) {
    udp_socket_destroy(socket);
    return nullptr;
  }
  return socket;
}

} // namespace

bool discover_server_start(discover_server* s, uint16_t port) {
  s->ipv4 = open_socket(s, socket_family_ipv4, port);
  if (s->ipv4) multicast_join(s->ipv4, discover_group_ipv4);
  s->ipv6 = open_socket(s, socket_family_ipv6, port);
  if (s->ipv6) {
    multicast_join(s->ipv6, discover_group_ipv6_link);
    multicast_join(s->ipv6, discover_group_ipv6_site);
  }
  return s->ipv4 || s->ipv6;
}

void discover_request_received(void* context, address source, uint16_t port, uint32_t scope, buffer* datagram) {
  auto* s = static_cast<discover_server*>(context);
  discover_reply_plan plans[discover_replies_max];
  size_t count = discover_request_read(buffer_cursor(datagram), buffer_remaining(datagram), plans);
  if (count == 0) return;
  address local;
  // The base URL must name a local address the requester can reach; a zero result means none was
  // found and nothing is sent.
  local_address_for(source, scope, &local);
  if (address_is_zero(local)) return;
  udp_socket* socket = address_is_ipv4(source) ? s->ipv4 : s->ipv6;
  if (!socket) return;
  const guid* storage_id = identity.storage_id_valid ? &identity.storage_id : nullptr;
  buffer* reply = buffer_create_size(discover_packet_capacity);
  if (!reply) return;
  uint8_t hops = discover_reply_hops(source);
  for (size_t i = 0; i < count; i++) {
    discover_packet p;
    if (!discover_reply_build(&p, &plans[i], local, identity.port, storage_id)) continue;
    // One buffer serves every reply: rewinding it and ending it at the cursor makes each send
    // carry only this packet's bytes.
    buffer_rewind(reply);
    buffer_put_bytes(reply, p.bytes, p.length);
    buffer_end_to_cursor(reply);
    udp_socket_send(socket, source, port, scope, hops, 0, reply);
  }
  buffer_free(reply);
}
