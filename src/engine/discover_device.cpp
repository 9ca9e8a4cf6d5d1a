/*
 * Turns discover reply datagrams into device records and keeps the ordered device list that sweeps
 * build. discover_reply_read checks the packet, walks its items into a fresh device with one
 * address, and applies the acceptance rules. discover_devices_merge then either folds the result
 * into the listed device with the same id and StorageID, or inserts it in order. Each accepted
 * reply marks what it touched as seen. discover_devices_sweep_end is the only place those marks
 * are cleared: it drops whatever went unseen and settles the surviving addresses, so a merge
 * always counts towards the sweep that is running.
 */
#include "engine/discover_device.h"

#include <strings.h>

#include <cstring>

#include "core/list.h"
#include "core/memory.h"
#include "engine/discover_packet.h"
#include "net/local_address.h"
#include "net/socket.h"
#include "net/url.h"

uint8_t discover_address_preference(address host) {
  // the same ranking the local address list uses: loopback, then public IPv4,
  // private IPv4, global, unique-local and link-local IPv6, IPv4 link-local
  return address_precedence(host);
}

// Devices that send no StorageID all share the zero GUID, so tuners are told apart by device id
// alone; equal on both keys means the same device to discover_devices_merge.
int discover_device_compare(const discover_device* a, const discover_device* b) {
  if (a->device_id != b->device_id) return a->device_id < b->device_id ? -1 : 1;
  return guid_compare(&a->storage_id, &b->storage_id);
}

