#pragma once
// Secret material (keys, IVs, handshake secrets, scalars) lives in
// SecretBytes: its storage is wiped before it is released or reused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velt::base {

void secure_zero(void* p, std::size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : data_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // An explicit copy, so copies of secrets are visible in the code.
  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<std::uint8_t> span() { return data_; }
  std::span<const std::uint8_t> span() const { return data_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Zeroes the contents and releases them.
  void wipe() {
    if (!data_.empty()) secure_zero(data_.data(), data_.size());
    data_.clear();
    data_.shrink_to_fit();
  }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace velt::base
