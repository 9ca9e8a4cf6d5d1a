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

// Bounds on what replies from the LAN can make us hold. A home or small office
// has a handful of tuners and record engines, a large installation a few
// dozen: 64 devices leaves room for any real LAN while a flood of forged
// replies can add no more than that, and every merge walks at most that many.
constexpr size_t discover_devices_max = 64;
// A device answers from each address it has towards each of ours: IPv4
// (private, link-local, loopback on this host) and IPv6 (global, unique local,
// link-local), on one or two interfaces; 16 covers that with room to spare.
constexpr size_t discover_addresses_max = 16;
// A device auth is a short token; one longer than this is no real tuner's, and
// a few of them would not fit the cloud request's URL.
constexpr size_t discover_auth_max = 128;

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
  bool settled;          // outlived a sweep's end: stays ahead of addresses first seen later
};

// One device (package 254, type 1). Its addresses: those that outlived a
// sweep's end first, in the order they had; then those first seen since, by
// preference and base URL. So a reply from a new address, forged or not, never
// takes the place of the address a device is known by; it moves up only once
// the older addresses stop answering.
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

// Why a reply was not read: the caller logs what is worth a line.
enum class discover_refusal : uint8_t {
  none = 0,
  unread,         // malformed, not a reply, of no wanted type, or failing a rule (no line)
  auth_too_long,  // a device auth longer than discover_auth_max
  memory,
};
// As above; *why tells why nullptr was returned (none when a device was).
discover_device* discover_reply_read(const uint8_t* datagram, size_t size, uint32_t scope, discover_refusal* why);

// ---- the list (world lock held) ---------------------------------------------------

// What a merge did with the device it was given.
enum class discover_merge : uint8_t {
  added,           // a new device, inserted in order
  updated,         // a listed device took the reply
  list_full,       // refused: discover_devices_max devices are listed
  addresses_full,  // refused: the listed device has discover_addresses_max other addresses
};

// Merge a device read from a reply (its one address). A device with the same
// id and StorageID already listed is marked seen, takes the new device's
// authentication (none when it sent none) and the new address (replacing one
// of equal preference and base URL); `added` is then freed. Otherwise `added`
// is inserted in order. A new address of a listed device goes after its
// settled ones. What is listed is never pushed out: a new device when
// the list is full, or a new address of a device that has the most it may,
// refuses the whole reply (`added` is freed, the listed device keeps its
// authentication and seen mark). At most discover_devices_max devices and
// discover_addresses_max addresses are walked.
discover_merge discover_devices_merge(discover_device** list, discover_device* added);

// The end of a sweep: a device not seen is unlinked, passed to `removed`
// (may be nullptr) and freed; of the others, addresses not seen are freed, the
// rest are settled, and the seen marks of the device and its addresses are cleared.
void discover_devices_sweep_end(discover_device** list, discover_device_function removed, void* context);

// Unlink and free every device, passing each to `removed` first (may be nullptr).
void discover_devices_clear(discover_device** list, discover_device_function removed, void* context);

// True when some device has an authentication text.
bool discover_devices_have_auth(const discover_device* list);
