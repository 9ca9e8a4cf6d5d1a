// The discovery server: answers discover requests on UDP port 65001 so that
// clients and other engines find this engine as a storage device.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/buffer.h"
#include "core/guid.h"
#include "engine/discover_packet.h"

struct udp_socket;

// Multicast groups the server joins.
constexpr address discover_group_ipv4 = address_from_ipv4(0xEFFFFFFA); // 239.255.255.250
constexpr address discover_group_ipv6_link{0xFF02000000000000ull, 0x176}; // ff02::176
constexpr address discover_group_ipv6_site{0xFF05000000000000ull, 0x176}; // ff05::176

// One reply to send: its device type (tag 1; 0 for none) and whether it
// carries the multi-type list (tag 45 with type 5).
struct discover_reply_plan {
  uint32_t device_type;
  bool with_list;
};
constexpr size_t discover_replies_max = 3;

// Read a request and decide the replies, in sending order. Returns how many
// (0 when the datagram is malformed, not a request, or asks for something this
// engine is not: a device type other than 5 or the wildcard, a multi-type list
// without 5, a device id other than the wildcard and this engine's own).
size_t discover_request_read(const uint8_t* datagram, size_t size, discover_reply_plan out[discover_replies_max]);

// Build one reply into `p`: tag 1 (when the type is not 0), tag 45 (5), tag 2
// (own device id, when not 0), tag 42 "http://<local>:<port>", tag 44 (the
// StorageID, when `storage_id` is given), tag 40 the recorded_files.json URL.
// False when it did not fit.
bool discover_reply_build(discover_packet* p, const discover_reply_plan* plan, address local, uint16_t port,
                          const guid* storage_id);

// Hop limit of a reply: 3 to a public requester (IPv4 public unicast, IPv6
// 2000::/3), 64 to any other.
uint8_t discover_reply_hops(address requester);

// The server sockets; either may be nullptr when it could not be set up.
struct discover_server {
  udp_socket* ipv4;
  udp_socket* ipv6;
};

// ---- world lock held ---------------------------------------------------------------

discover_server* discover_server_main();
// Make the sockets: IPv4 with broadcast on the wildcard address and port
// 65001, joined to 239.255.255.250; IPv6 on port 65001 joined to ff02::176 and
// ff05::176. A socket that cannot be made or bound is left out. True when at
// least one exists.
bool discover_server_start(discover_server* s, uint16_t port = discover_port);
// The request handler (a udp_receive_callback with the server as context):
// reads the request and sends its replies to the source with the identity's
// port and StorageID, through the local address that reaches the requester.
void discover_request_received(void* context, address source, uint16_t port, uint32_t scope, buffer* datagram);
