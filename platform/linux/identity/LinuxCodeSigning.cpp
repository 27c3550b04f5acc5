/*
 * Turns a process token into an identity on Linux and decides whether that identity counts as the
 * vendor's. A token becomes an object holding the executable's path, device, inode and identifier,
 * taken from /proc while the process lives and otherwise from a recorded path. The later calls
 * take that object back and recognise it by its concrete type, so code objects of another class
 * are refused. The device and inode tie the steps together: they pick out our own programs and
 * show whether a path still leads to the same file.
 */
#include "platform/linux/identity/LinuxCodeSigning.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/identity/ProcessToken.h"

namespace velto::platform {

namespace {

// A running process's executable, as it was when the process was found.
class ExecutableCode final : public GuestCode, public StaticCode {
 public:
  ExecutableCode(std::string path, dev_t device, ino_t inode, std::string identifier)
      : path(std::move(path)), device(device), inode(inode), identifier(std::move(identifier)) {}

  const std::string path;  // canonical; of a deleted file, the path it had
  const dev_t device;
  const ino_t inode;
  const std::string identifier;
};

// Holds no data: its type alone tells checkValidity which rule to apply.
class VendorRequirement final : public CodeRequirement {};

std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> identities(
    const std::vector<LinuxCodeSigning::Program>& programs) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> result;
  for (const auto& program : programs) {
    struct stat info {};
    // stat follows links, so a program named through a symlink is keyed by the file it leads to.
    // If two entries reach one file, emplace keeps the first identifier.
    if (::stat(program.executable.c_str(), &info) == 0)
      result.emplace(std::pair{info.st_dev, info.st_ino}, program.identifier);
  }
  return result;
}

}  // namespace

LinuxCodeSigning::LinuxCodeSigning(std::vector<Program> ownPrograms,
                                   std::shared_ptr<PackageIndex> packages,
                                   RecordedPaths recordedPaths)
    : ownPrograms_(identities(ownPrograms)),
      packages_(std::move(packages)),
      recordedPaths_(std::move(recordedPaths)) {}

std::string LinuxCodeSigning::identifierOf(const std::string& path, dev_t device,
                                           ino_t inode) const {
  auto own = ownPrograms_.find({device, inode});
  return own != ownPrograms_.end() ? own->second : path;
}

std::shared_ptr<const GuestCode> LinuxCodeSigning::guestCode(
    std::span<const std::uint8_t> auditToken) {
  auto token = ProcessToken::fromBytes(auditToken);
  if (!token) return nullptr;
  std::string link = "/proc/" + std::to_string(token->pid) + "/exe";
  char target[4096];
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  struct stat info {};
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer is
  // treated as a path cut short. The stat goes through the /proc link and so reaches the running
  // file even after its name is gone.
  if (length <= 0 || length == static_cast<ssize_t>(sizeof target) ||
      ::stat(link.c_str(), &info) != 0)
    return recordedCode(*token);
  // The process must still be the one the token names, running the same file.
  if (!token->isCurrent()) return recordedCode(*token);
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel marks an unlinked executable in the link text: "/usr/bin/tool (deleted)" becomes
  // "/usr/bin/tool".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  std::string identifier = identifierOf(path, info.st_dev, info.st_ino);
  return std::make_shared<ExecutableCode>(path, info.st_dev, info.st_ino, identifier);
}

std::shared_ptr<const GuestCode> LinuxCodeSigning::recordedCode(const ProcessToken& token) const {
  if (!recordedPaths_ || token.executableInode == 0) return nullptr;
  auto path = recordedPaths_(token.executableDevice, token.executableInode);
  struct stat info {};
  // Another file may have taken the recorded path since, so it is accepted only while it leads to
  // the device and inode in the token.
  if (!path || ::stat(path->c_str(), &info) != 0 || info.st_dev != token.executableDevice ||
      info.st_ino != token.executableInode)
    return nullptr;
  return std::make_shared<ExecutableCode>(*path, info.st_dev, info.st_ino,
                                          identifierOf(*path, info.st_dev, info.st_ino));
}

std::shared_ptr<const CodeRequirement> LinuxCodeSigning::requirement(std::string_view text) {
  // The text must match exactly. Other text gives null, which checkValidity would read as no
  // requirement at all.
  if (text == kVendorRequirement) return std::make_shared<VendorRequirement>();
  return nullptr;
}

bool LinuxCodeSigning::checkValidity(const GuestCode& code, const CodeRequirement* requirement) {
  auto* executable = dynamic_cast<const ExecutableCode*>(&code);
  if (executable == nullptr) return false;
  // Without a requirement, being an executable found here is enough; the file is not looked at
  // again.
  if (requirement == nullptr) return true;
  if (dynamic_cast<const VendorRequirement*>(requirement) == nullptr) return false;
  // The file now at the path must be the one running, root's, and writable by nobody else.
  struct stat info {};
  if (::stat(executable->path.c_str(), &info) != 0) return false;
  // After an upgrade replaces the file, a process still running the old one fails here, as the
  // path now leads to a new inode.
  if (info.st_dev != executable->device || info.st_ino != executable->inode) return false;
  // Mode 0755 passes; 0775 fails on the group write bit.
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return packages_->owns(executable->path);
}

std::shared_ptr<const StaticCode> LinuxCodeSigning::staticCode(const GuestCode& code) {
  auto* executable = dynamic_cast<const ExecutableCode*>(&code);
  if (executable == nullptr) return nullptr;
  // One class serves as both guest and static code, so a copy carries over the same path, file and
  // identifier.
  return std::make_shared<ExecutableCode>(*executable);
}

std::optional<SigningInformation> LinuxCodeSigning::signingInformation(const StaticCode& code) {
  auto* executable = dynamic_cast<const ExecutableCode*>(&code);
  if (executable == nullptr) return std::nullopt;
  SigningInformation information;
  information.infoPList.emplace();
  information.infoPList->emplace("CFBundleIdentifier", executable->identifier);
  return information;
}

}  // namespace velto::platform
