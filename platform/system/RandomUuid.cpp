#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Uuid.h"

namespace velto::platform {

Uuid Uuid::random() {
  Bytes bytes;
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // getrandom only fails this way before the kernel's pool exists; nothing runs that early.
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

}  // namespace velto::platform
