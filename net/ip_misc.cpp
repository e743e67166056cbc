/*
 * Resolves a host name to one IPv4 address in network byte order, trying dotted text before the
 * resolver, and formats such an address back as dotted text.
 */
#include "net/ip_misc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tamso {

uint32_t LookupHost(std::string_view name) {
  if (name.empty()) return kNoAddress;
  const std::string host(name);
  // An embedded NUL would cut the C string short, so a different, shorter name would be resolved.
  if (host.find('\0') != std::string::npos) return kNoAddress;
  in_addr dotted{};
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) return dotted.s_addr;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return kNoAddress;
  uint32_t address = kNoAddress;
  // The first IPv4 entry wins; a list with none leaves kNoAddress.
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

std::string DottedAddress(uint32_t address) {
  const uint32_t h = ntohl(address);
  return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 0xFF) + "." +
         std::to_string((h >> 8) & 0xFF) + "." + std::to_string(h & 0xFF);
}

}  // namespace tamso
