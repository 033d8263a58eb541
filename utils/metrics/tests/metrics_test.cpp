// The metrics registry and its Prometheus text: exact layout, escaping,
// stable ordering, registration rules and the extra labels of an output.

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"

namespace {

using metrics::Error;
using metrics::Registry;

// Registers the families out of alphabetical order and expects them sorted by name. Label values
// sort as text too, so orb "10" comes before orb "2" although it was created later.
TEST(Metrics, TextLayoutAndOrdering) {
    Registry r;
    auto latency = r.gauge_family("orb_node_latency", "Latency of orb node latency", {"orb", "group", "endpoint"});
    auto bytes = r.counter_family("network_tx_bytes", "Bytes sent", {"network"});
    auto group = r.gauge_family("orb_group_latency", "Latency of orb group latency", {"group"});
    ASSERT_TRUE(latency && bytes && group);
    latency->with({"2", "1", "198.18.0.2:4001"})->set(31);
    latency->with({"10", "1", "[fd00::1]:4001"})->set(0.25);
    group->with({"1"})->set(1000);
    auto tx = bytes->with({"0a0b0c0d"});
    // 1500 plus the default step of 1 gives the expected 1501; the negative step must leave that
    // unchanged.
    tx->inc(1500);
    tx->inc();
    tx->inc(-7);  // ignored
    EXPECT_EQ(r.render_text(),
              "# HELP network_tx_bytes Bytes sent\n"
              "# TYPE network_tx_bytes counter\n"
              "network_tx_bytes{network=\"0a0b0c0d\"} 1501\n"
              "# HELP orb_group_latency Latency of orb group latency\n"
              "# TYPE orb_group_latency gauge\n"
              "orb_group_latency{group=\"1\"} 1000\n"
              "# HELP orb_node_latency Latency of orb node latency\n"
              "# TYPE orb_node_latency gauge\n"
              "orb_node_latency{orb=\"10\",group=\"1\",endpoint=\"[fd00::1]:4001\"} 0.25\n"
              "orb_node_latency{orb=\"2\",group=\"1\",endpoint=\"198.18.0.2:4001\"} 31\n");
    // This family sorts first, so its sample must start right after its two header lines, whose
    // combined length is the expected offset. The match also shows that the extra label follows
    // the family's own.
    EXPECT_EQ(r.render_text({{"client", "00aabbccdd"}}).find("network_tx_bytes{network=\"0a0b0c0d\",client=\"00aabbccdd\"}"),
              std::string("# HELP network_tx_bytes Bytes sent\n# TYPE network_tx_bytes counter\n").size());
}

TEST(Metrics, EscapingAndValues) {
    Registry r;
    auto f = r.gauge_family("odd", "a \\ back\nslash", {"l"});
    ASSERT_TRUE(f);
    // The value holds a quote, a backslash followed by the letter n, and a real newline. The last
    // two must stay distinguishable after escaping: the first becomes two backslashes and n, the
    // second one backslash and n.
    f->with({"q\"b\\n\nx"})->set(std::numeric_limits<double>::infinity());
    // With no label names, the empty value list selects the only cell and the sample is written
    // without braces.
    auto unlabelled = r.gauge_family("plain", "p", {});
    unlabelled->with({})->set(std::nan(""));
    EXPECT_EQ(r.render_text(),
              "# HELP odd a \\\\ back\\nslash\n"
              "# TYPE odd gauge\n"
              "odd{l=\"q\\\"b\\\\n\\nx\"} +Inf\n"
              "# HELP plain p\n"
              "# TYPE plain gauge\n"
              "plain NaN\n");
    EXPECT_EQ(metrics::format_value(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(metrics::format_value(0.1), "0.1");
    // The largest 32-bit unsigned value is exact in a double and must be printed in full, without
    // an exponent.
    EXPECT_EQ(metrics::format_value(4294967295.0), "4294967295");
}

TEST(Metrics, RegistrationRules) {
    Registry r;
    auto a = r.gauge_family("m", "help", {"x"});
    ASSERT_TRUE(a);
    a->with({"1"})->set(5);
    // Same kind, help and labels: the same family and cells.
    auto again = r.gauge_family("m", "help", {"x"});
    ASSERT_TRUE(again);
    // Reads 5 through the second handle, although it was set through the first.
    EXPECT_EQ(again->with({"1"})->get(), 5);
    // Each of these three attempts differs from the registered family in one respect: kind, help,
    // then label names.
    EXPECT_EQ(r.counter_family("m", "help", {"x"}).error(), Error::AlreadyRegistered);
    EXPECT_EQ(r.gauge_family("m", "other", {"x"}).error(), Error::AlreadyRegistered);
    EXPECT_EQ(r.gauge_family("m", "help", {"y"}).error(), Error::AlreadyRegistered);
    for (const char* bad : {"", "1abc", "a-b", "a b"})
        EXPECT_EQ(r.gauge_family(bad, "h", {}).error(), Error::InvalidName) << bad;
    // The metric name is fine in these three cases, so the refusal comes from the labels: the
    // reserved prefix, a colon, and a repeated name.
    EXPECT_EQ(r.gauge_family("ok", "h", {"__reserved"}).error(), Error::InvalidName);
    EXPECT_EQ(r.gauge_family("ok", "h", {"a:b"}).error(), Error::InvalidName);
    EXPECT_EQ(r.gauge_family("ok", "h", {"a", "a"}).error(), Error::InvalidName);
    EXPECT_TRUE(r.gauge_family("ns:ok_1", "h", {"_a1"}));
    // One value is needed; both none and two are refused.
    EXPECT_EQ(a->with({}).error(), Error::LabelCount);
    EXPECT_EQ(a->with({"1", "2"}).error(), Error::LabelCount);
    EXPECT_EQ(metrics::to_string(Error::LabelCount), "wrong number of label values");
}

// Each thread looks up its own handle, so the first creation of the cell is contended as well as
// the increments.
TEST(Metrics, HandlesShareCellsAcrossThreads) {
    Registry r;
    auto f = r.counter_family("c", "h", {"t"});
    ASSERT_TRUE(f);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto c = f->with({"same"}).value();
            for (int i = 0; i < 1000; ++i)
                c.inc();
        });
    // Joining first makes all increments visible to the read below and ends the threads' use of
    // `f`. Four threads with 1000 increments each give 4000.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(f->with({"same"})->get(), 4000);
    EXPECT_EQ(&Registry::global(), &Registry::global());
}

}  // namespace
