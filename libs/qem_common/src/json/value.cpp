/*
 * Implements a JSON value whose root owns one heap block. The block holds a header, then the nodes
 * in depth-first order, a container being followed by its descendants, then the text of keys and
 * strings. Building and cloning first measure the slots and text bytes, then fill the block
 * through a Cursor that advances separately in the node part and the text part. Nodes inside the
 * block own nothing, so moving a filled one out copies it, while moving a root hands over the
 * pointer.
 */
#include "qem_common/json/value.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qem_common::json {

namespace {
constexpr std::align_val_t kBlockAlign{16};  // the alignment of Value::Block
}  // namespace

// ---- blocks ----------------------------------------------------------------------------

std::byte* Value::adopt_block(std::size_t slots, std::size_t chars) {
  const std::size_t bytes = sizeof(Block) + sizeof(Value) * slots + chars;
  auto* block = static_cast<Block*>(::operator new(bytes, kBlockAlign));
  block->bytes = bytes;
  block->count = 0;
  set_pointer(block);
  owner_ = true;
  return reinterpret_cast<std::byte*>(block) + sizeof(Block);
}

void Value::release_block() noexcept {
  Block* b = block();
  // The block keeps its own size for this moment: the wipe must cover header, nodes and text, and
  // the value itself does not remember how much was allocated.
  qem_common::wipe(b, b->bytes);
  ::operator delete(b, kBlockAlign);
  owner_ = false;
  kind_ = Kind::Null;
  short_size_ = 0;
  set_word(0);
}

Value::Cursor Value::cursor_of(std::byte* first, std::size_t slots, std::size_t chars) {
  Cursor c;
  c.slot = first;
  c.slot_end = first + sizeof(Value) * slots;
  c.text = reinterpret_cast<char*>(c.slot_end);
  c.text_end = c.text + chars;
  return c;
}

Value* Value::new_node(Cursor& c) {
  // The block was measured for exactly this tree; running past it would be a
  // fault of the measuring, never of the input.
  if (c.slot_end - c.slot < static_cast<std::ptrdiff_t>(sizeof(Value))) std::abort();
  auto* v = new (c.slot) Value();
  c.slot += sizeof(Value);
  return v;
}

ValueMember* Value::new_member(Cursor& c, std::string_view key) {
  // Both measuring passes count a member as two slots, so ValueMember has to be as large as two
  // Values.
  if (c.slot_end - c.slot < static_cast<std::ptrdiff_t>(sizeof(ValueMember))) std::abort();
  auto* m = new (c.slot) ValueMember{ValueKey(put_text(c, key)), Value()};
  c.slot += sizeof(ValueMember);
  return m;
}

std::string_view Value::put_text(Cursor& c, std::string_view s) {
  // Texts of frames (at most 1 GiB) always fit the 32-bit sizes of a node.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
  if (s.empty()) return {};
  if (static_cast<std::size_t>(c.text_end - c.text) < s.size()) std::abort();
  std::memcpy(c.text, s.data(), s.size());
  std::string_view out(c.text, s.size());
  c.text += s.size();
  return out;
}

void Value::put_string(Cursor& c, Value& node, std::string_view s) {
  node.kind_ = Kind::String;
  // A short length fits in short_size_. From kLongText on, that field holds kLongText as a mark
  // and the real length goes into the four bytes just before the text. The pointer is taken after
  // them, so it addresses the text in both cases. The length is written with memcpy because the
  // text part has no alignment.
  if (s.size() >= kLongText) {
    if (c.text_end - c.text < 4) std::abort();
    const auto n = static_cast<std::uint32_t>(s.size());
    std::memcpy(c.text, &n, sizeof n);
    c.text += sizeof n;
    node.short_size_ = kLongText;
  } else {
    node.short_size_ = static_cast<std::uint16_t>(s.size());
  }
  const char* at = c.text;
  put_text(c, s);
  node.set_pointer(at);
}

// ---- moves -----------------------------------------------------------------------------

void Value::take(Value&& other) {
  const bool refers = kind_has_children(other.kind_) || other.kind_ == Kind::String;
  if (refers && !other.owner_ && other.count() != 0) {
    // A node inside a tree cannot leave it (its descendants or its text stay
    // there): copy it into a block of its own, and leave the tree as it was.
    Value copy = other.clone();
    take(std::move(copy));
    return;
  }
  // This value must own no block here, as its fields are overwritten without a release; the
  // callers start from a fresh null value.
  kind_ = other.kind_;
  short_size_ = other.short_size_;
  set_word(other.word());
  owner_ = other.owner_;
  if (refers && !owner_) {  // empty: no text, no descendants
    short_size_ = 0;
    set_word(0);
  }
  // What is left behind is null; inside a tree that takes no more room than an
  // empty container or a scalar did.
  other.owner_ = false;
  other.kind_ = Kind::Null;
  other.short_size_ = 0;
  other.set_word(0);
}

// Can allocate, and therefore throw, when other is a filled node inside a tree and has to be
// cloned.
Value::Value(Value&& other) : Value() { take(std::move(other)); }

Value& Value::operator=(Value&& other) {
  if (this == &other) return *this;
  // `other` may live inside this value's own tree: take it before letting go.
  Value incoming;
  incoming.take(std::move(other));
  if (owner_) release_block();
  kind_ = incoming.kind_;
  short_size_ = incoming.short_size_;
  set_word(incoming.word());
  owner_ = incoming.owner_;
  // The block now belongs to this value; if incoming kept the ownership, it would be released a
  // second time.
  incoming.owner_ = false;
  return *this;
}

