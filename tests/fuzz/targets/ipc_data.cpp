// IPC messages: a message that decodes, encoded and decoded again, is the same
// message and encodes to the same text.
#include "fuzz_check.hpp"
#include "libzandorix/ipc/data.hpp"

namespace ipc = libzandorix::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (!qem_common::json::is_valid_utf8(text)) return 0;  // the frame layer checks first
  auto message = ipc::decode_message(text);
  if (!message) return 0;
  qem_common::json::Output out;
  ipc::encode_message(*message, out);
  auto again = ipc::decode_message(out.view());
  FUZZ_CHECK(again.has_value(), "encoded message does not decode");
  FUZZ_CHECK(*again == *message, "decode, encode, decode changed the message");
  qem_common::json::Output out2;
  ipc::encode_message(*again, out2);
  FUZZ_CHECK(out2.view() == out.view(), "second encoding differs");
  return 0;
}
