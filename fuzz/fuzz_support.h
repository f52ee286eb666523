// What the fuzz targets share: a check that stops the process with a message,
// and a reader that turns the input bytes into choices.
//
// The targets are plain libFuzzer entry points (LLVMFuzzerInitialize and
// LLVMFuzzerTestOneInput) that build with gcc as well, so the regression
// replay in the normal suite runs the same code without libFuzzer.
#ifndef PZQUEUE_FUZZ_FUZZ_SUPPORT_H_
#define PZQUEUE_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Aborts with `what` when `condition` is false. An abort is a crash to
// libFuzzer, which then keeps the input; it fails the replay test as well.
#define PZFUZZ_CHECK(condition, what)                                 \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, \
                   __LINE__, #condition, std::string(what).c_str());  \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

namespace pzfuzz {

// Reads choices from the input, front to back. Past the end every read
// gives zero, so each input is a complete script.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ == size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to `max` raw bytes.
  std::string Bytes(size_t max) {
    size_t n = size_ - pos_ < max ? size_ - pos_ : max;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace pzfuzz

#endif  // PZQUEUE_FUZZ_FUZZ_SUPPORT_H_
