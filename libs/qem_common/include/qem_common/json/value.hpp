#pragma once

// The buffered content: one JSON value held as a tree until its reader is known
// (a content member that came before its tag). Numbers keep the kind the reader
// gave them (unsigned, signed or floating point), objects keep their members in
// document order, repeated keys included. A tree is consumed by the reader that
// converts it; it can be moved, not copied (clone() makes a deep copy on purpose).

#include <cstdint>
#include <string>
#include <vector>

#include "qem_common/json/error.hpp"

namespace qem_common::json {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept : kind_(Kind::Null), u_(0) {}
  ~Value() {
    if (kind_ >= Kind::String) destroy();
  }
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.release(); }
  Value& operator=(Value&& other) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  static Value null() { return Value(); }
  static Value boolean(bool v);
  static Value from_u64(std::uint64_t v);
  // A negative value; non-negative integers are always U64.
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors for the kind the caller has checked.
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  std::int64_t as_i64() const { return i_; }
  double as_f64() const { return f_; }
  std::string& as_string() { return *s_; }
  const std::string& as_string() const { return *s_; }
  Array& as_array() { return *a_; }
  const Array& as_array() const { return *a_; }
  Object& as_object() { return *o_; }
  const Object& as_object() const { return *o_; }

  // What this value is, for an error message (valid while the value lives).
  Unexpected unexpected() const;

  Value clone() const;
  bool operator==(const Value& other) const;

 private:
  void reset() noexcept {
    if (kind_ >= Kind::String) destroy();
    release();
  }
  void destroy() noexcept;
  void release() noexcept {
    kind_ = Kind::Null;
    u_ = 0;
  }
  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
    std::string* s_;
    Array* a_;
    Object* o_;
  };
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

}  // namespace qem_common::json
