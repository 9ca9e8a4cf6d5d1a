/*
 * Resolves one host name to one address on a worker thread and reports it back on the main thread.
 * A lookup starts with one reference held by its owner. Starting copies the host, adds a reference
 * for the running lookup and hands resolve and resolved to worker_run; resolve calls getaddrinfo
 * without the world lock and stores the first usable address. resolved drops the running reference
 * and calls the callback only if the owner still holds its own. While the host copy is set, a new
 * start is refused.
 */
#include "net/dns.h"

#include <sys/socket.h>

#include <cstring>

#include "core/dispatcher.h"
#include "core/memory.h"
#include "net/local_address.h"
#include "net/socket.h"

namespace {

constexpr uint8_t lookup_type = 6;
constexpr uint8_t host_type = 7;

void free_lookup(dns_lookup* lookup) {
  tracked_free(lookup->host);
  tracked_free(lookup);
}

// On a worker, without the world lock: the blocking lookup.
bool resolve(void* argument) {
  auto* lookup = static_cast<dns_lookup*>(argument);
  addrinfo hints{};
  // Any family other than DNS_FAMILY_IPV6 asks for IPv4; dns_lookup_start has already rejected
  // unknown families.
  hints.ai_family = lookup->family == DNS_FAMILY_IPV6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  // Set first, so a failed getaddrinfo reports the zero address.
  lookup->result = address_none;
  if (getaddrinfo(lookup->host, nullptr, &hints, &results) == 0) {
    lookup->result = dns_first_usable(results, lookup->family);
    freeaddrinfo(results);
  }
  return true;
}

// Back on the main thread under the world lock.
void resolved(void* argument) {
  auto* lookup = static_cast<dns_lookup*>(argument);
  // A count that falls to zero here means dns_lookup_release ran while the worker was busy, so the
  // context may be gone.
  if (--lookup->references == 0) return free_lookup(lookup);  // the owner let go: no callback
  tracked_free(lookup->host);
  // Cleared before the callback, so the callback may start this lookup again.
  lookup->host = nullptr;
  lookup->callback(lookup->context, lookup->family, lookup->result);
}

} // namespace

dns_lookup* dns_lookup_create() {
  auto* lookup = tracked_new<dns_lookup>(pkg::infra, lookup_type);
  if (lookup) lookup->references = 1;
  return lookup;
}

bool dns_lookup_start(dns_lookup* lookup, const char* host, uint32_t family, dns_callback callback, void* context) {
  // A host copy that is still set means a lookup is already running on this object.
  if (lookup->host || (family != DNS_FAMILY_IPV4 && family != DNS_FAMILY_IPV6)) return false;
  lookup->host = tracked_strdup(host, pkg::infra, host_type);
  if (!lookup->host) return false;
  lookup->family = family;
  lookup->callback = callback;
  lookup->context = context;
  lookup->result = address_none;
  // The running lookup's reference, dropped in resolved; if worker_run refuses the job, it is
  // taken back below and no callback follows.
  lookup->references++;
  if (worker_run(resolve, resolved, resolved, lookup)) return true;
  lookup->references--;
  tracked_free(lookup->host);
  lookup->host = nullptr;
  return false;
}

void dns_lookup_release(dns_lookup* lookup) {
  if (--lookup->references == 0) free_lookup(lookup);
}

address dns_first_usable(const addrinfo* results, uint32_t family) {
  int wanted = family == DNS_FAMILY_IPV6 ? AF_INET6 : AF_INET;
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    if (entry->ai_family != wanted || !entry->ai_addr) continue;
    address found = socket_address_read(entry->ai_addr, nullptr, nullptr);
    // an IPv4-mapped answer to an IPv6 question is not an IPv6 address
    if (family == DNS_FAMILY_IPV6 && address_is_ipv4(found)) continue;
    // Addresses that local_address_usable rejects are skipped, and the next entry in getaddrinfo's
    // order is tried.
    if (local_address_usable(found)) return found;
  }
  return address_none;
}
