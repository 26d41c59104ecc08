#include "base/bus_guard.h"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace qs {

namespace {

// The handler ours displaced, which gets every fault no guard takes. Written
// under g_installing while ours is not in place, so before it can run.
struct sigaction g_previous;
uintptr_t g_page_mask;
std::atomic<bool> g_installed{false};
std::mutex g_installing;

// Initial-exec so that the handler reads it without the lazy allocation a
// first access from a loaded library could otherwise make.
thread_local const BusGuard* t_innermost __attribute__((tls_model("initial-exec"))) = nullptr;

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  const auto handler = g_previous.sa_handler;
  if (handler != SIG_DFL && handler != SIG_IGN) {
    handler(sig);
    return;
  }
  const bool sent = info->si_code <= 0;  // by kill() or the like, not a fault
  if (handler == SIG_IGN && sent) return;
  // The default action: a fault repeats when we return and now kills; a sent
  // signal is raised again (it is not blocked, see SA_NODEFER).
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  if (sent) ::raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (const BusGuard* g = t_innermost; g != nullptr; g = g->outer()) {
      if (!g->covers(address)) continue;
      if (g->absorb_fault(address)) {
        errno = saved_errno;
        return;
      }
      break;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

// Whether SIGBUS still goes to on_sigbus: a library loaded later (a framework's
// crash reporter, say) may have put its own handler over ours.
bool in_place() {
  struct sigaction current = {};
  ::sigaction(SIGBUS, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_sigbus;
}

// Puts ours in place, first or again; the handler found there becomes the one
// that other faults are passed on to.
void install() {
  const std::lock_guard<std::mutex> lock(g_installing);
  if (g_installed.load(std::memory_order_relaxed) && in_place()) return;
  g_page_mask = ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
  struct sigaction action = {};
  action.sa_sigaction = on_sigbus;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
  ::sigaction(SIGBUS, &action, &g_previous);
  g_installed.store(true, std::memory_order_release);
}

}  // namespace

BusGuard::BusGuard(const void* begin, size_t length, std::atomic<bool>* faulted) noexcept
    : begin_(reinterpret_cast<uintptr_t>(begin)),
      end_(begin_ + length),
      faulted_(faulted),
      outer_(t_innermost) {
  if (!g_installed.load(std::memory_order_acquire) || !in_place()) install();
  // The handler may run between any two instructions of this thread; it must
  // never see a half-built guard.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_innermost = this;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

BusGuard::~BusGuard() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_innermost = outer_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool BusGuard::absorb_fault(uintptr_t address) const noexcept {
  // The flag first: another thread that reads the zero pages afterwards,
  // without faulting, then still finds it set when it checks.
  faulted_->store(true);
  const uintptr_t page = address & g_page_mask;
  const uintptr_t end = (end_ + ~g_page_mask) & g_page_mask;
  void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return zeros != MAP_FAILED;
}

}  // namespace qs
