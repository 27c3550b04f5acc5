/*
 * Carries out one invocation of the command-line companion. runCommand takes the words apart,
 * shifts the clock when asked to, and hands both to a Session, whose run method picks the method
 * for the command. Those methods read and change files through the environment's shared store,
 * write results to its output stream and notes and errors to its error stream, and return the exit
 * status. Commands that touch the rules first go through editableRules, which drops expired rules
 * and refuses a file it cannot read. Log following and serving also need the environment's event
 * source.
 */
#include "companion/Commands.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "companion/AddressEntry.h"
#include "companion/AppLocator.h"
#include "companion/HostNames.h"
#include "companion/Lifetime.h"
#include "companion/ListDocument.h"
#include "companion/LogFeed.h"
#include "companion/PromptDesk.h"
#include "companion/RulesFile.h"
#include "companion/Serve.h"
#include "flowsieve/rules/RuleDocuments.h"
#include "namesieve/lists/BlocklistMirror.h"
#include "shared/DateFormat.h"
#include "shared/StatsReporter.h"

namespace velto::companion {

namespace {

using Json = nlohmann::ordered_json;
using flowsieve::RuleVerdict;
using WallClock = std::chrono::system_clock;

constexpr const char* kHostsBlocklist = "hosts-blocklist.txt";
constexpr const char* kAllowlist = "allowlist.txt";
constexpr const char* kIPBlocklist = "ip-blocklist.txt";
constexpr const char* kFilterConfig = "filter-config.json";
constexpr const char* kConnectionLog = "recent-connections.log";
constexpr const char* kDNSLog = "dns-blocks.log";

// A command line taken apart: words, options with a value, and flags.
struct Arguments {
  // The command comes first, then its subcommand, then the operands. Each command checks the
  // number of words before it reads one by index.
  std::vector<std::string> words;
  // A repeated option keeps its last value.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Empty when the line was well formed. Parsing goes on after an error, so with several of them
  // the last one is reported.
  std::string error;

  bool has(const std::string& flag) const { return flags.contains(flag); }
  // The pointer leads into the map, so it is good for as long as this object lives and the map
  // keeps the entry. Null means the option was not given, which differs from an option given with
  // an empty value, as in "--host=".
  const std::string* value(const std::string& option) const {
    auto found = values.find(option);
    return found == values.end() ? nullptr : &found->second;
  }
};

// These two sets are shared by all commands. The parser checks only that a name is known; whether
// an option means something to the command at hand is left to the method that reads it.
const std::set<std::string> kValueOptions = {"--host",   "--port", "--for",   "--remember",
                                             "--answer", "--now",  "--lines", "--trust-packages"};
const std::set<std::string> kFlags = {"--json", "--reset",   "--follow",     "--help",
                                      "--dns",  "--allowed", "--connections"};

// Accepts both "--port=443" and "--port 443" and stores 443 under "--port" either way. Words that
// do not start with "--", and a bare "--", are kept as plain words; "-h" is the one short option.
// Problems are recorded in the result and not printed, because the parser has no stream to print
// to.
Arguments parse(const std::vector<std::string>& input) {
  Arguments result;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const std::string& word = input[i];
    if (word == "-h") {
      result.flags.insert("--help");
    } else if (word.starts_with("--") && word.size() > 2) {
      auto equals = word.find('=');
      std::string name = word.substr(0, equals);
      if (kValueOptions.contains(name)) {
        if (equals != std::string::npos) {
          result.values[name] = word.substr(equals + 1);
        } else if (i + 1 < input.size()) {
          // The following word is consumed as the value whatever it looks like, and the increment
          // keeps the loop from seeing it again.
          result.values[name] = input[++i];
        } else {
          result.error = name + " needs a value";
        }
      } else if (kFlags.contains(word)) {
        result.flags.insert(word);
      } else {
        result.error = "unknown option " + word;
      }
    } else {
      result.words.push_back(word);
    }
  }
  return result;
}

// A clock a fixed distance from another: "--now" moves the companion's idea of the time (to try
// out what happens when a rule's lifetime ends) while time still passes.
class ShiftedClock final : public platform::Clock {
 public:
  // The shift is added at every reading, so the time keeps running from the chosen moment.
  ShiftedClock(std::shared_ptr<const platform::Clock> base, WallClock::duration shift)
      : base_(std::move(base)), shift_(shift) {}
  // Uptime is passed through unshifted, so intervals measured with it do not jump.
  std::chrono::nanoseconds uptime() const override { return base_->uptime(); }
  WallClock::time_point now() const override { return base_->now() + shift_; }

