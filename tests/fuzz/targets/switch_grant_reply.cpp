// Replies to the switch-grant registration: a verdict, written back in the
// server's own form, reads as the same verdict; whitespace after the value
// changes nothing.
#include <string>
#include <variant>

#include "fuzz_check.hpp"
#include "libzandorix/qems_http/switch_grant.hpp"

namespace {

using libzandorix::qems_http::sync::detail::read_switch_grant_reply;
using libzandorix::qems_http::sync::detail::SwitchGrantReply;

// Spells a verdict as the shortest JSON that carries it: a rejection at time 5 becomes
// {"accepted":false,"server_time":5}, while NoAccepted is the empty object, because the missing
// field is what marks that kind.
std::string written(const SwitchGrantReply& r) {
  switch (r.kind) {
    case SwitchGrantReply::Kind::Accepted: return R"({"accepted":true})";
    case SwitchGrantReply::Kind::RejectedWithTime:
      return R"({"accepted":false,"server_time":)" + std::to_string(r.server_time) + "}";
    case SwitchGrantReply::Kind::Rejected: return R"({"accepted":false})";
    case SwitchGrantReply::Kind::NoAccepted: return "{}";
  }
  return {};
}

// Compares the time for every kind, not just RejectedWithTime; the zero-time check in the fuzz
// entry keeps this fair, since written() drops the time of the other kinds.
bool same(const SwitchGrantReply& a, const SwitchGrantReply& b) {
  return a.kind == b.kind && a.server_time == b.server_time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto first = read_switch_grant_reply(text);
  const auto* verdict = std::get_if<SwitchGrantReply>(&first);
  if (!verdict) return 0;
  // A stray time on another kind would be lost in written() and surface below as a vaguer
  // mismatch, so it is caught here first.
  FUZZ_CHECK(verdict->kind == SwitchGrantReply::Kind::RejectedWithTime || verdict->server_time == 0,
             "a time taken from a reply that names none");

  const auto again = read_switch_grant_reply(written(*verdict));
  const auto* back = std::get_if<SwitchGrantReply>(&again);
  FUZZ_CHECK(back && same(*back, *verdict), "a written verdict reads as another");

  // Extends the fuzzer's own text, not the written form, so the whitespace follows whatever
  // spelling gave the verdict.
  const auto spaced = read_switch_grant_reply(std::string(text) + " \n");
  const auto* tolerant = std::get_if<SwitchGrantReply>(&spaced);
  FUZZ_CHECK(tolerant && same(*tolerant, *verdict), "whitespace after the value changed the verdict");
  return 0;
}
