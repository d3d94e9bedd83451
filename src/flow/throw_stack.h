// Where an exception was thrown: the flow engine's helper for crash reports.
//
// Linking velmor_flow puts a hook on __cxa_throw into the program (it
// interposes the C++ runtime's function for every throw of the process,
// including throws inside libstdc++): before handing over to the real
// __cxa_throw it records up to kMaxThrowFrames return addresses of the
// throwing thread into a small per-thread ring, keyed by the thrown object.
// Only addresses are recorded; names are looked up by SymbolizeFrames, which
// the engine calls in its catch handler.
//
// Composition with sanitizers: the hook reaches the next definition with
// dlsym(RTLD_NEXT), so under GCC's shared ASan runtime the throw still runs
// through ASan's own __cxa_throw interceptor; where a statically linked
// sanitizer runtime's weak interceptor is displaced by the hook (clang), the
// hook calls __asan_handle_no_return itself, which is all that interceptor
// does. TSan and UBSan do not intercept __cxa_throw.
//
// Thread-safety: the records are thread-local; every function may be called
// from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmor::flow {

// The most frames recorded per throw.
inline constexpr int kMaxThrowFrames = 64;

// Inside a catch handler: the frames recorded when the exception being
// handled was thrown on this thread, innermost (the throwing function) first.
// Empty when there is no record: the exception was thrown on another thread
// and rethrown here with std::rethrow_exception, or four newer throws on this
// thread have reused its record, or the throw did not pass through
// __cxa_throw (a foreign exception).
std::vector<void*> ThrownFrames();

// The frames of the calling thread's stack (at most kMaxThrowFrames),
// innermost first: the caller of CurrentFrames, then its caller, and so on;
// `skip` of them left out from the inside.
std::vector<void*> CurrentFrames(int skip = 0);

// One line per frame, "#i function+0xoffset (module+0xoffset)\n", with
// demangled C++ names; a frame whose function has no exported symbol shows
// "?" and its module offset (addr2line -f -C -e module offset names it).
// The text is cut to at most max_bytes.
std::string SymbolizeFrames(const std::vector<void*>& frames, std::size_t max_bytes);

// Demangles a C++ symbol name; answers the name itself when it is not one.
std::string Demangle(const char* name);

}  // namespace velmor::flow
