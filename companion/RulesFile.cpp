/*
 * Loads, edits and saves the rules document as a whole, with load as the gate: expire stops when
 * load yields no book, so periodic expiry does not replace a damaged file.
 */
#include "companion/RulesFile.h"

namespace velto::companion {

RulesFile::Loaded RulesFile::load() const {
  // Checked first because read gives nothing for a missing file as well as an unreadable one, and
  // only the missing one may count as empty.
  if (!store_.exists(kName)) return {RuleBook{}, {}};
  auto bytes = store_.read(kName);
  if (!bytes) {
    return {std::nullopt, store_.pathOf(kName).string() +
                              " cannot be read (a link, not a regular file, or no permission)"};
  }
  auto book = RuleBook::decode(*bytes);
  if (!book) {
    return {std::nullopt,
            store_.pathOf(kName).string() +
                " is not a rules document FlowSieve can read, so it keeps its previous rules; "
                "fix the file, or start over with --reset (the old file is kept as " +
                kKeptCopy + ")"};
  }
  return {std::move(book), {}};
}

bool RulesFile::save(const RuleBook& book) {
  return store_.write(kName, book.encode(), SharedStore::kRulesUpdated);
}

bool RulesFile::reset() {
  if (auto bytes = store_.read(kName)) {
    // The copy has to succeed before save replaces the original.
    if (!store_.write(kKeptCopy, *bytes)) return false;
  }
  return save(RuleBook{});
}

std::optional<std::size_t> RulesFile::expire(std::chrono::system_clock::time_point now,
                                             bool companionRunning) {
  auto loaded = load();
  if (!loaded.book) return std::nullopt;
  std::size_t ended = loaded.book->expire(now, companionRunning);
  // Nothing ended means no rewrite and no notification.
  if (ended > 0 && !save(*loaded.book)) return std::nullopt;
  return ended;
}

}  // namespace velto::companion
