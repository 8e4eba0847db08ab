#pragma once

// The buffered content: one JSON value held as a tree until its reader is known
// (a content member that came before its tag). Numbers keep the kind the reader
// gave them (unsigned, signed or floating point), objects keep their members in
// document order, repeated keys included.
//
// A tree is read-only and compact. The reader measures a value first and then
// builds it into one block: every node is 12 bytes, its descendants follow it in
// document order, a member is its key (12 bytes) followed by its value, and the
// texts sit at the end of the block. So a tree costs at most about six times its
// text (`0,` takes two bytes of text and one node), never a heap block per node.
// The block is wiped before it is freed: the buffered content of a message may
// hold keys and passwords.
//
// A `Value` returned by the reader (or made by the factories below) owns its
// block; the values reached through as_array() and as_object() live inside it and
// are valid while the owner lives. Moving an owner hands the block over; moving a
// value that lives inside a tree makes a deep copy that owns its own block.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "qem_common/json/error.hpp"
#include "qem_common/secret.hpp"

namespace qem_common::json {

class Reader;
class Value;
struct ValueMember;

// The key of a member inside a tree: a view of its unescaped text, packed to 12
// bytes like a node.
class ValueKey {
 public:
  ValueKey() = default;
  explicit ValueKey(std::string_view s) : size_(static_cast<std::uint32_t>(s.size())) {
    const char* p = s.data();
    std::memcpy(ptr_, &p, sizeof p);
  }
  std::string_view view() const {
    const char* p;
    std::memcpy(&p, ptr_, sizeof p);
    return {p, size_};
  }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const ValueKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ValueKey& a, const ValueKey& b) { return a.view() == b.view(); }

 private:
  std::uint32_t size_ = 0;
  std::uint32_t ptr_[2] = {0, 0};
};

namespace detail {

// Forward iteration over the elements or members of a tree node; `T` is Value or
// ValueMember. Each step passes over the previous entry's descendants.
template <class T>
class NodeIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  NodeIterator() = default;
  NodeIterator(std::byte* at, std::uint32_t index) : at_(at), index_(index) {}
  T& operator*() const;
  T* operator->() const { return &**this; }
  NodeIterator& operator++();
  NodeIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const NodeIterator& o) const { return index_ == o.index_; }

 private:
  std::byte* at_ = nullptr;
  std::uint32_t index_ = 0;
};

// The entries of a tree node, as a view of the node itself: the elements of an
// array (`T` is Value) or the members of an object (`T` is ValueMember), in
// document order.
template <class T>
class NodeView {
 public:
  using iterator = NodeIterator<T>;
  using const_iterator = NodeIterator<const T>;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  // Walks from the first entry: meant for the few leading elements of a tuple.
  T& operator[](std::size_t i);
  const T& operator[](std::size_t i) const;

 protected:
  NodeView() = default;
  ~NodeView() = default;
};

}  // namespace detail

// The elements of an array node (as_array()).
using ValueItems = detail::NodeView<Value>;
// The members of an object node (as_object()).
using ValueMembers = detail::NodeView<ValueMember>;

class Value : public ValueItems, public ValueMembers {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
  using Member = ValueMember;
  using Array = ValueItems;
  using Object = ValueMembers;

