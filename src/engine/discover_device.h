// The device list of discovery: every tuner and record engine that answered,
// ordered by device id and StorageID, each with its addresses, the preferred
// address first. Also the checks that turn one reply datagram into a device.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/address.h"
#include "core/guid.h"

// This engine is no tuner: it has no device id of its own (0), so it answers
// device-id requests only when they ask every device.
constexpr uint32_t discover_own_device_id = 0;

// Tracked-memory types (package 254).
namespace discover_memory {
constexpr uint8_t device = 1;  // devices and address records
constexpr uint8_t text = 2;    // their URL and authentication texts
}

// One address a device answered from (package 254, type 1).
struct discover_address {
  discover_address* next;
  uint32_t scope;        // interface of an IPv6 link-local source, else 0
  char* base_url;        // "http://<address>:<port>"
  char* lineup_url;      // a tuner's lineup URL, or nullptr
  uint8_t preference;    // lower is preferred (see discover_address_preference)
  bool seen;             // answered in the current sweep
};

// One device (package 254, type 1).
struct discover_device {
  discover_device* next;
  discover_address* addresses; // preference ascending, then base URL; the first is preferred
  guid storage_id;             // all zero for a device without one (tuners)
  uint32_t device_id;          // 0 when the device sent none (record engines)
  char* device_auth;           // a tuner's authentication text, or nullptr
  bool announced;              // the device-added hook has been called
  bool seen;                   // answered in the current sweep
};

// Called for each device that leaves the list, before it is freed.
using discover_device_function = void (*)(void* context, discover_device* device);

// Preference of a base URL's host address: ::1 0, IPv4 loopback 1, IPv4
// public 2, IPv4 private 3, IPv6 global 4, unique local 5, IPv6 link-local 6,
// IPv4 link-local 7, anything else (a host name included) 255.
uint8_t discover_address_preference(address host);

// List order: device id ascending, then StorageID (first group, the two 16-bit
// groups, then the last 8 bytes). −1, 0 or 1.
int discover_device_compare(const discover_device* a, const discover_device* b);
// Address order: preference ascending, then base URL bytewise. −1, 0 or 1.
int discover_address_compare(const discover_address* a, const discover_address* b);

// Free one address record or one device with its addresses (not unlinked here).
void discover_address_free(discover_address* a);
void discover_device_free(discover_device* device);

// ---- turning a reply into a device --------------------------------------------

// Read a discover reply from `datagram` that arrived from a source with
// `scope` (its interface for an IPv6 link-local source, else 0). Returns a new
// device (seen) with its one address (seen, scope, preference), or nullptr when
// the datagram is malformed, not a reply, of no wanted type, fails an
// acceptance rule, or memory is short. Nothing is logged.
discover_device* discover_reply_read(const uint8_t* datagram, size_t size, uint32_t scope);

// ---- the list (world lock held) ---------------------------------------------------

// Merge a device read from a reply. A device with the same id and StorageID
// already listed is marked seen, takes the new device's authentication (none
// when it sent none) and the new address (replacing one of equal preference and
// base URL); `added` is then freed. Otherwise `added` is inserted in order.
// Returns the listed device.
discover_device* discover_devices_merge(discover_device** list, discover_device* added);

// The end of a sweep: a device not seen is unlinked, passed to `removed`
// (may be nullptr) and freed; of the others, addresses not seen are freed and
// the seen marks of the device and its addresses are cleared.
void discover_devices_sweep_end(discover_device** list, discover_device_function removed, void* context);

// Unlink and free every device, passing each to `removed` first (may be nullptr).
void discover_devices_clear(discover_device** list, discover_device_function removed, void* context);

// True when some device has an authentication text.
bool discover_devices_have_auth(const discover_device* list);