// ---- factories -------------------------------------------------------------------------

Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::Bool;
  out.w_[0] = v ? 1 : 0;
  return out;
}

Value Value::from_u64(std::uint64_t v) {
  Value out;
  out.kind_ = Kind::U64;
  out.set_word(v);
  return out;
}

Value Value::from_i64(std::int64_t v) {
  Value out;
  out.kind_ = Kind::I64;
  out.set_word(static_cast<std::uint64_t>(v));
  return out;
}

Value Value::from_f64(double v) {
  Value out;
  out.kind_ = Kind::F64;
  std::uint64_t w;
  std::memcpy(&w, &v, sizeof w);
  out.set_word(w);
  return out;
}

Value Value::string(std::string_view s) {
  if (s.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("JSON string too long");
  Value out;
  out.kind_ = Kind::String;
  if (s.empty()) return out;
  std::memcpy(out.adopt_block(0, s.size()), s.data(), s.size());
  // A string that stands alone keeps its length in the block header, unlike one inside a tree,
  // whose length is in short_size_ or in front of the text.
  out.block()->count = static_cast<std::uint32_t>(s.size());
  return out;
}

// ---- copies ----------------------------------------------------------------------------

void Value::measure_children(const Value& v, std::size_t& slots, std::size_t& chars) {
  // Counts the descendants of v but not v itself, in the units of Reader::measure_container(). For
  // ["ab",{"k":1}] that is 4 slots, two for the elements and two for the member, with 1 byte for k
  // and the room for ab.
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      ++slots;
      if (e.is_string()) chars += text_room(e.as_string().size());
      measure_children(e, slots, chars);
    }
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      slots += 2;
      chars += m.key.size();
      if (m.value.is_string()) chars += text_room(m.value.as_string().size());
      measure_children(m.value, slots, chars);
    }
  }
}

void Value::copy_node(const Value& src, Value& dst, Cursor& c) {
  if (src.is_string()) {
    put_string(c, dst, src.as_string());
    return;
  }
  dst.kind_ = src.kind_;
  if (!kind_has_children(src.kind_)) {
    dst.set_word(src.word());
    return;
  }
  std::byte* start = c.slot;
  copy_children(src, c);
  // The cursor has moved past the copied descendants, so its distance from start is their span in
  // slots, counted afresh for the new block.
  dst.set_in_tree_container(src.count(),
                            static_cast<std::uint64_t>(c.slot - start) / sizeof(Value));
}

void Value::copy_children(const Value& src, Cursor& c) {
  if (src.is_array()) {
    for (const auto& e : src.as_array()) copy_node(e, *new_node(c), c);
  } else if (src.is_object()) {
    for (const auto& m : src.as_object()) copy_node(m.value, new_member(c, m.key)->value, c);
  }
}

Value Value::clone() const {
  // A string has no slots to measure, so it takes the short way and gets a block with its text
  // alone.
  if (is_string()) return string(as_string());
  Value out;
  out.kind_ = kind_;
  // Scalars are complete with their word, and an empty container gets a zero word in place of
  // whatever the source node held.
  if (!kind_has_children(kind_) || count() == 0) {
    out.set_word(kind_has_children(kind_) ? 0 : word());
    return out;
  }
  std::size_t slots = 0, chars = 0;
  measure_children(*this, slots, chars);
  Cursor c = cursor_of(out.adopt_block(slots, chars), slots, chars);
  copy_children(*this, c);
  out.block()->count = count();
  return out;
}

// ---- inspection ------------------------------------------------------------------------

Unexpected Value::unexpected() const {
  switch (kind_) {
    case Kind::Null:
      return Unexpected::null();
    case Kind::Bool:
      return Unexpected::boolean(as_bool());
    case Kind::U64:
      return Unexpected::unsigned_int(as_u64());
    case Kind::I64:
      return Unexpected::signed_int(as_i64());
    case Kind::F64:
      return Unexpected::floating(as_f64());
    case Kind::String:
      return Unexpected::str(as_string());
    case Kind::Array:
      return Unexpected::seq();
    case Kind::Object:
      return Unexpected::map();
  }
  return Unexpected::null();
}

bool Value::operator==(const Value& other) const {
  // Kinds are compared before values, so the integer 1 and the double 1.0 are different.
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return as_bool() == other.as_bool();
    case Kind::U64:
      return as_u64() == other.as_u64();
    case Kind::I64:
      return as_i64() == other.as_i64();
    case Kind::F64:
      // Floating-point rules apply: NaN differs from itself, and 0.0 equals -0.0.
      return as_f64() == other.as_f64();
    case Kind::String:
      return as_string() == other.as_string();
    case Kind::Array: {
      if (count() != other.count()) return false;
      auto b = other.as_array().begin();
      for (const auto& e : as_array()) {
        if (!(e == *b)) return false;
        ++b;
      }
      return true;
    }
    case Kind::Object: {
      // Members are compared position by position in their stored order, with no lookup by key.
      // The equal counts make it sound to advance b without testing for its end.
      if (count() != other.count()) return false;
      auto b = other.as_object().begin();
      for (const auto& m : as_object()) {
        if (!(m == *b)) return false;
        ++b;
      }
      return true;
    }
  }
  return false;
}

}  // namespace qem_common::json
