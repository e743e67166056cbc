#include "net/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tamso {

void NetAddress::SetPort(uint16_t port) {
  if (Family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  else if (Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

std::string NetAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text,
              sizeof text);
  else if (Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text,
              sizeof text);
  return text;
}

namespace {

NetAddress FromAddrInfo(const addrinfo& a) {
  NetAddress address;
  const size_t n = std::min<size_t>(a.ai_addrlen, sizeof address.storage);
  std::memcpy(&address.storage, a.ai_addr, n);
  address.length = static_cast<socklen_t>(n);
  return address;
}

std::vector<NetAddress> StreamAddresses(const addrinfo* list) {
  std::vector<NetAddress> addresses;
  for (const addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_addr && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
      addresses.push_back(FromAddrInfo(*a));
  return addresses;
}

// glibc's getaddrinfo_a runs the ordinary resolver (hosts file, DNS, every
// NSS module, the sorting of gai.conf) on a thread of its own, so the answer
// is the one a blocking lookup would give. A lookup that has started cannot
// be stopped: the request is shared between the caller and the completion
// notice, and whichever lets go last frees it.
struct GaiRequest {
  std::atomic<int> holders{2};
  int event = -1;
  std::string name;
  addrinfo hints{};
  gaicb request{};
  sigevent notice{};

  void Release() {
    if (holders.fetch_sub(1) != 1) return;
    if (request.ar_result) freeaddrinfo(request.ar_result);
    if (event != -1) close(event);
    delete this;
  }
};

void LookupDone(sigval value) {
  auto* r = static_cast<GaiRequest*>(value.sival_ptr);
  const uint64_t one = 1;
  (void)!write(r->event, &one, sizeof one);
  r->Release();
}

class GaiLookup : public HostLookup {
 public:
  explicit GaiLookup(const std::string& name) : r_(new GaiRequest) {
    r_->event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r_->name = name;
    r_->hints.ai_family = AF_UNSPEC;
    r_->hints.ai_socktype = SOCK_STREAM;
    r_->request.ar_name = r_->name.c_str();
    r_->request.ar_request = &r_->hints;
    r_->notice.sigev_notify = SIGEV_THREAD;
    r_->notice.sigev_notify_function = LookupDone;
    r_->notice.sigev_value.sival_ptr = r_;
    gaicb* list[] = {&r_->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &r_->notice) != 0) {
      failed_ = true;
      r_->Release();  // no notice will come
    }
  }
  ~GaiLookup() override {
    // A request removed before it ran gets no notice.
    if (!failed_ && gai_cancel(&r_->request) == EAI_CANCELED) r_->Release();
    r_->Release();
  }
  bool Finished() override { return failed_ || gai_error(&r_->request) != EAI_INPROGRESS; }
  int WakeFd() const override { return r_->event; }
  std::vector<NetAddress> Addresses() override {
    if (failed_ || gai_error(&r_->request) != 0) return {};
    return StreamAddresses(r_->request.ar_result);
  }

 private:
  GaiRequest* r_;
  bool failed_ = false;
};

}  // namespace

std::string_view BareHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::optional<NetAddress> NumericAddress(std::string_view host) {
  const std::string bare(BareHost(host));
  if (bare.empty() || bare.find('\0') != std::string::npos) return std::nullopt;
  NetAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, bare.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    address.length = sizeof(sockaddr_in);
    return address;
  }
  // Through getaddrinfo for the scope of a link-local address ("fe80::1%eth0").
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::vector<NetAddress> addresses = StreamAddresses(found);
  freeaddrinfo(found);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

std::unique_ptr<HostLookup> StartHostLookup(const std::string& name) {
  return std::make_unique<GaiLookup>(name);
}

}  // namespace tamso