  Value() noexcept : kind_(Kind::Null), owner_(false), short_size_(0), w_{0, 0} {}
  ~Value() {
    if (owner_) release_block();
  }
  Value(Value&& other);
  Value& operator=(Value&& other);
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  static Value null() { return Value(); }
  static Value boolean(bool v);
  static Value from_u64(std::uint64_t v);
  // A negative value; non-negative integers are always U64.
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);
  static Value string(std::string_view s);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors for the kind the caller has checked.
  bool as_bool() const { return w_[0] != 0; }
  std::uint64_t as_u64() const { return word(); }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(word()); }
  double as_f64() const {
    double d;
    const std::uint64_t w = word();
    std::memcpy(&d, &w, sizeof d);
    return d;
  }
  // Valid while the tree lives.
  std::string_view as_string() const { return {chars(), count()}; }
  Array& as_array() { return *this; }
  const Array& as_array() const { return *this; }
  Object& as_object() { return *this; }
  const Object& as_object() const { return *this; }

  // What this value is, for an error message (valid while the value lives).
  Unexpected unexpected() const;

  Value clone() const;
  bool operator==(const Value& other) const;

 private:
  template <class T>
  friend class detail::NodeView;
  friend class Reader;
  template <class T>
  friend class detail::NodeIterator;

  // The head of an owned block; the nodes follow it, then the texts.
  struct alignas(16) Block {
    std::size_t bytes;
    std::uint32_t count;  // elements, members or text bytes of the owner
  };
  // A string inside a tree whose size does not fit short_size_ keeps it as four
  // bytes in front of its text.
  static constexpr std::uint16_t kLongText = 0xFFFF;
  static std::size_t text_room(std::size_t size) { return size + (size >= kLongText ? 4 : 0); }

  // The first element or member of a container, or the first text byte.
  std::byte* first_child() const {
    return owner_ ? reinterpret_cast<std::byte*>(pointer()) + sizeof(Block)
                  : reinterpret_cast<std::byte*>(const_cast<Value*>(this)) + sizeof(Value);
  }
  const char* chars() const {
    return owner_ ? reinterpret_cast<const char*>(pointer()) + sizeof(Block)
                  : static_cast<const char*>(pointer());
  }
  // The node slots that this node's descendants take inside a tree (a container
  // inside a tree keeps them in the low half of its payload, its count in the
  // high half).
  std::size_t span() const {
    return (kind_ == Kind::Array || kind_ == Kind::Object) ? (word() & 0xFFFFFFFFu) : 0;
  }
  // Elements or members of a container, bytes of a string.
  std::uint32_t count() const {
    if (owner_) return block()->count;
    switch (kind_) {
      case Kind::Array:
      case Kind::Object:
        return static_cast<std::uint32_t>(word() >> 32);
      case Kind::String: {
        if (short_size_ != kLongText) return short_size_;
        std::uint32_t n;
        std::memcpy(&n, static_cast<const char*>(pointer()) - 4, sizeof n);
        return n;
      }
      default:
        return 0;
    }
  }
  void set_in_tree_container(std::uint32_t count, std::uint64_t span) {
    set_word((std::uint64_t{count} << 32) | span);
  }
  // The 64-bit payload, kept in two 32-bit words so that a node packs to 12 bytes:
  // a number, a string's text, the slots of a container's descendants, or an
  // owner's block.
  std::uint64_t word() const {
    std::uint64_t w;
    std::memcpy(&w, w_, sizeof w);
    return w;
  }
  void set_word(std::uint64_t w) { std::memcpy(w_, &w, sizeof w); }
  void* pointer() const {
    void* p;
    std::memcpy(&p, w_, sizeof p);
    return p;
  }
  void set_pointer(const void* p) { std::memcpy(w_, &p, sizeof p); }
  Block* block() const { return static_cast<Block*>(pointer()); }
  static Value* node_at(std::byte* at);
  static ValueMember* member_at(std::byte* at);
  static std::byte* after_value(std::byte* at);
  static std::byte* after_member(std::byte* at);

  // Where the next node and the next text byte of a block being filled go.
  // The ends are the block's measured size; passing one is a broken invariant.
  struct Cursor {
    std::byte* slot = nullptr;
    std::byte* slot_end = nullptr;
    char* text = nullptr;
    char* text_end = nullptr;
  };
  // Cursor over the block of an owner made by adopt_block(slots, chars).
  static Cursor cursor_of(std::byte* first, std::size_t slots, std::size_t chars);
  static bool kind_has_children(Kind k) { return k == Kind::Array || k == Kind::Object; }

  // Makes this an owner of a block of `slots` nodes and `chars` text bytes; gives
  // the first node slot (the texts follow the slots).
  std::byte* adopt_block(std::size_t slots, std::size_t chars);
  void release_block() noexcept;
  void take(Value&& other);
  static Value* new_node(Cursor& c);
  static ValueMember* new_member(Cursor& c, std::string_view key);
  static std::string_view put_text(Cursor& c, std::string_view s);
  // Makes `node` a string inside the tree, its text put at the cursor.
  static void put_string(Cursor& c, Value& node, std::string_view s);
  static void measure_children(const Value& v, std::size_t& slots, std::size_t& chars);
  static void copy_node(const Value& src, Value& dst, Cursor& c);
  static void copy_children(const Value& src, Cursor& c);

  Kind kind_;
  bool owner_;
  // The size of a string inside a tree, or kLongText.
  std::uint16_t short_size_;
  std::uint32_t w_[2];
};

struct ValueMember {
  ValueKey key;
  Value value;
  bool operator==(const ValueMember& other) const {
    return key == other.key && value == other.value;
  }
};

static_assert(sizeof(Value) == 12, "one tree node is 12 bytes");
static_assert(sizeof(ValueKey) == 12 && sizeof(ValueMember) == 24,
              "a member is its key node and its value node");

// ---- inline navigation --------------------------------------------------------------

inline Value* Value::node_at(std::byte* at) { return std::launder(reinterpret_cast<Value*>(at)); }
inline ValueMember* Value::member_at(std::byte* at) {
  return std::launder(reinterpret_cast<ValueMember*>(at));
}
inline std::byte* Value::after_value(std::byte* at) {
  return at + sizeof(Value) * (1 + node_at(at)->span());
}
inline std::byte* Value::after_member(std::byte* at) {
  return at + sizeof(ValueKey) + sizeof(Value) * (1 + member_at(at)->value.span());
}

namespace detail {
template <class T>
T& NodeIterator<T>::operator*() const {
  if constexpr (std::is_same_v<std::remove_const_t<T>, Value>)
    return *Value::node_at(at_);
  else
    return *Value::member_at(at_);
}
template <class T>
NodeIterator<T>& NodeIterator<T>::operator++() {
  if constexpr (std::is_same_v<std::remove_const_t<T>, Value>)
    at_ = Value::after_value(at_);
  else
    at_ = Value::after_member(at_);
  ++index_;
  return *this;
}
}  // namespace detail

namespace detail {
template <class T>
std::size_t NodeView<T>::size() const {
  return static_cast<const Value*>(this)->count();
}
template <class T>
typename NodeView<T>::iterator NodeView<T>::begin() {
  return {static_cast<Value*>(this)->first_child(), 0};
}
template <class T>
typename NodeView<T>::iterator NodeView<T>::end() {
  return {nullptr, static_cast<std::uint32_t>(size())};
}
template <class T>
typename NodeView<T>::const_iterator NodeView<T>::begin() const {
  return {static_cast<const Value*>(this)->first_child(), 0};
}
template <class T>
typename NodeView<T>::const_iterator NodeView<T>::end() const {
  return {nullptr, static_cast<std::uint32_t>(size())};
}
template <class T>
T& NodeView<T>::operator[](std::size_t i) {
  auto it = begin();
  while (i--) ++it;
  return *it;
}
template <class T>
const T& NodeView<T>::operator[](std::size_t i) const {
  auto it = begin();
  while (i--) ++it;
  return *it;
}
}  // namespace detail

}  // namespace qem_common::json
