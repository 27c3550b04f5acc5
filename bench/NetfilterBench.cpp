// New outbound TCP connections per second and the time of one connect, in a network namespace
// over a veth pair, against the baseline of the same namespace without rules, measured in the
// same run: with the chain and no program bound (every SYN passes the queue rule), with a bare
// queue reader that allows every packet at once (the floor of any decision made in user space),
// the same reader polling instead of sleeping, with and without 10 µs of work per packet (how
// the time a decision takes adds to the floor), with the flowsieve program allowing by rule,
// and a connect the program refuses; and the program allowing by rule while another program
// floods it with 8,600 connections that its ask rule holds (the GUI alive, nobody answering),
// with the program's CPU use over the run. With the program's kernel verdicts: allowed
// connections after the first (decided in the kernel, never queued), every connection through
// the queue (a host-name rule keeps verdicts out of the kernel), and the time a refused connect
// or send takes, TCP and UDP, IPv4, IPv6 and IPv4-mapped. Then the identity of a flow's process:
// one already seen, and a new one among 300 processes.
//
// Needs root (namespaces, firewall rules in them only) and the flowsieve program, found beside
// this benchmark's build folder or named by VELTO_FLOWSIEVE.

#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/linux/filter/FilterChain.h"
#include "platform/linux/filter/QueueSocket.h"
#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/ProcessLocator.h"
#include "platform/linux/identity/ProcessToken.h"
#include "platform/system/Files.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/Subject.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
using velto::platform::FilterChain;
using velto::testing::NetworkNamespaces;

constexpr std::uint16_t kQueueNumber = 21;
constexpr std::uint16_t kAllowedPort = 9001, kBlockedPort = 9002, kFloodPort = 9003;
constexpr int kFloodConnections = 8600;
// This benchmark run as a program of its own (a copy at another path) that floods.
constexpr std::string_view kFloodArgument = "--flood";

std::string flowsievePath() {
  if (const char* path = std::getenv("VELTO_FLOWSIEVE")) return path;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "flowsieve" / "flowsieve")
      .string();
}

// The namespaces, a server that accepts and closes, and the shared directory of the program.
struct Lab {
  Lab() : namespaces() {
    if (!namespaces.ready() || !cgroup.created()) return;
    // The bench's own connections go through the filter's kernel programs, which attach to this
    // cgroup and never to the machine's root.
    std::ifstream membership("/proc/self/cgroup");
    for (std::string line; std::getline(membership, line);)
      if (line.starts_with("0::")) homeCgroup = line.substr(3);
    if (homeCgroup == "/") homeCgroup.clear();
    std::ofstream(cgroup.path() / "cgroup.procs") << ::getpid();
    // Clients close with a reset, so no port waits in TIME_WAIT; the wide range is for the rest.
    NetworkNamespaces::shell("sysctl -w net.ipv4.ip_local_port_range='1024 65000'");
    for (auto [family, port] : {std::pair{AF_INET, kAllowedPort}, std::pair{AF_INET, kBlockedPort},
                                std::pair{AF_INET6, kBlockedPort}}) {
      int listener = namespaces.serverSocket(family, SOCK_STREAM, port);
      listeners.push_back(listener);
      for (int i = 0; i < 2; ++i) {
        acceptors.emplace_back([listener] {
          for (;;) {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            ::close(connection);
          }
        });
      }
    }
    std::filesystem::create_directory(shared / "notify");
    self = std::filesystem::canonical("/proc/self/exe").string();
    flooder = (std::filesystem::canonical(shared.path()) / "flooder").string();
    std::filesystem::copy_file(self, flooder);
    floodSink = namespaces.serverSocket(AF_INET, SOCK_STREAM, kFloodPort);
    writeRules(false);
    ready = true;
  }
  // This program allowed, except the blocked port; with `byName`, also a host-name destination,
  // which keeps its verdicts out of the kernel.
  void writeRules(bool byName) {
    auto destination = [](int id, const std::string& where, std::uint16_t port) {
      return R"({"id":"00000000-0000-4000-8000-00000000010)" + std::to_string(id) +
             R"(","destination":")" + where + R"(","port":)" + std::to_string(port) +
             R"(,"verdict":"block"})";
    };
    std::string rules =
        R"([{"id":"00000000-0000-4000-8000-000000000001","bundleIdentifier":")" + self +
        R"(","appName":"Bench","appPath":"/","verdict":"allow",)"
        R"("lastSeen":"2025-01-01T00:00:00Z","connectionCount":1,"destinationRules":[)" +
        destination(1, NetworkNamespaces::kServerIPv4, kBlockedPort) + "," +
        destination(2, NetworkNamespaces::kServerIPv6, kBlockedPort) +
        (byName ? "," + destination(3, "never.example", kBlockedPort) : "") + "]}," +
        R"({"id":"00000000-0000-4000-8000-000000000003","bundleIdentifier":")" + flooder +
        R"(","appName":"Flooder","appPath":"/","verdict":"ask",)"
        R"("lastSeen":"2025-01-01T00:00:00Z","connectionCount":1,)"
        R"("destinationRules":[]}])";
    velto::platform::files::writeAtomically(shared / "rules.json", rules);
  }
  ~Lab() {
    // Back home first: the cgroup's removal ends whatever still runs in it.
    if (cgroup.created())
      std::ofstream(std::string(velto::testing::TestCgroup::kHierarchy) + homeCgroup +
                    "/cgroup.procs")
          << ::getpid();
    for (int listener : listeners) ::shutdown(listener, SHUT_RDWR);
    for (auto& thread : acceptors) thread.join();
    for (int listener : listeners) ::close(listener);
    if (floodSink >= 0) ::close(floodSink);
  }

  velto::testing::TestCgroup cgroup;
  std::string homeCgroup;  // relative to the hierarchy; empty for its root
  NetworkNamespaces namespaces;
  velto::testing::TempDirectory shared;
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;
  bool ready = false;
  std::unique_ptr<velto::testing::Program> filter;
  std::string self;
  std::string flooder;
  int floodSink = -1;  // listens and never accepts
  std::unique_ptr<velto::testing::Program> flood;
  double cpuBeforeFlood = 0;
};

