/*
 * Checks that VeltoUDPFlowIO passes datagrams, endpoints and errors between its caller and a fake
 * datagram flow. A read is started first and completes when the test delivers into the flow; a
 * write is looked up afterwards in the flow's record.
 */
#include <gtest/gtest.h>

#include "namesieve/platform/VeltoUDPFlowIO.h"
#include "platform/fake/FakeDNSFlows.h"

namespace velto::namesieve {
namespace {

using platform::FakeDatagramFlow;
using platform::FakeFlowEndpoint;
using platform::FlowError;

// What the read callback received; all three stay empty if it was not called.
struct ReadResult {
  std::optional<VeltoUDPFlowIO::Datagrams> datagrams;
  std::optional<VeltoUDPFlowIO::Endpoints> endpoints;
  std::optional<FlowError> error;
};

ReadResult readOnce(VeltoUDPFlowIO& io, FakeDatagramFlow& flow,
                    std::optional<std::vector<platform::Bytes>> datagrams,
                    std::optional<FakeDatagramFlow::Endpoints> endpoints,
                    std::optional<FlowError> error) {
  ReadResult result;
  // The callback writes to a local by reference, so it has to run inside `deliver`, before this
  // function returns.
  io.read([&](auto d, auto e, auto err) { result = {std::move(d), std::move(e), std::move(err)}; });
  EXPECT_TRUE(flow.deliver(std::move(datagrams), std::move(endpoints), std::move(error)));
  return result;
}

TEST(VeltoUDPFlowIOTest, ReadPassesTheVeryEndpointsDeliveredAndWriteHandsThemBack) {
  auto flow = std::make_shared<FakeDatagramFlow>();
  VeltoUDPFlowIO io(flow);
  // Shared pointers compare by address, so the checks below hold only for the very same objects,
  // not for equal copies.
  const FakeDatagramFlow::Endpoints endpoints{std::make_shared<FakeFlowEndpoint>("a"),
                                              std::make_shared<FakeFlowEndpoint>("b")};
  auto result = readOnce(io, *flow, std::vector<platform::Bytes>{{1}, {2}}, endpoints, {});
  ASSERT_TRUE(result.endpoints);
  ASSERT_EQ(result.endpoints->size(), 2u);
  EXPECT_EQ((*result.endpoints)[0], endpoints[0]);
  EXPECT_EQ((*result.endpoints)[1], endpoints[1]);

  bool written = false;
  // Answers only the second sender, so a mix-up of the order would show. `written` turns true only
  // if the completion ran without an error.
  io.writeDatagrams({{9}}, {(*result.endpoints)[1]}, [&](auto error) { written = !error; });
  EXPECT_TRUE(written);
  ASSERT_EQ(flow->writes().size(), 1u);
  EXPECT_EQ(flow->writes()[0].endpoints, FakeDatagramFlow::Endpoints{endpoints[1]});
}

TEST(VeltoUDPFlowIOTest, WithoutEndpointsOrWithAnErrorNoEndpointListArrives) {
  auto flow = std::make_shared<FakeDatagramFlow>();
  VeltoUDPFlowIO io(flow);
  // Missing endpoints are not an error: the datagram still arrives.
  auto noEndpoints = readOnce(io, *flow, std::vector<platform::Bytes>{{1}}, std::nullopt, {});
  EXPECT_EQ(noEndpoints.datagrams->size(), 1u);
  EXPECT_FALSE(noEndpoints.endpoints);
  EXPECT_FALSE(noEndpoints.error);

  const FakeDatagramFlow::Endpoints one{std::make_shared<FakeFlowEndpoint>("a")};
  // All three are delivered together; the error suppresses the endpoints but not the datagrams.
  auto failed = readOnce(io, *flow, std::vector<platform::Bytes>{{1}}, one, FlowError{"x"});
  EXPECT_FALSE(failed.endpoints);
  EXPECT_EQ(failed.error->localizedDescription, "x");
  EXPECT_EQ(failed.datagrams->size(), 1u);
}

}  // namespace
}  // namespace velto::namesieve
