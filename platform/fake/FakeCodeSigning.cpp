/*
 * Answers code-signing questions from a table of processes that a test fills. guestCode wraps a
 * copy of the entry for a token, staticCode copies it onward, and signingInformation reads the
 * property list from that copy. A handle thus keeps the facts it was made with, even if setProcess
 * replaces the entry later. Calls are counted before any check, so failed ones count too.
 */
#include "platform/fake/FakeCodeSigning.h"

#include <utility>

namespace velto::platform {
namespace {

struct FakeGuest : GuestCode {
  explicit FakeGuest(FakeCodeSigning::Process p) : process(std::move(p)) {}
  FakeCodeSigning::Process process;
};

struct FakeStatic : StaticCode {
  explicit FakeStatic(FakeCodeSigning::Process p) : process(std::move(p)) {}
  FakeCodeSigning::Process process;
};

struct FakeRequirement : CodeRequirement {
  std::string text;
};

}  // namespace

FakeCodeSigning::Process FakeCodeSigning::Process::application(std::string bundleIdentifier,
                                                               bool vendorSigned) {
  Process process;
  process.vendorSigned = vendorSigned;
  // The optional starts out empty, so the map must be created before the next line can write into
  // it.
  process.infoPList.emplace();
  (*process.infoPList)["CFBundleIdentifier"] = std::move(bundleIdentifier);
  return process;
}

std::vector<std::uint8_t> FakeCodeSigning::token(std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(32);
  // The lowest byte comes first: seed 0x01020304 gives 04 03 02 01, eight times over. Different
  // seeds therefore give different tokens.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(seed >> (8 * (i % 4)));
  return bytes;
}

void FakeCodeSigning::setProcess(std::vector<std::uint8_t> auditToken, Process process) {
  std::lock_guard guard(lock_);
  processes_[std::move(auditToken)] = std::move(process);
}

void FakeCodeSigning::setRequirementCompiles(bool compiles) {
  std::lock_guard guard(lock_);
  requirementCompiles_ = compiles;
}

FakeCodeSigning::Calls FakeCodeSigning::calls() const {
  std::lock_guard guard(lock_);
  return calls_;
}

std::shared_ptr<const GuestCode> FakeCodeSigning::guestCode(
    std::span<const std::uint8_t> auditToken) {
  std::lock_guard guard(lock_);
  ++calls_.guestCode;
  auto found = processes_.find(std::vector<std::uint8_t>(auditToken.begin(), auditToken.end()));
  // An unknown token and a process set up without code look the same to the caller: both give
  // null.
  if (found == processes_.end() || !found->second.hasCode) return nullptr;
  return std::make_shared<FakeGuest>(found->second);
}

std::shared_ptr<const CodeRequirement> FakeCodeSigning::requirement(std::string_view text) {
  std::lock_guard guard(lock_);
  ++calls_.requirement;
  if (!requirementCompiles_) return nullptr;
  auto requirement = std::make_shared<FakeRequirement>();
  requirement->text = text;
  return requirement;
}

bool FakeCodeSigning::checkValidity(const GuestCode& code, const CodeRequirement* requirement) {
  std::lock_guard guard(lock_);
  ++calls_.checkValidity;
  // The cast is unchecked, so the handle must be one that guestCode made; the same holds for the
  // requirement and static code handles.
  const auto& process = static_cast<const FakeGuest&>(code).process;
  if (!process.validSignature) return false;
  // Without a requirement, a valid signature alone is enough.
  if (requirement == nullptr) return true;
  auto text = static_cast<const FakeRequirement*>(requirement)->text;
  // Only this exact text can be satisfied. Other text still yields a requirement object, but the
  // check then fails even for a vendor-signed process.
  return text == "anchor apple" && process.vendorSigned;
}

std::shared_ptr<const StaticCode> FakeCodeSigning::staticCode(const GuestCode& code) {
  std::lock_guard guard(lock_);
  ++calls_.staticCode;
  const auto& process = static_cast<const FakeGuest&>(code).process;
  if (!process.hasStaticCode) return nullptr;
  return std::make_shared<FakeStatic>(process);
}

std::optional<SigningInformation> FakeCodeSigning::signingInformation(const StaticCode& code) {
  std::lock_guard guard(lock_);
  ++calls_.signingInformation;
  const auto& process = static_cast<const FakeStatic&>(code).process;
  if (!process.hasSigningInformation) return std::nullopt;
  return SigningInformation{process.infoPList};
}

}  // namespace velto::platform