std::unique_ptr<Lab> lab;
const FilterChain chain({.queueNumber = kQueueNumber});

// One blocking connect; the socket is then closed with a reset.
bool connectOnce(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address = NetworkNamespaces::socketAddress(AF_INET, true, port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)) == 0;
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return connected;
}

enum class Mode {
  noRule,
  chainOnly,
  bareQueue,
  pollingQueue,
  pollingQueueWorking,
  flowsieve,
  flowsieveQueued,
  flowsieveFlooded
};

// The floor of any program that decides in user space: threads (one per client thread) that allow
// every queued packet, with no lookup, no decision and nothing logged. A waiting reader sleeps
// until a packet comes, as a program must; a polling one never sleeps, so no wake-up of its CPU
// is in the way. `work` is spent busy before each verdict, standing in for a decision that takes
// that long.
struct BareQueue {
  enum class Reader { waiting, polling };

  BareQueue(int threads, Reader reader, std::chrono::nanoseconds work) : work(work) {
    auto opened = velto::platform::QueueSocket::open({.queueNumber = kQueueNumber});
    if (auto* socket = std::get_if<0>(&opened)) this->socket = std::move(*socket);
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    for (int i = 0; this->socket && i < threads; ++i) {
      servers.emplace_back([this, reader] {
        auto allow = [this](const velto::platform::QueueSocket::Packet& packet) {
          // No clock read for the readers without work: their floor stays the bare one.
          if (this->work > 0ns) {
            auto started = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - started < this->work) {
            }
          }
          this->socket->repeat(packet.id, packet.mark | FilterChain::Settings{}.allowMark);
        };
        if (reader == Reader::waiting) {
          this->socket->serve(wakeFd, allow);
          return;
        }
        std::vector<char> buffer(velto::platform::QueueSocket::kBufferSize);
        while (!stopping.load(std::memory_order_relaxed)) this->socket->receive(buffer, allow);
      });
    }
  }
  ~BareQueue() {
    stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    for (auto& server : servers) server.join();
    ::close(wakeFd);
  }
  const std::chrono::nanoseconds work;
  std::unique_ptr<velto::platform::QueueSocket> socket;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> servers;
};
std::unique_ptr<BareQueue> bareQueue;

