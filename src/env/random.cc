#include "env/random.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmor::env {
namespace {

constexpr std::string_view kAlphaNum =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";

base::Error FillRandom(unsigned char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::getrandom(buf, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read random source failed: {}", std::strerror(errno));
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Picks each character with an index drawn by rejection sampling: a random
// byte is used only when it falls below the largest multiple of the
// alphabet's size, so every index is equally likely.
std::pair<std::string, base::Error> RandomFrom(std::string_view alphabet, std::size_t n) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  std::vector<unsigned char> buf(n + 16);
  while (out.size() < n) {
    if (base::Error err = FillRandom(buf.data(), buf.size())) return {"", err};
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return {out, {}};
}

}  // namespace

std::pair<std::string, base::Error> NewKey() {
  uuid_t id;
  uuid_generate_time(id);
  if (uuid_type(id) != UUID_TYPE_DCE_TIME) {
    return {"", base::Errorf("generate uuid failed:{}", "not a time-based uuid")};
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return {std::string(text), {}};
}

std::pair<std::string, base::Error> GetRandomString(std::size_t n) {
  return RandomFrom(kAlphaNum, n);
}

std::pair<std::string, base::Error> GetRandomNumString(std::size_t n) {
  return RandomFrom(kDigits, n);
}

}  // namespace velmor::env
