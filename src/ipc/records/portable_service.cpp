#include "libzandorix/ipc/records/portable_service.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using Bytes = json::Bytes;
using records::CodecType;
using records::ValueCodec;

// A tuple written as an array of its elements, read from an array of exactly
// that many: a short array is "invalid length k", expected "a tuple of size n".
template <records::FixedText Expecting, class... Codecs>
struct TupleCodec {
  using T = std::tuple<CodecType<Codecs>...>;
  static constexpr std::size_t kSize = sizeof...(Codecs);

  template <std::size_t... I>
  static json::ReadStatus parse_at(std::size_t i, json::Reader& r, T& out,
                                   std::index_sequence<I...>) {
    json::ReadStatus status;
    ((i == I ? (void)(status = [&]() -> json::ReadStatus {
       auto v = Codecs::parse(r);
       if (!v) return std::unexpected(std::move(v.error()));
       std::get<I>(out) = std::move(*v);
       return {};
     }())
             : (void)0),
     ...);
    return status;
  }
  template <std::size_t... I>
  static json::ReadStatus read_at(std::size_t i, json::Value&& v, T& out,
                                  std::index_sequence<I...>) {
    json::ReadStatus status;
    ((i == I ? (void)(status = [&]() -> json::ReadStatus {
       auto x = Codecs::read(std::move(v));
       if (!x) return std::unexpected(std::move(x.error()));
       std::get<I>(out) = std::move(*x);
       return {};
     }())
             : (void)0),
     ...);
    return status;
  }

  static json::ReadResult<T> parse(json::Reader& r) {
    T out;
    auto s = json::parse_tuple(r, kSize, Expecting.view(), Expecting.view(),
                               [&](std::size_t i, json::Reader& rr) {
                                 return parse_at(i, rr, out, std::index_sequence_for<Codecs...>());
                               });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static json::ReadResult<T> read(json::Value&& v) {
    T out;
    auto s = json::read_tuple(std::move(v), kSize, Expecting.view(), Expecting.view(),
                              [&](std::size_t i, json::Value&& e) {
                                return read_at(i, std::move(e), out,
                                               std::index_sequence_for<Codecs...>());
                              });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  static void write(json::Output& out, const T& v) {
    out.push_back('[');
    std::apply(
        [&](const auto&... e) {
          std::size_t n = 0;
          ((n++ ? out.push_back(',') : void(), Codecs::write(out, e)), ...);
        },
        v);
    out.push_back(']');
  }
};

using MouseCodec = TupleCodec<"a tuple of size 6", ValueCodec<Bytes>, ValueCodec<std::int32_t>,
                              ValueCodec<std::string>, ValueCodec<std::uint32_t>, ValueCodec<bool>,
                              ValueCodec<bool>>;
using PointerCodec = TupleCodec<"a tuple of size 2", ValueCodec<Bytes>, ValueCodec<std::int32_t>>;

struct CountCodec {
  static json::ReadResult<std::optional<std::uint64_t>> parse(json::Reader& r) {
    return json::parse_opt_usize(r);
  }
  static json::ReadResult<std::optional<std::uint64_t>> read(json::Value&& v) {
    return json::content_to_opt_usize(std::move(v));
  }
  static void write(json::Output& out, const std::optional<std::uint64_t>& v) {
    if (v)
      json::write_u64(out, *v);
    else
      json::write_null(out);
  }
};

using E = DataPortableService;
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