// The CPU time the program has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto fields = text.substr(text.rfind(')') + 2);
  std::istringstream in(fields);
  std::string skipped;
  for (int field = 3; field < 14; ++field) in >> skipped;
  double user = 0, system = 0;
  in >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void setUp(Mode mode, int threads = 1) {
  if (!lab) lab = std::make_unique<Lab>();
  if (!lab->ready) return;
  if (mode == Mode::bareQueue || mode == Mode::pollingQueue || mode == Mode::pollingQueueWorking ||
      mode == Mode::chainOnly)
    chain.install();
  lab->writeRules(mode == Mode::flowsieveQueued);
  if (mode == Mode::bareQueue)
    bareQueue = std::make_unique<BareQueue>(threads, BareQueue::Reader::waiting, 0us);
  if (mode == Mode::pollingQueue)
    bareQueue = std::make_unique<BareQueue>(threads, BareQueue::Reader::polling, 0us);
  if (mode == Mode::pollingQueueWorking)
    bareQueue = std::make_unique<BareQueue>(threads, BareQueue::Reader::polling, 10us);
  if (mode == Mode::flowsieve || mode == Mode::flowsieveQueued || mode == Mode::flowsieveFlooded) {
    lab->filter = std::make_unique<velto::testing::Program>(
        std::vector<std::string>{flowsievePath(), "--queue-num", std::to_string(kQueueNumber),
                                 "--bpf-cgroup", lab->cgroup.path().string()},
        std::vector<std::string>{"VELTO_SHARED_DIR=" + lab->shared.path().string(),
                                 "VELTO_NOTIFY_DIR=" + (lab->shared / "notify").string()});
    lab->filter->waitForOutput("filter started", 10s);
    // The first connection identifies this process; the ones measured are of a process seen.
    connectOnce(kAllowedPort);
  }
  if (mode == Mode::flowsieveFlooded) {
    velto::platform::files::writeAtomically(lab->shared / "prompter-alive", "");
    lab->cpuBeforeFlood = cpuSeconds(lab->filter->pid());
    lab->flood = std::make_unique<velto::testing::Program>(std::vector<std::string>{
        lab->flooder, std::string(kFloodArgument), std::to_string(kFloodConnections)});
    lab->flood->waitForOutput("opened", 10s);
  }
}

