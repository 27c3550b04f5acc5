/*
 * Keeps a snapshot of prompts, logs and counts, draws it as text and turns single keys into
 * answers and rules. The loop in run renders, waits at most a second, and then handles keys
 * through press or reads the files again through refresh. To make a rule, answer and ruleFromFeed
 * load the whole book, edit it and save it, while the answer itself goes through PromptDesk. Both
 * lists share the chosen duration and the message line, but each keeps its own selection, which
 * has to stay inside its list as that list shrinks.
 */
#include "companion/Watch.h"

#include <algorithm>

#include "companion/RulesFile.h"
#include "shared/StatsReporter.h"

namespace velto::companion {

namespace {

using namespace std::chrono_literals;
using flowsieve::PromptScope;
using flowsieve::RuleVerdict;
using Kind = platform::EventWaiter::Event::Kind;

constexpr const char* kKeys =
    "a/b allow/block once  d/D allow/block host  p/P allow/block program  t duration  Tab feed  "
    "q quit";
constexpr const char* kFeedKeys = "a/b allow/block this program's host  Tab prompts  q quit";

// A missing file and one that does not decode give the same "no counts yet" text, so the view also
// works before any statistics exist.
std::string countsOf(const SharedStore& store, const char* file, const char* what) {
  auto bytes = store.read(file);
  auto snapshot = bytes ? shared::Snapshot::decode(*bytes) : std::nullopt;
  if (!snapshot) return std::string(what) + ": no counts yet";
  return std::string(what) + ": " + std::to_string(snapshot->allowed) + " allowed, " +
         std::to_string(snapshot->blocked) + " blocked";
}

// A stamp shorter than 19 characters comes back whole: it has no complete time to cut out, and
// substr throws when its start lies past the end.
std::string timeOfDay(const std::string& stamp) {
  // "2026-12-18T10:01:02Z" shows as "10:01:02".
  return stamp.size() >= 19 ? stamp.substr(11, 8) : stamp;
}

}  // namespace

Watch::Watch(SharedStore& store) : store_(store), desk_(store) {}

void Watch::refresh(std::chrono::system_clock::time_point now) {
  prompts_ = desk_.open(now);
  // Collected before prompts_ is filtered. Built afterwards, it would lack the answered prompts,
  // so answered_ would lose them and the next refresh would show them again.
  std::set<platform::Uuid> open;
  for (const auto& prompt : prompts_) {
    if (prompt.request) open.insert(prompt.request->flowID);
  }
  std::erase_if(answered_, [&](const platform::Uuid& id) { return !open.contains(id); });
  // Prompts whose request could not be read have no ID to compare, so they stay and are drawn by
  // file name.
  std::erase_if(prompts_, [&](const PromptDesk::Open& prompt) {
    return prompt.request && answered_.contains(prompt.request->flowID);
  });
  // With three prompts left, a selection of 5 becomes 2. The empty case is separate because size()
  // - 1 would wrap around to a huge unsigned value.
  selectedPrompt_ = std::min(selectedPrompt_, prompts_.empty() ? 0 : prompts_.size() - 1);
  feed_.clear();
  for (auto [file, dns] :
       {std::pair{"recent-connections.log", false}, std::pair{"dns-blocks.log", true}}) {
    // A log that is missing or unreadable counts as empty, and lines that do not parse are
    // skipped, so one bad log does not hide the other.
    auto text = store_.read(file).value_or("");
    for (auto line : lastLines(text, kFeedLines)) {
      if (auto entry = LogEntry::parse(line)) feed_.push_back({std::move(*entry), dns});
    }
  }
  // Newest first; both logs start with the time, so text order is time order.
  std::stable_sort(feed_.begin(), feed_.end(), [](const FeedLine& a, const FeedLine& b) {
    return a.entry.time > b.entry.time;
  });
  // Cut only after both logs are merged and sorted, so the lines that remain are the newest of the
  // two together, whichever log they came from.
  if (feed_.size() > kFeedLines) feed_.resize(kFeedLines);
  selectedFeed_ = std::min(selectedFeed_, feed_.empty() ? 0 : feed_.size() - 1);
  counts_ = countsOf(store_, "filter-stats.json", "connections") + "   " +
            countsOf(store_, "dns-stats.json", "DNS queries");
}

// The time is counted from the moment of the decision: five minutes chosen at 10:00:00 end at
// 10:05:00. The clock plays no part in session and forever.
Lifetime Watch::lifetime(std::chrono::system_clock::time_point now) const {
  switch (duration_) {
    case Duration::session:
      return Lifetime::session();
    case Duration::fiveMinutes:
      return Lifetime::until(now + 5min);
    case Duration::oneHour:
      return Lifetime::until(now + 1h);
    case Duration::oneDay:
      return Lifetime::until(now + std::chrono::days(1));
    case Duration::forever:
      break;
  }
  return Lifetime::forever();
}

std::string Watch::durationText() const {
  switch (duration_) {
    case Duration::session:
      return "until velto stops";
    case Duration::fiveMinutes:
      return "5 minutes";
    case Duration::oneHour:
      return "1 hour";
    case Duration::oneDay:
      return "1 day";
    case Duration::forever:
      break;
  }
  return "forever";
}

// Without a scope the verdict holds for this prompt alone and rules.json is not touched. With one,
// the steps are: load the book, send the answer, then edit and save the book.
void Watch::answer(RuleVerdict verdict, std::optional<PromptScope> scope,
                   std::chrono::system_clock::time_point now) {
  if (selectedPrompt_ >= prompts_.size() || !prompts_[selectedPrompt_].request) {
    message_ = "No prompt selected.";
    return;
  }
  const auto request = *prompts_[selectedPrompt_].request;
  RulesFile rules(store_);
  std::optional<RuleBook> book;
  if (scope) {
    // Loaded before answering, so a rules file that cannot be read stops the action while the
    // prompt is still open; it can then still be answered once.
    auto loaded = rules.load();
    if (!loaded.book) {
      message_ = "Not remembered: " + loaded.problem;
      return;
    }
    book = std::move(loaded.book);
  }
  // Every result but answered returns here, before the book is edited, so no rule comes from a
  // decision that did not reach the prompt.
  switch (desk_.answer(request, verdict, scope.has_value(), scope, now)) {
    case PromptDesk::Result::notOpen:
      message_ = "That prompt is no longer open.";
      refresh(now);
      return;
    case PromptDesk::Result::timedOut:
      message_ = "Too late: FlowSieve let it through after 35 s. No rule was made.";
      return;
    case PromptDesk::Result::writeFailed:
      message_ = "Could not write the answer in " + store_.directory().string() + ".";
      return;
    case PromptDesk::Result::answered:
      break;
  }
  std::string what = std::string(flowsieve::rawText(verdict)) + " " + request.appName + " -> " +
                     request.hostname.value_or(request.destinationIP);
  if (!scope) {
    message_ = "Answered " + what + " (once).";
  } else {
    // The identifier is given as the path too, since on Linux the two are the same.
    AppName app{request.bundleIdentifier, request.appName, request.bundleIdentifier};
    if (*scope == PromptScope::app) {
      book->setAppVerdict(app, verdict, lifetime(now), now);
      what = std::string(flowsieve::rawText(verdict)) + " everything of " + request.appName;
    } else {
      // The rule names the host, or the IP address when the request has no hostname, and carries
      // no port even though the prompt had one.
      book->setDestinationVerdict(app, request.hostname.value_or(request.destinationIP),
                                  std::nullopt, verdict, lifetime(now), now);
    }
    // A failed save does not take the answer back, so the message tells the two outcomes apart and
    // the prompt leaves the list either way.
    message_ = rules.save(*book) ? "Answered and remembered " + what + " (" + durationText() + ")."
                                 : "Answered " + what + ", but rules.json could not be written.";
  }
  // The request can still be listed after it is answered; remembering its ID keeps refresh from
  // bringing it back.
  answered_.insert(request.flowID);
  prompts_.erase(prompts_.begin() + static_cast<std::ptrdiff_t>(selectedPrompt_));
  // After the erase the same index points at the next prompt. Only removing the last one needs a
  // step back: with three prompts and index 2, two remain and the index becomes 1.
  if (selectedPrompt_ > 0 && selectedPrompt_ >= prompts_.size()) --selectedPrompt_;
}

// Makes a rule from a past connection, using the chosen duration. No prompt is answered, so this
// affects rules.json only, and a book that does not load leaves the file as it is.
void Watch::ruleFromFeed(RuleVerdict verdict, std::chrono::system_clock::time_point now) {
  if (selectedFeed_ >= feed_.size()) return;
  const LogEntry& entry = feed_[selectedFeed_].entry;
  if (feed_[selectedFeed_].dns || entry.appIdentifier == "unknown") {
    message_ = "Rules need a program: this line has none.";
    return;
  }
  RulesFile rules(store_);
  auto loaded = rules.load();
  if (!loaded.book) {
    message_ = loaded.problem;
    return;
  }
  loaded.book->setDestinationVerdict({entry.appIdentifier, entry.appName, entry.appIdentifier},
                                     entry.destination, std::nullopt, verdict, lifetime(now), now);
  message_ = rules.save(*loaded.book)
                 ? std::string("Rule: ") + std::string(flowsieve::rawText(verdict)) + " " +
                       entry.appName + " -> " + entry.destination + " (" + durationText() + ")."
                 : "rules.json could not be written.";
}

bool Watch::press(int key, std::chrono::system_clock::time_point now) {
  // A message therefore stays on screen through refreshes until the next key.
  message_.clear();
  // A reference, so the movement keys below change the selection of whichever list has the focus.
  std::size_t& selected = focus_ == Focus::prompts ? selectedPrompt_ : selectedFeed_;
  std::size_t count = focus_ == Focus::prompts ? prompts_.size() : feed_.size();
  switch (key) {
    case 'q':
      return false;
    case platform::Terminal::kTab:
      focus_ = focus_ == Focus::prompts ? Focus::feed : Focus::prompts;
      return true;
    case platform::Terminal::kUp:
    case 'k':
      if (selected > 0) --selected;
      return true;
    case platform::Terminal::kDown:
    case 'j':
      // Comparing selected + 1 with count also covers an empty list, where count - 1 would wrap
      // around.
      if (selected + 1 < count) ++selected;
      return true;
    case 't':
      // Steps through the enum by value, so the order of Duration is the order of the cycle and
      // forever must stay last. From the initial forever, the first press gives session.
      duration_ = duration_ == Duration::forever
                      ? Duration::session
                      : static_cast<Duration>(static_cast<int>(duration_) + 1);
      message_ = "Remembered answers last " + durationText() + ".";
      return true;
    default:
      break;
  }
  // The feed knows only a and b. The other answer keys stop here, so they cannot act on a prompt
  // selected in the list without focus.
  if (focus_ == Focus::feed) {
    if (key == 'a' || key == 'b')
      ruleFromFeed(key == 'a' ? RuleVerdict::allow : RuleVerdict::block, now);
    return true;
  }
  switch (key) {
    case 'a':
    case 'b':
      answer(key == 'a' ? RuleVerdict::allow : RuleVerdict::block, std::nullopt, now);
      break;
    case 'd':
    case 'D':
      answer(key == 'd' ? RuleVerdict::allow : RuleVerdict::block, PromptScope::destination, now);
      break;
    case 'p':
    case 'P':
      answer(key == 'p' ? RuleVerdict::allow : RuleVerdict::block, PromptScope::app, now);
      break;
    default:
      break;
  }
  return true;
}

// Changes no state and builds exactly `rows` lines when the terminal is large enough, with the
// message on the last one. The highlighted index is a position in those lines and stays empty when
// the focused list has no entries.
Watch::Screen Watch::render(int rows, int columns,
                            std::chrono::system_clock::time_point now) const {
  Screen screen;
  if (rows < kMinimumRows || columns < kMinimumColumns) {
    screen.lines.push_back("Terminal too small: " + std::to_string(columns) + "x" +
                           std::to_string(rows) + ".");
    screen.lines.push_back("velto needs at least " + std::to_string(kMinimumColumns) + "x" +
                           std::to_string(kMinimumRows) + ".");
    screen.lines.push_back("Make it larger, or press q to quit.");
    return screen;
  }
  auto& lines = screen.lines;
  // The warning depends on the sign of life being fresh at `now`, so it appears and goes away by
  // itself as the screen is redrawn.
  lines.push_back(
      "velto   remembered answers last: " + durationText() +
      (desk_.prompterAlive(now) ? "" : "   (not answering: cannot write prompter-alive)"));
  lines.push_back(counts_);
  lines.push_back("");
  lines.push_back(prompts_.empty() ? "No open prompts."
                                   : "Open prompts (" + std::to_string(prompts_.size()) + "):");
  // The prompts get at most half the screen; the feed the rest.
  std::size_t promptRows =
      std::min<std::size_t>(prompts_.size(), static_cast<std::size_t>(rows) / 2 - 3);
  // Scrolls just far enough to keep the selection on the last visible row. With 24 rows and many
  // prompts, promptRows is 24 / 2 - 3 = 9, so index 10 starts the window at 2 and shows 2 to 10.
  // With no prompts, promptRows is 0 and the loop does not run.
  std::size_t first = selectedPrompt_ >= promptRows ? selectedPrompt_ + 1 - promptRows : 0;
  for (std::size_t i = first; i < first + promptRows; ++i) {
    const auto& open = prompts_[i];
    if (focus_ == Focus::prompts && i == selectedPrompt_)
      screen.highlighted = static_cast<int>(lines.size());
    if (!open.request) {
      lines.push_back("  " + open.fileName + ": cannot be read");
      continue;
    }
    const auto& r = *open.request;
    std::string left = PromptDesk::left(r, now).count() > 0
                           ? std::to_string(PromptDesk::left(r, now).count()) + " s left"
                           : "timed out";
    lines.push_back("  " + r.appName + " (" + r.bundleIdentifier + ") -> " +
                    r.hostname.value_or(r.destinationIP) + " [" + r.destinationIP +
                    "]:" + std::to_string(r.destinationPort) + " " + r.protocolType + "  " + left);
  }
  lines.push_back(focus_ == Focus::prompts ? kKeys : kFeedKeys);
  lines.push_back("");
  lines.push_back("Recent connections and blocked names:");
  // Takes what is left, less one line for the message. With 24 rows and 9 prompts shown, 16 lines
  // are in place and 7 remain. At the minimum of 12 rows, with 3 prompts shown, one remains, so
  // the subtraction does not wrap below zero.
  std::size_t feedRows = static_cast<std::size_t>(rows) - lines.size() - 1;
  std::size_t feedFirst = selectedFeed_ >= feedRows ? selectedFeed_ + 1 - feedRows : 0;
  for (std::size_t i = feedFirst; i < feed_.size() && i < feedFirst + feedRows; ++i) {
    const auto& line = feed_[i];
    if (focus_ == Focus::feed && i == selectedFeed_)
      screen.highlighted = static_cast<int>(lines.size());
    lines.push_back("  " + timeOfDay(line.entry.time) + "  " +
                    (line.dns ? "DNS " + line.entry.appName + " asked for " +
                                    line.entry.destination + ": blocked"
                              : line.entry.appName + " -> " + line.entry.destination + ":" +
                                    line.entry.port + " " + line.entry.verdict));
  }
  while (lines.size() < static_cast<std::size_t>(rows) - 1) lines.push_back("");
  lines.push_back(message_);
  return screen;
}

// Owns the order of start and end: old session rules go before the sign of life is renewed, and
// this run's session rules go after it has been withdrawn.
void Watch::run(platform::EventWaiter& events, platform::Terminal& terminal,
                const platform::Clock& clock) {
  RulesFile rules(store_);
  // Session rules of a companion that is gone end before this one starts answering.
  rules.expire(clock.now(), desk_.prompterAlive(clock.now()));
  // Has to follow the expiry above, which asks whether the sign of life is still fresh. Renewed
  // first, it would make a companion that is gone look as if it were running, and its session
  // rules would stay.
  desk_.keepAlive();
  auto lastAlive = clock.uptime();
  refresh(clock.now());
  bool running = true;
  while (running) {
    auto [rows, columns] = terminal.size();
    auto screen = render(rows, columns, clock.now());
    terminal.draw(screen.lines, screen.highlighted);
    // The one-second limit leads to a refresh and a redraw even when nothing happens, which keeps
    // the seconds left on each prompt counting down.
    auto event = events.wait(1s);
    switch (event.kind) {
      case Kind::stop:
        running = false;
        break;
      case Kind::input:
        // One input event may stand for several keys, so they are read until none is left. The
        // break leaves only this inner loop; clearing `running` is what ends the outer one.
        while (auto key = terminal.readKey()) {
          if (!press(*key, clock.now())) {
            running = false;
            break;
          }
        }
        break;
      case Kind::resize:
        terminal.resized();
        break;
      case Kind::notification:
      case Kind::timeout:
        refresh(clock.now());
        break;
    }
    // The interval is measured with uptime, while expiry takes clock.now() because rules end at
    // points of the system clock.
    if (clock.uptime() - lastAlive >= PromptDesk::kAliveEvery) {
      desk_.keepAlive();
      rules.expire(clock.now(), true);
      lastAlive = clock.uptime();
    }
  }
  desk_.stopKeepingAlive();
  // Passing false ends the rules that were to last only while the companion runs.
  rules.expire(clock.now(), false);
}

}  // namespace velto::companion
