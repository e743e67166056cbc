#pragma once
// Socket addresses and a host-name lookup that does not block: the caller
// starts it, keeps its window alive and asks whether it has finished.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamso {

// One IPv4 or IPv6 socket address.
struct NetAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  void SetPort(uint16_t port);
  // "192.0.2.7" or "2001:db8::1".
  std::string Text() const;
};

// The address a literal names without asking the resolver: dotted IPv4, or
// IPv6 with or without square brackets. Anything else: nullopt.
std::optional<NetAddress> NumericAddress(std::string_view host);
// The host without the square brackets of an IPv6 literal.
std::string_view BareHost(std::string_view host);

// A lookup under way. Finished() becomes true once the resolver has answered;
// Addresses() then gives its addresses in the resolver's order (empty for an
// unknown name). Dropping an unfinished lookup abandons it.
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  virtual bool Finished() = 0;
  // A descriptor that turns readable when the lookup finishes, or -1.
  virtual int WakeFd() const = 0;
  virtual std::vector<NetAddress> Addresses() = 0;
};

using HostLookupStarter = std::function<std::unique_ptr<HostLookup>(const std::string& name)>;

// Asks the system's resolver (IPv6 and IPv4 stream addresses) in the
// background. Never null.
std::unique_ptr<HostLookup> StartHostLookup(const std::string& name);

}  // namespace tamso
