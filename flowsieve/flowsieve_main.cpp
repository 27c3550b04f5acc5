// FlowSieve on Linux: binds a netfilter queue, installs its private chain and decides every new
// outbound connection of this machine with the filter provider until SIGTERM or SIGINT.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/decisions/FilterDataProvider.h"
#include "platform/Logger.h"
#include "platform/linux/AsioDispatch.h"
#include "platform/linux/DNSAnswerQueue.h"
#include "platform/linux/FilterChain.h"
#include "platform/linux/LinuxCodeSigning.h"
#include "platform/linux/MainLoop.h"
#include "platform/linux/NetfilterQueue.h"
#include "platform/linux/ProcessLocator.h"
#include "platform/linux/filter/SenderIdentity.h"
#include "shared/NotificationRegistry.h"
#include "shared/SharedDirectory.h"

namespace {

using namespace velto;

// Exit codes.
constexpr int kUsage = 2;
constexpr int kNotRoot = 3;
constexpr int kQueueTaken = 4;
constexpr int kNoIptables = 5;
constexpr int kFailed = 1;

constexpr const char* kUsageText =
    "usage: flowsieve [--queue-num N] [--answer-queue-num N] [--gui-path PATH] [--no-rules]\n"
    "  --queue-num N     the netfilter queue to bind (default 0)\n"
    "  --answer-queue-num N\n"
    "                    the queue for DNS answers, which name the hosts programs connect to\n"
    "                    (default: the queue number + 1)\n"
    "  --gui-path PATH   the GUI application's executable, allowed as com.tunmo.velto\n"
    "  --no-rules        leave the firewall rules to someone else: only bind the queue\n"
    "  --no-bpf          find the sender of each connection through /proc, without the kernel\n"
    "                    programs that record it when it connects or sends\n"
    "  --bpf-cgroup DIR  the cgroup v2 whose sockets the kernel programs watch (default: the\n"
    "                    root of the hierarchy, so every socket of the machine)\n";

struct Options {
  std::uint16_t queueNumber = 0;
  std::optional<std::uint16_t> answerQueueNumber;
  std::optional<std::filesystem::path> guiPath;
  bool installRules = true;
  bool kernelIdentity = true;
  std::filesystem::path identityCgroup;
  // For tests: a shorter wait for an answer before a paused connection is let through, and
  // smaller bounds on the connections held for answers (per application, in all).
  std::optional<std::chrono::milliseconds> promptBackstop;
  std::optional<std::size_t> maxHeldPerApp;
  std::optional<std::size_t> maxHeld;
};

template <class T>
bool parseNumber(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    bool hasValue = i + 1 < argc;
    if (argument == "--queue-num" && hasValue) {
      if (!parseNumber(argv[++i], options.queueNumber)) return std::nullopt;
    } else if (argument == "--answer-queue-num" && hasValue) {
      std::uint16_t number = 0;
      if (!parseNumber(argv[++i], number)) return std::nullopt;
      options.answerQueueNumber = number;
    } else if (argument == "--gui-path" && hasValue) {
      options.guiPath = argv[++i];
    } else if (argument == "--no-rules") {
      options.installRules = false;
    } else if (argument == "--no-bpf") {
      options.kernelIdentity = false;
    } else if (argument == "--bpf-cgroup" && hasValue) {
      options.identityCgroup = argv[++i];
    } else if (argument == "--prompt-backstop-ms" && hasValue) {
      unsigned milliseconds = 0;
      if (!parseNumber(argv[++i], milliseconds)) return std::nullopt;
      options.promptBackstop = std::chrono::milliseconds(milliseconds);
    } else if ((argument == "--max-held-per-app" || argument == "--max-held") && hasValue) {
      std::size_t count = 0;
      if (!parseNumber(argv[++i], count) || count == 0) return std::nullopt;
      (argument == "--max-held" ? options.maxHeld : options.maxHeldPerApp) = count;
    } else {
      return std::nullopt;
    }
  }
  if (!options.answerQueueNumber) {
    if (options.queueNumber == UINT16_MAX) return std::nullopt;
    options.answerQueueNumber = static_cast<std::uint16_t>(options.queueNumber + 1);
  }
  if (*options.answerQueueNumber == options.queueNumber) return std::nullopt;
  return options;
}

