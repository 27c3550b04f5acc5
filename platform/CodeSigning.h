#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// The system's code-signing services, as far as telling which application opened a flow needs
// them. Every operation may be slow (it reads signatures from disk) and is safe on any thread.
namespace velto::platform {

// The running code of one process. Opaque: only the service that made it reads it.
class GuestCode {
 public:
  virtual ~GuestCode() = default;
};

// The code on disk behind a guest code.
class StaticCode {
 public:
  virtual ~StaticCode() = default;
};

// A compiled code requirement (such as "anchor apple").
class CodeRequirement {
 public:
  virtual ~CodeRequirement() = default;
};

// A property-list value as identity reads it: text, or some other kind (number, date, array,
// dictionary, data), which it never looks into.
struct OtherPlistValue {};
using PlistValue = std::variant<std::string, OtherPlistValue>;

struct SigningInformation {
  // The signed Info.plist; nothing when the code has none, or it is not a dictionary with text
  // keys.
  std::optional<std::map<std::string, PlistValue, std::less<>>> infoPList;
};

class CodeSigning {
 public:
  virtual ~CodeSigning() = default;

  // The code of the process that the audit token names; nothing when there is none.
  virtual std::shared_ptr<const GuestCode> guestCode(std::span<const std::uint8_t> auditToken) = 0;

  // Compiles a requirement text; nothing when it does not compile.
  virtual std::shared_ptr<const CodeRequirement> requirement(std::string_view text) = 0;

  // Whether the code's signature is valid and, when a requirement is given, satisfies it.
  virtual bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) = 0;

  virtual std::shared_ptr<const StaticCode> staticCode(const GuestCode& code) = 0;

  // Nothing when the information cannot be read.
  virtual std::optional<SigningInformation> signingInformation(const StaticCode& code) = 0;
};

}  // namespace velto::platform
