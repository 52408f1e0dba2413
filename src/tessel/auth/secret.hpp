// Byte buffers and strings that hold secrets are wiped when they go away.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"

namespace tessel::auth {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. The empty test avoids handing it the data pointer of an empty range, which may be null.
inline void wipe(core::MutBytes bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}
// The bytes are cleansed before clear(), because clear() sets the size to zero and would leave the
// wipe nothing to cover.
inline void wipe(std::vector<std::uint8_t>& bytes) {
  wipe(core::MutBytes(bytes));
  bytes.clear();
}
inline void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// An owned secret byte string, wiped on destruction and on reassignment.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBytes(core::Bytes bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  // The vector's buffer changes hands, so no second copy of the secret remains in the source.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    // Without this test, assigning an object to itself would wipe the value it is about to copy.
    if (this != &other) {
      // The old secret goes first: the assignment may free the buffer or overwrite only part of
      // it.
      wipe(bytes_);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(bytes_); }

  core::Bytes bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// An owned secret text (a password), wiped on destruction.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  ~SecretString() { wipe(text_); }

  // The reference is valid only while this object lives and is not reassigned. A std::string
  // copied from it is outside the wiping done here.
  const std::string& expose() const { return text_; }

 private:
  std::string text_;
};

// A fixed-size secret (keys), wiped on destruction.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> value{};
  SecretArray() = default;
  explicit SecretArray(const std::array<std::uint8_t, N>& v) : value(v) {}
  SecretArray(const SecretArray&) = default;
  // Assignment overwrites all N bytes in place, so the old key needs no separate wipe. No move
  // operations are declared, so a "moved" key is copied and the source keeps its bytes until it is
  // destroyed.
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { OPENSSL_cleanse(value.data(), value.size()); }
  core::Bytes bytes() const { return value; }
};

}  // namespace tessel::auth
