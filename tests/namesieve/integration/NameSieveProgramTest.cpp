/*
 * Runs the namesieve program as a child process and checks what its replies, its files and its
 * exit status show. Tests that need an upstream start dnsmasq first and then the proxy, and
 * compare replies with bytes built from the query or with dnsmasq's direct answer. The start
 * helpers use the fixture's ports, resolver text and files as they stand at the call, so a test
 * changes those beforehand unless it is about a change at run time. Such a change takes effect
 * some time after it is made, so those tests poll with a deadline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/dns/DNSTCP.h"
#include "platform/system/Files.h"
#include "tests/namesieve/integration/ProgramHarness.h"
#include "tests/namesieve/proxy/LoopbackUpstream.h"
#include "tests/support/Notifications.h"
#include "tests/support/TempDirectory.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using testing::askUDP;
using testing::Bytes;
using testing::Child;
using ::testing::HasSubstr;
using testing::makeQuery;
using testing::run;
using ::testing::StartsWith;

constexpr std::uint8_t kNXDomain = 3;
constexpr std::uint8_t kServFail = 2;

// The response code is the low four bits of the fourth header byte: 0x83 gives 3. A reply too
// short to hold that byte gives 0xFF, which no four-bit code can equal, so callers can pass empty
// bytes for a missing reply and still fail the comparison.
std::uint8_t rcode(const Bytes& reply) { return reply.size() > 3 ? reply[3] & 0x0F : 0xFF; }

// namesieve on a loopback port, forwarding to dnsmasq on another, serving the zone fwd.test
// (every name below it is 192.0.2.7). Every file lives in a per-test directory; the resolvers it
// may use are named in its own resolv.conf, so nothing leaves loopback.
class NameSieveProgramTest : public ::testing::Test {
 protected:
  // The proxy reads the blocklist and dnsmasq its configuration, so both files are written before
  // either process exists. With bind-interfaces dnsmasq binds just the listed address and not the
  // wildcard, which leaves the same port free on other loopback addresses.
  void SetUp() override {
    std::filesystem::create_directories(shared());
    writeFile(shared() / "hosts-blocklist.txt", "blocked.example\n");
    writeFile(dir / "dnsmasq.conf",
              "no-resolv\nno-hosts\nlisten-address=127.0.0.1\n"
              "bind-interfaces\naddress=/fwd.test/192.0.2.7\n");
  }

  std::filesystem::path shared() const { return dir / "shared"; }
  static void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // A file that cannot be read comes back as empty text, so the matcher in the test fails and
  // shows it.
  std::string readFile(const std::string& name) const {
    return platform::files::readFile(shared() / name).value_or("");
  }

  void startUpstream() {
    // The empty --pid-file= keeps dnsmasq from writing a pid file outside the test directory.
    dnsmasq = std::make_unique<Child>(
        std::vector<std::string>{"dnsmasq", "--keep-in-foreground",
                                 "--conf-file=" + (dir / "dnsmasq.conf").string(),
                                 "--port=" + std::to_string(upstreamPort), "--pid-file="},
        std::vector<std::string>{}, dir / "dnsmasq.log");
    ASSERT_TRUE(dnsmasq->started());
    ASSERT_TRUE(waitForAnswer(upstreamPort)) << "dnsmasq did not start";
  }

  // Starts namesieve and waits until it answers. Empty `extra` means the defaults below.
  void startProxy(std::vector<std::string> args = {}) {
    // Written on each start from the field, so a test that wants other resolvers sets resolvConf
    // before this call.
    writeFile(dir / "resolv.conf", resolvConf);
    std::vector<std::string> argv{NAMESIEVE_COMMAND,
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(port),
                                  "--resolv-conf",
                                  (dir / "resolv.conf").string(),
                                  "--upstream-port",
                                  std::to_string(upstreamPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    // On a second start the new child is spawned before the old one is destroyed, so the old one
    // must have ended already to free the port. The log is truncated at each spawn, and log()
    // therefore shows the latest run alone.
    proxy = std::make_unique<Child>(
        argv,
        std::vector<std::string>{"VELTO_SHARED_DIR=" + shared().string(),
                                 "VELTO_NOTIFY_DIR=" + (dir / "notify").string()},
        dir / "namesieve.log");
    ASSERT_TRUE(proxy->started());
    ASSERT_TRUE(waitForAnswer(port)) << log();
  }

  // Asks for the blocked name until an answer comes (each try waits up to 200 ms for it).
  static bool waitForAnswer(std::uint16_t port) {
    // Any reply counts, whatever its code, so the same probe serves dnsmasq and the proxy. With
    // nothing listening, each try uses its 200 ms, which makes about 50 tries in the 10 s. Against
    // the proxy with the default list these probes are blocked queries and leave the allowed count
    // at zero.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (askUDP(port, makeQuery("blocked.example"), 200ms)) return true;
    }
    return false;
  }

  std::string log() const {
    std::ifstream in(dir / "namesieve.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // One try without a retry, so a lost reply shows up as a failed test. Options in args come last
  // and can add to these, as "+tcp +short" does.
  std::string dig(const std::string& args) {
    return run("dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=3 " + args).first;
  }

  // Members are destroyed in reverse order: the proxy goes first, then dnsmasq, and the directory
  // holding their files last. Keep it declared above the two children.
  velto::testing::TempDirectory dir;
  std::uint16_t port = testing::freePort();
  std::uint16_t upstreamPort = testing::freePort();
  std::string resolvConf = "nameserver 127.0.0.1\n";
  std::unique_ptr<Child> dnsmasq;
  std::unique_ptr<Child> proxy;
};

TEST_F(NameSieveProgramTest, BlockedNameGetsTheAuthoritativeNXDOMAINByteForByte) {
  startUpstream();
  startProxy();
  // The second name is a subdomain in mixed case, while the list holds just "blocked.example" in
  // lower case. The expected bytes are built from the query that was sent.
  for (const char* name : {"blocked.example", "Ads.Blocked.Example"}) {
    const auto query = makeQuery(name, 0x2222);
    const auto reply = askUDP(port, query);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, *DNSMessage::makeResponse(query, kNXDomain, true)) << name;
  }
  const auto output = dig("ads.blocked.example");
  EXPECT_THAT(output, HasSubstr("status: NXDOMAIN"));
  // The aa flag marks the answer as authoritative.
  EXPECT_THAT(output, HasSubstr("flags: qr aa rd ra"));
}

TEST_F(NameSieveProgramTest, ForwardedNameGetsTheUpstreamsReplyUnchanged) {
  startUpstream();
  startProxy();
  // Both servers get the same query with the same ID, so the comparison of whole replies also
  // shows that the client's ID comes back after forwarding.
  const auto query = makeQuery("www.fwd.test", 0x3333);
  const auto direct = askUDP(upstreamPort, query);
  const auto proxied = askUDP(port, query);
  ASSERT_TRUE(direct);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(*proxied, *direct);
  // The comparison is with the whole output, so a warning or a second address printed by the tool
  // would fail it too.
  EXPECT_THAT(dig("+short www.fwd.test"), "192.0.2.7\n");
  EXPECT_THAT(dig("+tcp +short www.fwd.test"), "192.0.2.7\n");
  EXPECT_THAT(run("kdig @127.0.0.1 -p " + std::to_string(port) + " +tcp +short www.fwd.test").first,
              "192.0.2.7\n");
  EXPECT_THAT(run("kdig @127.0.0.1 -p " + std::to_string(port) + " +tcp blocked.example").first,
              HasSubstr("NXDOMAIN"));
}

TEST_F(NameSieveProgramTest, UpstreamDownGivesSERVFAIL) {
  startProxy();  // nothing listens on the upstream port
  const auto query = makeQuery("www.fwd.test");
  // askUDP waits 3 s by default, so the proxy has to give up on the upstream and say so within
  // that time; silence fails the test.
  const auto reply = askUDP(port, query);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, *DNSMessage::makeResponse(query, kServFail, false));
}

TEST_F(NameSieveProgramTest, TCPStreamCarriesSeveralQueriesInOneWriteAndOneSplitAcrossWrites) {
  startUpstream();
  startProxy();
  testing::TCPClient client(port);
  ASSERT_TRUE(client.connected());
  const auto blocked = makeQuery("blocked.example", 1);
  const auto forwarded = makeQuery("a.fwd.test", 2);
  Bytes both = *DNSTCP::frame(blocked);
  const auto second = *DNSTCP::frame(forwarded);
  // Two complete frames, each with its own length prefix, go out in a single send, so the server
  // has to look for another query behind the first.
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.send(both));
  // Replies are kept by ID because their order is not fixed: the blocked name needs no upstream,
  // the forwarded one waits for dnsmasq.
  std::map<std::uint16_t, Bytes> replies;
  for (int i = 0; i < 2; ++i) {
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    // The ID is the first two bytes, high byte first: 0x00 0x02 is 2. If one ID came twice,
    // looking up the other below would yield empty bytes and fail.
    replies[static_cast<std::uint16_t>((*reply)[0] << 8 | (*reply)[1])] = *reply;
  }
  EXPECT_EQ(replies[1], *DNSMessage::makeResponse(blocked, kNXDomain, true));
  EXPECT_EQ(rcode(replies[2]), 0);

  const auto split = *DNSTCP::frame(makeQuery("blocked.example", 3));
  // Five bytes are the two-byte length prefix and the first three bytes of the message, so the
  // server must hold an unfinished frame until the rest arrives.
  ASSERT_TRUE(client.send(Bytes(split.begin(), split.begin() + 5)));
  ASSERT_TRUE(client.send(Bytes(split.begin() + 5, split.end())));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(rcode(*reply), kNXDomain);
  // Closing just the sending side leaves the client able to read, so it can see the server end the
  // stream in turn.
  client.shutdownWrite();
  EXPECT_TRUE(client.closedByPeer());
}

TEST_F(NameSieveProgramTest, ReloadsTheBlocklistAfterTheNotification) {
  startUpstream();
  startProxy();
  // Shows that the name resolves under the old list; without this the NXDOMAIN below would prove
  // nothing about a reload.
  ASSERT_EQ(rcode(*askUDP(port, makeQuery("www.fwd.test"))), 0);
  ASSERT_TRUE(platform::files::writeAtomically(shared() / "hosts-blocklist.txt", "fwd.test\n"));
  // The posting command must use the directory the proxy was given, and runs after the new list is
  // in place so that the reload finds it.
  const auto [output, status] =
      run("VELTO_NOTIFY_DIR=" + (dir / "notify").string() + " " + VELTO_NOTIFY_COMMAND +
          " post com.tunmo.Velto.blocklistUpdated");
  ASSERT_EQ(status, 0) << output;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint8_t code = 0;
  while (code != kNXDomain && std::chrono::steady_clock::now() < deadline) {
    code = rcode(askUDP(port, makeQuery("www.fwd.test")).value_or(Bytes{}));
  }
  EXPECT_EQ(code, kNXDomain);
}

// The channel is removed while NameSieve runs, and is there again once NameSieve has seen it go.
TEST_F(NameSieveProgramTest, HearsTheBlocklistNotificationInAChannelMadeAgain) {
  startUpstream();
  startProxy();
  auto channel = dir / "notify";
  struct stat status {};
  // The inode number identifies the directory among the proxy's inotify watches, and has to be
  // read now because the path is gone after the removal.
  ASSERT_EQ(::stat(channel.c_str(), &status), 0);
  auto watches = velto::testing::inotifyWatches(proxy->pid(), status.st_ino);
  ASSERT_FALSE(watches.empty());
  std::filesystem::remove_all(channel);
  // Making the directory again before the old watches are gone could let the program miss the
  // removal, and the case would go untested.
  ASSERT_TRUE(velto::testing::waitUntilGone(proxy->pid(), status.st_ino, watches));
  std::filesystem::create_directories(channel);

  // The proxy still answers, and still from the old list, before the new one is written.
  ASSERT_EQ(rcode(*askUDP(port, makeQuery("www.fwd.test"))), 0);
  ASSERT_TRUE(platform::files::writeAtomically(shared() / "hosts-blocklist.txt", "fwd.test\n"));
  const auto [output, code] = run("VELTO_NOTIFY_DIR=" + channel.string() + " " +
                                  VELTO_NOTIFY_COMMAND + " post com.tunmo.Velto.blocklistUpdated");
  ASSERT_EQ(code, 0) << output;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint8_t answer = 0;
  while (answer != kNXDomain && std::chrono::steady_clock::now() < deadline) {
    answer = rcode(askUDP(port, makeQuery("www.fwd.test")).value_or(Bytes{}));
  }
  EXPECT_EQ(answer, kNXDomain) << log();
}

TEST_F(NameSieveProgramTest, SIGTERMFlushesTheStatisticsAndTheBlockLogHasItsLines) {
  startUpstream();
  startProxy();
  // startProxy's probes were blocked queries too; count from the file afterwards.
  askUDP(port, makeQuery("www.fwd.test"));
  askUDP(port, makeQuery("x.blocked.example"));
  proxy->signal(SIGTERM);
  // The files below are complete once the process has ended, so the wait comes before reading
  // them.
  const auto status = proxy->waitFor(10s);
  ASSERT_TRUE(status);
  // A process killed by the default action of SIGTERM would fail WIFEXITED; exit status 0 means it
  // handled the signal and finished by itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
  const auto stats = readFile("dns-stats.json");
  // The single forwarded query gives exactly 1. The number of start-up probes varies with timing,
  // so the blocked count need only be above zero.
  EXPECT_THAT(stats, HasSubstr(R"("allowed":1)"));
  EXPECT_THAT(
      stats, ::testing::MatchesRegex(R"(\{"blocked":[1-9][0-9]*,"allowed":1,"updated":[0-9.]+\})"));
  // The pattern must match the whole file, and the line break inside the raw string is part of the
  // repeated group, so a last line cut short fails.
  const auto blocks = readFile("dns-blocks.log");
  // Each line names the asking application, or "unknown" when its socket was gone by then.
  EXPECT_THAT(blocks, ::testing::MatchesRegex(
                          R"(([0-9-]+T[0-9:]+Z\|[^|]+\|[^|]+\|(x\.)?blocked\.example\|53\|block
)+)"));
  EXPECT_THAT(blocks, HasSubstr("|x.blocked.example|53|block\n"));
  EXPECT_THAT(log(), HasSubstr("DNS proxy stopped (reason 15)"));
}

// A client on this machine whose socket is still open when the line is written: the line names
// this test program as the content filter would, over UDP and over TCP. The proxy stops first,
// which writes every line, while both sockets are still open.
TEST_F(NameSieveProgramTest, TheBlockLogNamesTheApplicationOfALocalClient) {
  startUpstream();
  startProxy();
  // Made by hand because askUDP closes its socket before returning, and the sender can be looked
  // up only while the socket exists.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval timeout{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto address = testing::loopback(port);
  const auto query = makeQuery("udp.blocked.example");
  ASSERT_EQ(::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
            static_cast<ssize_t>(query.size()));
  Bytes reply(512);
  // The buffer keeps its 512 bytes whatever arrives, so the count is what proves that the byte
  // read by rcode was received.
  ASSERT_GT(::recv(udp, reply.data(), reply.size(), 0), 3);
  EXPECT_EQ(rcode(reply), kNXDomain);
  testing::TCPClient tcp(port);
  ASSERT_TRUE(tcp.connected());
  ASSERT_TRUE(tcp.send(*DNSTCP::frame(makeQuery("tcp.blocked.example"))));
  ASSERT_TRUE(tcp.receive());

  proxy->signal(SIGTERM);
  ASSERT_TRUE(proxy->waitFor(10s));
  ::close(udp);
  // The kernel's link to the running executable gives the expected path. For a test program at
  // /tmp/t a line would hold "|/tmp/t|t|udp.blocked.example|53|block".
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto blocks = readFile("dns-blocks.log");
  for (const char* name : {"udp.blocked.example", "tcp.blocked.example"}) {
    EXPECT_THAT(blocks, HasSubstr("|" + self.string() + "|" + self.filename().string() + "|" +
                                  name + "|53|block\n"))
        << blocks;
  }
}

TEST_F(NameSieveProgramTest, EveryTerminatingSignalStopsItCleanly) {
  startUpstream();
  // SIGHUP, SIGUSR1 and the rest ended it at once, without its statistics.
  for (int signal : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPWR, SIGRTMIN}) {
    SCOPED_TRACE(signal);
    // Removes the previous round's file, so statistics found afterwards were written by this run.
    // On the first round there may be no file, which remove accepts.
    std::filesystem::remove(shared() / "dns-stats.json");
    // Returns once the proxy has answered a query, so the signal reaches a program that is already
    // serving.
    startProxy();
    proxy->signal(signal);
    const auto status = proxy->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
    EXPECT_THAT(readFile("dns-stats.json"), HasSubstr(R"("blocked":)"));
    EXPECT_THAT(log(), HasSubstr("DNS proxy stopped (reason " + std::to_string(signal) + ")"));
  }
}

TEST_F(NameSieveProgramTest, HangUpReloadsTheListsAndABrokenPipeIsIgnored) {
  startUpstream();
  startProxy();
  // The name has to resolve before the list changes, or the hang-up could not be credited with
  // blocking it.
  ASSERT_EQ(rcode(*askUDP(port, makeQuery("www.fwd.test"))), 0);
  // No notification: the hang-up alone makes it read its files again.
  ASSERT_TRUE(platform::files::writeAtomically(shared() / "hosts-blocklist.txt", "fwd.test\n"));
  proxy->signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint8_t code = 0;
  while (code != kNXDomain && std::chrono::steady_clock::now() < deadline) {
    code = rcode(askUDP(port, makeQuery("www.fwd.test")).value_or(Bytes{}));
  }
  EXPECT_EQ(code, kNXDomain) << log();
  // Pending signals are delivered lowest number first: had SIGHUP or SIGPIPE ended it, SIGTERM
  // would find it gone.
  proxy->signal(SIGHUP);
  // On Linux the three signals are 1, 13 and 15, so they are sent in the same order in which
  // pending ones would be delivered.
  proxy->signal(SIGPIPE);
  proxy->signal(SIGTERM);
  const auto status = proxy->waitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
  EXPECT_THAT(log(), HasSubstr("DNS proxy stopped (reason 15)"));
}

TEST_F(NameSieveProgramTest, AResolverItselfListensOnIsLeftOut) {
  // namesieve listens on 127.0.0.1 at the upstream port; dnsmasq answers on 127.0.0.2.
  upstreamPort = port;
  // Replaces the configuration from SetUp. Both programs use one port number here and differ in
  // address alone, which bind-interfaces makes possible.
  writeFile(dir / "dnsmasq.conf",
            "no-resolv\nno-hosts\nlisten-address=127.0.0.2\n"
            "bind-interfaces\naddress=/fwd.test/192.0.2.7\n");
  dnsmasq = std::make_unique<Child>(
      std::vector<std::string>{"dnsmasq", "--keep-in-foreground",
                               "--conf-file=" + (dir / "dnsmasq.conf").string(),
                               "--port=" + std::to_string(port), "--pid-file="},
      std::vector<std::string>{}, dir / "dnsmasq.log");
  // The proxy's own address comes first, so a program that did not leave it out would send the
  // query to itself before trying dnsmasq.
  resolvConf = "nameserver 127.0.0.1\nnameserver 127.0.0.2\n";
  startProxy();
  const auto start = std::chrono::steady_clock::now();
  const auto reply = askUDP(port, makeQuery("www.fwd.test"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(rcode(*reply), 0);
  // The limit is below askUDP's 3 s: a right answer that came only after a long wait on the first
  // resolver still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(NameSieveProgramTest, AChangedResolvConfAppliesToTheNextQueries) {
  startUpstream();
  resolvConf = "nameserver 127.0.0.3\n";  // nothing there: refused at once
  startProxy();
  const auto query = makeQuery("www.fwd.test");
  // The start succeeds without a usable resolver because the probed name is blocked and needs
  // none. This SERVFAIL shows that the first resolver list is in use.
  ASSERT_EQ(rcode(askUDP(port, query).value_or(Bytes{})), kServFail);
  writeFile(dir / "resolv.conf.new", "nameserver 127.0.0.1\n");
  // A rename within one directory is atomic, so the program reads either the old file or the
  // complete new one, never a half-written one.
  std::filesystem::rename(dir / "resolv.conf.new", dir / "resolv.conf");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::uint8_t code = kServFail;
  while (code != 0 && std::chrono::steady_clock::now() < deadline) {
    code = rcode(askUDP(port, query).value_or(Bytes{}));
  }
  EXPECT_EQ(code, 0);
}

TEST_F(NameSieveProgramTest, SocketsOnSeveralThreadsAnswerEveryQueryOfABurstOnce) {
  startUpstream();
  // Three sockets on two loops: the datagrams of one client are spread over all of them, and two
  // sockets share a loop and its batched replies.
  startProxy({"--threads", "3", "--network-threads", "2"});
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto address = testing::loopback(port);
  // With the socket connected, send needs no address and recv accepts datagrams from the proxy's
  // address alone.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::map<std::uint16_t, Bytes> sent;
  // Odd IDs ask for the blocked name and even ones for a name of their own, such as "n4.fwd.test"
  // for 4, which gives 45 of each. All are sent before the first reply is read.
  for (std::uint16_t id = 1; id <= 90; ++id) {
    const auto query =
        makeQuery(id % 2 ? "blocked.example" : "n" + std::to_string(id) + ".fwd.test", id);
    ASSERT_EQ(::send(fd, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    sent[id] = query;
  }
  std::map<std::uint16_t, int> answers;
  Bytes reply(65535);
  // Exactly as many replies are read as queries were sent. If one were answered twice, another
  // would be missing among the 90, and the count of distinct IDs at the end would be 89.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto n = ::recv(fd, reply.data(), reply.size(), 0);
    ASSERT_GT(n, 0) << "only " << i << " replies; " << log();
    // The buffer is reused at full size, so the bytes of this reply are copied out before
    // comparing.
    const Bytes got(reply.begin(), reply.begin() + n);
    const auto id = static_cast<std::uint16_t>(got[0] << 8 | got[1]);
    ASSERT_TRUE(sent.count(id));
    ++answers[id];
    if (id % 2) {
      EXPECT_EQ(got, *DNSMessage::makeResponse(sent[id], kNXDomain, true));
    } else {
      EXPECT_EQ(rcode(got), 0) << id;
    }
  }
  ::close(fd);
  EXPECT_EQ(answers.size(), sent.size());
}

TEST_F(NameSieveProgramTest, BadOptionsExitTwoAndAnUnbindableAddressOne) {
  auto [help, helpStatus] = run(std::string(NAMESIEVE_COMMAND) + " --help");
  EXPECT_EQ(helpStatus, 0);
  EXPECT_THAT(help, HasSubstr("VELTO_SHARED_DIR"));
  EXPECT_THAT(help, HasSubstr("--listen ADDR:PORT"));
  // run captures standard output alone, so the error text is redirected into it.
  auto [bad, badStatus] = run(std::string(NAMESIEVE_COMMAND) + " --frobnicate 2>&1");
  EXPECT_EQ(badStatus, 2);
  EXPECT_THAT(bad, StartsWith("namesieve: unknown option"));
  // One line break means the complaint is a single line, without the help text after it.
  EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1);
  auto [unbound, unboundStatus] =
      run(std::string(NAMESIEVE_COMMAND) + " --listen 192.0.2.1:53 2>&1");
  EXPECT_EQ(unboundStatus, 1);
  EXPECT_THAT(unbound, HasSubstr("192.0.2.1:53"));
}

TEST_F(NameSieveProgramTest, AQueryIsDecidedByTheNameItCarriesOrRefusedWhenItCannotBeRead) {
  // Written before the proxy starts. The start-up probe for "blocked.example" is no longer blocked
  // and goes to dnsmasq, which is why the upstream must be running first.
  writeFile(shared() / "hosts-blocklist.txt", "ads.fwd.test\n");
  startUpstream();
  startProxy();
  // The question's name is a pointer to the listed name, placed after the question.
  Bytes pointer = makeQuery("", 0x4101);
  // Keeps the 12-byte header, including its ID and counts, and drops the question so that another
  // can be built by hand.
  pointer.resize(12);
  // The two top bits of 0xC0 mark a compression pointer and 18 is its target. The question fills
  // bytes 12 to 17 with the pointer, type 1 and class 1, so offset 18 is the first byte after it.
  pointer.insert(pointer.end(), {0xC0, 18, 0x00, 0x01, 0x00, 0x01});
  const auto listed = makeQuery("ads.fwd.test");
  // Copies just the encoded name, leaving out the header in front and the type and class behind.
  pointer.insert(pointer.end(), listed.begin() + 12, listed.end() - 4);
  const auto direct = askUDP(upstreamPort, pointer);
  ASSERT_TRUE(direct);
  ASSERT_EQ(rcode(*direct), 0) << "dnsmasq follows the pointer and answers the listed name";

  // The byte 0xFF occurs nowhere in valid UTF-8, yet the labels after it still spell the listed
  // name.
  const auto notUTF8 = makeQuery("\xFF.ads.fwd.test", 0x4102);
  struct Case {
    const char* what;
    Bytes query;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"forward pointer: FORMERR", pointer, *DNSMessage::makeRefusal(pointer)},
      {"label not UTF-8 below a listed name: NXDOMAIN", notUTF8,
       *DNSMessage::makeResponse(notUTF8, kNXDomain, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing reply compares unequal to the expected bytes, so silence fails as well. The same
    // query then goes over TCP on a new connection.
    EXPECT_EQ(askUDP(port, c.query), c.expected);
    testing::TCPClient client(port);
    ASSERT_TRUE(client.send(*DNSTCP::frame(c.query)));
    EXPECT_EQ(client.receive(), c.expected);
  }
}

TEST_F(NameSieveProgramTest, ZeroLengthFramesEndTheConnectionAndServiceGoesOn) {
  startUpstream();
  startProxy();
  {
    testing::TCPClient flood(port);
    ASSERT_TRUE(flood.connected());
    // The result of send is not checked, because the server may end the connection before it has
    // taken all the bytes.
    flood.send(Bytes(100000, 0x00));  // 50,000 empty frames in one write
    EXPECT_TRUE(flood.endedByPeer());
  }
  // A new connection after the flood shows that only the offending one was ended.
  testing::TCPClient client(port);
  ASSERT_TRUE(client.send(*DNSTCP::frame(makeQuery("www.fwd.test"))));
  const auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(rcode(*reply), 0);
}

TEST_F(NameSieveProgramTest, AnIdleTCPClientIsClosedAfterTheTimeOut) {
  startUpstream();
  startProxy({"--tcp-idle-timeout", "1"});
  testing::TCPClient idle(port);
  ASSERT_TRUE(idle.connected());
  // Half a frame is not a query: it does not keep the connection.
  ASSERT_TRUE(idle.send(Bytes{0x00, 0x20, 0x12}));
  // The prefix 0x0020 announces 32 bytes and one was sent. The client's receive timeout is 5 s, so
  // the server's 1 s limit has to act well before that.
  EXPECT_TRUE(idle.closedByPeer());
}

TEST_F(NameSieveProgramTest, TooFewDescriptorsToStartIsSaidAndExitsOne) {
  // The limit applies to the shell that run starts and to the program under it, not to the test
  // process.
  const auto [output, status] =
      run("ulimit -n 24 && VELTO_SHARED_DIR=" + shared().string() +
          " VELTO_NOTIFY_DIR=" + (dir / "notify").string() + " " + NAMESIEVE_COMMAND +
          " --network-threads 8 --listen 127.0.0.1:" + std::to_string(port) + " 2>&1");
  EXPECT_EQ(status, 1) << output;
  EXPECT_THAT(output, HasSubstr("namesieve: cannot start: "));
  EXPECT_THAT(output, HasSubstr("the limit of 24"));
}

// A shared directory reached through a link that another user owns could send root's writes
// anywhere: the program says why and does not start.
TEST_F(NameSieveProgramTest, AnUnsafeSharedDirectoryStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
  auto link = dir / "linked-shared";
  std::filesystem::create_directory_symlink(shared(), link);
  // lchown changes the owner of the link itself; chown would follow it and change the shared
  // directory instead.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  auto [said, status] =
      run("VELTO_SHARED_DIR=" + link.string() + " VELTO_NOTIFY_DIR=" + (dir / "notify").string() +
          " " + NAMESIEVE_COMMAND + " --listen 127.0.0.1:" + std::to_string(port) + " 2>&1");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(said, StartsWith("namesieve: the shared directory " + link.string() +
                               " cannot be used safely: " + link.string() +
                               " is a symbolic link owned by user 65534"));
}

}  // namespace
}  // namespace velto::namesieve
