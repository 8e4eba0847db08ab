#pragma once

// The machine's network identity as the device ID reads it: the list of interface
// addresses with their link-layer (hardware) addresses, and the host name. Callers
// read them through `macsys::interfaces()`, so tests can stand in lists of their own.
//
// A link-layer entry is kept in the layout of the platform that produced it, so the
// selection rule can check exactly what that layout guarantees:
// - `LinkDl`: the macOS link-layer socket address (AF_LINK): its length, name length,
//   address length and the 12-byte data area that holds the name and then the address.
// - `LinkPacket`: the Linux packet socket address (AF_PACKET): the hardware address
//   length and up to 8 address bytes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "macsys/error.hpp"
#include "macsys/installable.hpp"

namespace macsys {

struct InterfaceAddress {
  enum class Kind : std::uint8_t { Other, LinkDl, LinkPacket };

  std::string name;
  Kind kind = Kind::Other;
  // LinkDl: sdl_len, sdl_nlen, sdl_alen. LinkPacket: addr_len is sll_halen; the
  // other two stay 0.
  std::uint8_t sa_len = 0;
  std::uint8_t name_len = 0;
  std::uint8_t addr_len = 0;
  // LinkDl: sdl_data (name bytes, then address bytes). LinkPacket: sll_addr in the
  // first 8 bytes.
  std::array<std::uint8_t, 12> data{};
};

class Interfaces {
 public:
  virtual ~Interfaces() = default;

  // The interface address list in the order the system gives it, or the reason it
  // could not be read.
  virtual Result<std::vector<InterfaceAddress>> addresses() const = 0;
  // The host name bytes as the system reports them (at most 255, up to the first
  // zero byte; not checked for UTF-8 here), or the reason it could not be read.
  virtual Result<std::string> host_name() const = 0;
};

// The operating system's facility (safe from any thread).
const Interfaces& system_interfaces();

// The facility in force: the system's unless a test installed another.
const Interfaces& interfaces();

// Installs `facility` (not owned; it must outlive its use), or the system's again for
// nullptr. Returns the one installed before.
const Interfaces* set_interfaces(const Interfaces* facility);

using ScopedInterfaces = ScopedFacility<const Interfaces, &set_interfaces>;

}  // namespace macsys
