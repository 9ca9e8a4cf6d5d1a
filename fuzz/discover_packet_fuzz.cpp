// Fuzz target for discovery datagrams as both handlers read them: the reply
// reader of the client (acceptance rules, device list merge and sweep end) and
// the request reader of the server (reply plans, replies built and read back).
//
// Input layout: byte 0 holds flags (bit 0: put a correct CRC over the rest so
// the items are reached; bit 1: give the reply an IPv6 link-local scope), the
// rest is the datagram.
//
// Checked beyond the sanitizers: at most three replies are planned, each built
// reply is one the reply reader accepts, and every tracked block is given back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "engine/discover_device.h"
#include "engine/discover_server.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

discover_device* list = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<uint8_t> datagram(data + 1, data + size);
  if ((flags & 1) && datagram.size() >= 8) {
    // the length field as the datagram allows, and the CRC right
    size_t payload = datagram.size() - 8;
    datagram[2] = uint8_t(payload >> 8);
    datagram[3] = uint8_t(payload);
    uint32_t crc = discover_crc(datagram.data(), 4 + payload);
    for (int i = 0; i < 4; i++) datagram[4 + payload + i] = uint8_t(crc >> (8 * i));
  }
  uint64_t blocks = memory_block_count();

  // client: a reply, merged twice (a second answer of the same device), then
  // two sweep ends: seen marks cleared, then the device dropped
  uint32_t scope = (flags & 2) ? 3 : 0;
  if (discover_device* d = discover_reply_read(datagram.data(), datagram.size(), scope)) {
    check(d->addresses && d->addresses->base_url && !d->next && !d->addresses->next);
    discover_devices_merge(&list, d);
    if (discover_device* again = discover_reply_read(datagram.data(), datagram.size(), scope))
      discover_devices_merge(&list, again);
    check(list && !list->next && !list->addresses->next);
    discover_devices_sweep_end(&list, nullptr, nullptr);
    discover_devices_sweep_end(&list, nullptr, nullptr);
    check(list == nullptr);
  }

  // server: the plans of a request and the replies they make
  discover_reply_plan plans[discover_replies_max];
  size_t n = discover_request_read(datagram.data(), datagram.size(), plans);
  check(n <= discover_replies_max);
  guid id{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  for (size_t i = 0; i < n; i++) {
    discover_packet p;
    check(discover_reply_build(&p, &plans[i], address_from_ipv4(0x0A000001), 5004, &id));
    discover_device* d = discover_reply_read(p.bytes, p.length, 0);
    check(d != nullptr);
    discover_device_free(d);
  }
  check(memory_block_count() == blocks);
  return 0;
}
