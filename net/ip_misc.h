#pragma once
// Small socket helpers of the news client: host lookup and address text.
#include <cstdint>
#include <string>
#include <string_view>

namespace tamso {

// The "no address" value: all bits set.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// IPv4 address of a host in network byte order, or kNoAddress when the name is
// empty or cannot be resolved. A dotted address is taken as it stands, without
// asking the resolver.
uint32_t LookupHost(std::string_view name);

// An address in network byte order as dotted text, most significant byte first.
std::string DottedAddress(uint32_t address);

}  // namespace tamso
