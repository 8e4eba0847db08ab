#include "qem_common/json/value.hpp"

namespace qem_common::json {

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    reset();
    kind_ = other.kind_;
    u_ = other.u_;
    other.release();
  }
  return *this;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::String:
      delete s_;
      break;
    case Kind::Array:
      delete a_;
      break;
    case Kind::Object:
      delete o_;
      break;
    default:
      break;
  }
}

Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::Bool;
  out.b_ = v;
  return out;
}

Value Value::from_u64(std::uint64_t v) {
  Value out;
  out.kind_ = Kind::U64;
  out.u_ = v;
  return out;
}

Value Value::from_i64(std::int64_t v) {
  Value out;
  out.kind_ = Kind::I64;
  out.i_ = v;
  return out;
}

Value Value::from_f64(double v) {
  Value out;
  out.kind_ = Kind::F64;
  out.f_ = v;
  return out;
}

Value Value::string(std::string s) {
  Value out;
  out.s_ = new std::string(std::move(s));
  out.kind_ = Kind::String;
  return out;
}

Value Value::array(Array items) {
  Value out;
  out.a_ = new Array(std::move(items));
  out.kind_ = Kind::Array;
  return out;
}

Value Value::object(Object members) {
  Value out;
  out.o_ = new Object(std::move(members));
  out.kind_ = Kind::Object;
  return out;
}

Unexpected Value::unexpected() const {
  switch (kind_) {
    case Kind::Null:
      return Unexpected::null();
    case Kind::Bool:
      return Unexpected::boolean(b_);
    case Kind::U64:
      return Unexpected::unsigned_int(u_);
    case Kind::I64:
      return Unexpected::signed_int(i_);
    case Kind::F64:
      return Unexpected::floating(f_);
    case Kind::String:
      return Unexpected::str(*s_);
    case Kind::Array:
      return Unexpected::seq();
    case Kind::Object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

Value Value::clone() const {
  switch (kind_) {
    case Kind::String:
      return string(*s_);
    case Kind::Array: {
      Array items;
      items.reserve(a_->size());
      for (const auto& v : *a_) items.push_back(v.clone());
      return array(std::move(items));
    }
    case Kind::Object: {
      Object members;
      members.reserve(o_->size());
      for (const auto& m : *o_) members.push_back(Member{m.key, m.value.clone()});
      return object(std::move(members));
    }
    default: {
      Value out;
      out.kind_ = kind_;
      out.u_ = u_;
      return out;
    }
  }
}

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return b_ == other.b_;
    case Kind::U64:
      return u_ == other.u_;
    case Kind::I64:
      return i_ == other.i_;
    case Kind::F64:
      return f_ == other.f_;
    case Kind::String:
      return *s_ == *other.s_;
    case Kind::Array:
      return *a_ == *other.a_;
    case Kind::Object:
      return *o_ == *other.o_;
  }
  return false;
}

}  // namespace qem_common::json