// Our programs, known by their executables: this one, NameSieve installed beside it, the GUI.
std::vector<platform::LinuxCodeSigning::Program> ownPrograms(const Options& options) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<platform::LinuxCodeSigning::Program> programs = {
      {self, std::string(flowsieve::FilterDataProvider::kBundleIdentifier)},
      {self.parent_path() / "namesieve", "com.tunmo.velto.NameSieve"},
  };
  if (options.guiPath)
    programs.push_back(
        {*options.guiPath, std::string(shared::SharedDirectory::kGUIBundleIdentifier)});
  return programs;
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockTerminationSignals();
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  if (::geteuid() != 0) {
    std::fputs(
        "flowsieve: must run as root (it binds a netfilter queue and changes firewall rules)\n",
        stderr);
    return kNotRoot;
  }
  platform::Logger logger("com.tunmo.Velto.FlowSieve", "filter");
  auto sharedDirectory = shared::SharedDirectory::open();
  if (sharedDirectory.unsafe) {
    std::fprintf(stderr, "flowsieve: %s\n", sharedDirectory.unsafe->c_str());
    return kFailed;
  }

  auto locator = std::make_shared<platform::ProcessLocator>();
  // The sender the kernel recorded when the flow started, else a search of /proc.
  std::shared_ptr<platform::SenderIdentity> senders;
  if (options->kernelIdentity) {
    auto opened = platform::SenderIdentity::open({.cgroup = options->identityCgroup});
    if (auto* unavailable = std::get_if<platform::SenderIdentity::Unavailable>(&opened))
      logger.error("senders found through /proc: {}", platform::publicValue(unavailable->reason));
    else
      senders = std::move(std::get<0>(opened));
  } else {
    logger.info("senders found through /proc: kernel programs turned off by --no-bpf");
  }
  if (senders) logger.info("senders recorded by the kernel at connect and send");
  auto senderOf = [senders, locator](const platform::QueuedPacket& packet,
                                     std::optional<std::uint32_t> uid) {
    if (auto token = senders ? senders->senderOf(packet) : std::nullopt) return token;
    auto bytes = locator->tokenFor(packet, uid);
    return bytes ? platform::ProcessToken::fromBytes(*bytes) : std::nullopt;
  };
  // Names the option that chose the queue, so that a clash says which number to change.
  auto queueFailed = [](const char* option, std::uint16_t number,
                        platform::QueueSocket::OpenError error) {
    std::fprintf(stderr, "flowsieve: queue %u (%s): %s\n", number, option,
                 platform::openErrorText(error));
    return error == platform::QueueSocket::OpenError::queueTaken ? kQueueTaken : kFailed;
  };

  // Answers are attributed to the process whose socket received them.
  auto answersOpened =
      platform::DNSAnswerQueue::open({.queueNumber = *options->answerQueueNumber}, senderOf);
  if (auto* error = std::get_if<platform::QueueSocket::OpenError>(&answersOpened))
    return queueFailed("--answer-queue-num", *options->answerQueueNumber, *error);
  std::shared_ptr<platform::DNSAnswerQueue> answers =
      std::move(std::get<std::unique_ptr<platform::DNSAnswerQueue>>(answersOpened));

  platform::NetfilterQueue::Settings queueSettings{.queueNumber = options->queueNumber};
  auto opened = platform::NetfilterQueue::open(
      queueSettings,
      [senderOf](const platform::QueuedPacket& packet,
                 auto uid) -> platform::NetfilterQueue::Token {
        auto token = senderOf(packet, uid);
        if (!token) return std::nullopt;
        auto bytes = token->bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      },
      [answers](const platform::QueuedPacket& packet,
                const platform::NetfilterQueue::Token& token) {
        auto process = token ? platform::ProcessToken::fromBytes(*token) : std::nullopt;
        return answers->hostNameFor(process, packet);
      });
  if (auto* error = std::get_if<platform::QueueSocket::OpenError>(&opened))
    return queueFailed("--queue-num", options->queueNumber, *error);
  auto queue = std::get<std::shared_ptr<platform::NetfilterQueue>>(opened);

  // Read dpkg's lists now, not on the first flow of a new program.
  auto packages = std::make_shared<platform::PackageIndex>();
  packages->load();

  flowsieve::FilterDataProvider::Environment environment{
      .dispatch = platform::AsioDispatch::shared(),
      .registry = shared::NotificationRegistry::shared(),
      .directory = sharedDirectory.directory,
      .codeSigning = std::make_shared<platform::LinuxCodeSigning>(
          ownPrograms(*options), packages,
          senders ? platform::LinuxCodeSigning::RecordedPaths(
                        [senders](std::uint64_t device, std::uint64_t inode) {
                          return senders->executablePath(device, inode);
                        })
                  : nullptr),
  };
  if (options->promptBackstop)
    environment.promptSettings.backstopTimeout = *options->promptBackstop;
  if (options->maxHeldPerApp)
    environment.promptSettings.maxHeldFlowsPerApp = *options->maxHeldPerApp;
  if (options->maxHeld) environment.promptSettings.maxHeldFlows = *options->maxHeld;
  auto provider = std::make_shared<flowsieve::FilterDataProvider>(queue, std::move(environment));
  provider->startFilter({});
  answers->start();
  queue->start(provider);

  platform::FilterChain chain({.queueNumber = options->queueNumber,
                               .answerQueueNumber = options->answerQueueNumber,
                               .allowMark = queueSettings.allowMark,
                               .denyMark = queueSettings.denyMark});
  if (options->installRules) {
    if (auto result = chain.install(); result != platform::FilterChain::Result::ok) {
      std::fprintf(stderr, "flowsieve: %s\n", platform::filterChainResultText(result));
      provider->stopFilter({});
      queue->stop();
      answers->stop();
      return result == platform::FilterChain::Result::commandMissing ? kNoIptables : kFailed;
    }
  }
  logger.info("filter started on queue {}", options->queueNumber);

  int signal = platform::runMainLoop();
  logger.info("stopping on signal {}", signal);
  // Paused connections go through first, then the rules go, then the queue.
  std::promise<void> stopped;
  provider->stopFilter([&stopped] { stopped.set_value(); });
  stopped.get_future().wait();
  if (options->installRules) chain.remove();
  queue->stop();
  answers->stop();
  logger.info("filter stopped");
  return 0;
}