 private:
  std::shared_ptr<const platform::Clock> base_;
  WallClock::duration shift_;
};

// Text for one command. The usage may span several lines; overview splits it at the line breaks.
struct Help {
  std::string_view command;
  std::string_view usage;
  std::string_view text;
};

// This table also decides which commands exist: run refuses a word without an entry here before it
// compares names. A new command needs both an entry and a branch in run. The order here is the
// order in which overview lists the commands.
constexpr Help kHelp[] = {
    {"status", "velto status [--json]",
     "Says whether FlowSieve and NameSieve run, whether a companion answers prompts, and their\n"
     "counts. Exits 4 when FlowSieve is not running (for monitoring)."},
    {"rules",
     "velto rules list [APP] [--json]\n"
     "velto rules allow|block|ask APP [--host DESTINATION] [--port N] [--for DURATION] [--reset]\n"
     "velto rules remove APP [--host DESTINATION] [--port N] [--reset]\n"
     "velto rules export [FILE]\n"
     "velto rules import FILE [--reset]",
     "Edits rules.json. APP is a program's path or a command name looked up on PATH; the rule\n"
     "names the program's canonical path, which is how FlowSieve identifies it. Without --host\n"
     "the verdict is the program's own; with it, an exception for a host name (and the names\n"
     "below it), an address or an IPv4 block, tried before the program's verdict. DURATION:\n"
     "forever (the default), session (until the companion stops), or 90s, 5m, 1h, 1d. A rules\n"
     "file FlowSieve cannot read is never overwritten: --reset starts over and keeps the old one\n"
     "as rules.json.unreadable."},
    {"prompts",
     "velto prompts list [--json]\n"
     "velto prompts answer ID allow|block [--remember destination|app] [--for DURATION]",
     "Lists FlowSieve's open questions and answers one (ID: the prompt's id, or enough of its\n"
     "start to tell it apart). --remember destination makes a rule for the host of the prompt,\n"
     "--remember app one for the whole program (and answers its other open prompts too)."},
    {"serve", "velto serve --answer allow|block",
     "Answers every prompt at once with that verdict, for machines without a person at the\n"
     "screen; remembers nothing; prints each answer. Runs until interrupted."},
    {"hosts",
     "velto hosts block|unblock|allow|disallow NAME...\n"
     "velto hosts list [--allowed] [--json]\n"
     "velto hosts import FILE",
     "Edits the host blocklist NameSieve answers NXDOMAIN for (a name blocks the names below it\n"
     "too) and the allowlist that exempts names from it. import takes plain names, hosts-file\n"
     "lines (0.0.0.0 name) and ad-block lines (||name^), and says what it skipped and why."},
    {"ips", "velto ips block|unblock ADDRESS...\nvelto ips list [--json]",
     "Edits the IP blocklist: addresses (IPv4 or IPv6) and IPv4 blocks (10.0.0.0/8). FlowSieve\n"
     "drops connections to them whatever the rules say."},
    {"settings", "velto settings [--trust-packages yes|no] [--json]",
     "Shows or changes the filter settings. trust packages (allowAppleServices): programs\n"
     "installed by the distribution's packages (owned by root, unchanged) connect without being\n"
     "asked about, unless a rule of their own says otherwise."},
    {"log", "velto log [--connections|--dns] [--lines N] [--follow] [--json]",
     "Shows FlowSieve's recent connections and NameSieve's blocked names; --follow keeps\n"
     "showing new lines until interrupted."},
    {"stats", "velto stats [--json]",
     "Shows the counts of allowed and blocked connections and names."},
    {"watch", "velto watch",
     "The full-screen view (the default in a terminal): answers prompts as they come, shows\n"
     "recent connections, blocked names and the counts."},
};

// Returns a pointer into the static table, or null for an unknown command.
const Help* helpFor(std::string_view command) {
  for (const auto& help : kHelp) {
    if (help.command == command) return &help;
  }
  return nullptr;
}

// One command in progress. It keeps references to the environment and the arguments, so both must
// outlive it. Its methods return an exit status directly, which lets usage and fail be used as the
// operand of a return.
class Session {
 public:
  Session(Environment& environment, const Arguments& arguments)
      : env_(environment), args_(arguments), json_(arguments.has("--json")) {}

  int run();

 private:
  WallClock::time_point now() const { return env_.clock->now(); }
  std::ostream& out() { return env_.out; }
  // Reports a mistake in the command line, with the usage of the command when the first word is a
  // known one. It writes to the error stream, so output meant for scripts stays parseable.
  int usage(const std::string& problem) {
    env_.err << "velto: " << problem << "\n";
    if (!args_.words.empty()) {
      if (const Help* help = helpFor(args_.words[0])) env_.err << "usage: " << help->usage << "\n";
    }
    return kUsage;
  }
  // For a well-formed command that could not be carried out; unlike usage, it prints no syntax.
  int fail(const std::string& problem) {
    env_.err << "velto: " << problem << "\n";
    return kFailure;
  }
  bool filterRunning() const { return env_.processes.isRunning("flowsieve"); }
  bool dnsRunning() const { return env_.processes.isRunning("namesieve"); }
  // Tells the person that a change was stored but has no effect yet. The argument picks the
  // connection filter when true and the DNS filter when false. It changes neither the file nor the
  // exit status, and with JSON output it says nothing.
  void sayWhoEnforces(bool filter) {
    bool running = filter ? filterRunning() : dnsRunning();
    if (!running && !json_) {
      env_.err << "velto: note: " << (filter ? "FlowSieve" : "NameSieve")
               << " is not running, so nothing enforces this until it starts\n";
    }
  }
  // False when --port is not a port number.
  bool port(std::optional<std::uint16_t>& result);
  // Empty when the value of "--for" cannot be understood; a missing option means forever.
  std::optional<Lifetime> lifetime();
  std::optional<RuleBook> editableRules(int& status);
  bool saveRules(const RuleBook& book);

  int status();
  int rules();
  int rulesList(const RuleBook& book);
  int prompts();
  int hosts();
  int ips();
  int settings();
  int log();
  int stats();
  int serve();
  int editList(const char* file, const char* notification, bool block, bool filter);

  // Held by reference, so output and clock are those of the caller.
  Environment& env_;
  const Arguments& args_;
  const bool json_;
};

// Reports two things: the return value says whether the option was acceptable, and the result
// whether there was one. Without the option it returns true and leaves the result empty. The
// number is read into a wider type first, so 70000 is seen as too large and not cut down to 16
// bits. Port 0 passes.
bool Session::port(std::optional<std::uint16_t>& result) {
  result.reset();
  const std::string* text = args_.value("--port");
  if (!text) return true;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || value > 65535)
    return false;
  result = static_cast<std::uint16_t>(value);
  return true;
}

