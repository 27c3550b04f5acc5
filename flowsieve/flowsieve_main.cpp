// FlowSieve on Linux: binds a netfilter queue, installs its private chain and decides every new
// outbound connection of this machine with the filter provider until SIGTERM or SIGINT.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBuild.h"
#include "flowsieve/FlowSieveOptions.h"
#include "flowsieve/decisions/FilterDataProvider.h"
#include "platform/CommandLine.h"
#include "platform/Logger.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/linux/core/MainLoop.h"
#include "platform/linux/core/ServiceManagerLink.h"
#include "platform/linux/filter/DNSAnswerQueue.h"
#include "platform/linux/filter/FilterChain.h"
#include "platform/linux/filter/InstanceLock.h"
#include "platform/linux/filter/NetfilterQueue.h"
#include "platform/linux/filter/SenderIdentity.h"
#include "platform/linux/identity/LinuxCodeSigning.h"
#include "platform/linux/identity/ProcessLocator.h"
#include "shared/NotificationRegistry.h"
#include "shared/SharedDirectory.h"

namespace {

using namespace velto;

// Exit codes besides CommandLine::kUsageError.
constexpr int kNotRoot = 3;
constexpr int kQueueTaken = 4;
constexpr int kNoIptables = 5;
constexpr int kAlreadyRunning = 6;
constexpr int kFailed = 1;

// NameSieve's executable: the one named, else the installed one, else the one beside this program.
std::filesystem::path nameSievePath(const flowsieve::FlowSieveOptions& options,
                                    const std::filesystem::path& self) {
  if (options.nameSievePath) return *options.nameSievePath;
  std::filesystem::path installed = std::filesystem::path(build::kDaemonDirectory) / "namesieve";
  std::error_code error;
  if (std::filesystem::exists(installed, error)) return installed;
  return self.parent_path() / "namesieve";
}

// Our programs, known by their executables: this one, NameSieve, the GUI.
std::vector<platform::LinuxCodeSigning::Program> ownPrograms(
    const flowsieve::FlowSieveOptions& options) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::vector<platform::LinuxCodeSigning::Program> programs = {
      {self, std::string(flowsieve::FilterDataProvider::kBundleIdentifier)},
      {nameSievePath(options, self), "com.tunmo.velto.NameSieve"},
  };
  if (options.guiPath)
    programs.push_back(
        {*options.guiPath, std::string(shared::SharedDirectory::kGUIBundleIdentifier)});
  return programs;
}

}  // namespace

