// A block log line may name the program that asked: its socket is found with sock_diag and its
// process through /proc. That costs only the lines written (at most one per blocked name a
// minute), on the log's own queue. Compare the cost of one written line with and without the
// lookup, measured the same way: each iteration appends a new blocked name and waits until its
// line is in the file. The asking socket is one of this process's, kept open, so the lookup finds
// it; "Gone" asks about a socket that no longer exists (the client has already closed it), and
// "ColdLookupAlone" is one lookup by a locator that knows no process yet.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "namesieve/lists/DNSBlockLogWriter.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/SocketOwnerApplications.h"

namespace {

using namespace velto;

std::filesystem::path directory() {
  auto path = std::filesystem::temp_directory_path() / "velto-block-log-bench";
  std::filesystem::create_directories(path);
  return path;
}

// A UDP socket of this process on 127.0.0.1, "sending" to 127.0.0.1:53; closed with the object.
struct AskingSocket {
  AskingSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server = local;
    server.sin_port = htons(53);
    ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    socket.client = {127, 0, 0, 1};
    socket.clientPort = ntohs(local.sin_port);
    socket.server = {127, 0, 0, 1};
    socket.serverPort = 53;
  }
  ~AskingSocket() { ::close(fd); }
  int fd;
  platform::ClientSocket socket;
};

std::shared_ptr<platform::ClientApplications> lookup() {
  return std::make_shared<platform::SocketOwnerApplications>(
      std::make_shared<platform::ProcessLocator>(),
      std::make_shared<platform::LinuxCodeSigning>(
          std::vector<platform::LinuxCodeSigning::Program>{}));
}

void writeLines(benchmark::State& state, std::shared_ptr<platform::ClientApplications> applications,
                const platform::ClientSocket& client) {
  const auto path = directory();
  std::filesystem::remove(path / namesieve::DNSBlockLogWriter::kFileName);
  auto writer = namesieve::DNSBlockLogWriter::create(platform::AsioDispatch::shared(), path,
                                                     std::move(applications));
  std::uint64_t n = 0;
  for (auto _ : state) {
    writer->append("n" + std::to_string(n++) + ".blocked.example", std::nullopt,
                   std::chrono::system_clock::now(), client);
    writer->flush();
  }
}

void BM_LineWithoutLookup(benchmark::State& state) {
  AskingSocket asking;
  writeLines(state, nullptr, asking.socket);
}
BENCHMARK(BM_LineWithoutLookup);

void BM_LineWithLookup(benchmark::State& state) {
  AskingSocket asking;
  writeLines(state, lookup(), asking.socket);
}
BENCHMARK(BM_LineWithLookup);

void BM_LineWithLookupGone(benchmark::State& state) {
  platform::ClientSocket gone;
  {
    AskingSocket asking;
    gone = asking.socket;
  }
  writeLines(state, lookup(), gone);
}
BENCHMARK(BM_LineWithLookupGone);

// The first lookup of a program: a locator that has found nothing yet walks /proc.
void BM_ColdLookupAlone(benchmark::State& state) {
  AskingSocket asking;
  for (auto _ : state) benchmark::DoNotOptimize(lookup()->identifierOf(asking.socket));
}
BENCHMARK(BM_ColdLookupAlone);

}  // namespace

BENCHMARK_MAIN();