// A duration is counted from now(), so it follows a clock moved with "--now": with the time set to
// 10:00, "5m" ends at 10:05.
std::optional<Lifetime> Session::lifetime() {
  const std::string* text = args_.value("--for");
  if (!text) return Lifetime::forever();
  return parseLifetime(*text, now());
}

// The rules as they stand, with every rule whose lifetime is over already gone (and the file
// rewritten when any was). Nothing, with the status set, when the file cannot be edited.
std::optional<RuleBook> Session::editableRules(int& status) {
  RulesFile file(env_.store);
  // The reset has to come before the load, since its purpose is to get past a file that the load
  // would refuse.
  if (args_.has("--reset")) {
    if (!file.reset()) {
      status = fail("could not write in " + env_.store.directory().string());
      return std::nullopt;
    }
    env_.err << "velto: started over with no rules; the old file is kept as "
             << RulesFile::kKeptCopy << "\n";
  }
  auto loaded = file.load();
  if (!loaded.book) {
    // This has an exit status of its own, so that a script can tell an unreadable rules file from
    // other failures.
    env_.err << "velto: " << loaded.problem << "\n";
    status = kRulesUnreadable;
    return std::nullopt;
  }
  // Rules bound to the session last only while a companion runs, so expire has to be told whether
  // one is alive.
  bool companionRunning = PromptDesk(env_.store).prompterAlive(now());
  // The file is written only when something expired, so a mere listing normally leaves it
  // untouched. If that write fails, the command stops here instead of going on with rules that
  // differ from the file.
  if (loaded.book->expire(now(), companionRunning) > 0 && !saveRules(*loaded.book)) {
    status = fail("could not write " + env_.store.pathOf(RulesFile::kName).string());
    return std::nullopt;
  }
  return loaded.book;
}

bool Session::saveRules(const RuleBook& book) { return RulesFile(env_.store).save(book); }

// The order of the checks matters. A parse error comes first, so nothing runs on a half-understood
// line; then the general help, which also answers an empty command line; then the lookup of the
// command; and "--help" is handled before any command method, so asking for help changes nothing.
int Session::run() {
  if (!args_.error.empty()) return usage(args_.error);
  if (args_.words.empty() || args_.words[0] == "help") {
    out() << overview();
    return kSuccess;
  }
  const std::string& command = args_.words[0];
  const Help* help = helpFor(command);
  if (!help) return usage("unknown command \"" + command + "\" (velto --help lists them)");
  if (args_.has("--help")) {
    out() << "usage: " << help->usage << "\n\n" << help->text << "\n";
    return kSuccess;
  }
  if (env_.directoryCreated && !json_) {
    env_.err << "velto: created the shared directory " << env_.store.directory().string() << "\n";
  }
  if (command == "status") return status();
  if (command == "rules") return rules();
  if (command == "prompts") return prompts();
  if (command == "serve") return serve();
  if (command == "hosts") return hosts();
  if (command == "ips") return ips();
  if (command == "settings") return settings();
  if (command == "log") return log();
  if (command == "stats") return stats();
  // Reached by a command that has an entry in the help table but no branch above, which is the
  // case for "watch".
  return usage("\"" + command + "\" needs a terminal");
}

// A missing file, an unreadable one and one that does not decode all give nothing; callers show
// that as no counts.
std::optional<shared::Snapshot> snapshot(const SharedStore& store, const char* name) {
  auto bytes = store.read(name);
  return bytes ? shared::Snapshot::decode(*bytes) : std::nullopt;
}

// Without a snapshot the value is JSON null, so the key is still present in the output.
Json snapshotJson(const std::optional<shared::Snapshot>& snapshot) {
  if (!snapshot) return nullptr;
  return Json{{"allowed", snapshot->allowed},
              {"blocked", snapshot->blocked},
              {"updated", shared::internetDateTime(snapshot->updated)}};
}

// Gathers everything before printing, so the JSON and the text form show the same values. The exit
// status depends on the connection filter alone: neither a stopped DNS filter nor missing counts
// change it.
int Session::status() {
  bool filter = filterRunning(), dns = dnsRunning();
  PromptDesk desk(env_.store);
  bool prompter = desk.prompterAlive(now());
  auto prompts = desk.open(now()).size();
  auto filterStats = snapshot(env_.store, "filter-stats.json");
  auto dnsStats = snapshot(env_.store, "dns-stats.json");
  if (json_) {
    out() << Json{{"flowsieve", filter},
                  {"namesieve", dns},
                  {"prompterAlive", prompter},
                  {"openPrompts", prompts},
                  {"sharedDirectory", env_.store.directory().string()},
                  {"filterStats", snapshotJson(filterStats)},
                  {"dnsStats", snapshotJson(dnsStats)}}
                 .dump()
          << "\n";
  } else {
    auto line = [&](const char* name, bool running, const std::optional<shared::Snapshot>& s,
                    const char* what) {
      out() << name << ": " << (running ? "running" : "not running");
      if (s) {
        out() << " (" << s->allowed << " " << what << " allowed, " << s->blocked
              << " blocked; counted " << shared::internetDateTime(s->updated) << ")";
      }
      out() << "\n";
    };
    line("FlowSieve", filter, filterStats, "connections");
    line("NameSieve", dns, dnsStats, "queries");
    out() << "prompts: " << (prompter ? "a companion answers them" : "nobody answers them") << ", "
          << prompts << " open\n";
    out() << "shared directory: " << env_.store.directory().string() << "\n";
    if (!filter) out() << "Nothing is enforcing the rules: FlowSieve is not running.\n";
  }
  return filter ? kSuccess : kFilterNotRunning;
}

// Gives "session", a date-time or "forever". The session case is tested first, so it wins if an
// expiry is set as well.
Json lifetimeJson(const Lifetime& lifetime) {
  if (lifetime.whileCompanionRuns) return "session";
  if (lifetime.expires) return shared::internetDateTime(*lifetime.expires);
  return "forever";
}

