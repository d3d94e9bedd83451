/*
 * Builds an upload's identity text and turns it into one file name for the upload folder, escaping
 * bytes as "%XX" and shortening overlong results with a SHA-1 suffix. FilePaths derives both the
 * temporary path and the ".bit" path from that one name.
 */
#include "biz/upload_meta.h"

#include <fmt/format.h>

#include "biz/upload_io.h"

namespace velmor::biz {

namespace {

bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string UpFileMeta::Identify() const {
  return fmt::format("{}_{}_{}_{}", UserKey, Size, LastModified, Name);
}

std::pair<std::string, std::string> UpFileMeta::FilePaths(std::string_view tmp_dir) const {
  std::string tmp = fmt::format("{}/{}", tmp_dir, IdentityFileName(Identify()));
  std::string bit = tmp + ".bit";
  return {std::move(tmp), std::move(bit)};
}

std::string IdentityFileName(std::string_view identity) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(identity.size());
  for (unsigned char c : identity) {
    if (KeptAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Example: a space (0x20) becomes "%20"; the high nibble picks the first hex digit.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  if (out.size() <= kMaxEscapedNameLen) return out;

  // Keep a readable prefix of 150 bytes, backing off so no "%XX" is cut.
  std::size_t cut = 150;
  // The escaped text is longer than 200 bytes here, so indexes 148 and 149 exist. A '%' at either
  // one would start an escape that the resize cuts short.
  if (out[cut - 1] == '%') {
    cut -= 1;
  } else if (out[cut - 2] == '%') {
    cut -= 2;
  }
  out.resize(cut);
  out.push_back('+');
  out += Sha1Hex(identity);
  return out;
}

}  // namespace velmor::biz
