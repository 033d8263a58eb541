/*
 * Pins the compact JSON and the debug text of the orb status records, from a single relay up to a
 * whole device. Small records are nested into larger ones, so one relay's text recurs inside the
 * group and device rows. Whole strings are compared, which makes key order part of the check.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_core/config/orb.hpp"

namespace {

using namespace tarnwick_core::config::orb;
using nlohmann::ordered_json;

TEST(OrbStatusJson, CompactFormsKeepFieldOrder) {
    const OrbStatus relay{.id = 3, .latency = 25, .connected = true};
    const OrbGroupStatus group{.id = 1, .status = {relay}, .latency = 25};
    const MultiOrbStatus pair{.left = 3, .right = 7, .latency = 80};
    const MultiGroupStatus groups{.left = 1, .right = 2, .status = {pair}, .latency = 80};
    const DeviceOrbStatus device{.simple = {group}, .multi = {groups}};
    struct Row {
        const char* label;
        // Each record is converted by its to_json overload while the table is built; the loop only
        // dumps the result.
        ordered_json value;
        const char* text;
    };
    // Rows that leave latency unset expect 4294967295, the largest 32-bit unsigned value.
    const Row rows[] = {
        {"relay", relay, R"({"id":3,"latency":25,"connected":true})"},
        {"unknown relay", OrbStatus{}, R"({"id":0,"latency":4294967295,"connected":false})"},
        {"group", group, R"({"id":1,"status":[{"id":3,"latency":25,"connected":true}],"latency":25})"},
        {"empty group", OrbGroupStatus{.id = 4, .status = {}}, R"({"id":4,"status":[],"latency":4294967295})"},
        {"relay pair", pair, R"({"left":3,"right":7,"latency":80})"},
        {"group pair", groups, R"({"left":1,"right":2,"status":[{"left":3,"right":7,"latency":80}],"latency":80})"},
        {"device", device,
         R"({"simple":[{"id":1,"status":[{"id":3,"latency":25,"connected":true}],"latency":25}],)"
         R"("multi":[{"left":1,"right":2,"status":[{"left":3,"right":7,"latency":80}],"latency":80}]})"},
        {"empty device", DeviceOrbStatus{}, R"({"simple":[],"multi":[]})"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.value.dump(), r.text) << r.label;
}

TEST(OrbStatusDebug, NegotiatedRecords) {
    // The inner {3, 7, 80} is positional: left, right, latency.
    const MultiGroupStatus groups{.left = 1, .right = 2, .status = {{3, 7, 80}}, .latency = 80};
    EXPECT_EQ(debug(groups),
              "MultiGroupStatus { left: 1, right: 2, status: [MultiOrbStatus { left: 3, right: 7, latency: 80 }], "
              "latency: 80 }");
    EXPECT_EQ(debug(DeviceOrbStatus{}), "DeviceOrbStatus { simple: [], multi: [] }");
}

}  // namespace