// Prints the rules, or those of one program when a third word names it. The JSON form collects
// everything into one array and prints it at the end, so no match gives an empty array.
int Session::rulesList(const RuleBook& book) {
  std::string only;
  if (args_.words.size() > 2) {
    auto located = locateApp(args_.words[2], env_.searchPath);
    // When the program cannot be located, the word itself is compared with the stored identifiers.
    // Rules for a program that has been deleted can thus still be listed by their full path.
    only = located.app ? located.app->identifier : args_.words[2];
  }
  Json list = Json::array();
  for (const auto& app : book.apps()) {
    if (!only.empty() && app.rule.bundleIdentifier != only) continue;
    if (json_) {
      Json destinations = Json::array();
      for (const auto& d : app.destinations) {
        destinations.push_back({{"destination", d.rule.destination},
                                {"port", d.rule.port ? Json(*d.rule.port) : Json(nullptr)},
                                {"verdict", flowsieve::rawText(d.rule.verdict)},
                                {"lasts", lifetimeJson(d.lifetime)}});
      }
      list.push_back(
          {{"app", app.rule.bundleIdentifier},
           {"name", app.rule.appName},
           {"verdict",
            app.holdsOnlyExceptions ? Json(nullptr) : Json(flowsieve::rawText(app.rule.verdict))},
           {"lasts", lifetimeJson(app.verdictLifetime)},
           {"destinations", destinations}});
      continue;
    }
    out() << app.rule.bundleIdentifier << "\n";
    // Such an entry exists only to carry its destinations, so its stored verdict is not shown as
    // the program's own; the JSON form gives null in its place.
    if (!app.holdsOnlyExceptions) {
      out() << "  everything else: " << flowsieve::rawText(app.rule.verdict);
      if (!app.verdictLifetime.isForever()) out() << " (" << app.verdictLifetime.describe() << ")";
      out() << "\n";
    }
    for (const auto& d : app.destinations) {
      out() << "  " << d.rule.destination;
      if (d.rule.port) out() << ":" << *d.rule.port;
      out() << ": " << flowsieve::rawText(d.rule.verdict);
      if (!d.lifetime.isForever()) out() << " (" << d.lifetime.describe() << ")";
      out() << "\n";
    }
  }
  if (json_) {
    out() << list.dump() << "\n";
  } else if (book.apps().empty()) {
    out() << "No rules: every program without one is asked about (or allowed, when it comes from "
             "the distribution's packages and those are trusted).\n";
  }
  return kSuccess;
}

// Import is handled apart because it replaces the whole book. The other actions load the book
// first, change or print it, and save it only after a change. Any action other than list, export
// and remove must be the text of a verdict: allow, block or ask.
int Session::rules() {
  if (args_.words.size() < 2) return usage("rules needs a subcommand");
  const std::string& action = args_.words[1];
  int status = kSuccess;
  if (action == "import") {
    if (args_.words.size() != 3) return usage("rules import needs one file");
    std::ifstream file(args_.words[2], std::ios::binary);
    if (!file) return fail("cannot read " + args_.words[2]);
    // The empty braces make the end-of-stream iterator, so the whole file is read.
    std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // The new document is decoded before the existing rules are touched, so a bad import file
    // together with "--reset" does not discard them.
    auto imported = RuleBook::decode(bytes);
    if (!imported) return fail(args_.words[2] + " is not a rules document FlowSieve can read");
    // The loaded book itself is not used. The call is there for its checks: it performs a
    // requested reset, and it stops the import when the present file is unreadable and no reset
    // was asked for.
    if (!editableRules(status)) return status;
    if (!saveRules(*imported)) return fail("could not write rules.json");
    out() << "imported " << imported->apps().size() << " program rules\n";
    sayWhoEnforces(true);
    return kSuccess;
  }
  auto book = editableRules(status);
  if (!book) return status;
  if (action == "list") return rulesList(*book);
  if (action == "export") {
    std::string bytes = book->encode();
    if (args_.words.size() > 2) {
      std::ofstream file(args_.words[2], std::ios::binary | std::ios::trunc);
      if (!(file << bytes)) return fail("cannot write " + args_.words[2]);
      return kSuccess;
    }
    // On the output stream a newline follows the document; in a file the encoded bytes stand
    // alone.
    out() << bytes << "\n";
    return kSuccess;
  }
  std::optional<RuleVerdict> verdict = flowsieve::ruleVerdictFromRawText(action);
  if (!verdict && action != "remove") return usage("unknown rules subcommand \"" + action + "\"");
  if (args_.words.size() != 3) return usage("rules " + action + " needs one program");
  // Resolving first makes "curl" and the full path of the same executable lead to the same rule.
  auto located = locateApp(args_.words[2], env_.searchPath);
  if (!located.app) {
    // A rule for a program that is gone can still be removed by the name it was written under.
    if (action == "remove" && book->find(args_.words[2])) {
      located.app = AppName{args_.words[2], args_.words[2], args_.words[2]};
    } else {
      return fail(located.problem);
    }
  }
  // Goes to the error stream; the command still continues with the located program.
  if (!located.note.empty()) env_.err << "velto: note: " << located.note << "\n";
  std::optional<std::uint16_t> chosenPort;
  if (!port(chosenPort)) return usage("--port must be a number from 0 to 65535");
  const std::string* host = args_.value("--host");
  // The test is for the presence of a port and not its value, so port 0 without a host is refused
  // too.
  if (chosenPort && !host) return usage("--port goes with --host");
  const AppName& app = *located.app;
  if (action == "remove") {
    // Without a host the program's entry is removed and counts as one rule, whatever the number of
    // its destinations.
    std::size_t removed = host ? book->removeDestination(app.identifier, *host, chosenPort)
                               : (book->removeApp(app.identifier) ? 1 : 0);
    // Removing nothing is a failure, and the file is not rewritten.
    if (removed == 0) return fail("no such rule for " + app.identifier);
    if (!saveRules(*book)) return fail("could not write rules.json");
    out() << "removed " << removed << (removed == 1 ? " rule" : " rules") << " of "
          << app.identifier << "\n";
    sayWhoEnforces(true);
    return kSuccess;
  }
  // Read only after the remove branch has returned, since a removal has no lifetime.
  auto chosenLifetime = lifetime();
  if (!chosenLifetime)
    return usage("--for takes forever, session, or a duration such as 5m, 1h, 1d");
  if (host) {
    // A destination that is empty or contains a blank or "|" is turned away before it reaches the
    // book.
    if (host->empty() || host->find_first_of(" \t\n|") != std::string::npos)
      return usage("--host takes a host name, an address or an IPv4 block");
    book->setDestinationVerdict(app, *host, chosenPort, *verdict, *chosenLifetime, now());
  } else {
    book->setAppVerdict(app, *verdict, *chosenLifetime, now());
  }
  if (!saveRules(*book)) return fail("could not write rules.json");
  out() << app.identifier << (host ? " to " + *host : std::string()) << ": " << action << " ("
        << chosenLifetime->describe() << ")\n";
  sayWhoEnforces(true);
  return kSuccess;
}

