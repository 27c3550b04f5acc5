// NameSieve: the DNS proxy. Listens on local addresses, answers queries for names on the user's
// host blocklist with NXDOMAIN and forwards the rest to the system's resolvers.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "namesieve/proxy/DNSProxyProvider.h"
#include "platform/CommandLine.h"
#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/linux/core/MainLoop.h"
#include "platform/linux/core/ServiceManagerLink.h"
#include "platform/linux/dns/DNSFlowServer.h"
#include "platform/linux/dns/NetworkThreads.h"
#include "platform/linux/dns/ResolvConfSettings.h"
#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/SocketOwnerApplications.h"
#include "shared/NotificationRegistry.h"
#include "shared/SharedDirectory.h"

namespace {

using namespace velto;

// Labels both loggers made in main() and is set as the identifier of the main bundle.
constexpr const char* kBundleIdentifier = "com.tunmo.velto.NameSieve";

// The defaults and exit codes here are plain text, so a change to Options, parseOptions() or the
// return values in main() has to be repeated by hand.
constexpr const char* kUsage = R"(Usage: namesieve [options]

A DNS proxy: answers queries for names on the host blocklist (and names below them) with
NXDOMAIN, and forwards every other query unchanged to the system's resolvers.

Options:
  --listen ADDR:PORT    Serve DNS over UDP and TCP on this address; repeatable.
                        IPv6 as [ADDR]:PORT. Default: 127.0.0.1:53.
  --resolv-conf PATH    Where the upstream resolvers are read from (its "nameserver"
                        lines); re-read when it changes. Default: /etc/resolv.conf.
                        A resolver on which namesieve itself listens is left out.
  --threads N           UDP sockets per listen address, sharing its queries, each
                        served by its own network thread (up to --network-threads).
                        Default: one per network thread.
  --network-threads N   Threads for the UDP sockets, upstream sockets and TCP clients.
                        A query read on a thread is forwarded and answered on that
                        same thread. Default: the number of cores.
  --upstream-port PORT  The port of the upstream resolvers. Default: 53.
  --tcp-idle-timeout S  Close a TCP client that has no query in flight and sends no
                        whole query, or takes no reply, for S seconds. Default: 10.
  --no-io-uring         Open, connect, write, read and close each upstream socket with a
                        system call of its own. By default these steps go to the kernel
                        through io_uring, many exchanges at a time, when the kernel offers it.
  --help                Show this text.
  --version             Show the version.

Environment:
  VELTO_SHARED_DIR      The shared directory: hosts-blocklist.txt and allowlist.txt are
                        read from it, dns-stats.json and dns-blocks.log written into it.
                        Default: /Users/Shared/Velto.
  VELTO_NOTIFY_DIR      The notification channel directory. Post
                        com.tunmo.Velto.blocklistUpdated there (velto-notify) after
                        editing the lists. Default: /run/velto/notify.
  VELTO_NOTIFY_GROUP    The group whose members may post there. Default: velto.
  VELTO_LOG_PRIVATE     1 shows private values (error descriptions) in the log.
  NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID, JOURNAL_STREAM
                        Set by the service manager: READY=1, STOPPING=1 and, every half
                        WATCHDOG_USEC, WATCHDOG=1 go to NOTIFY_SOCKET; while standard error
                        is JOURNAL_STREAM, log lines carry their priority, not a time.

Signals: SIGHUP reloads every file (the lists and the resolv.conf file); SIGTERM, SIGINT
and the other terminating signals stop it: it writes its statistics and exits 0.

Exit status: 0 after a clean stop, 1 when a listen address cannot be bound or the open-file
limit (ulimit -n) leaves too few descriptors to start, 2 for bad options.
)";

// Holds the defaults until parseOptions() overwrites them; main() keeps the result const, so later
// code can read it without regard to order.
struct Options {
  // Stays empty until parsing ends, so that a given --listen replaces the default address instead
  // of adding to it.
  std::vector<platform::SocketAddress> listen;
  std::string resolvConf = "/etc/resolv.conf";
  // 0: one per network thread.
  std::size_t threads = 0;
  // hardware_concurrency() may return 0 when the count is unknown, and at least one network thread
  // is needed.
  std::size_t networkThreads = std::max(1u, std::thread::hardware_concurrency());
  std::uint16_t upstreamPort = 53;
  platform::NetworkThreads::ExchangeIO exchangeIO = platform::NetworkThreads::ExchangeIO::ring;
  // Taken from the session's own limits so the two defaults cannot drift apart. The cast is
  // required because nanoseconds to seconds can lose precision: 10,000,000,000 ns becomes 10 s,
  // and a fraction of a second would be cut off.
  std::chrono::seconds tcpIdleTimeout = std::chrono::duration_cast<std::chrono::seconds>(
      namesieve::TCPFlowSession::Limits{}.idleTimeout);
};

