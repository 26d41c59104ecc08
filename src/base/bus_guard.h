// Reads from a file mapping that survive the file shrinking under them.
//
// When another program truncates a mapped file, touching a vanished page
// raises SIGBUS, which kills the process. While a BusGuard lives, a SIGBUS
// raised by the guarding thread at an address inside its guarded range is
// absorbed instead: the handler sets the guard's flag and maps zero pages over
// the rest of the range, so the faulting instruction resumes and the read in
// progress finishes on zeros. The caller checks the flag afterwards and
// reports the failure. Nothing jumps out of the interrupted code, so C++
// destructors run and the state of zstd, the digest or the interpreter's copy
// stays consistent. Any other SIGBUS goes to the handler that was installed
// before ours; when that was the default one it is put back and the signal
// takes its usual course.
//
// Thread-safe and re-entrant: guards are kept per thread, innermost first,
// and a fault is matched against the faulting thread's guards only. The
// handler is installed on first use, and again by the next guard after
// another handler replaced it (that one then gets the faults no guard takes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qs {

class BusGuard {
 public:
  // Guards this thread's reads of [begin, begin + length) until destroyed.
  // The range must lie within one mapping the caller owns, whose pages past a
  // fault may be replaced by zeros. `faulted` is set once a page of the range
  // has vanished and is never cleared; it may be shared by guards of several
  // threads over the same mapping.
  BusGuard(const void* begin, size_t length, std::atomic<bool>* faulted) noexcept;
  ~BusGuard();
  BusGuard(const BusGuard&) = delete;
  BusGuard& operator=(const BusGuard&) = delete;

  // For the signal handler.
  bool covers(uintptr_t address) const { return address >= begin_ && address < end_; }
  bool absorb_fault(uintptr_t address) const noexcept;
  const BusGuard* outer() const { return outer_; }

 private:
  uintptr_t begin_;
  uintptr_t end_;
  std::atomic<bool>* faulted_;
  const BusGuard* outer_;
};

}  // namespace qs