// A prompt file that could not be parsed is still reported, by its file name and marked as not
// readable, so a script sees that it is there. For the others the id is the one that "prompts
// answer" accepts, and secondsLeft is the time remaining when the list was made.
Json promptJson(const PromptDesk::Open& open) {
  if (!open.request) return {{"file", open.fileName}, {"readable", false}};
  const auto& r = *open.request;
  return {{"id", r.flowID.toString()},
          {"app", r.bundleIdentifier},
          {"name", r.appName},
          {"host", r.hostname ? Json(*r.hostname) : Json(nullptr)},
          {"address", r.destinationIP},
          {"port", r.destinationPort},
          {"protocol", r.protocolType},
          {"asked", shared::internetDateTime(r.timestamp)},
          {"secondsLeft", open.left.count()}};
}

// Lists the open prompts or answers one. For an answer, all arguments are checked and the rules
// file is loaded before anything is sent, because an answer cannot be taken back. The rule to
// remember is saved last.
int Session::prompts() {
  if (args_.words.size() < 2) return usage("prompts needs a subcommand");
  PromptDesk desk(env_.store);
  const std::string& action = args_.words[1];
  if (action == "list") {
    auto open = desk.open(now());
    Json list = Json::array();
    for (const auto& entry : open) {
      if (json_) {
        list.push_back(promptJson(entry));
        continue;
      }
      if (!entry.request) {
        out() << entry.fileName << ": cannot be read as a prompt\n";
        continue;
      }
      const auto& r = *entry.request;
      out() << r.flowID.toString() << "  " << r.appName << " (" << r.bundleIdentifier << ") -> "
            << r.hostname.value_or(r.destinationIP) << " [" << r.destinationIP
            << "]:" << r.destinationPort << " " << r.protocolType << ", " << entry.left.count()
            << " s left\n";
    }
    if (json_)
      out() << list.dump() << "\n";
    else if (open.empty())
      out() << "No open prompts.\n";
    return kSuccess;
  }
  if (action != "answer") return usage("unknown prompts subcommand \"" + action + "\"");
  if (args_.words.size() != 4) return usage("prompts answer needs an id and allow or block");
  auto verdict = flowsieve::ruleVerdictFromRawText(args_.words[3]);
  // "ask" is a valid verdict for a rule but decides nothing here, so it is refused.
  if (!verdict || *verdict == RuleVerdict::ask) return usage("the answer is allow or block");
  // Stays empty when the answer applies to this one prompt and no rule is made.
  std::optional<flowsieve::PromptScope> scope;
  if (const std::string* remember = args_.value("--remember")) {
    scope = flowsieve::promptScopeFromRawText(*remember);
    if (!scope) return usage("--remember takes destination or app");
  } else if (args_.value("--for")) {
    return usage("--for goes with --remember");
  }
  auto chosenLifetime = lifetime();
  if (!chosenLifetime)
    return usage("--for takes forever, session, or a duration such as 5m, 1h, 1d");
  // Nothing is returned both for an unknown id and for a beginning shared by several prompts; the
  // message covers both.
  auto request = desk.find(args_.words[2], now());
  if (!request) return fail("no open prompt has the id " + args_.words[2] + " (or several do)");
  // The rules file must be editable before the answer promises to remember.
  std::optional<RuleBook> book;
  int status = kSuccess;
  // The book is loaded only when a rule is to be made, so a prompt can be answered once even while
  // the rules file is unreadable.
  if (scope && !(book = editableRules(status))) return status;
  switch (desk.answer(*request, *verdict, scope.has_value(), scope, now())) {
    case PromptDesk::Result::notOpen:
      return fail("the prompt is no longer open (answered, or let through after 35 s)");
    case PromptDesk::Result::timedOut:
      return fail("the prompt timed out: FlowSieve let the connection through");
    case PromptDesk::Result::writeFailed:
      return fail("could not write the answer in " + env_.store.directory().string());
    case PromptDesk::Result::answered:
      break;
  }
  out() << "answered " << args_.words[3] << ": " << request->appName << " -> "
        << request->hostname.value_or(request->destinationIP) << ":" << request->destinationPort
        << "\n";
  if (!scope) return kSuccess;
  // The request carries no separate path, so the identifier fills that place too.
  AppName app{request->bundleIdentifier, request->appName, request->bundleIdentifier};
  if (*scope == flowsieve::PromptScope::app) {
    book->setAppVerdict(app, *verdict, *chosenLifetime, now());
  } else {
    // The rule names the host, or the address when the prompt has no host name. No port is stored
    // with it, even though the prompt had one.
    book->setDestinationVerdict(app, request->hostname.value_or(request->destinationIP),
                                std::nullopt, *verdict, *chosenLifetime, now());
  }
  // The answer has already gone out and stands; only the rule is lost, which the message says and
  // the exit status shows.
  if (!saveRules(*book)) return fail("answered, but could not write rules.json");
  out() << "remembered (" << chosenLifetime->describe() << ")\n";
  return kSuccess;
}

