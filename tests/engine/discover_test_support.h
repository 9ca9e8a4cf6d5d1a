// Discovery datagrams for tests: a packet of any type from a list of items.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/discover_packet.h"

namespace discover_test {

struct item {
  uint8_t tag;
  std::string value;
};

inline item u32(uint8_t tag, uint32_t v) {
  return {tag, std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}};
}
inline item u32s(uint8_t tag, std::initializer_list<uint32_t> values) {
  std::string s;
  for (uint32_t v : values) s += u32(tag, v).value;
  return {tag, s};
}
inline item text(uint8_t tag, const std::string& v) { return {tag, v}; }

inline std::vector<uint8_t> packet(uint16_t type, const std::vector<item>& items) {
  discover_packet p;
  discover_packet_begin(&p, type);
  for (const item& i : items) discover_packet_put(&p, i.tag, i.value.data(), i.value.size());
  discover_packet_finish(&p);
  return {p.bytes, p.bytes + p.length};
}

constexpr const char* storage_id_text = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// A tuner's reply: type 1, id, base and lineup URLs, authentication.
inline std::vector<item> tuner(uint32_t id, const std::string& base, const std::string& auth = "auth") {
  return {u32(discover_tag::device_type, discover_device_tuner), u32(discover_tag::device_id, id),
          text(discover_tag::base_url, base), text(discover_tag::lineup_url, base + "/lineup.json"),
          text(discover_tag::device_auth, auth)};
}

// A record engine's reply: type 5, base and storage URLs, StorageID.
inline std::vector<item> engine(const std::string& base, const std::string& id = storage_id_text) {
  return {u32(discover_tag::device_type, discover_device_storage), text(discover_tag::base_url, base),
          text(discover_tag::storage_url, base + "/recorded_files.json"), text(discover_tag::storage_id, id)};
}

} // namespace discover_test
