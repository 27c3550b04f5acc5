/*
 * Keeps FlowSieve's rules together with the companion's own notes on them: lifetimes, the verdict
 * to return to, and whether an app entry exists only to carry destination exceptions. decode has
 * FlowSieve's codec read the rules, then reads the same bytes as JSON and matches the extra keys
 * by position; encode does the reverse. In between, the setters change entries in memory and
 * expire undoes what is over. While in the book, an app's destinations live in
 * BookApp::destinations and not in its rule; appRule puts them back.
 */
#include "companion/RuleBook.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "flowsieve/rules/RuleDocuments.h"
#include "shared/DateFormat.h"
#include "shared/Text.h"

namespace velto::companion {

namespace {

using Json = nlohmann::ordered_json;
using flowsieve::RuleVerdict;

constexpr const char* kExpires = "expires";
constexpr const char* kWhileCompanionRuns = "whileCompanionRuns";
constexpr const char* kVerdictBefore = "verdictBefore";
constexpr const char* kHoldsOnlyExceptions = "holdsOnlyExceptions";
// Written as verdictBefore when a temporary verdict has no earlier one to return to.
constexpr const char* kNoRule = "none";

// A missing key or one of the wrong type is ignored, so an object without usable keys yields a
// lifetime of forever.
Lifetime lifetimeIn(const Json& object) {
  Lifetime lifetime;
  auto expires = object.find(kExpires);
  if (expires != object.end() && expires->is_string()) {
    if (auto date = shared::parseIsoDateTime(expires->get_ref<const std::string&>())) {
      // The wall clock's range ends in 2262: a date past it never comes, one before 1677 is over.
      using Wall = std::chrono::system_clock;
      constexpr auto kFirst =
          std::chrono::time_point_cast<std::chrono::microseconds>(Wall::time_point::min());
      constexpr auto kLast =
          std::chrono::time_point_cast<std::chrono::microseconds>(Wall::time_point::max());
      // Checked in microseconds, before the cast to the wall clock's own duration, which could
      // overflow outside this range. A later date leaves `expires` unset, an earlier one is raised
      // to kFirst.
      if (*date <= kLast) {
        lifetime.expires = std::chrono::time_point_cast<Wall::duration>(std::max(*date, kFirst));
      }
    }
  }
  auto session = object.find(kWhileCompanionRuns);
  lifetime.whileCompanionRuns =
      session != object.end() && session->is_boolean() && session->get<bool>();
  return lifetime;
}

// Forever writes no key at all, which lifetimeIn reads back as forever.
void writeLifetime(Json& object, const Lifetime& lifetime) {
  if (lifetime.expires) {
    object[kExpires] = shared::formatIsoDateTime(
        std::chrono::time_point_cast<std::chrono::microseconds>(*lifetime.expires));
  }
  if (lifetime.whileCompanionRuns) object[kWhileCompanionRuns] = true;
}

// Writes compact JSON and replaces invalid UTF-8; the library's default would throw on it.
std::string dump(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

flowsieve::AppRule BookApp::appRule() const {
  flowsieve::AppRule result = rule;
  result.destinationRules.reset();
  // An app read with an empty destination list gets an empty list back, while one without a list
  // stays without.
  if (listsDestinations || !destinations.empty()) {
    result.destinationRules.emplace();
    for (const auto& destination : destinations)
      result.destinationRules->push_back(destination.rule);
  }
  return result;
}

std::optional<RuleBook> RuleBook::decode(std::string_view bytes) {
  auto rules = flowsieve::decodeRules(bytes);
  if (!rules) return std::nullopt;
  // The codec has accepted the bytes, so they are a JSON array of objects in this order.
  Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  RuleBook book;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    BookApp app;
    app.rule = std::move((*rules)[i]);
    // Stays null when the JSON has no element at this position; the app then keeps its default
    // lifetimes.
    const Json* object = document.is_array() && i < document.size() ? &document[i] : nullptr;
    if (app.rule.destinationRules) {
      app.listsDestinations = true;
      const Json* list = nullptr;
      if (object) {
        auto found = object->find("destinationRules");
        if (found != object->end() && found->is_array()) list = &*found;
      }
      for (std::size_t d = 0; d < app.rule.destinationRules->size(); ++d) {
        BookDestination destination{(*app.rule.destinationRules)[d], {}};
        if (list && d < list->size() && (*list)[d].is_object())
          destination.lifetime = lifetimeIn((*list)[d]);
        app.destinations.push_back(std::move(destination));
      }
      // The rules now live in `destinations` with their lifetimes. Clearing this copy leaves one
      // place to edit.
      app.rule.destinationRules.reset();
    }
    if (object && object->is_object()) {
      app.verdictLifetime = lifetimeIn(*object);
      auto before = object->find(kVerdictBefore);
      // An earlier verdict means something only under a temporary one, so it is ignored when the
      // verdict lasts forever.
      if (!app.verdictLifetime.isForever() && before != object->end() && before->is_string()) {
        app.verdictBefore =
            flowsieve::ruleVerdictFromRawText(before->get_ref<const std::string&>());
      }
      auto holds = object->find(kHoldsOnlyExceptions);
      app.holdsOnlyExceptions = holds != object->end() && holds->is_boolean() && holds->get<bool>();
    }
    book.apps_.push_back(std::move(app));
  }
  return book;
}

std::string RuleBook::encode() const {
  std::vector<flowsieve::AppRule> rules;
  rules.reserve(apps_.size());
  for (const auto& app : apps_) rules.push_back(app.appRule());
  // FlowSieve's own encoding first, so the keys it reads are written exactly as it writes them.
  Json document = Json::parse(flowsieve::encodeRules(rules));
  for (std::size_t i = 0; i < apps_.size(); ++i) {
    const BookApp& app = apps_[i];
    // Element i belongs to apps_[i] because `rules` was filled in the same order.
    Json& object = document[i];
    writeLifetime(object, app.verdictLifetime);
    if (!app.verdictLifetime.isForever()) {
      object[kVerdictBefore] =
          app.verdictBefore ? std::string(flowsieve::rawText(*app.verdictBefore)) : kNoRule;
    }
    if (app.holdsOnlyExceptions) object[kHoldsOnlyExceptions] = true;
    for (std::size_t d = 0; d < app.destinations.size(); ++d) {
      // The list is there whenever this loop runs, since appRule writes one for an app with
      // destinations. An app without any never gets the key by this access.
      writeLifetime(object["destinationRules"][d], app.destinations[d].lifetime);
    }
  }
  return dump(document);
}

const BookApp* RuleBook::find(std::string_view identifier) const {
  // Searches from the back, so if an identifier occurs more than once the last entry counts.
  for (auto it = apps_.rbegin(); it != apps_.rend(); ++it) {
    if (it->rule.bundleIdentifier == identifier) return &*it;
  }
  return nullptr;
}

BookApp* RuleBook::findMutable(std::string_view identifier) {
  return const_cast<BookApp*>(std::as_const(*this).find(identifier));
}

// The reference points into apps_ and holds only until entries are added or removed.
BookApp& RuleBook::appFor(const AppName& app, std::chrono::system_clock::time_point now) {
  if (BookApp* found = findMutable(app.identifier)) return *found;
  BookApp created;
  created.rule =
      flowsieve::AppRule{.id = platform::Uuid::random(),
                         .bundleIdentifier = app.identifier,
                         .appName = app.name,
                         .appPath = app.path,
                         .verdict = RuleVerdict::ask,
                         .lastSeen = std::chrono::time_point_cast<std::chrono::microseconds>(now),
                         .connectionCount = 0,
                         .destinationRules = std::nullopt};
  // A new entry starts as a mere holder with the verdict "ask"; setAppVerdict turns it into a real
  // rule. If it gets neither a verdict nor a destination, dropEmptyHolders takes it out.
  created.holdsOnlyExceptions = true;
  apps_.push_back(std::move(created));
  return apps_.back();
}

void RuleBook::setAppVerdict(const AppName& app, RuleVerdict verdict, Lifetime lifetime,
                             std::chrono::system_clock::time_point now) {
  // Asked before appFor, which adds the entry when there is none.
  bool existed = find(app.identifier) != nullptr;
  BookApp& entry = appFor(app, now);
  // A temporary verdict set over another temporary one leaves verdictBefore alone. With A forever,
  // then B for an hour, then C for five minutes, the end of C brings back A, not B.
  if (lifetime.isForever()) {
    entry.verdictBefore.reset();
  } else if (entry.verdictLifetime.isForever()) {
    // A temporary verdict over a lasting one returns to it; over no rule, to no rule.
    entry.verdictBefore =
        existed && !entry.holdsOnlyExceptions ? std::optional(entry.rule.verdict) : std::nullopt;
  }
  entry.rule.verdict = verdict;
  entry.verdictLifetime = lifetime;
  // From here on the entry stands for itself and stays even without destinations.
  entry.holdsOnlyExceptions = false;
}

void RuleBook::setDestinationVerdict(const AppName& app, std::string destination,
                                     std::optional<std::uint16_t> port, RuleVerdict verdict,
                                     Lifetime lifetime, std::chrono::system_clock::time_point now) {
  // Stored in lower case, the form that removeDestination compares with.
  destination = shared::lowercased(destination);
  BookApp& entry = appFor(app, now);
  // A rule without a port matches only another without a port, so a destination can have one rule
  // for port 443 and one for no given port.
  auto same = std::find_if(entry.destinations.begin(), entry.destinations.end(),
                           [&](const BookDestination& d) {
                             return d.rule.destination == destination && d.rule.port == port;
                           });
  if (same != entry.destinations.end()) entry.destinations.erase(same);
  // The new rule goes to the front, even when it replaces one further back; the others keep their
  // order.
  entry.destinations.insert(
      entry.destinations.begin(),
      BookDestination{{platform::Uuid::random(), std::move(destination), port, verdict}, lifetime});
}

bool RuleBook::removeApp(std::string_view identifier) {
  auto before = apps_.size();
  // Takes out every entry with the identifier, whereas find sees just the last.
  std::erase_if(apps_, [&](const BookApp& app) { return app.rule.bundleIdentifier == identifier; });
  return apps_.size() != before;
}

std::size_t RuleBook::removeDestination(std::string_view identifier, std::string_view destination,
                                        std::optional<std::uint16_t> port) {
  std::string lowered = shared::lowercased(destination);
  std::size_t removed = 0;
  for (auto& app : apps_) {
    if (app.rule.bundleIdentifier != identifier) continue;
    removed += std::erase_if(app.destinations, [&](const BookDestination& d) {
      // Without a port, the destination's rules for all ports go. This differs from
      // setDestinationVerdict, where no port is a value of its own.
      return d.rule.destination == lowered && (!port || d.rule.port == port);
    });
  }
  // Removing its last exception also removes an app entry that existed only to hold it.
  dropEmptyHolders();
  return removed;
}

// Counts each ended destination rule and each ended app verdict, so one app can add several.
std::size_t RuleBook::expire(std::chrono::system_clock::time_point now, bool companionRunning) {
  std::size_t ended = 0;
  for (auto& app : apps_) {
    ended += std::erase_if(app.destinations, [&](const BookDestination& d) {
      return d.lifetime.isOver(now, companionRunning);
    });
    if (app.verdictLifetime.isOver(now, companionRunning)) {
      ++ended;
      // With an earlier verdict the app returns to it and stays a real rule. Without one it falls
      // back to "ask" as a holder, and is dropped below unless destinations remain.
      app.rule.verdict = app.verdictBefore.value_or(RuleVerdict::ask);
      // Must be read before the reset on the next line, or every app would become a holder.
      app.holdsOnlyExceptions = !app.verdictBefore;
      app.verdictBefore.reset();
      // Without this the verdict would be over again at the next call and be counted twice.
      app.verdictLifetime = Lifetime::forever();
    }
  }
  dropEmptyHolders();
  return ended;
}

// Session lifetimes have no date and do not count here, so the result is empty when nothing is
// dated. A date already past is returned too, until expire has removed it.
std::optional<std::chrono::system_clock::time_point> RuleBook::nextExpiry() const {
  std::optional<std::chrono::system_clock::time_point> earliest;
  auto consider = [&](const Lifetime& lifetime) {
    if (lifetime.expires && (!earliest || *lifetime.expires < *earliest))
      earliest = lifetime.expires;
  };
  for (const auto& app : apps_) {
    consider(app.verdictLifetime);
    for (const auto& destination : app.destinations) consider(destination.lifetime);
  }
  return earliest;
}

// Both conditions matter: a real rule may have no destinations, and a holder with some is still in
// use.
void RuleBook::dropEmptyHolders() {
  std::erase_if(apps_, [](const BookApp& app) {
    return app.holdsOnlyExceptions && app.destinations.empty();
  });
}

}  // namespace velto::companion
