#pragma once

// The signed key exchange with the rendezvous server: the server's first message
// offers its box key signed with its Ed25519 key; the client checks the signature
// against the key it knows, seals a fresh session key for the server, replies, and
// installs the key on the stream.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qem_common/error.hpp"
#include "qem_common/stream/stream.hpp"

namespace libzandorix::common {

// Deadline of each wait of the exchange, in milliseconds.
inline constexpr std::uint64_t kKeyExchangeTimeoutMs = 18000;
inline constexpr std::string_view kSignedParamsPrefix = "zxkx-params";

struct SignedKeyExchangeParams {
  std::vector<std::uint8_t> public_key;
  std::uint32_t version = 0;
};

struct SymmetricKeyMsg {
  std::array<std::uint8_t, 32> client_public_key{};
  std::array<std::uint8_t, 48> sealed_key{};
  std::array<std::uint8_t, 32> session_key{};  // secret: wipe after use
  ~SymmetricKeyMsg();
};

// The server public key text: option "key" (from this process's store when
// `local`, else over the main IPC endpoint), or the built-in key when empty.
boost::asio::awaitable<std::string> get_rendezvous_key(bool local);

// Nothing for no input, a wrong prefix or an undecodable record.
std::optional<SignedKeyExchangeParams> parse_signed_kx_params(
    std::optional<std::span<const std::uint8_t>> opened);

// A box key pair, a random session key and the session key sealed for
// `server_box_key` with the zero nonce. An error when sealing fails (for example a
// low-order key); the session key is then wiped.
qem_common::Result<SymmetricKeyMsg> create_symmetric_key_msg(
    std::span<const std::uint8_t, 32> server_box_key);

// Runs the exchange on `stream`: true when the key was installed, false when the
// server's first message was no key exchange (the connection stays plain).
boost::asio::awaitable<qem_common::Result<bool>> establish_secure_channel(
    qem_common::stream::Stream& stream, std::string server_key_base64, bool log_secured);

}  // namespace libzandorix::common
