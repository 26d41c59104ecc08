// Owner of one memory mapping, shared by the reader's file mappings.
#pragma once

#include <cstddef>
#include <utility>

#include <sys/mman.h>

namespace qs {

// Unmaps its range on destruction or reset; munmap errors are not reported
// (the range is ours, so it cannot fail for a reason the caller could act on).
class UniqueMapping {
 public:
  UniqueMapping() = default;
  UniqueMapping(void* address, size_t length) : address_(address), length_(length) {}
  ~UniqueMapping() { reset(); }
  UniqueMapping(UniqueMapping&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(other.length_) {}
  UniqueMapping& operator=(UniqueMapping&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      length_ = other.length_;
    }
    return *this;
  }
  void* get() const { return address_; }
  size_t size() const { return length_; }
  void reset() {
    if (address_ != nullptr) ::munmap(address_, length_);
    address_ = nullptr;
  }

 private:
  void* address_ = nullptr;
  size_t length_ = 0;
};

}  // namespace qs
