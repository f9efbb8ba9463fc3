// A host call written into the caller's buffer: the same output as `invoke` for plain and
// streaming calls, every byte of the buffer written, a buffer of the wrong size refused, and no
// allocation on the calling thread once the session runs.
#include <gtest/gtest.h>

#include <vector>

#include <zel_driver/session.h>
#include <zel_sim/sim.h>
#include <zel_testing/allocation_counter.h>
#include <zel_testing/demo.h>
#include <zel_testing/demo_session.h>
#include <zel_testing/elf_builder.h>

#include "sim_device.h"

namespace zel_driver {
namespace {

class InvokeIntoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(demo_session_.failure(), "");
    session_ = demo_session_.session();
  }
  void TearDown() override {
    demo_session_.release();
    EXPECT_TRUE(zel_sim::protocol_log().empty()) << ::testing::PrintToString(zel_sim::protocol_log());
  }

  zel_testing::DemoSession demo_session_;
  const zel_testing::DemoSet& demo_ = demo_session_.set();
  HostSession* session_ = nullptr;
};

// Each demo call, plain and streaming, into a buffer that holds stale bytes: the buffer ends up
// as the call's expected output, bytes no slice covers included, and equal to what invoke returns.
TEST_F(InvokeIntoTest, WritesEveryByteOfTheOutputOfPlainAndStreamingCalls) {
  for (const zel_testing::DemoCall& call : demo_.calls) {
    SCOPED_TRACE(call.name);
    std::vector<std::uint8_t> output(call.expected.size(), 0xEE);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(session_->invoke_into(call.name, call.input, output));
      EXPECT_EQ(output, call.expected);
    }
    const auto returned = session_->invoke(call.name, call.input);
    ASSERT_TRUE(returned);
    EXPECT_EQ(*returned, output);
  }
}

TEST_F(InvokeIntoTest, ABufferOfAnotherSizeIsRefusedBeforeTheDeviceIsAsked) {
  const zel_testing::DemoCall& graph = demo_.calls.at(0);
  const zel_testing::DemoCall& stream = demo_.calls.at(1);
  for (const zel_testing::DemoCall* call : {&graph, &stream}) {
    std::vector<std::uint8_t> output(call->expected.size() + 1);
    const auto refused = session_->invoke_into(call->name, call->input, output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("invalid device data: host call output buffer of {} bytes, expected {}", output.size(),
                          call->expected.size()));
  }
  // Nothing reached the device: the next call is its first, and runs as it should.
  std::vector<std::uint8_t> output(graph.expected.size());
  ASSERT_TRUE(session_->invoke_into(graph.name, graph.input, output));
  EXPECT_EQ(output, graph.expected);
  const auto unknown = session_->invoke_into("nope", graph.input, output);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "invalid device data: unknown host call nope");
}

// The calls a soak repeats cost the calling thread no allocation after the first, with the events
// followed as
// as hardware_smoke follows them (a sink installed, receiving every event).
TEST_F(InvokeIntoTest, RepeatedCallsAllocateNothing) {
  struct Ignore final : zel_diag::Sink {
    void write(const zel_diag::Event&) override {}
  };
  zel_diag::ScopedSink events(std::make_shared<Ignore>(), zel_diag::Level::trace);
  std::vector<std::vector<std::uint8_t>> outputs;
  for (const zel_testing::DemoCall& call : demo_.calls) outputs.emplace_back(call.expected.size());
  for (std::size_t i = 0; i < demo_.calls.size(); ++i) {
    ASSERT_TRUE(session_->invoke_into(demo_.calls[i].name, demo_.calls[i].input, outputs[i]));
  }
  {
    const zel_testing::AllocationCount allocations;
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < demo_.calls.size(); ++i) {
        ASSERT_TRUE(session_->invoke_into(demo_.calls[i].name, demo_.calls[i].input, outputs[i]));
      }
    }
    EXPECT_EQ(allocations.count(), 0u);
  }
  // And the count sees what invoke allocates.
  const zel_testing::AllocationCount allocations;
  ASSERT_TRUE(session_->invoke(demo_.calls[0].name, demo_.calls[0].input));
  EXPECT_GT(allocations.count(), 0u);
}

}  // namespace
}  // namespace zel_driver
