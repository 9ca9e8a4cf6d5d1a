// Name lookup: one host name to one usable address of one family, resolved on a
// worker thread and reported back under the world lock.
#pragma once
#include <netdb.h>

#include <cstdint>

#include "core/address.h"

// Families, by their DNS record types: A and AAAA.
constexpr uint32_t DNS_FAMILY_IPV4 = 1;
constexpr uint32_t DNS_FAMILY_IPV6 = 28;

// callback(context, family, result): the zero address when nothing usable was
// found. Runs on the main thread under the world lock.
using dns_callback = void (*)(void* context, uint32_t family, address result);

// One lookup (tracked, package 128, type 6). The reference count is touched
// under the world lock only; the worker reads the host and family and writes
// the result while the lookup runs, and nothing else touches them meanwhile.
struct dns_lookup {
  uint32_t references;   // 1 at creation, +1 while a lookup runs
  char* host;            // copy (tracked, package 128, type 7) while running
  uint32_t family;
  dns_callback callback;
  void* context;
  address result;
};

// New lookup with one reference for the caller, or nullptr.
dns_lookup* dns_lookup_create();
// Resolve `host` for the family (DNS_FAMILY_IPV4 or DNS_FAMILY_IPV6) on a
// worker. False when a lookup is already running on it, the family is unknown,
// the host cannot be copied or the worker queue is full; then no callback
// follows. Otherwise the callback runs later, unless the owner released the
// lookup first. Under the world lock. A lookup may be started again once its
// callback has run.
bool dns_lookup_start(dns_lookup* lookup, const char* host, uint32_t family, dns_callback callback, void* context);
// Drop a reference; the last one frees the lookup. Under the world lock.
void dns_lookup_release(dns_lookup* lookup);

// The first usable address of the family among getaddrinfo results, in their
// order, or the zero address: IPv6 in 2000::/3, fc00::/7 or fe80::/10; IPv4
// with a first octet from 1 to 126 or 128 to 223.
address dns_first_usable(const addrinfo* results, uint32_t family);