void tearDown() {
  if (!lab) return;
  bareQueue.reset();
  lab->flood.reset();
  if (lab->filter) {
    lab->filter->signal(SIGTERM);
    lab->filter->wait(10s);
    // Kernel decisions left to the queue show in the figures; say so beside them.
    for (std::istringstream lines(lab->filter->standardError()); !lines.eof();) {
      std::string line;
      std::getline(lines, line);
      if (line.find("ring was full") != std::string::npos)
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    lab->filter.reset();
  }
  chain.remove();
}

double medianMicroseconds(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void connectLoop(benchmark::State& state, std::uint16_t port, bool expectConnected) {
  if (!lab || !lab->ready) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  std::vector<double> samples;
  samples.reserve(1 << 16);
  std::int64_t wrong = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    bool connected = connectOnce(port);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (connected != expectConnected) ++wrong;
  }
  state.SetItemsProcessed(state.iterations());
  double longest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  state.counters["median_us"] =
      benchmark::Counter(medianMicroseconds(samples), benchmark::Counter::kAvgThreads);
  state.counters["max_us"] = benchmark::Counter(longest, benchmark::Counter::kAvgThreads);
  state.counters["unexpected"] = static_cast<double>(wrong);
}

void BM_ConnectNoRule(benchmark::State& state) { connectLoop(state, kAllowedPort, true); }
void BM_ConnectChainNoProgram(benchmark::State& state) { connectLoop(state, kAllowedPort, true); }
void BM_ConnectBareQueueAllows(benchmark::State& state) { connectLoop(state, kAllowedPort, true); }
void BM_ConnectPollingQueueAllows(benchmark::State& state) {
  connectLoop(state, kAllowedPort, true);
}
void BM_ConnectPollingQueueAllowsAfter10us(benchmark::State& state) {
  connectLoop(state, kAllowedPort, true);
}
void BM_ConnectFlowSieveAllows(benchmark::State& state) { connectLoop(state, kAllowedPort, true); }
void BM_ConnectFlowSieveAllowsThroughTheQueue(benchmark::State& state) {
  connectLoop(state, kAllowedPort, true);
}
void BM_ConnectFlowSieveRefuses(benchmark::State& state) {
  connectLoop(state, kBlockedPort, false);
}

enum Address { kIPv4, kIPv6, kMapped };

// One attempt at the blocked port: a TCP connect, or an unconnected UDP send. True when refused.
bool refusedAt(int type, Address address, std::uint16_t port) {
  int family = address == kIPv4 ? AF_INET : AF_INET6;
  sockaddr_storage storage =
      NetworkNamespaces::socketAddress(address == kIPv6 ? AF_INET6 : AF_INET, true, port);
  if (address == kMapped) {
    sockaddr_in v4 = *reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    *v6 = sockaddr_in6{};
    v6->sin6_family = AF_INET6;
    v6->sin6_port = v4.sin_port;
    v6->sin6_addr.s6_addr[10] = v6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6->sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  }
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  auto* to = reinterpret_cast<sockaddr*>(&storage);
  bool refused = type == SOCK_STREAM ? ::connect(fd, to, length) != 0
                                     : ::sendto(fd, "x", 1, 0, to, length) < 0;
  ::close(fd);
  return refused;
}

// A connect or send that a rule blocks, decided by the kernel from the verdict it was handed
// when the first one went through the queue.
void BM_RefusedInTheKernel(benchmark::State& state) {
  if (!lab || !lab->ready || !lab->filter) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  int type = static_cast<int>(state.range(0));
  auto address = static_cast<Address>(state.range(1));
  // The first goes through the queue, which hands the verdict down; a datagram does not wait for
  // it, so until the kernel refuses, a few more go the same way.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!refusedAt(type, address, kBlockedPort) && std::chrono::steady_clock::now() < deadline) {
  }
  std::vector<double> samples;
  std::int64_t passed = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    bool refused = refusedAt(type, address, kBlockedPort);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (!refused) ++passed;
  }
  state.counters["median_us"] = medianMicroseconds(samples);
  state.counters["unexpected"] = static_cast<double>(passed);
}

void BM_ConnectFlowSieveAllowsDuringAFlood(benchmark::State& state) {
  if (!lab || !lab->filter || !lab->flood) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  connectLoop(state, kAllowedPort, true);
  // The flood's cost and the connections measured, since the flood began.
  state.counters["filter_cpu_s"] = cpuSeconds(lab->filter->pid()) - lab->cpuBeforeFlood;
}

// Opens `count` connections to the flood port at once and keeps them until it is ended.
int flood(int count) {
  std::vector<int> sockets;
  sockaddr_storage address = NetworkNamespaces::socketAddress(AF_INET, true, kFloodPort);
  rlimit files{static_cast<rlim_t>(count) + 64, static_cast<rlim_t>(count) + 64};
  ::setrlimit(RLIMIT_NOFILE, &files);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 1;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
    sockets.push_back(fd);
  }
  std::fprintf(stderr, "opened %d\n", count);
  ::pause();
  return 0;
}

