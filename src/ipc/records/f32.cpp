#include "libzandorix/ipc/records/f32.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

// Layout thresholds of the decimal point position P (10^(P-1) <= |v| < 10^P):
// plain digits up to P = 13, a leading "0." down to P = -5, an exponent beyond.
constexpr int kMaxFixedPoint = 13;
constexpr int kMinFixedPoint = -5;

// 2^128 - 2^103: the smallest magnitude that rounds to infinity as a float.
constexpr double kF32Overflow = 340282356779733661637539395458142568448.0;

}  // namespace

std::size_t format_f32(float v, char (&buf)[kMaxF32Chars]) {
  if (std::isnan(v) || std::isinf(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  std::size_t n = 0;
  if (std::signbit(v)) buf[n++] = '-';
  if (v == 0) {
    std::memcpy(buf + n, "0.0", 3);
    return n + 3;
  }
  // The shortest round-trip digits in scientific form: "d[.ddd]e(+|-)XX".
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  char digits[9];
  int count = 0;
  const char* p = sci;
  for (; p != res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  // digits x 10^E with E = exp10 - (count - 1); the point sits after P digits.
  const int e = exp10 - (count - 1);
  const int point = count + e;
  auto put = [&](char c) { buf[n++] = c; };
  auto put_exponent = [&](int x) {
    auto r = std::to_chars(buf + n, buf + kMaxF32Chars, x);
    n = static_cast<std::size_t>(r.ptr - buf);
  };
  if (e >= 0 && point <= kMaxFixedPoint) {
    for (int i = 0; i < count; ++i) put(digits[i]);
    for (int i = 0; i < e; ++i) put('0');
    put('.');
    put('0');
  } else if (point >= 1 && point <= kMaxFixedPoint) {
    for (int i = 0; i < point; ++i) put(digits[i]);
    put('.');
    for (int i = point; i < count; ++i) put(digits[i]);
  } else if (point >= kMinFixedPoint && point <= 0) {
    put('0');
    put('.');
    for (int i = 0; i < -point; ++i) put('0');
    for (int i = 0; i < count; ++i) put(digits[i]);
  } else if (count == 1) {
    put(digits[0]);
    put('e');
    put_exponent(point - 1);
  } else {
    put(digits[0]);
    put('.');
    for (int i = 1; i < count; ++i) put(digits[i]);
    put('e');
    put_exponent(point - 1);
  }
  return n;
}

void write_f32(json::Output& out, float v) {
  char buf[kMaxF32Chars];
  std::size_t n = format_f32(v, buf);
  out.append(std::string_view(buf, n));
}

void write_f32_field(json::ObjectWriter& obj, std::string_view key, float v) {
  write_f32(obj.key(key), v);
}

float f32_from_f64(double d) {
  // Converting a double beyond the float range is undefined in C++; the
  // rounding rule says it becomes an infinity.
  if (std::fabs(d) >= kF32Overflow)
    return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                           : std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

namespace {

json::ReadResult<float> number_to_f32(const json::Number& n) {
  switch (n.kind) {
    // Straight from the integer, so that it is rounded once.
    case json::Number::Kind::U64:
      return static_cast<float>(n.u);
    case json::Number::Kind::I64:
      return static_cast<float>(n.i);
    case json::Number::Kind::F64:
      break;
  }
  // A number token beyond the double range is read as an infinity by the
  // reader; no JSON number stands for one.
  if (std::isinf(n.f)) return std::unexpected(json::custom_error("number out of range"));
  return f32_from_f64(n.f);
}

}  // namespace

json::ReadResult<float> parse_f32(json::Reader& r) {
  int c = r.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type_here("f32"));
  auto n = r.parse_number();
  if (!n) return std::unexpected(std::move(n.error()));
  auto f = number_to_f32(*n);
  if (!f) return r.fail(std::move(f.error()));
  return f;
}

json::ReadResult<float> content_to_f32(const json::Value& v) {
  json::Number n;
  switch (v.kind()) {
    case json::Value::Kind::U64:
      n.kind = json::Number::Kind::U64;
      n.u = v.as_u64();
      break;
    case json::Value::Kind::I64:
      n.kind = json::Number::Kind::I64;
      n.i = v.as_i64();
      break;
    case json::Value::Kind::F64:
      n.kind = json::Number::Kind::F64;
      n.f = v.as_f64();
      break;
    default:
      return std::unexpected(json::invalid_type(v.unexpected(), "f32"));
  }
  return number_to_f32(n);
}

json::ReadResult<std::optional<float>> parse_f32_element(json::Reader& r, bool& first) {
  auto more = r.next_element(first);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<float>();
  auto f = parse_f32(r);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<float>(*f);
}

}  // namespace libzandorix::ipc
