// Destination and source buffers of the codec.
//
// Writer appends to a growable byte vector. Its remaining capacity is the
// largest length a buffer may have minus its current length; the largest
// length is the signed 64-bit maximum unless a test asks for less, so that
// the capacity checks every encoder performs before writing can be seen to
// work.
//
// Reader is a read position over contiguous bytes. A reader made over a
// shared Bytes buffer hands out slices of it (no copy) for record keys,
// values and raw batches; one made over a plain span copies them once.
// limited(n) gives a view of at most the next n bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "fluvio/codec/bytes.hpp"

namespace fluvio::codec {

// The big-endian integer at p (a signed one in two's complement), as the
// wire writes every fixed-size field and the length in front of each frame.
template <class T>
T load_be(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
  return static_cast<T>(v);
}

class Writer {
 public:
  static constexpr std::uint64_t kMaxLen = INT64_MAX;

  explicit Writer(std::vector<std::uint8_t>& out, std::uint64_t max_len = kMaxLen)
      : out_(&out), max_len_(max_len) {}

  std::uint64_t remaining() const { return out_->size() >= max_len_ ? 0 : max_len_ - out_->size(); }
  std::size_t size() const { return out_->size(); }
  std::vector<std::uint8_t>& bytes() { return *out_; }
  std::uint64_t max_len() const { return max_len_; }

  void put_u8(std::uint8_t b) { out_->push_back(b); }
  void put(const std::uint8_t* p, std::size_t n) { out_->insert(out_->end(), p, p + n); }
  void put(std::span<const std::uint8_t> s) { put(s.data(), s.size()); }
  template <class U>
  void put_be(U v) {
    static_assert(std::is_unsigned_v<U>);
    std::uint8_t b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      b[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
    }
    put(b, sizeof(U));
  }
  // Overwrites 4 bytes at pos (a length placeholder written earlier).
  void patch_be32(std::size_t pos, std::uint32_t v) {
    auto* p = out_->data() + pos;
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }

 private:
  std::vector<std::uint8_t>* out_;
  std::uint64_t max_len_;
};

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> bytes)
      : begin_(bytes.data()), pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  explicit Reader(const Bytes& shared)
      : begin_(shared.data()),
        pos_(shared.data()),
        end_(shared.data() + shared.size()),
        shared_(&shared) {}
  // The reader keeps a pointer to the shared buffer: it must outlive it.
  explicit Reader(const Bytes&& shared) = delete;

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  // Bytes consumed since this reader (or view) was made.
  std::size_t position() const { return static_cast<std::size_t>(pos_ - begin_); }
  const std::uint8_t* cursor() const { return pos_; }
  std::span<const std::uint8_t> rest() const { return {pos_, remaining()}; }

  std::uint8_t peek_u8() const { return *pos_; }
  std::uint8_t get_u8() { return *pos_++; }
  // Precondition for the getters below: remaining() >= the size read.
  template <class U>
  U get_be() {
    static_assert(std::is_unsigned_v<U>);
    const U v = load_be<U>(pos_);
    pos_ += sizeof(U);
    return v;
  }
  template <class U>
  U peek_be() const {
    return load_be<U>(pos_);
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    std::span<const std::uint8_t> s{pos_, n};
    pos_ += n;
    return s;
  }
  // The next n bytes as a shared buffer: a slice of the source when it is
  // shared, otherwise a copy sized by n.
  Bytes take_shared(std::size_t n) {
    Bytes b = shared_ ? shared_->slice_ref(pos_, n) : Bytes::copy_from(std::span{pos_, n});
    pos_ += n;
    return b;
  }
  void advance(std::size_t n) { pos_ += n; }
  // The shared buffer this reader hands out slices of, or nullptr: for a
  // decoder that walks the bytes with a pointer of its own and advances the
  // reader once it is done.
  const Bytes* shared() const { return shared_; }

  // A view of at most the next n bytes; the caller advances this reader by
  // the view's position() once done with it.
  Reader limited(std::size_t n) const {
    Reader r = *this;
    r.begin_ = pos_;
    if (n < remaining()) r.end_ = pos_ + n;
    return r;
  }

 private:
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  const Bytes* shared_ = nullptr;
};

}  // namespace fluvio::codec
