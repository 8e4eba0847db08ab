/*
 * Translates the DataPortableService messages to and from JSON through a single variant table.
 * Payloads with several values are described as fixed-size tuples of element codecs, so their
 * fields have positions and no names. Reading from text, reading from a parsed value and writing
 * share that table, and the content writer adds the result under "c".
 */
#include "libzandorix/ipc/records/portable_service.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using Bytes = json::Bytes;
using records::TupleCodec;
using records::ValueCodec;

using MouseCodec = TupleCodec<"a tuple of size 6", ValueCodec<Bytes>, ValueCodec<std::int32_t>,
                              ValueCodec<std::string>, ValueCodec<std::uint32_t>, ValueCodec<bool>,
                              ValueCodec<bool>>;
using PointerCodec = TupleCodec<"a tuple of size 2", ValueCodec<Bytes>, ValueCodec<std::int32_t>>;

using CountCodec = records::OptionalCodec<records::UsizeCodec>;

using E = DataPortableService;
// The indices follow the alternatives of E from 0 to 10 without a gap. Entry 4 is the only one
// with an optional payload, which is why it alone relaxes the rule for its content.
constexpr json::Variant<E> kVariants[] = {
    records::unit_variant<E, 0>(),
    records::unit_variant<E, 1>(),
    records::newtype_variant<E, 2, ValueCodec<std::string>>(),
    records::newtype_variant<E, 3, ValueCodec<bool>>(),
    records::newtype_variant<E, 4, CountCodec, json::ContentRule::Optional>(),
    records::newtype_variant<E, 5, MouseCodec>(),
    records::newtype_variant<E, 6, PointerCodec>(),
    records::newtype_variant<E, 7, ValueCodec<Bytes>>(),
    records::unit_variant<E, 8>(),
    records::unit_variant<E, 9>(),
    records::newtype_variant<E, 10, ValueCodec<bool>>(),
};
// A new name without a table entry fails here at compile time; the order of the entries is not
// checked.
static_assert(std::size(kVariants) == E::kNames.size());
constexpr json::TaggedEnum<E> kEnum{"DataPortableService",
                                    "adjacently tagged enum DataPortableService", kVariants,
                                    &records::alt_index<E>};

}  // namespace

json::ReadResult<DataPortableService> parse_portable_service_content(json::Reader& r) {
  return json::parse_tagged(kEnum, r);
}
json::ReadResult<DataPortableService> read_portable_service_content(json::Value&& v) {
  return json::read_tagged(kEnum, std::move(v));
}
void write_portable_service(json::Output& out, const DataPortableService& v) {
  json::write_tagged(kEnum, v, out);
}
void write_portable_service_content(json::ObjectWriter& message, const DataPortableService& v) {
  write_portable_service(message.key("c"), v);
}

}  // namespace libzandorix::ipc