// Accepts a decimal number only if it fills the whole text and lies within low and high, both
// included. For a port from 1 to 65535, "53" passes, "53x" leaves a character over, "0" is below
// the range and an empty text has no digits, so the last three give nullopt.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, Number low, Number high) {
  Number value{};
  // from_chars works on the bounds of the view, which need not end in a null character, and
  // ignores the locale. It also reports a number too large for the type, so 70000 read as a 16-bit
  // port fails instead of wrapping to 4464.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

const platform::CommandLine commandLine("namesieve", kUsage);

// Being noreturn is what lets parseOptions() dereference its optionals right after the check: a
// failed parse never gets past this call.
[[noreturn]] void usageError(const std::string& message) {
  std::exit(commandLine.usageError(message));
}

// Names the applications behind blocked queries in the block log as the content filter names
// them, our own programs included.
std::shared_ptr<platform::ClientApplications> clientApplications() {
  std::error_code error;
  // On Linux this link points to the running executable, so the sibling program is looked for in
  // the same directory wherever the two are installed: /opt/x/namesieve gives /opt/x/flowsieve.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<platform::LinuxCodeSigning::Program> ownPrograms = {
      {self, "com.tunmo.velto.NameSieve"},
      {self.parent_path() / "flowsieve", "com.tunmo.velto.FlowSieve"},
  };
  return std::make_shared<platform::SocketOwnerApplications>(
      std::make_shared<platform::ProcessLocator>(),
      std::make_shared<platform::LinuxCodeSigning>(std::move(ownPrograms)));
}

// Reads the flags from left to right and leaves the process on the first bad one. A repeated flag
// overrides its earlier value, except --listen, which adds an address each time.
Options parseOptions(int argc, char** argv) {
  Options options;
  // Handled ahead of the loop, which does not know these two flags and would report them as
  // unknown.
  if (auto answered = commandLine.answerHelpOrVersion(argc, argv)) std::exit(*answered);
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    // The one flag without a value, so it is dealt with before the step that consumes the next
    // argument.
    if (flag == "--no-io-uring") {
      options.exchangeIO = platform::NetworkThreads::ExchangeIO::syscalls;
      continue;
    }
    const bool takesValue = flag == "--listen" || flag == "--resolv-conf" || flag == "--threads" ||
                            flag == "--network-threads" || flag == "--upstream-port" ||
                            flag == "--tcp-idle-timeout";
    // Tested before the missing value, so an unknown flag at the end of the line is reported as
    // unknown and not as lacking a value.
    if (!takesValue) usageError("unknown option: " + std::string(flag));
    if (i + 1 >= argc) usageError(std::string(flag) + " needs a value");
    // Takes the next argument whatever it looks like: in "--listen --threads 4" the text
    // "--threads" is parsed as the address and rejected.
    const std::string_view value = argv[++i];
    if (flag == "--listen") {
      auto address = platform::SocketAddress::parse(value);
      if (!address) usageError("not an ADDR:PORT: " + std::string(value));
      options.listen.push_back(*address);
    } else if (flag == "--resolv-conf") {
      options.resolvConf = value;
    } else if (flag == "--threads") {
      auto n = parseNumber<std::size_t>(value, 1, 256);
      if (!n) usageError("--threads takes 1 to 256");
      options.threads = *n;
    } else if (flag == "--network-threads") {
      auto n = parseNumber<std::size_t>(value, 1, 256);
      if (!n) usageError("--network-threads takes 1 to 256");
      options.networkThreads = *n;
    } else if (flag == "--upstream-port") {
      auto n = parseNumber<std::uint16_t>(value, 1, 65535);
      if (!n) usageError("--upstream-port takes 1 to 65535");
      options.upstreamPort = *n;
    } else {  // --tcp-idle-timeout
      // This last branch catches every flag in takesValue not matched above, so a new flag with a
      // value needs its own branch before this one as well as an entry in that list.
      auto n = parseNumber<std::int64_t>(value, 1, 3600);
      if (!n) usageError("--tcp-idle-timeout takes 1 to 3600");
      options.tcpIdleTimeout = std::chrono::seconds(*n);
    }
  }
  if (options.listen.empty())
    options.listen.push_back(*platform::SocketAddress::parse("127.0.0.1:53"));
  return options;
}

