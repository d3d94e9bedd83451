// Whether a host names this machine's loopback interface.
//
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace velmor::base {

// True for "localhost" (any letter case), 127.0.0.0/8, ::1 and
// ::ffff:127.x.y.z; an IPv6 address may stand in brackets. Names are not
// resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace velmor::base
