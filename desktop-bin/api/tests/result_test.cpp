// The envelope and the error conversion.
#include "tarnwick/api/result.hpp"

#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <system_error>

using namespace tarnwick::api;
using tarnwick::DaemonError;
using tarnwick::error::SourceError;

// Pins the exact JSON that daemon errors and successful results turn into, and checks that the
// ways of building it agree. A DaemonError goes through ApiResult, into_result and ApiError, and
// the three must give the same text. A failure still travels as HTTP 200, so a client has to read
// the code in the body. The last test checks that the trace of open log spans stays out of that
// body.
TEST(Envelope, EveryDaemonErrorHasItsCodeAndMessage) {
    // Ten hex digits make a device id and eight a network id; the rows expect them back in the
    // message unchanged.
    const auto dev = *tarnwick_identity::id::DeviceID::from_str("0a0b0c0d0e");
    const auto net = *tarnwick_protocol::NetId::from_str("01020304");
    const std::error_code enoent(ENOENT, std::system_category());
    struct Row {
        DaemonError error;
        std::string json;
    };
    // Code 0 does not mean success alone: already_login, connected and try_later use it too, with
    // a message. For nested errors only the outer text shows, so "inner" and "cause" must not
    // appear. The save_settings row needs the R"x( delimiter because its text contains a
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::vector<Row> rows{
        {DaemonError::already_login(), R"({"code":0,"message":"already login","data":null})"},
        {DaemonError::not_login(), R"({"code":1,"message":"not login","data":null})"},
        {DaemonError::connected(), R"({"code":0,"message":"already connected","data":null})"},
        {DaemonError::exit_node_not_found(dev), R"({"code":2,"message":"exit node 0a0b0c0d0e not found","data":null})"},
        {DaemonError::exit_node_no_ip(dev), R"({"code":3,"message":"exit node 0a0b0c0d0e has no IP","data":null})"},
        {DaemonError::try_later(), R"({"code":0,"message":"try later","data":null})"},
        {DaemonError::non_exist_net_id(net),
         R"({"code":4294967295,"message":"the network id: 01020304 is not exist","data":null})"},
        {DaemonError::save_settings(enoent),
         R"x({"code":4294967295,"message":"error: failed to save settings: No such file or directory (os error 2)","data":null})x"},
        {DaemonError::core_config(SourceError("inner")),
         R"({"code":4294967295,"message":"error: core config error","data":null})"},
        {DaemonError::config(SourceError("inner")),
         R"({"code":4294967295,"message":"error: platform config error","data":null})"},
        {DaemonError::other(SourceError("other error", SourceError("cause"))),
         R"({"code":4294967295,"message":"error: other error","data":null})"},
        {DaemonError::netfilter(SourceError("netfilter not supported, maybe missing nft or iptables")),
         R"({"code":4294967295,"message":"error: netfilter not supported, maybe missing nft or iptables","data":null})"},
        {DaemonError::json("bad \"quote\""),
         R"({"code":4294967295,"message":"error: failed to serialize settings: bad \"quote\"","data":null})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ApiResult<>::from(row.error).to_json(), row.json) << row.error.debug();
        EXPECT_EQ(into_result(row.error).to_json(), row.json);
        const Response r = ApiError::from(row.error).into_response();
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, row.json);
    }
}

TEST(Envelope, SuccessFormsAndPayloads) {
    EXPECT_EQ(ApiResult<>::ok({}).to_json(), R"({"code":0,"message":null,"data":null})");
    auto list = ApiResult<std::vector<int>>::ok({1, 2});
    // A typed payload needs a function that turns it into JSON; ordered_json makes the vector the
    // array [1,2].
    EXPECT_EQ(list.to_json([](const std::vector<int>& v) { return nlohmann::ordered_json(v); }),
              R"({"code":0,"message":null,"data":[1,2]})");
    auto failed = ApiResult<std::vector<int>>::from(DaemonError::not_login());
    // The same converter is passed, yet data is null, since a failed result has no list to
    // convert.
    EXPECT_EQ(failed.to_json([](const std::vector<int>& v) { return nlohmann::ordered_json(v); }),
              R"({"code":1,"message":"not login","data":null})");
}

TEST(Envelope, ApiErrorKeepsTheSpansButNeverShowsThem) {
    // Declared outside the block so that it can be checked after the span and the error are gone.
    std::string trace;
    {
        logger::Span span("connect", logger::field("network", std::string_view("01020304")));
        auto e = ApiError::from(DaemonError::not_login());
        trace = e.span_trace();
        // An exact match, so span text anywhere in the body would fail here.
        EXPECT_EQ(e.into_response().body, R"({"code":1,"message":"not login","data":null})");
    }
    EXPECT_NE(trace.find("connect"), std::string::npos);
}