int main(int argc, char** argv) {
  platform::blockTerminationSignals();
  platform::CommandLine commandLine("flowsieve", flowsieve::FlowSieveOptions::kHelp);
  if (auto answered = commandLine.answerHelpOrVersion(argc, argv)) return *answered;
  auto parsed = flowsieve::FlowSieveOptions::parse(argc, argv);
  if (auto* error = std::get_if<std::string>(&parsed)) return commandLine.usageError(*error);
  auto* options = &std::get<flowsieve::FlowSieveOptions>(parsed);
  platform::ServiceManagerLink service(platform::Logger("com.tunmo.Velto.FlowSieve", "service"));
  if (::geteuid() != 0) {
    std::fputs(
        "flowsieve: must run as root (it binds a netfilter queue and changes firewall rules)\n",
        stderr);
    return kNotRoot;
  }
  // Before any queue or rule is touched: they belong to the copy that runs.
  auto instance = platform::InstanceLock::acquire("flowsieve");
  if (auto* taken = std::get_if<platform::InstanceLock::Taken>(&instance)) {
    std::string holder = taken->holder ? " (pid " + std::to_string(*taken->holder) + ")" : "";
    std::fprintf(stderr,
                 "flowsieve: another flowsieve%s already filters this network namespace; "
                 "stop it first\n",
                 holder.c_str());
    return kAlreadyRunning;
  }
  if (auto* failed = std::get_if<platform::InstanceLock::Failed>(&instance)) {
    std::fprintf(stderr, "flowsieve: %s\n", failed->reason.c_str());
    return kFailed;
  }
  platform::Logger logger("com.tunmo.Velto.FlowSieve", "filter");
  auto sharedDirectory = shared::SharedDirectory::open();
  if (sharedDirectory.unsafe) {
    std::fprintf(stderr, "flowsieve: %s\n", sharedDirectory.unsafe->c_str());
    return kFailed;
  }
  // The programs keep the notification channel: they make it, mend it and clear it.
  auto registry = std::make_shared<shared::NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(
          platform::InotifyNotificationCenter::channelDirectory(),
          platform::InotifyNotificationCenter::Role::keeper));

  auto locator = std::make_shared<platform::ProcessLocator>();
  platform::NetfilterQueue::Settings queueSettings{.queueNumber = options->queueNumber};
  // The sender the kernel recorded when the flow started, else a search of /proc.
  std::shared_ptr<platform::SenderIdentity> senders;
  if (options->kernelIdentity) {
    // Allowing in the kernel needs our chain, which lets marked packets pass.
    auto opened = platform::SenderIdentity::open(
        {.cgroup = options->identityCgroup,
         .allowMark = options->installRules ? queueSettings.allowMark : 0});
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
      platform::DNSAnswerQueue::open({.queueNumber = options->answerQueueNumber}, senderOf);
  if (auto* error = std::get_if<platform::QueueSocket::OpenError>(&answersOpened))
    return queueFailed("--answer-queue-num", options->answerQueueNumber, *error);
  std::shared_ptr<platform::DNSAnswerQueue> answers =
      std::move(std::get<std::unique_ptr<platform::DNSAnswerQueue>>(answersOpened));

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
  // Flows decided by rules, the blocklist or the settings are decided in the kernel next time.
  if (senders) {
    queue->keepVerdicts({
        .remember =
            [senders](const platform::QueuedPacket& packet,
                      const platform::StandingVerdict& standing) {
              senders->remember(packet, standing);
            },
        .policyChanged =
            [senders, logger](std::uint64_t generation) {
              senders->setGeneration(generation);
              logger.debug("policy generation {}", generation);
            },
    });
  }

  // Read dpkg's lists now, not on the first flow of a new program.
  auto packages = std::make_shared<platform::PackageIndex>();
  packages->load();

  flowsieve::FilterDataProvider::Environment environment{
      .dispatch = platform::AsioDispatch::shared(),
      .registry = registry,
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
  if (senders) {
    // Weakly: the queue holds the senders through its verdict keeping, so a strong hold here would
    // keep both alive for good.
    senders->startDeciding(
        [weakQueue = std::weak_ptr(queue)](const platform::SenderIdentity::Decision& decision) {
          auto queue = weakQueue.lock();
          if (!queue) return;
          auto bytes = decision.sender.bytes();
          queue->reportDecided(
              decision.packet, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              decision.allowed ? platform::NewFlowVerdict::allow : platform::NewFlowVerdict::drop);
        });
  }

  platform::FilterChain chain({.queueNumber = options->queueNumber,
                               .answerQueueNumber = options->answerQueueNumber,
                               .allowMark = queueSettings.allowMark,
                               .denyMark = queueSettings.denyMark});
  if (options->installRules) {
    if (auto result = chain.install(); result != platform::FilterChain::Result::ok) {
      std::fprintf(stderr, "flowsieve: %s\n", platform::filterChainResultText(result));
      if (senders) senders->stopDeciding();
      provider->stopFilter({});
      queue->stop();
      answers->stop();
      return result == platform::FilterChain::Result::commandMissing ? kNoIptables : kFailed;
    }
  }
  logger.info("filter started on queue {}", options->queueNumber);
  service.startWatchdog(*platform::AsioDispatch::shared());
  service.ready();

  int signal = platform::runMainLoop([&] {
    logger.info("reloading on SIGHUP");
    registry->deliverAll();
  });
  logger.info("stopping on signal {}", signal);
  service.stopping();
  // The kernel stops deciding and its last decisions are logged; paused connections go through,
  // then the rules go, then the queue.
  if (senders) senders->stopDeciding();
  std::promise<void> stopped;
  provider->stopFilter([&stopped] { stopped.set_value(); });
  stopped.get_future().wait();
  if (options->installRules) chain.remove();
  queue->stop();
  answers->stop();
  logger.info("filter stopped");
  return 0;
}
