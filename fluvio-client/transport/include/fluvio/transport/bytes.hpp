// Bytes: a shared, immutable slice of a received buffer. A response frame is
// handed from the connection's reader to its waiter as one of these, so the
// bytes are never copied between the socket and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fluvio::transport {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  static Bytes copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The bytes from offset on; shares the same owner.
  Bytes slice(std::size_t offset) const {
    return offset >= size_ ? Bytes(owner_, data_ + size_, 0)
                           : Bytes(owner_, data_ + offset, size_ - offset);
  }

 private:
  std::shared_ptr<const std::uint8_t[]> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace fluvio::transport