// Shared by the host and address commands. One switch chooses how entries are normalized, the
// other which daemon the closing note is about. Entries are compared in normalized form, so a
// removal finds an entry that was typed differently when it was added.
int Session::editList(const char* file, const char* notification, bool names, bool filter) {
  const std::string& action = args_.words[1];
  auto bytes = env_.store.read(file);
  // A file that does not exist counts as an empty list. One that exists but cannot be read must
  // stop the command, or the write further down would replace its contents with just the new
  // entries.
  if (!bytes && env_.store.exists(file))
    return fail(env_.store.pathOf(file).string() + " cannot be read (a link, or no permission)");
  ListDocument list(bytes.value_or(""));
  if (action == "list") {
    // Listing returns before anything is written, so the notification is not used and callers may
    // pass an empty one.
    auto entries = list.entries();
    if (json_) {
      out() << Json(entries).dump() << "\n";
    } else {
      for (const auto& entry : entries) out() << entry << "\n";
    }
    return kSuccess;
  }
  if (args_.words.size() < 3) return usage(action + " needs at least one entry");
  std::size_t changed = 0;
  int status = kSuccess;
  for (std::size_t i = 2; i < args_.words.size(); ++i) {
    std::string why;
    auto entry = names ? normalizedHostName(args_.words[i], why)
                       : normalizedAddressEntry(args_.words[i], why);
    if (!entry) {
      env_.err << "velto: skipped " << args_.words[i] << ": " << why << "\n";
      // A bad entry does not stop the others. With one good and one bad entry the good one is
      // stored and the exit status is still a failure.
      status = kFailure;
      continue;
    }
    // Every action other than these two adds, so callers must refuse unknown subcommands before
    // they call this.
    bool adding = action != "unblock" && action != "disallow";
    // This is only a note: the entry is added to the list all the same.
    if (names && action == "block" &&
        std::find(namesieve::BlocklistMirror::kProtectedDomains.begin(),
                  namesieve::BlocklistMirror::kProtectedDomains.end(),
                  *entry) != namesieve::BlocklistMirror::kProtectedDomains.end()) {
      env_.err << "velto: note: NameSieve never blocks " << *entry
               << " itself (a protected domain); names below it can be listed one by one\n";
    }
    bool did = adding ? list.add(*entry) : list.remove(*entry) > 0;
    out() << *entry << ": "
          << (did ? (adding ? "added" : "removed") : (adding ? "already listed" : "not listed"))
          << "\n";
    if (did) ++changed;
  }
  // All changes go out in one write with one notification, and a command that changed nothing
  // causes neither.
  if (changed > 0) {
    if (!env_.store.write(file, list.text(), notification))
      return fail("could not write " + env_.store.pathOf(file).string());
    sayWhoEnforces(filter);
  }
  return status;
}

// Picks the file by subcommand and leaves the editing to editList. Import is done here because its
// input is a whole file of mixed line formats and its result is a summary, not one message per
// name.
int Session::hosts() {
  if (args_.words.size() < 2) return usage("hosts needs a subcommand");
  const std::string& action = args_.words[1];
  if (action == "list") {
    return editList(args_.has("--allowed") ? kAllowlist : kHostsBlocklist, "", true, false);
  }
  if (action == "block" || action == "unblock")
    return editList(kHostsBlocklist, SharedStore::kBlocklistUpdated, true, false);
  // NameSieve reads the allowlist with the blocklist, on the same notification.
  if (action == "allow" || action == "disallow")
    return editList(kAllowlist, SharedStore::kBlocklistUpdated, true, false);
  if (action != "import") return usage("unknown hosts subcommand \"" + action + "\"");
  if (args_.words.size() != 3) return usage("hosts import needs one file");
  std::ifstream input(args_.words[2], std::ios::binary);
  if (!input) return fail("cannot read " + args_.words[2]);
  std::string text{std::istreambuf_iterator<char>(input), {}};
  auto imported = importHostList(text);
  auto bytes = env_.store.read(kHostsBlocklist);
  // As in editList, an existing file that cannot be read must not be taken for an empty list and
  // overwritten.
  if (!bytes && env_.store.exists(kHostsBlocklist))
    return fail(env_.store.pathOf(kHostsBlocklist).string() + " cannot be read");
  ListDocument list(bytes.value_or(""));
  // The count covers names that were new to the list. With 10 names taken and 7 added, the report
  // says that 3 were already listed.
  std::size_t added = list.addAll(imported.names);
  if (added > 0 && !env_.store.write(kHostsBlocklist, list.text(), SharedStore::kBlocklistUpdated))
    return fail("could not write " + env_.store.pathOf(kHostsBlocklist).string());
  // Counts the skipped lines by reason. The text form prints one line for each reason, in sorted
  // order, and the JSON form gives every skipped line.
  std::map<std::string, std::size_t> reasons;
  for (const auto& skipped : imported.skipped) ++reasons[skipped.reason];
  if (json_) {
    Json skipped = Json::array();
    for (const auto& s : imported.skipped)
      skipped.push_back({{"line", s.line}, {"text", s.text}, {"reason", s.reason}});
    out() << Json{{"taken", imported.names.size()},
                  {"added", added},
                  {"alreadyListed", imported.names.size() - added},
                  {"repeated", imported.repeated},
                  {"skipped", skipped}}
                 .dump()
          << "\n";
  } else {
    out() << "took " << imported.names.size() << " names: " << added << " added, "
          << imported.names.size() - added << " already listed";
    if (imported.repeated > 0) out() << ", " << imported.repeated << " repeated in the file";
    out() << "\nskipped " << imported.skipped.size() << " lines\n";
    for (const auto& entry : reasons) {
      const std::string& reason = entry.first;
      out() << "  " << entry.second << ": " << reason;
      // Finds the first skipped line with this reason, to show as an example. The search cannot
      // come up empty, because the reasons were collected from this same list.
      auto example = std::find_if(imported.skipped.begin(), imported.skipped.end(),
                                  [&](const auto& s) { return s.reason == reason; });
      out() << " (line " << example->line << ": " << example->text << ")\n";
    }
  }
  if (added > 0) sayWhoEnforces(false);
  // Skipped lines do not make the import fail, unlike refused entries in editList, since a
  // downloaded list may well hold lines of other kinds.
  return kSuccess;
}

