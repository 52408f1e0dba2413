/*
 * Implements the stored values, the keyed map around them and the printed text of both. Value
 * overwrites the bytes of a text before that text is replaced or destroyed, and PropertySet moves
 * values in and out of its map through that type. Printing runs through append_entry, which asks
 * is_secret_key before it looks at a value.
 */
#include "tessel/propertyset/propertyset.hpp"

#include <string.h>  // explicit_bzero

#include <array>
#include <ostream>

namespace tessel::propertyset {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A JSON-like quoted form, so that keys with spaces or odd bytes stay readable in logs.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, 0xC3 would be negative and pass the < 0x20 test; as unsigned it is 195
    // and is copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_entry(std::string& out, std::string_view key, const Value& value) {
  append_quoted(out, key);
  out += ": ";
  // The key is tested first, so neither the type nor the content of a secret reaches the output.
  if (is_secret_key(key)) {
    out += "<redacted>";
  } else if (const auto i = value.as_int()) {
    out += std::to_string(*i);
  } else {
    append_quoted(out, *value.as_text());
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 3> secrets = {"gatewaypassword", "ClearTextPassword",
                                                              "tessel_rdstillwaytoken"};
  for (const auto secret : secrets) {
    if (equal_ignoring_ascii_case(key, secret)) return true;
  }
  return false;
}

Value& Value::operator=(const Value& other) {
  // Without this test a self-assignment would wipe its own source. The wipe comes before the
  // assignment, which may free or reuse the old buffer.
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
  }
  return *this;
}

Value::~Value() { wipe(); }

void Value::wipe() noexcept {
  // Clears the capacity, not just the size, so bytes left from an earlier, longer text go too. The
  // string keeps its length and now holds zeros.
  if (auto* text = std::get_if<std::string>(&value_)) explicit_bzero(text->data(), text->capacity());
}

std::optional<std::int64_t> Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  return std::nullopt;
}

std::optional<std::string_view> Value::as_text() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return std::string_view(*text);
  return std::nullopt;
}

const Value* PropertySet::get(std::string_view key) const {
  const auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void PropertySet::insert(Key key, Value value) {
  const auto it = map_.find(key.view());
  if (it != map_.end()) {
    // The stored Key stays as first inserted: a later insert with a constant key does not change
    // an owned one.
    it->second = std::move(value);
  } else {
    map_.emplace(std::move(key), std::move(value));
  }
}

std::optional<Value> PropertySet::remove(std::string_view key) {
  const auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // Moved out first, because erase destroys the node that owns the value.
  std::optional<Value> removed(std::move(it->second));
  map_.erase(it);
  return removed;
}

void PropertySet::merge(const PropertySet& other) {
  for (const auto& [key, value] : other) insert(key, value);
}

std::string to_string(EntryView entry) {
  std::string out;
  append_entry(out, entry.key, entry.value);
  return out;
}

std::string to_string(const PropertySet& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : set) {
    if (!first) out += ", ";
    first = false;
    append_entry(out, key.view(), value);
  }
  out += '}';
  return out;
}

std::ostream& operator<<(std::ostream& out, const PropertySet& set) { return out << to_string(set); }

}  // namespace tessel::propertyset