int discover_address_compare(const discover_address* a, const discover_address* b) {
  if (a->preference != b->preference) return a->preference < b->preference ? -1 : 1;
  // strcmp's sign is folded to −1, 0 or 1; a 0 here makes address_merge replace the listed record.
  int order = strcmp(a->base_url, b->base_url);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

void discover_address_free(discover_address* a) {
  if (!a) return;
  tracked_free(a->base_url);
  tracked_free(a->lineup_url);
  tracked_free(a);
}

// The address records go through list_clear before the device itself is released.
void discover_device_free(discover_device* device) {
  if (!device) return;
  list_clear(&device->addresses, discover_address_free);
  tracked_free(device->device_auth);
  tracked_free(device);
}

// ---- reading a reply -----------------------------------------------------------------

namespace {

// Replace *slot by a terminated copy of the item's value. False when out of memory.
bool copy_text(char** slot, const discover_item* item) {
  // One byte more than the value, because item values in the datagram carry no terminator; the
  // length is at most 32767, so the sum cannot wrap.
  char* text = static_cast<char*>(tracked_alloc_raw(item->length + 1, pkg::dvr, discover_memory::text));
  if (!text) return false;
  memcpy(text, item->value, item->length);
  text[item->length] = 0;
  // The old text is released only after the new one exists, so a failed allocation leaves the slot
  // unchanged; a repeated tag keeps its last value.
  tracked_free(*slot);
  *slot = text;
  return true;
}

bool wanted_type(uint32_t type) { return type == discover_device_tuner || type == discover_device_storage; }

// What the items of a reply said, beyond what goes straight into the records.
struct reply_facts {
  bool wanted;
  bool has_storage_url;
  bool auth_too_long;
};

// Walk the items into the device and its address. False rejects the reply.
bool read_items(discover_reader* reader, discover_device* device, discover_address* a, reply_facts* facts) {
  discover_item item;
  for (;;) {
    switch (discover_reader_next(reader, &item)) {
    case discover_next::end: return true;
    case discover_next::malformed: return false;
    case discover_next::item: break;
    }
    switch (item.tag) {
    case discover_tag::device_type:
      if (item.length >= 4 && wanted_type(discover_item_u32(&item))) facts->wanted = true;
      break;
    case discover_tag::multi_type:
      for (size_t i = 0; i < item.length / 4; i++)
        if (wanted_type(discover_item_u32(&item, i))) facts->wanted = true;
      break;
    case discover_tag::device_id:
      if (item.length < 4) return false;
      device->device_id = discover_item_u32(&item);
      break;
    case discover_tag::lineup_url:
      if (!copy_text(&a->lineup_url, &item)) return false;
      break;
    case discover_tag::base_url:
      if (!copy_text(&a->base_url, &item)) return false;
      break;
    case discover_tag::device_auth:
      if (item.length > discover_auth_max) {
        facts->auth_too_long = true;
        // The fact is set before refusing, so discover_reply_read can report this case apart from
        // the silent ones.
        return false;
      }
      if (!copy_text(&device->device_auth, &item)) return false;
      break;
    case discover_tag::storage_url: facts->has_storage_url = true; break;
    case discover_tag::storage_id: {
      char text[guid_text_length + 1];
      // The GUID text must be exactly that long; it is copied into a terminated buffer because
      // guid_parse reads a C string.
      if (item.length != guid_text_length) return false;
      memcpy(text, item.value, guid_text_length);
      text[guid_text_length] = 0;
      if (!guid_parse(&device->storage_id, text)) return false;
      break;
    }
    default: break;
    }
  }
}

// The base URL's host suits the scope the reply came with: a link-local IPv6
// host needs the interface, a link-local multicast host is always fine, any
// other host must come without one.
bool host_suits_scope(address host, uint32_t scope) {
  // A link-local multicast host is accepted whatever scope came with the reply.
  if (address_classify(host) == address_class::ipv6_link_multicast) return true;
  if (address_classify(host) == address_class::ipv6_link_local) return scope != 0;
  return scope == 0;
}

bool accepted(const discover_device* device, const discover_address* a, const reply_facts* facts, url* base) {
  if (!facts->wanted || !a->base_url) return false;
  if (!a->lineup_url && !facts->has_storage_url) return false;
  if (device->device_id == discover_device_id_wildcard) return false;
  bool has_storage_id = !guid_is_zero(&device->storage_id);
  if (a->lineup_url) {
    if (device->device_id == 0) return false;
    if (strncasecmp(a->lineup_url, a->base_url, strlen(a->base_url)) != 0) return false;
    if (facts->has_storage_url && !has_storage_id) return false;
  } else if (!has_storage_id) {
    return false;
  }
  // On success `base` holds the parsed host, which discover_reply_read ranks for the preference.
  return url_parse_absolute(base, a->base_url) && host_suits_scope(base->addr, a->scope);
}

} // namespace

discover_device* discover_reply_read(const uint8_t* datagram, size_t size, uint32_t scope) {
  return discover_reply_read(datagram, size, scope, nullptr);
}

discover_device* discover_reply_read(const uint8_t* datagram, size_t size, uint32_t scope, discover_refusal* why) {
  discover_refusal ignored;
  if (!why) why = &ignored;
  *why = discover_refusal::unread;
  uint16_t type;
  discover_reader reader;
  // The CRC and type are checked before anything is allocated, so a bad datagram costs no memory.
  if (!discover_packet_open(datagram, size, &type, &reader) || type != discover_type_reply) return nullptr;
  auto* device = tracked_new<discover_device>(pkg::dvr, discover_memory::device);
  auto* a = tracked_new<discover_address>(pkg::dvr, discover_memory::device);
  if (!device || !a) {
    // Either allocation may have succeeded alone, so both are released.
    tracked_free(device);
    tracked_free(a);
    *why = discover_refusal::memory;
    return nullptr;
  }
  // Seen from the start, so the device, and the address it brings into the list, survive the end
  // of the sweep that is running.
  device->seen = true;
  a->seen = true;
  a->scope = scope;
  // Linked before the items are read, so discover_device_free releases the address on every
  // refusal below.
  device->addresses = a;
  reply_facts facts{};
  url base;
  if (!read_items(&reader, device, a, &facts) || !accepted(device, a, &facts, &base)) {
    if (facts.auth_too_long) *why = discover_refusal::auth_too_long;
    discover_device_free(device);
    return nullptr;
  }
  a->preference = discover_address_preference(base.addr);
  *why = discover_refusal::none;
  return device;
}

// ---- the list ---------------------------------------------------------------------------

namespace {

// Put `added` at its place among the addresses (after the settled ones); one
// of equal preference and base URL is replaced (freed), keeping its place.
// False, and nothing changed, when it would be one more address than a device
// may have.
bool address_merge(discover_address** list, discover_address* added) {
  discover_address** link = list;
  discover_address** place = nullptr;
  size_t count = 0;
  // Settled addresses are passed over as insertion points, so a new address never lands ahead of
  // them. With settled preference 3 then unsettled 5, an added preference 2 goes between them. A
  // match replaces the old record in place and keeps its settled flag, even when the list is at
  // the cap.
  for (; *link; link = &(*link)->next, count++) {
    int order = discover_address_compare(*link, added);
    if (order == 0) {
      discover_address* old = *link;
      added->next = old->next;
      added->settled = old->settled;
      *link = added;
      discover_address_free(old);
      return true;
    }
    if (order > 0 && !place && !(*link)->settled) place = link;
  }
  if (count >= discover_addresses_max) return false;
  if (!place) place = link;
  added->next = *place;
  *place = added;
  return true;
}

} // namespace

// The walk does not stop at the insertion point, so `count` ends as the full list length that the
// cap is checked against.
discover_merge discover_devices_merge(discover_device** list, discover_device* added) {
  discover_device** link = list;
  discover_device** place = nullptr;
  size_t count = 0;
  for (; *link; link = &(*link)->next, count++) {
    int order = discover_device_compare(*link, added);
    if (order > 0) {
      // the place is found; the walk goes on only to count (the list is capped)
      if (!place) place = link;
      continue;
    }
    if (order < 0) continue;
    discover_device* existing = *link;
    // Unlinked from `added` so freeing `added` below leaves it alone; it is released separately
    // when the listed device's addresses are full.
    discover_address* a = list_pop_front(&added->addresses);
    if (a && !address_merge(&existing->addresses, a)) {
      discover_address_free(a);
      discover_device_free(added);
      return discover_merge::addresses_full;
    }
    existing->seen = true;
    // The listed device takes the new auth even when it is nullptr; nulling it in `added` keeps
    // discover_device_free from releasing it.
    tracked_free(existing->device_auth);
    existing->device_auth = added->device_auth;
    added->device_auth = nullptr;
    discover_device_free(added);
    return discover_merge::updated;
  }
  if (count >= discover_devices_max) {
    discover_device_free(added);
    return discover_merge::list_full;
  }
  if (!place) place = link;
  added->next = *place;
  *place = added;
  return discover_merge::added;
}

// `link` advances only past kept devices. A removed one is unlinked and has `next` cleared before
// the hook sees it. Survivors lose their unseen addresses; the rest become settled, and all seen
// marks reset so the next sweep must see them again.
void discover_devices_sweep_end(discover_device** list, discover_device_function removed, void* context) {
  discover_device** link = list;
  while (discover_device* device = *link) {
    if (!device->seen) {
      *link = device->next;
      device->next = nullptr;
      if (removed) removed(context, device);
      discover_device_free(device);
      continue;
    }
    list_remove_if(
        &device->addresses, 0, [](discover_address* a, size_t, int) { return !a->seen; }, discover_address_free);
    for (discover_address* a = device->addresses; a; a = a->next) {
      a->seen = false;
      a->settled = true;
    }
    device->seen = false;
    link = &device->next;
  }
}

void discover_devices_clear(discover_device** list, discover_device_function removed, void* context) {
  while (discover_device* device = list_pop_front(list)) {
    if (removed) removed(context, device);
    discover_device_free(device);
  }
}

bool discover_devices_have_auth(const discover_device* list) {
  for (; list; list = list->next)
    if (list->device_auth) return true;
  return false;
}
