// Property sets: the flat, .rdp-style view of a client configuration.
//
// A `PropertySet` maps key texts to a `Value`, a signed 64-bit integer or a text. Keys are matched
// exactly (byte for byte, so letter case counts) and the set iterates in byte order of its keys,
// a prefix before the longer key. Inserting under an existing key replaces the value.
//
// A set may hold secrets (passwords, tokens). Its printed forms (`fmt` and `operator<<`) show the
// value of every key for which `is_secret_key` holds as "<redacted>", and a text value wipes its
// bytes when it is dropped or replaced.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tessel::propertyset {

// True for the keys whose values are secrets: "gatewaypassword", "ClearTextPassword" and
// "tessel_rdstillwaytoken", compared without regard to ASCII letter case.
bool is_secret_key(std::string_view key);

// An integer (the .rdp type "i") or a text (the .rdp type "s").
class Value {
 public:
  static Value from_int(std::int64_t value) { return Value(value); }
  static Value from_text(std::string_view text) { return Value(std::string(text)); }
  // Booleans are stored as the integers 1 and 0.
  static Value from_bool(bool value) { return Value(std::int64_t{value ? 1 : 0}); }

  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_int() const { return std::holds_alternative<std::int64_t>(value_); }
  bool is_text() const { return std::holds_alternative<std::string>(value_); }
  std::optional<std::int64_t> as_int() const;
  // Points into this value: valid while the value is neither changed nor dropped.
  std::optional<std::string_view> as_text() const;

  bool operator==(const Value&) const = default;

 private:
  explicit Value(std::int64_t value) : value_(value) {}
  explicit Value(std::string text) : value_(std::move(text)) {}
  void wipe() noexcept;

  std::variant<std::int64_t, std::string> value_;
};

// A key text that is a compile-time constant (a string literal), so a `Key` can refer to it
// without a copy.
struct StaticKey {
  consteval StaticKey(const char* text) : text(text) {}  // NOLINT: implicit from a literal on purpose
  std::string_view text;
};

// A key of a set: a reference to a constant text or an owned copy. Both kinds compare by bytes.
class Key {
 public:
  static Key constant(StaticKey key) { return Key(key.text); }
  static Key owned(std::string_view text) { return Key(std::string(text)); }

  std::string_view view() const {
    return std::visit([](const auto& k) { return std::string_view(k); }, key_);
  }
  bool is_constant() const { return std::holds_alternative<std::string_view>(key_); }

  friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }

 private:
  explicit Key(std::string_view constant) : key_(constant) {}
  explicit Key(std::string owned) : key_(std::move(owned)) {}

  std::variant<std::string_view, std::string> key_;
};

// Orders keys byte by byte (char_traits<char> compares as unsigned char), also against plain texts.
struct KeyLess {
  using is_transparent = void;
  static std::string_view view(const Key& k) { return k.view(); }
  static std::string_view view(std::string_view s) { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) < view(b);
  }
};

class PropertySet {
 public:
  using Map = std::map<Key, Value, KeyLess>;
  using const_iterator = Map::const_iterator;

  // The value under `key`, or null. Valid until the entry is replaced or removed.
  const Value* get(std::string_view key) const;
  bool contains(std::string_view key) const { return map_.contains(key); }

  // Stores `value` under `key`, replacing and dropping any earlier value.
  void insert(Key key, Value value);
  // As above with an owned copy of the key text.
  void insert(std::string_view key, Value value) { insert(Key::owned(key), std::move(value)); }

  // Removes the entry of `key` and hands its value back.
  std::optional<Value> remove(std::string_view key);

  // Copies every entry of `other`, in key order, into this set; a key already present takes the
  // value of `other`. Constant keys stay references to their constants.
  void merge(const PropertySet& other);

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }

  bool operator==(const PropertySet&) const = default;

 private:
  Map map_;
};

// One entry as printed: the key and its value, masked when the key is secret.
struct EntryView {
  std::string_view key;
  const Value& value;
};

// The printed form of a set: {"key": 1, "other": "text", "ClearTextPassword": <redacted>}.
std::string to_string(const PropertySet& set);
std::string to_string(EntryView entry);
std::ostream& operator<<(std::ostream& out, const PropertySet& set);

}  // namespace tessel::propertyset

template <>
struct fmt::formatter<tessel::propertyset::PropertySet> : fmt::formatter<std::string_view> {
  auto format(const tessel::propertyset::PropertySet& set, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessel::propertyset::to_string(set), ctx);
  }
};

template <>
struct fmt::formatter<tessel::propertyset::EntryView> : fmt::formatter<std::string_view> {
  auto format(const tessel::propertyset::EntryView& entry, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tessel::propertyset::to_string(entry), ctx);
  }
};
