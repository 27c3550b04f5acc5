#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"

namespace velto::platform {

// Code-signing services for tests: a table of processes by audit token, each with the facts the
// real services would find, and a count of every call. Thread-safe.
class FakeCodeSigning : public CodeSigning {
 public:
  // What the services know about the process behind one token.
  struct Process {
    bool hasCode = true;
    bool validSignature = true;
    bool vendorSigned = false;  // satisfies "anchor apple"
    bool hasStaticCode = true;
    bool hasSigningInformation = true;
    // The Info.plist; nothing for a plain tool without one.
    std::optional<std::map<std::string, PlistValue, std::less<>>> infoPList;

    // A validly signed application with this bundle identifier.
    static Process application(std::string bundleIdentifier, bool vendorSigned = false);
  };

  struct Calls {
    std::size_t guestCode = 0;
    std::size_t requirement = 0;
    std::size_t checkValidity = 0;
    std::size_t staticCode = 0;
    std::size_t signingInformation = 0;
    std::size_t total() const {
      return guestCode + requirement + checkValidity + staticCode + signingInformation;
    }
  };

  // A token of 32 bytes, all of them `seed`'s bytes in turn, for tests that need many tokens.
  static std::vector<std::uint8_t> token(std::uint32_t seed);

  void setProcess(std::vector<std::uint8_t> auditToken, Process process);
  void setRequirementCompiles(bool compiles);

  Calls calls() const;

  std::shared_ptr<const GuestCode> guestCode(std::span<const std::uint8_t> auditToken) override;
  std::shared_ptr<const CodeRequirement> requirement(std::string_view text) override;
  bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) override;
  std::shared_ptr<const StaticCode> staticCode(const GuestCode& code) override;
  std::optional<SigningInformation> signingInformation(const StaticCode& code) override;

 private:
  mutable std::mutex lock_;  // guards every field below
  std::map<std::vector<std::uint8_t>, Process> processes_;
  bool requirementCompiles_ = true;
  Calls calls_;
};

}  // namespace velto::platform