BENCHMARK(BM_ConnectNoRule)
    ->Setup([](const benchmark::State&) { setUp(Mode::noRule); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectChainNoProgram)
    ->Setup([](const benchmark::State&) { setUp(Mode::chainOnly); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectBareQueueAllows)
    ->Setup([](const benchmark::State& state) { setUp(Mode::bareQueue, state.threads()); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectPollingQueueAllows)
    ->Setup([](const benchmark::State& state) { setUp(Mode::pollingQueue, state.threads()); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectPollingQueueAllowsAfter10us)
    ->Setup([](const benchmark::State& state) {
      setUp(Mode::pollingQueueWorking, state.threads());
    })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectFlowSieveAllows)
    ->Setup([](const benchmark::State&) { setUp(Mode::flowsieve); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_ConnectFlowSieveAllowsThroughTheQueue)
    ->Setup([](const benchmark::State&) { setUp(Mode::flowsieveQueued); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_RefusedInTheKernel)
    ->Setup([](const benchmark::State&) { setUp(Mode::flowsieve); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->ArgsProduct({{SOCK_STREAM, SOCK_DGRAM}, {kIPv4, kIPv6, kMapped}})
    ->ArgNames({"type", "address"})
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(BM_ConnectFlowSieveRefuses)
    ->Setup([](const benchmark::State&) { setUp(Mode::flowsieve); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(BM_ConnectFlowSieveAllowsDuringAFlood)
    ->Setup([](const benchmark::State&) { setUp(Mode::flowsieveFlooded); })
    ->Teardown([](const benchmark::State&) { tearDown(); })
    ->Threads(1)
    ->UseRealTime()
    ->MinTime(2);

// A connected UDP socket of `owner` and the packet it would send first.
velto::platform::QueuedPacket packetOf(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  length = sizeof remote;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
  velto::platform::QueuedPacket packet;
  packet.protocol = velto::platform::QueuedPacket::kUDP;
  std::memcpy(packet.source.data(), &local.sin_addr, 4);
  std::memcpy(packet.destination.data(), &remote.sin_addr, 4);
  packet.sourcePort = ntohs(local.sin_port);
  packet.destinationPort = ntohs(remote.sin_port);
  return packet;
}

int loopbackUdp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// A flow of a process seen before: its socket is new, its process is among the recent owners.
void BM_IdentityOfASeenProcess(benchmark::State& state) {
  velto::platform::ProcessLocator locator;
  int warm = loopbackUdp(53);
  locator.tokenFor(packetOf(warm), std::nullopt);
  ::close(warm);
  for (auto _ : state) {
    state.PauseTiming();
    int fd = loopbackUdp(53);
    auto packet = packetOf(fd);
    state.ResumeTiming();
    benchmark::DoNotOptimize(locator.tokenFor(packet, ::geteuid()));
    state.PauseTiming();
    ::close(fd);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdentityOfASeenProcess)->UseRealTime();

// A flow of a process never seen, with 300 other processes of the same user running: the socket
// lookup, the walk of /proc, the token and the code identity with the package check.
void BM_IdentityOfANewProcess(benchmark::State& state) {
  std::vector<std::unique_ptr<velto::testing::Subject>> crowd;
  for (int i = 0; i < 300; ++i)
    crowd.push_back(std::make_unique<velto::testing::Subject>("/usr/bin/cat"));
  int ready[2], release[2];
  if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    int fd = loopbackUdp(53);
    in_port_t port = 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = local.sin_port;
    ::write(ready[1], &port, sizeof port);
    char byte;
    ::read(release[0], &byte, 1);
    ::_exit(0);
  }
  in_port_t port = 0;
  ::read(ready[0], &port, sizeof port);
  velto::platform::QueuedPacket packet;
  packet.protocol = velto::platform::QueuedPacket::kUDP;
  packet.source = packet.destination = {127, 0, 0, 1};
  packet.sourcePort = ntohs(port);
  packet.destinationPort = 53;

  velto::platform::LinuxCodeSigning signing({});
  auto vendor = signing.requirement(velto::platform::LinuxCodeSigning::kVendorRequirement);
  {
    // The package index is built once per process, not per flow.
    auto self = velto::platform::ProcessToken::ofProcess(::getpid());
    auto code = signing.guestCode(self->bytes());
    signing.checkValidity(*code, vendor.get());
  }
  for (auto _ : state) {
    velto::platform::ProcessLocator locator;  // nothing recent
    auto token = locator.tokenFor(packet, ::geteuid());
    if (!token) {
      state.SkipWithError("the owner was not found");
      break;
    }
    auto code = signing.guestCode(*token);
    benchmark::DoNotOptimize(signing.checkValidity(*code, vendor.get()));
    benchmark::DoNotOptimize(signing.signingInformation(*signing.staticCode(*code)));
  }
  ::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}
BENCHMARK(BM_IdentityOfANewProcess)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kFloodArgument) return flood(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  lab.reset();
  return 0;
}
