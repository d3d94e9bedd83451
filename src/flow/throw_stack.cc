#include "flow/throw_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <typeinfo>

// Present (and then called by the hook) only when AddressSanitizer is linked in.
extern "C" void __asan_handle_no_return() __attribute__((weak));

namespace velmor::flow {
namespace {

// backtrace() reports a few frames inside the thrower's: the hook itself and,
// under a sanitizer, backtrace's interceptor. They are dropped when read.
constexpr int kExtraFrames = 4;

// One recorded throw.
struct throwRecord {
  const void* object;
  const std::type_info* type;
  const void* thrower;  // the hook's return address: the thrower's frame
  int count;
  void* frames[kMaxThrowFrames + kExtraFrames];
};

// A few records, so that a throw caught while another exception is being
// handled (inside a catch block or a destructor during unwinding) does not
// lose the outer exception's stack. Trivial types: no TLS guard on access.
constexpr unsigned kRecords = 4;
thread_local throwRecord t_records[kRecords];
thread_local unsigned t_next_record;

using cxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
std::atomic<cxaThrowFn> g_next_throw{nullptr};

// The __cxa_throw the hook hands over to: the sanitizer's interceptor or the
// C++ runtime's, whichever comes next in the symbol search order.
cxaThrowFn NextThrow() {
  cxaThrowFn next = g_next_throw.load(std::memory_order_acquire);
  if (next) return next;
  next = reinterpret_cast<cxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) {
    static constexpr std::string_view kMsg = "velmor flow: no __cxa_throw follows the throw hook\n";
    [[maybe_unused]] auto n = ::write(2, kMsg.data(), kMsg.size());
    std::abort();
  }
  g_next_throw.store(next, std::memory_order_release);
  return next;
}

// Resolves the real __cxa_throw and loads the unwinder backtrace() uses
// before the first throw, so that a throw (std::bad_alloc included) finds
// both ready.
[[gnu::constructor]] void PrepareThrowHook() {
  void* frame[1];
  backtrace(frame, 1);
  NextThrow();
}

// The frames from `first` (a return address of the wanted innermost frame)
// outwards, at most kMaxThrowFrames; all of them when `first` is not among
// the leading ones.
std::vector<void*> FramesFrom(void* const* frames, int count, const void* first) {
  int from = 0;
  for (int i = 0; i < count && i <= kExtraFrames; i++) {
    if (frames[i] == first) {
      from = i;
      break;
    }
  }
  int to = std::min(count, from + kMaxThrowFrames);
  return std::vector<void*>(frames + from, frames + to);
}

}  // namespace

std::vector<void*> ThrownFrames() {
  std::exception_ptr current = std::current_exception();
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!current || !type) return {};
  // An exception_ptr of libstdc++ and of libc++ is the address of the thrown
  // object, the one __cxa_throw was given (for a rethrown exception_ptr too).
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
  // Newest first: an address reused by a later exception belongs to the later one.
  for (unsigned i = 1; i <= kRecords; i++) {
    const throwRecord& r = t_records[(t_next_record - i) % kRecords];
    if (r.count > 0 && r.object == object && r.type == type) {
      return FramesFrom(r.frames, r.count, r.thrower);
    }
  }
  return {};
}

std::vector<void*> CurrentFrames(int skip) {
  constexpr int kMaxSkip = 8;
  skip = std::clamp(skip, 0, kMaxSkip);
  void* frames[kMaxThrowFrames + kExtraFrames + kMaxSkip];
  int n = backtrace(frames, kMaxThrowFrames + kExtraFrames + skip);
  std::vector<void*> out = FramesFrom(frames, n, __builtin_return_address(0));
  out.erase(out.begin(), out.begin() + std::min<std::size_t>(skip, out.size()));
  if (out.size() > kMaxThrowFrames) out.resize(kMaxThrowFrames);
  return out;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = (status == 0 && out) ? out : name;
  std::free(out);
  return s;
}

std::string SymbolizeFrames(const std::vector<void*>& frames, std::size_t max_bytes) {
  std::string out;
  for (std::size_t i = 0; i < frames.size() && out.size() < max_bytes; i++) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    // A return address may be the first byte after a call to a noreturn
    // function (a throw ends its function), which can already belong to the
    // next function; the byte before it is still inside the caller.
    Dl_info info{};
    if (pc == 0 || dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0) {
      out += fmt::format("#{} ? [{:#x}]\n", i, pc);
      continue;
    }
    std::string_view module = info.dli_fname ? info.dli_fname : "?";
    if (auto slash = module.rfind('/'); slash != std::string_view::npos) {
      module.remove_prefix(slash + 1);
    }
    auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_sname && info.dli_saddr) {
      auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
      out += fmt::format("#{} {}+{:#x} ({}+{:#x})\n", i, Demangle(info.dli_sname), pc - start,
                         module, pc - base);
    } else {
      out += fmt::format("#{} ? ({}+{:#x})\n", i, module, pc - base);
    }
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace velmor::flow

// The throw hook (see throw_stack.h), defined under another C++ name with the
// symbol name __cxa_throw: the compiler has its own idea of __cxa_throw's
// parameter types (GCC declares it with void* for the type), which a
// definition by that name would contradict. Not noexcept: the exception
// leaves through it. It must not throw itself, and records only addresses.
extern "C" [[noreturn]] void VelmorThrowHook(void* object, std::type_info* type,
                                             void (*destroy)(void*)) __asm__("__cxa_throw");
extern "C" void VelmorThrowHook(void* object, std::type_info* type, void (*destroy)(void*)) {
  using namespace velmor::flow;
  throwRecord& r = t_records[t_next_record++ % kRecords];
  r.count = 0;
  r.object = object;
  r.type = type;
  r.thrower = __builtin_return_address(0);
  r.count = backtrace(r.frames, kMaxThrowFrames + kExtraFrames);
  // What a sanitizer's own __cxa_throw interceptor does; harmless twice.
  if (__asan_handle_no_return) __asan_handle_no_return();
  NextThrow()(object, type, destroy);
  std::abort();  // the real __cxa_throw does not return
}
