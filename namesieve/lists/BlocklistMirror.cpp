#include "namesieve/lists/BlocklistMirror.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "namesieve/lists/BlocklistLines.h"
#include "shared/ListFile.h"
#include "shared/SharedDirectory.h"
#include "shared/Text.h"

namespace velto::namesieve {
namespace {

// Names per byte of blocklist text, for sizing the new set before a large list is read.
constexpr std::size_t kBytesPerExpectedName = 16;

// The protected domains and the entries of the allowlist, which filter the blocklist's lines
// while they are read.
std::unique_ptr<HostSet> allowedNames(const platform::files::Directory& directory) {
  const auto list = shared::ListFile::read(directory, BlocklistMirror::kAllowlistFileName);
  auto allowed = std::make_unique<HostSet>();
  for (auto domain : BlocklistMirror::kProtectedDomains) allowed->insert(domain);
  if (list.status != shared::ListFile::Status::loaded) return allowed;
  std::string scratch;
  BlocklistLines::forEachLine(list.body(), [&](auto line) {
    if (auto name = BlocklistLines::entry(line, scratch)) allowed->insert(*name);
  });
  return allowed;
}

// True when `text` is ASCII without upper-case letters, as query names from the codec are. Eight
// bytes at a time: for a 7-bit byte x, x + 0x3F has its top bit set from "A" up and x + 0x25 from
// just past "Z" up, and neither sum carries into the next byte.
bool isLowerCaseASCII(std::string_view text) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kTopBits) != 0) return false;
    const std::uint64_t upper =
        (word + 0x3F3F3F3F3F3F3F3FULL) & ~(word + 0x2525252525252525ULL) & kTopBits;
    if (upper != 0) return false;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// `name` lower-cased, without trailing dots; `storage` holds it when it differs from `name`.
std::string_view normalized(std::string_view name, std::string& storage) {
  if (!isLowerCaseASCII(name)) {
    storage = shared::lowercased(name);
    name = storage;
  }
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The labels of `name` (which does not end in ".") joined with ".", empty labels dropped.
// `storage` holds the result when `name` has empty labels.
std::string_view withoutEmptyLabels(std::string_view name, std::string& storage) {
  if (!name.starts_with('.') && name.find("..") == std::string_view::npos) return name;
  storage.clear();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && (storage.empty() || storage.back() == '.')) continue;
    storage.push_back(name[i]);
  }
  return storage;
}

}  // namespace

std::shared_ptr<BlocklistMirror> BlocklistMirror::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory) {
  return std::shared_ptr<BlocklistMirror>(
      new BlocklistMirror(dispatch, std::move(registry), std::move(directory)));
}

BlocklistMirror::BlocklistMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                                 std::shared_ptr<shared::NotificationRegistry> registry,
                                 platform::files::Directory directory)
    : fileMirror_(dispatch, std::move(registry), std::string(kQueueLabel),
                  std::string(kNotificationName)),
      directory_(std::move(directory)),
      log_(std::string(kLogSubsystem), std::string(kLogCategory), dispatch->clock()) {}

platform::files::Directory BlocklistMirror::defaultDirectory() {
  return shared::SharedDirectory::url();
}

void BlocklistMirror::start() { fileMirror_.start(shared_from_this(), &BlocklistMirror::reload); }

void BlocklistMirror::stop() { fileMirror_.stop(); }

void BlocklistMirror::reload() {
  const auto hostsPath = directory_.path() / kHostsFileName;
  const auto list = shared::ListFile::read(directory_, kHostsFileName);
  if (list.status == shared::ListFile::Status::absent) {
    hosts_.set(std::make_shared<const HostSet>());
    // No list yet is how every installation starts, not a fault.
    log_.info("blocklist file absent; 0 hosts (write the list to {} and post {} to load it)",
              platform::publicValue(hostsPath.string()), platform::publicValue(kNotificationName));
    return;
  }
  if (list.status == shared::ListFile::Status::unusable) {
    log_.error("blocklist file unreadable; keeping previous snapshot ({}: {})",
               platform::publicValue(hostsPath.string()), platform::publicValue(list.problem));
    return;
  }
  const auto text = list.body();
  const auto allowed = allowedNames(directory_);

  auto hosts = std::make_shared<HostSet>(text.size() / kBytesPerExpectedName, text.size());
  std::string scratch;
  BlocklistLines::forEachLine(text, [&](auto line) {
    const auto name = BlocklistLines::entry(line, scratch);
    if (name && !allowed->contains(*name)) hosts->insert(*name);
  });
  const auto count = static_cast<std::int64_t>(hosts->size());
  hosts_.set(std::move(hosts));
  log_.info("loaded {} blocked hosts", count);
}

bool BlocklistMirror::isBlocked(std::string_view name, const HostSet& hosts) {
  if (hosts.empty()) return false;
  std::string lowered;
  name = normalized(name, lowered);
  if (name.empty()) return false;

  // The name itself, then its parents nearest first down to the last two labels: the suffix after
  // each dot but the last, of the name with its empty labels dropped. All are looked up together;
  // names with very many labels go in rounds.
  std::string joined;
  const std::string_view labels = withoutEmptyLabels(name, joined);
  std::array<std::string_view, 8> candidates;
  std::size_t count = 0;
  candidates[count++] = name;
  std::size_t dot = labels.find('.');
  std::size_t next = dot == std::string_view::npos ? dot : labels.find('.', dot + 1);
  while (next != std::string_view::npos) {
    if (count == candidates.size()) {
      if (hosts.containsAny(candidates)) return true;
      count = 0;
    }
    candidates[count++] = labels.substr(dot + 1);
    dot = next;
    next = labels.find('.', dot + 1);
  }
  return hosts.containsAny(std::span(candidates).first(count));
}

}  // namespace velto::namesieve