// Soft limit up to the hard one: every client connection and upstream exchange takes a
// descriptor, and service managers often start programs at 1024.
void raiseDescriptorLimit() {
  rlimit limit{};
  // Nothing to do when the limit cannot be read or the soft limit already equals the hard one.
  // Raising the soft limit up to the hard one needs no privilege.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Forwarded TCP queries of all clients together: each holds an upstream connection, a
// descriptor and an ephemeral port (some 28,000 per server), so neither runs out for the
// clients, the UDP exchanges or the machine's other programs.
std::int64_t tcpExchangeBound() {
  // Starts at zero, so if the limit cannot be read the result is the lower bound of 16.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A quarter of the soft limit, kept between 16 and 4096: a limit of 1024 gives 256, 40 gives 10
  // and so 16, and 65536 gives 16384 and so 4096. The inner cap is applied in the unsigned rlim_t,
  // so an unlimited setting is cut down before the conversion to a signed type.
  const auto quarter = static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur / 4, 1 << 20));
  return std::clamp<std::int64_t>(quarter, 16, 4096);
}

// For a start that failed for want of descriptors (or threads), which only the limit explains.
int cannotStart(const std::string& reason) {
  // Read afresh, so the message shows the limit in force after raiseDescriptorLimit() and not the
  // one the process was started with.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::fprintf(stderr,
               "namesieve: cannot start: %s. It needs more open files than the limit of %llu "
               "allows: raise it (ulimit -n) or pass fewer --network-threads.\n",
               reason.c_str(), static_cast<unsigned long long>(limit.rlim_cur));
  return 1;
}

// The services behind the proxy start threads and descriptors of their own; Asio reports a
// failure to make them by throwing std::system_error.
std::shared_ptr<namesieve::DNSProxyProvider> startProvider(
    const Options& options, platform::NetworkThreads& network,
    const platform::files::Directory& sharedDirectory,
    std::shared_ptr<shared::NotificationRegistry> registry,
    std::shared_ptr<const platform::DNSSettingsSource> resolvers) {
  // Fields left out of these braces keep their default initialisers; for the TCP limits these
  // include the bound per flow and the bound on reply bytes. Designated initialisers have to
  // follow the order of declaration. tcpExchangeBound() is evaluated here, which is why the
  // descriptor limit must have been raised before.
  auto provider = namesieve::DNSProxyProvider::create({
      .dispatch = platform::AsioDispatch::shared(),
      .registry = std::move(registry),
      .directory = sharedDirectory,
      .dnsSettings = std::move(resolvers),
      // An exchange stays on the thread that read its query: the reply is relayed from there.
      .datagrams = network.datagramExchanges(),
      .streams = network.streamExchanges(),
      .upstream = {.port = options.upstreamPort},
      .clientApplications = clientApplications(),
      .tcp = {.maxInFlightTotal = tcpExchangeBound(), .idleTimeout = options.tcpIdleTimeout},
  });
  provider->startProxy([](const std::optional<platform::FlowError>&) {});
  return provider;
}

}  // namespace

