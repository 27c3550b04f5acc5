#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

// A UUID. random() makes version 4 UUIDs from the kernel's random source.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  static Uuid random();

  // The canonical 8-4-4-4-12 form with upper- or lower-case hexadecimal digits; nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Canonical form, upper case.
  std::string toString() const;

  const Bytes& bytes() const { return bytes_; }
  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace velto::platform

template <>
struct std::hash<velto::platform::Uuid> {
  std::size_t operator()(const velto::platform::Uuid& uuid) const noexcept {
    std::size_t h = 0;
    for (auto b : uuid.bytes()) h = h * 131 + b;
    return h;
  }
};
