#pragma once

// 32-bit floats in JSON. The writer gives the shortest decimal digits that read
// back as the same float (the nearest such string, ties to an even last digit),
// laid out as "1.0", "0.1", "123456790.0", "0.00001", "1e13", "1.5e-7"; NaN and
// the infinities are written null, zeros as "0.0" and "-0.0". It formats into a
// fixed scratch area and never allocates. Readers take any JSON number and round
// it to the nearest float; what does not come out finite becomes an infinity.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qem_common/json/error.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

// A float never takes more than this many characters.
inline constexpr std::size_t kMaxF32Chars = 17;

// Formats `v` into `buf` and returns the number of characters written.
std::size_t format_f32(float v, char (&buf)[kMaxF32Chars]);
void write_f32(qem_common::json::Output& out, float v);
// "," unless the object has no member yet, the key, ":" and the float.
void write_f32_field(qem_common::json::ObjectWriter& obj, std::string_view key, float v);

// The float nearest to `d`, ties to even; magnitudes of 2^128 - 2^103 and more
// become an infinity of the same sign.
float f32_from_f64(double d);

// Any JSON number; anything else is the wrong type, expected "f32". A number
// beyond the 64-bit float range fails ("number out of range").
qem_common::json::ReadResult<float> parse_f32(qem_common::json::Reader& r);
qem_common::json::ReadResult<float> content_to_f32(const qem_common::json::Value& v);
// The next element of an open array as a float; none at ']'.
qem_common::json::ReadResult<std::optional<float>> parse_f32_element(qem_common::json::Reader& r,
                                                                     bool& first);

}  // namespace libzandorix::ipc
