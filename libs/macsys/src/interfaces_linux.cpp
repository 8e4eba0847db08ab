/*
 * Reads interface addresses with getifaddrs and the host name with gethostname. Link-layer entries
 * carry their hardware address, and entries of other families are returned with just the name
 * filled in.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "macsys/interfaces.hpp"

namespace macsys {

namespace {

// gethostname buffer: a host name has at most 255 bytes plus the terminator.
constexpr std::size_t kHostNameBufferBytes = 256;

class SystemInterfaces final : public Interfaces {
 public:
  Result<std::vector<InterfaceAddress>> addresses() const override {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return make_error(std::strerror(errno));
    std::vector<InterfaceAddress> result;
    for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      InterfaceAddress entry;
      entry.name = it->ifa_name ? it->ifa_name : "";
      // An interface may have no address, so the pointer is tested before its family is read.
      if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        entry.kind = InterfaceAddress::Kind::LinkPacket;
        entry.addr_len = ll->sll_halen;
        // Copies the full 8-byte field whatever the length is. Only the first addr_len bytes
        // count: an Ethernet address uses 6 of them.
        std::copy_n(ll->sll_addr, std::min<std::size_t>(sizeof ll->sll_addr, 8),
                    entry.data.begin());
      }
      result.push_back(std::move(entry));
    }
    // The entries hold copies, so the list can go before the result is returned.
    freeifaddrs(list);
    return result;
  }

  Result<std::string> host_name() const override {
    char buffer[kHostNameBufferBytes] = {};
    // The last byte is kept out of the call and stays zero, so even a name that fills the buffer
    // ends in a terminator.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return make_error(std::strerror(errno));
    return std::string(buffer, strnlen(buffer, sizeof buffer - 1));
  }
};

}  // namespace

const Interfaces& system_interfaces() {
  static auto* facility = new SystemInterfaces;
  return *facility;
}

}  // namespace macsys
