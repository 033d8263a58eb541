#pragma once
// Shared helpers of the namespace tests: run a backend operation inside the
// test's namespace and read the rules back with the real programs.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnwick_testing/netns.hpp"

namespace router_test {

using nlohmann::json;
using tarnwick_testing::NetNs;

#define ROUTER_NEED_ROOT()                               \
    do {                                                 \
        if (!tarnwick_testing::is_root())                \
            GTEST_SKIP() << "needs root for namespaces"; \
    } while (0)

// f() on a thread inside `ns` (programs it starts run there too).
template <class F>
auto inside(const NetNs& ns, F f) {
    auto r = ns.run(std::move(f));
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
}

// Asserts success of an operation's result, showing the error otherwise.
#define ROUTER_OK(expr)                                                        \
    do {                                                                       \
        auto router_ok_result = (expr);                                        \
        ASSERT_TRUE(router_ok_result) << router_ok_result.error().to_string(); \
    } while (0)

inline std::string exec_ok(const NetNs& ns, const std::vector<std::string>& argv) {
    auto r = ns.exec(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

inline json nft_ruleset(const NetNs& ns) {
    auto text = exec_ok(ns, {"nft", "-j", "list", "ruleset"});
    return json::parse(text, nullptr, false);
}

// The rules of table tarnwick, `family`, `chain`, in listing order, each as
// {"expr": ..., "comment": ...} (no comment: null), plus its "handle".
inline std::vector<json> nft_rules(const NetNs& ns, const std::string& family, const std::string& chain) {
    std::vector<json> out;
    const json doc = nft_ruleset(ns);
    for (const auto& item : doc["nftables"]) {
        if (!item.contains("rule"))
            continue;
        const auto& r = item["rule"];
        if (r["family"] == family && r["table"] == "tarnwick" && r["chain"] == chain)
            out.push_back({{"expr", r["expr"]}, {"comment", r.value("comment", json())}, {"handle", r["handle"]}});
    }
    return out;
}

// `iptables -S` of one table (and chain), lines without the policies.
inline std::vector<std::string> iptables_rules(const NetNs& ns, const std::string& table,
                                               const std::string& chain = "") {
    std::vector<std::string> argv{"iptables", "-w", "-t", table, "-S"};
    if (!chain.empty())
        argv.push_back(chain);
    std::vector<std::string> out;
    std::string text = exec_ok(ns, argv);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && !line.starts_with("-P "))
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

}  // namespace router_test
