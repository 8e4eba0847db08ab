// Rendezvous messages: what reads, written and read again, is the same message, and
// writing is stable (the second write gives the bytes of the first).
#include "fuzz_check.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"

using qem_common::rendezvous::RendezvousMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = RendezvousMessage::merge_from({data, size});
  if (!message) return 0;
  auto written = message->write_to();
  FUZZ_CHECK(written.has_value(), "write_to failed on a message that was read");
  auto again = RendezvousMessage::merge_from(*written);
  FUZZ_CHECK(again.has_value(), "written message does not read");
  FUZZ_CHECK(*again == *message, "read, write, read changed the message");
  auto rewritten = again->write_to();
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "second write differs");
  return 0;
}