// The order of the steps below matters: signals are blocked before threads start, the descriptor
// limit is raised before descriptors are taken, addresses are bound before the provider is built,
// and flows are accepted only once the provider exists.
int main(int argc, char** argv) {
  // Before any thread exists, so that only the main loop takes SIGTERM and SIGINT.
  platform::blockTerminationSignals();
  // A bad option ends the process here, before any thread is started or address bound.
  const Options options = parseOptions(argc, argv);
  platform::ServiceManagerLink service(platform::Logger(kBundleIdentifier, "service"));
  // A query is read, forwarded and answered on one network thread, so each of them gets a heap of
  // its own (no lock shared between them); the other threads share two.
  mallopt(M_ARENA_MAX, static_cast<int>(options.networkThreads + 2));
  platform::MainBundle::setIdentifier(kBundleIdentifier);
  auto sharedDirectory = shared::SharedDirectory::open();
  // When set, this holds the reason to print, and the start is given up before a listen address is
  // bound.
  if (sharedDirectory.unsafe) {
    std::fprintf(stderr, "namesieve: %s\n", sharedDirectory.unsafe->c_str());
    return 1;
  }

  // Has to precede the network threads and the bind, which use descriptors, and startProvider(),
  // which derives the bound on TCP exchanges from the limit.
  raiseDescriptorLimit();

  std::string error;
  auto networkThreads =
      platform::NetworkThreads::start(options.networkThreads, options.exchangeIO, error);
  if (!networkThreads) return cannotStart(error);
  platform::NetworkThreads& network = *networkThreads;
  // Without --threads the 0 stands for the number of network threads: 8 of them give 8 UDP sockets
  // per address, while --threads 2 gives 2.
  auto server = platform::DNSFlowServer::bind(
      {.listen = options.listen,
       .udpSockets = options.threads ? options.threads : options.networkThreads},
      network, error);
  if (!server) {
    // Printed as it is and not through cannotStart(), whose advice about open files would mislead
    // when, for example, the address is already in use.
    std::fprintf(stderr, "namesieve: %s\n", error.c_str());
    return 1;
  }

  // The programs keep the notification channel: they make it, mend it and clear it.
  auto registry = std::make_shared<shared::NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(
          platform::InotifyNotificationCenter::channelDirectory(),
          platform::InotifyNotificationCenter::Role::keeper));
  // Declared outside the try block because the flow handler, the reload callback and the shutdown
  // below still need them.
  std::shared_ptr<platform::ResolvConfSettings> resolvers;
  std::shared_ptr<namesieve::DNSProxyProvider> provider;
  try {
    // Receives the listen addresses and the upstream port so that a resolver entry pointing back
    // at this process can be left out; forwarding to it would send queries round in a loop.
    resolvers = platform::ResolvConfSettings::create(options.resolvConf, options.listen,
                                                     options.upstreamPort);
    // main() keeps this owning pointer until it returns, while the flow handler below and the
    // sessions hold the provider weakly.
    provider = startProvider(options, network, sharedDirectory.directory, registry, resolvers);
  } catch (const std::system_error& failure) {
    return cannotStart(failure.what());
  }
  // The handler returns false once the provider is gone, and otherwise passes on the provider's
  // own answer about the flow.
  server->start([weak = std::weak_ptr(provider)](const std::shared_ptr<platform::Flow>& flow) {
    auto provider = weak.lock();
    return provider && provider->handleNewFlow(flow);
  });

  platform::Logger logger(kBundleIdentifier, "main");
  std::string addresses;
  for (const auto& address : options.listen)
    addresses += (addresses.empty() ? "" : ", ") + address.text();
  logger.info("serving DNS on {}", platform::publicValue(addresses));
  // A network thread that hangs stops the pings as surely as the dispatch does.
  std::vector<platform::ServiceWatchdog::Loop> loops;
  // Each closure captures a reference to its own context, not the index i, which is gone when the
  // watchdog calls it. asio::post queues the task and never runs it inline, so it completes only
  // if the thread serving that context still handles work.
  for (std::size_t i = 0; i < network.size(); ++i)
    loops.push_back([&context = network.context(i)](platform::Task task) {
      asio::post(context, std::move(task));
    });
  service.startWatchdog(*platform::AsioDispatch::shared(), std::move(loops));
  // Announced last, when the addresses are bound and flows are being accepted, so that services
  // started after this one can send queries at once.
  service.ready();

  // Blocks until a terminating signal arrives and returns its number. The callback runs on SIGHUP
  // and may capture locals by reference, because they outlive the loop.
  const int signal = platform::runMainLoop([&] {
    logger.info("reloading on SIGHUP");
    // The resolv.conf file is re-read directly; the lists are reached through the registry, by the
    // same route as a posted notification.
    resolvers->reload();
    registry->deliverAll();
  });
  service.stopping();
  // The server stops before the provider, so new flows are cut off before the object that handles
  // them shuts down.
  server->stop();
  provider->stopProxy(signal, [] {});
  return 0;
}
