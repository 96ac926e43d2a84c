/*
 * Tests the peer node's startup path. A node that becomes coordinator puts exactly one
 * announcement in its outbox and logs one "Became coordinator" event. run_peer prints a listening
 * line and a shutdown line to the stream it is given, and waits for the interrupt notifier when
 * one is passed. It becomes coordinator only when no join address is given. Each test captures
 * trace events through a scoped sink and drives its coroutine to completion with
 * Runtime::block_on.
 */
#include "engine/cluster/node.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "engine/base/runtime.hpp"
#include "engine/base/tracing.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Collects everything run_peer wrote to the stream, reading 256-byte blocks until fread returns 0.
std::string read_all(std::FILE* f) {
  // The writer leaves the position at the end, so without the rewind fread would return nothing.
  std::rewind(f);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(PeerNodeTest, CoordinatorWithoutJoinAddress) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped(sink);
  Runtime rt(2);
  auto result = rt.block_on([]() -> net::awaitable<std::pair<NodeRole, std::vector<PeerMessage>>> {
    PeerNode node(NodeConfig::defaults());
    co_await node.become_coordinator();
    co_return std::pair{co_await node.role(), node.drain_outbox()};
  }());
  // Both layers of the returned value must hold a result before the double dereference below
  // yields the role and outbox pair.
  ASSERT_TRUE(result && *result);
  auto& [role, outbox] = **result;
  EXPECT_EQ(role, NodeRole::Coordinator);
  ASSERT_EQ(outbox.size(), 1u);
  // std::get throws unless the payload is a CoordinatorAnnouncement, so the test fails for any
  // other first message.
  const auto& announce = std::get<CoordinatorAnnouncement>(outbox[0].payload);
  EXPECT_EQ(announce.node_id, outbox[0].from);
  EXPECT_EQ(announce.term, 0u);
  // The announcement carries no single recipient.
  EXPECT_FALSE(outbox[0].to.has_value());
  // The message id has 36 characters, the length of a hyphenated UUID in text form, and is
  // distinct from the sender's id.
  EXPECT_EQ(outbox[0].id.size(), 36u);
  EXPECT_NE(outbox[0].id, outbox[0].from);
  auto events = sink->find("Became coordinator");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "quorvel_cluster::node");
  EXPECT_EQ(events[0].level, trace::Level::Info);
  // The logged node_id field ties the trace event to the node that sent the announcement.
  EXPECT_EQ(events[0].field("node_id"), announce.node_id);
}

// One run_peer scenario: the join address to pass, and whether a coordinator event is expected.
struct RunPeerCase {
  std::optional<std::string> join;
  bool coordinator;
};

class RunPeerTest : public ::testing::TestWithParam<RunPeerCase> {};

TEST_P(RunPeerTest, AnnouncesWaitsForInterruptAndShutsDown) {
  auto sink = std::make_shared<trace::CapturingSink>();
  trace::ScopedSink scoped(sink);
  std::FILE* err = std::tmpfile();
  auto interrupt = std::make_shared<Notify>();
  Runtime rt(2);
  // run_peer waits on the notifier, so this delayed notify is what lets block_on return; the
  // thread fires after 50ms.
  std::thread ctrl_c([&] {
    std::this_thread::sleep_for(50ms);
    interrupt->notify();
  });
  auto result = rt.block_on([](std::optional<std::string> join, std::shared_ptr<Notify> n,
                               std::FILE* f) -> net::awaitable<int> {
    co_await run_peer("127.0.0.1:7100", join, n, f);
    co_return 0;
  }(GetParam().join, interrupt, err));
  // Joined before any assertion can return early, because the thread captures `interrupt` by
  // reference.
  ctrl_c.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(read_all(err), "Peer node listening on 127.0.0.1:7100\nPeer node shutting down\n");
  std::fclose(err);
  // Only the case without a join address makes the node coordinator.
  EXPECT_EQ(sink->find("Became coordinator").size(), GetParam().coordinator ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, RunPeerTest,
                         ::testing::Values(RunPeerCase{std::nullopt, true},
                                           RunPeerCase{"127.0.0.1:7001", false}));

// With a null notifier, run_peer prints both lines and returns at once, so one runtime thread and
// no helper thread suffice.
TEST(RunPeerTest, NoInterruptSignalMeansNoWait) {
  std::FILE* err = std::tmpfile();
  Runtime rt(1);
  auto result = rt.block_on([](std::FILE* f) -> net::awaitable<int> {
    co_await run_peer("0.0.0.0:7000", std::nullopt, nullptr, f);
    co_return 0;
  }(err));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(read_all(err), "Peer node listening on 0.0.0.0:7000\nPeer node shutting down\n");
  std::fclose(err);
}

}  // namespace
}  // namespace quorvel