// Checks the subcommand itself because editList would treat an unknown one as a request to add.
// The connection filter is the daemon concerned here, though the notification is the same one that
// the host lists use.
int Session::ips() {
  if (args_.words.size() < 2) return usage("ips needs a subcommand");
  const std::string& action = args_.words[1];
  if (action != "list" && action != "block" && action != "unblock")
    return usage("unknown ips subcommand \"" + action + "\"");
  return editList(kIPBlocklist, SharedStore::kBlocklistUpdated, false, true);
}

// Shows the settings after applying a change, if one was asked for. The values start as the
// defaults and are replaced when the file decodes, so a missing file is shown as the defaults
// without a complaint.
int Session::settings() {
  flowsieve::FilterConfig config;
  auto bytes = env_.store.read(kFilterConfig);
  bool exists = env_.store.exists(kFilterConfig);
  std::optional<flowsieve::FilterConfig> decoded =
      bytes ? flowsieve::decodeFilterConfig(*bytes) : std::nullopt;
  if (decoded) config = *decoded;
  if (const std::string* trust = args_.value("--trust-packages")) {
    if (*trust != "yes" && *trust != "no") return usage("--trust-packages takes yes or no");
    // Only this field changes; the rest of the written document comes from the decoded file or the
    // defaults.
    config.allowAppleServices = *trust == "yes";
    if (!env_.store.write(kFilterConfig, flowsieve::encodeFilterConfig(config),
                          SharedStore::kFilterConfigUpdated))
      return fail("could not write " + env_.store.pathOf(kFilterConfig).string());
    sayWhoEnforces(true);
  } else if (exists && !decoded) {
    // Reached only when no change was requested. The defaults are still printed below, and the
    // command still succeeds.
    env_.err << "velto: " << env_.store.pathOf(kFilterConfig).string()
             << " cannot be read as settings; FlowSieve keeps what it had (the default: trust)\n";
  }
  if (json_) {
    out() << Json{{"allowAppleServices", config.allowAppleServices}}.dump() << "\n";
  } else {
    out() << "trust programs installed by the distribution's packages: "
          << (config.allowAppleServices ? "yes" : "no") << "\n"
          << (config.allowAppleServices
                  ? "  (such programs connect without being asked, unless a rule of their own "
                    "says otherwise)\n"
                  : "  (every program without a rule is asked about)\n");
  }
  return kSuccess;
}

// Unlike status, this succeeds whether or not the daemons run: the counts come from their last
// written snapshots, and the time shown tells how old they are.
int Session::stats() {
  auto filterStats = snapshot(env_.store, "filter-stats.json");
  auto dnsStats = snapshot(env_.store, "dns-stats.json");
  if (json_) {
    out()
        << Json{{"connections", snapshotJson(filterStats)}, {"dns", snapshotJson(dnsStats)}}.dump()
        << "\n";
    return kSuccess;
  }
  auto line = [&](const char* what, const std::optional<shared::Snapshot>& s) {
    out() << what << ": ";
    if (!s) {
      out() << "no counts yet\n";
      return;
    }
    out() << s->allowed << " allowed, " << s->blocked << " blocked (as of "
          << shared::internetDateTime(s->updated) << ")\n";
  };
  line("connections", filterStats);
  line("DNS queries", dnsStats);
  return kSuccess;
}

