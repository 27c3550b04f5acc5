#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/linux/Backend.h"
#include "platform/linux/identity/PackageIndex.h"
#include "platform/linux/identity/ProcessToken.h"

namespace velto::platform {

// Code identity on Linux, where programs carry no signature. A process is identified when its
// executable can be read; its identifier (the bundle identifier of the rules) is the executable's
// canonical path. It counts as the platform vendor's ("anchor apple") when a distribution package
// ships that path and the file is owned by root and writable by nobody else. Our own programs are
// recognised by the device and inode of their executables, never by a name or path that another
// process could take, and get their fixed identifiers.
class LinuxCodeSigning final : public CodeSigning {
 public:
  static constexpr const char* kVendorRequirement = "anchor apple";

  struct Program {
    std::filesystem::path executable;
    std::string identifier;
  };

  // Where an executable was when one of its processes was last seen, by device and inode: for
  // the process of a token that has exited (or executed another file) since.
  using RecordedPaths =
      std::function<std::optional<std::string>(std::uint64_t device, std::uint64_t inode)>;

  // Executables that do not exist are left out.
  explicit LinuxCodeSigning(
      std::vector<Program> ownPrograms,
      std::shared_ptr<PackageIndex> packages = std::make_shared<PackageIndex>(),
      RecordedPaths recordedPaths = nullptr);

  std::shared_ptr<const GuestCode> guestCode(std::span<const std::uint8_t> auditToken) override;
  std::shared_ptr<const CodeRequirement> requirement(std::string_view text) override;
  bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) override;
  std::shared_ptr<const StaticCode> staticCode(const GuestCode& code) override;
  std::optional<SigningInformation> signingInformation(const StaticCode& code) override;

  // The identifier of an executable: its canonical path, or ours for our own programs.
  std::string identifierOf(const std::string& path, dev_t device, ino_t inode) const;

 private:
  const std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> ownPrograms_;
  // The code of a token whose process is gone, at the recorded path if that still names its file.
  std::shared_ptr<const GuestCode> recordedCode(const ProcessToken& token) const;

  const std::shared_ptr<PackageIndex> packages_;
  const RecordedPaths recordedPaths_;
};

}  // namespace velto::platform
