#include "handlers/app_factory.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_test_state.hpp"
#include "captured_log.hpp"
#include "lag/lag_monitor.hpp"

namespace quennet::handlers {
namespace {

using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Under load several workers stall at once: each one's line must say which worker it is.
TEST(AppFactory, EachWorkersStallLinesNameTheWorker) {
  quennet::testing::BackendTestState fixture;
  testing::CapturedLog log("quennet::lag");
  boost::asio::io_context first;
  boost::asio::io_context second;
  auto factory = app_factory(build_openapi_document(), fixture.state, false);
  auto first_application = factory(first.get_executor());
  auto second_application = factory(second.get_executor());
  auto run_workers = [&] {
    for (auto* context : {&first, &second}) {
      context->restart();
      context->poll();
    }
    ASSERT_EQ(fixture.time->sleeper_count(), 2u);
  };
  run_workers();
  fixture.advance(lag::cycle_period + 2 * lag::lateness_threshold);
  run_workers();
  fixture.advance(lag::cycle_period);
  run_workers();
  EXPECT_THAT(log.lines(), UnorderedElementsAre(StartsWith("warning|http worker 0 runtime stalled for 200 ms"),
                                                StartsWith("warning|http worker 1 runtime stalled for 200 ms")));
  // Wakes the monitors' last sleeps: the contexts then drop them, with nothing left on the time source.
  fixture.advance(std::chrono::hours(1));
}

}  // namespace
}  // namespace quennet::handlers