// Prints the newest lines of the chosen logs merged by time, then, when following, polls the files
// for more. Following works with byte offsets per file, so new lines are printed file by file
// within each round and not merged again.
int Session::log() {
  std::size_t count = 20;
  if (const std::string* text = args_.value("--lines")) {
    // The target is unsigned, so a minus sign fails to parse, as does an empty value.
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
    if (error != std::errc() || end != text->data() + text->size())
      return usage("--lines takes a number");
  }
  std::vector<const char*> files;
  if (!args_.has("--dns")) files.push_back(kConnectionLog);
  if (!args_.has("--connections")) files.push_back(kDNSLog);
  // The key is the pointer and not the text, which works because each lookup uses a pointer taken
  // from the same vector.
  std::map<const char*, std::size_t> shown;  // bytes of each file already shown
  auto print = [&](std::string_view line) {
    if (!json_) {
      out() << line << "\n";
      return;
    }
    // With JSON output, a line that does not parse as a log entry is left out.
    auto entry = LogEntry::parse(line);
    if (!entry) return;
    out() << Json{{"time", entry->time},    {"app", entry->appIdentifier},
                  {"name", entry->appName}, {"destination", entry->destination},
                  {"port", entry->port},    {"verdict", entry->verdict}}
                 .dump()
          << "\n";
  };
  std::vector<std::string_view> lines;
  std::vector<std::string> texts;
  for (const char* file : files) {
    texts.push_back(env_.store.read(file).value_or(""));
    auto last = lastLines(texts.back(), count);
    lines.insert(lines.end(), last.begin(), last.end());
    // Counts only up to the last newline: for "a\nb" the offset is 2, so the unfinished "b" is
    // picked up once its newline has arrived.
    shown[file] = texts.back().rfind('\n') == std::string::npos ? 0 : texts.back().rfind('\n') + 1;
  }
  // Both logs start each line with its time, so sorting the lines sorts them by time.
  std::stable_sort(lines.begin(), lines.end());
  // Each log was cut to its own last lines, so together they can exceed the limit; the oldest are
  // dropped from the front.
  if (lines.size() > count)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  for (auto line : lines) print(line);
  // Without this, output into a pipe could stay in the buffer while the loop below waits.
  out().flush();
  if (!args_.has("--follow")) return kSuccess;
  if (!env_.events) return fail("--follow needs to wait for events, which is not possible here");
  using Kind = platform::EventWaiter::Event::Kind;
  while (true) {
    // The daemons post nothing per log line: look every half second.
    auto event = env_.events->wait(std::chrono::milliseconds(500));
    // A stop event is the regular end of following and counts as success; after any other event,
    // or none in time, the files are read again.
    if (event.kind == Kind::stop) return kSuccess;
    for (const char* file : files) {
      auto text = env_.store.read(file).value_or("");
      std::size_t& from = shown[file];
      if (text.size() < from) from = 0;  // trimmed: the kept lines were all shown
      auto end = text.rfind('\n');
      if (end == std::string::npos || end + 1 <= from) {
        if (text.size() < from) from = 0;
        continue;
      }
      // Takes the text from the offset through the last newline. With an offset of 10 and the
      // newline at 25, that is 16 bytes, and the next round starts at 26.
      std::string_view fresh = std::string_view(text).substr(from, end + 1 - from);
      from = end + 1;
      while (!fresh.empty()) {
        // The text ends with a newline, so the search finds one for as long as anything is left.
        auto newline = fresh.find('\n');
        print(fresh.substr(0, newline));
        fresh.remove_prefix(newline + 1);
      }
    }
    out().flush();
  }
}

// Checks the arguments and the event source, then gives control to the server, which uses the same
// store, output and clock as the rest of the command. The answer must be allow or block, since
// "ask" would leave each prompt undecided.
int Session::serve() {
  const std::string* answer = args_.value("--answer");
  if (!answer) return usage("serve needs --answer allow or --answer block");
  auto verdict = flowsieve::ruleVerdictFromRawText(*answer);
  if (!verdict || *verdict == RuleVerdict::ask) return usage("--answer takes allow or block");
  if (!env_.events) return fail("serve needs to wait for events, which is not possible here");
  Server server(env_.store, *verdict, env_.out);
  return server.run(*env_.events, *env_.clock) ? kSuccess : kFailure;
}

}  // namespace

// Builds the general help from the same table that run consults, so the list of commands cannot
// drift from the ones it accepts.
std::string overview() {
  std::string text =
      "velto: the companion of the Velto firewall. It answers FlowSieve's questions and edits\n"
      "the rules and lists in the shared directory (VELTO_SHARED_DIR, default\n"
      "/Users/Shared/Velto).\n\ncommands:\n";
  for (const auto& help : kHelp) {
    std::string usage(help.usage);
    std::size_t start = 0;
    // Indents each line of a usage by two blanks. The last line has no newline after it; there the
    // end is npos, which substr takes as the rest of the text.
    while (start < usage.size()) {
      auto end = usage.find('\n', start);
      text += "  " + usage.substr(start, end == std::string::npos ? end : end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  text +=
      "\nvelto COMMAND --help says more. Global options: --json (output for scripts), --now TIME\n"
      "(take TIME, an ISO 8601 date-time, as the current time, to see rules expire).\n"
      "Exit status: 0 done, 1 failed, 2 bad command line, 3 rules.json cannot be read, 4 (status)\n"
      "FlowSieve is not running.\n"
      "\nEnvironment:\n"
      "  VELTO_SHARED_DIR   The shared directory. Default: /Users/Shared/Velto.\n"
      "  VELTO_NOTIFY_DIR   The notification channel directory. Default: /run/velto/notify.\n";
  return text;
}

// The entry point for a command line. Other parse errors wait for Session::run, but "--now" is
// evaluated here, so a bad time is reported before them. Replacing the clock in the environment
// means that everything reading it afterwards, including the caller, sees the shifted time.
int runCommand(const std::vector<std::string>& arguments, Environment& environment) {
  Arguments parsed = parse(arguments);
  if (const std::string* when = parsed.value("--now")) {
    auto date = shared::parseIsoDateTime(*when);
    if (!date) {
      environment.err << "velto: --now takes an ISO 8601 date-time such as 2026-12-18T10:00:00Z\n";
      return kUsage;
    }
    auto base = environment.clock;
    // The distance can be negative. If it is 09:00 and 10:00 was asked for, the shift is one hour,
    // and five minutes later the clock reads 10:05.
    auto shift = std::chrono::time_point_cast<WallClock::duration>(*date) - base->now();
    environment.clock = std::make_shared<ShiftedClock>(base, shift);
  }
  Session session(environment, parsed);
  return session.run();
}

}  // namespace velto::companion
