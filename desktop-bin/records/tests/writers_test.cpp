/*
 * Pins the exact JSON text of the API request writers and checks that two requests survive a write
 * and a read. The first test compares whole strings, so field order, explicit nulls, escaping and
 * the shape of each path kind are all fixed by it. The second feeds written text to read::body and
 * compares fields.
 */
#include <gtest/gtest.h>

#include "tarnwick_records/readers.hpp"
#include "tarnwick_records/writers.hpp"

using namespace tarnwick_records;

namespace {
// Dereferences the parse result unchecked, so the text must be a valid id. Upper-case digits are
// accepted but come back in lower case: "0A1B2C3D" is written as "0a1b2c3d".
NetId net(const char* s) {
    return *NetId::from_str(s);
}
DeviceID dev(const char* s) {
    return *DeviceID::from_str(s);
}
}  // namespace

TEST(RequestWriters, EveryFieldInOrderAbsentAsNull) {
    struct Case {
        const char* label;
        std::string got;
        std::string want;
    };
    const std::vector<Case> cases{
        {"login", write::json(api::LoginRequest{std::nullopt, "tok\"\n\x01", false}),
         R"({"url":null,"token":"tok\"\n\u0001","force":false})"},
        {"login with url", write::json(api::LoginRequest{"https://x/é", "t", true}),
         R"({"url":"https://x/é","token":"t","force":true})"},
        {"connect", write::json(api::ConnectRequest{net("0A1B2C3D")}), R"({"network":"0a1b2c3d"})"},
        {"exit node off", write::json(api::SetExitNode{}), R"({"network":null,"exit_node":null})"},
        {"exit node", write::json(api::SetExitNode{net("01020304"), dev("0102030405")}),
         R"({"network":"01020304","exit_node":"0102030405"})"},
        {"multi orb path",
         write::json(api::SetOverridePaths{net("01020304"), {{dev("0a0b0c0d0e"), PathMeta::multi_orb(3, 4)}}}),
         R"({"network":"01020304","paths":{"0a0b0c0d0e":{"MultiOrb":[3,4]}}})"},
        {"orb path", write::json(api::SetOverridePaths{net("01020304"), {{dev("0a0b0c0d0e"), PathMeta::orb(3)}}}),
         R"({"network":"01020304","paths":{"0a0b0c0d0e":{"Orb":3}}})"},
        {"direct path", write::json(api::SetOverridePaths{net("01020304"), {{dev("0a0b0c0d0e"), PathMeta::direct()}}}),
         R"({"network":"01020304","paths":{"0a0b0c0d0e":"Direct"}})"},
        {"capabilities", write::json(api::SetCapabilities{std::nullopt, SuperLayerMode::Nat}),
         R"({"exit_node":null,"super_layer":1})"},
        {"capabilities exit", write::json(api::SetCapabilities{true, std::nullopt}),
         R"({"exit_node":true,"super_layer":null})"},
        {"routes empty", write::json(api::SetSuperLayerRoutes{}), R"({"routes":[]})"},
        {"routes", write::json(api::SetSuperLayerRoutes{{"10.0.0.0/8", "x"}}), R"({"routes":["10.0.0.0/8","x"]})"},
        {"permission none", write::json(api::SetRoutePermission{}), R"({"permission":null,"network_id":null})"},
        {"permission", write::json(api::SetRoutePermission{false, net("01020304")}),
         R"({"permission":false,"network_id":"01020304"})"},
        {"bad utf-8 replaced", write::json(api::SetSuperLayerRoutes{{"a\xff"}}), "{\"routes\":[\"a\xef\xbf\xbd\"]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.label;
}

TEST(RequestWriters, WhatIsWrittenReadsBack) {
    api::SetOverridePaths p{net("01020304"), {{dev("0a0b0c0d0e"), PathMeta::multi_orb(7, 9)},
                                              {dev("0102030405"), PathMeta::auto_()}}};
    auto back = read::body<api::SetOverridePaths>(write::json(p));
    // Stops the test here on a failed read, before the result is dereferenced below.
    ASSERT_TRUE(back) << back.error().with_path();
    // Also covers the auto_() path, which has no expected text in the table above.
    EXPECT_EQ(back->paths, p.paths);
    api::LoginRequest l{"u", "t", true};
    auto lb = read::body<api::LoginRequest>(write::json(l));
    ASSERT_TRUE(lb);
    EXPECT_EQ(lb->url, l.url);
    EXPECT_TRUE(lb->force);
}
