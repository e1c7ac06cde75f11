// A buffer whose last byte sits right before an inaccessible page, so that
// code outside the sanitizer's reach (libyuv, swscale) faults on the first
// byte it reads or writes past the end.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (size + page - 1) / page;
    mapped_ = (pages + 1) * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped_ = 0;
      return;
    }
    base_ = static_cast<uint8_t*>(p);
    if (mprotect(base_ + pages * page, page, PROT_NONE) != 0) {
      munmap(base_, mapped_);
      base_ = nullptr;
      mapped_ = 0;
      return;
    }
    data_ = base_ + pages * page - size;
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  ~GuardedBuffer() {
    if (base_) munmap(base_, mapped_);
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }
  void fill(const uint8_t* from) { std::memcpy(data_, from, size_); }

 private:
  size_t size_;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};
