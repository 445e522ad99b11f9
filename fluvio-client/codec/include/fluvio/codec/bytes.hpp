// Bytes: an immutable byte buffer shared by reference counting. Copying or
// slicing one never copies the bytes, so record keys and values, raw record
// batches and frames can be handed around without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace fluvio::codec {

class Bytes {
 public:
  Bytes() = default;

  static Bytes copy_from(std::span<const std::uint8_t> bytes);
  static Bytes copy_from(std::string_view text) {
    return copy_from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Takes the vector over without copying its bytes.
  static Bytes from_vector(std::vector<std::uint8_t>&& bytes);
  // Bytes that `owner` keeps alive (and never changes while it is shared).
  static Bytes from_shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    Bytes b;
    b.owner_ = std::move(owner);
    b.data_ = bytes.data();
    b.size_ = bytes.size();
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view as_text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  // The bytes [offset, offset + len) of this buffer, sharing its storage;
  // the range must lie inside the buffer.
  Bytes slice(std::size_t offset, std::size_t len) const { return {owner_, data_ + offset, len}; }
  // A slice for a range given by pointers into this buffer.
  Bytes slice_ref(const std::uint8_t* p, std::size_t len) const {
    return slice(static_cast<std::size_t>(p - data_), len);
  }

  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  // Copy-constructs the owner: assigning one into a default-made Bytes costs
  // an out-of-line call for every key and value a batch is decoded into.
  Bytes(const std::shared_ptr<const void>& owner, const std::uint8_t* data, std::size_t size)
      : owner_(owner), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace fluvio::codec
