// control-server: the stand-in control server as a program, for end-to-end runs
// inside network namespaces.
//
//   control-server --listen 198.18.0.1:0 --cert server.pem --key server.key [--record FILE]
//                  [--scenario FILE] [--replies FILE] [--delay METHOD=MS]...
//
// With --scenario it acts as a small control server for the networks, relay
// groups and credentials of FILE (JSON; the format is described in
// tarnwick_testing/control_server.hpp); SIGHUP reads FILE again, and a changed
// ACL reaches the held long polls.
//
// --replies names a file of JSON lines, each the answer every call of one
// method gets from then on: {"method": "/pkg.Service/Method", "body": hex} (a
// reply message's bytes), {"method": ..., "hold": true} (never answered until
// the server stops: a long poll that has nothing new) or {"method": ...,
// "code": N, "message": text} (a failed call).
//
// --delay answers every call of METHOD (say /api.client.auth.AuthApi/Prepare)
// MS milliseconds late, whatever the answer: a slow server.
//
// Prints "ready <port>" on standard output once it serves; on SIGTERM or SIGINT
// it stops, writes every request as one JSON line into FILE (method, metadata as
// key/value pairs, body in hex) and ends.

#include <signal.h>

#include <charconv>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarnwick_testing/control_server.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The default answers of --replies; false when the file cannot be used.
bool apply_replies(tarnwick_testing::ControlServer& server, const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("method"))
            return false;
        tarnwick_testing::Reply reply;
        if (j.value("hold", false))
            reply = tarnwick_testing::Reply::held();
        else if (j.contains("code"))
            reply = tarnwick_testing::Reply::status(j["code"].get<int>(), j.value("message", std::string()));
        else
            reply = tarnwick_testing::Reply::bytes(unhex(j.value("body", std::string())));
        server.set_default(j["method"].get<std::string>(), reply);
    }
    return true;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"stand-in control server"};
    std::string listen = "127.0.0.1:0";
    std::string cert;
    std::string key;
    std::string record;
    std::string scenario;
    app.add_option("--scenario", scenario, "scenario file (JSON); SIGHUP reads it again");
    app.add_option("--listen", listen, "address:port to serve on");
    app.add_option("--cert", cert, "server certificate chain (PEM)")->required();
    app.add_option("--key", key, "server private key (PEM)")->required();
    app.add_option("--record", record, "file for the recorded requests (JSON lines)");
    std::string replies;
    app.add_option("--replies", replies, "default answers per method (JSON lines)");
    std::vector<std::string> delays;
    app.add_option("--delay", delays, "METHOD=MS: answer every call of METHOD MS milliseconds late");
    CLI11_PARSE(app, argc, argv);

    // The server's threads inherit the blocked signals; only sigwait takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tarnwick_testing::ControlServerOptions options{listen, read_file(cert), read_file(key)};
    auto server = tarnwick_testing::ControlServer::start(std::move(options));
    if (!server) {
        std::cerr << server.error() << '\n';
        return 1;
    }
    if (!scenario.empty()) {
        if (auto loaded = (*server)->load_scenario(read_file(scenario)); !loaded) {
            std::cerr << loaded.error() << '\n';
            return 1;
        }
    }
    if (!replies.empty() && !apply_replies(**server, replies)) {
        std::cerr << "cannot use " << replies << '\n';
        return 1;
    }
    for (const auto& d : delays) {
        const auto eq = d.rfind('=');
        int ms = -1;
        if (eq != std::string::npos)
            std::from_chars(d.data() + eq + 1, d.data() + d.size(), ms);
        if (ms < 0) {
            std::cerr << "--delay wants METHOD=MS, not " << d << '\n';
            return 1;
        }
        (*server)->delay(d.substr(0, eq), std::chrono::milliseconds(ms));
    }
    std::cout << "ready " << (*server)->port() << std::endl;

    int signal = 0;
    for (;;) {
        sigwait(&stop_signals, &signal);
        if (signal != SIGHUP)
            break;
        if (scenario.empty())
            continue;
        // A bad file leaves the running scenario as it was.
        if (auto loaded = (*server)->load_scenario(read_file(scenario)); !loaded)
            std::cerr << loaded.error() << '\n';
        else
            std::cerr << "scenario reloaded" << std::endl;
    }
    (*server)->stop();
    if (!record.empty()) {
        std::ofstream out(record, std::ios::trunc);
        for (const auto& r : (*server)->requests()) {
            nlohmann::json md = nlohmann::json::array();
            for (const auto& [k, v] : r.metadata)
                md.push_back({k, v});
            out << nlohmann::json{{"method", r.method}, {"metadata", md}, {"body", hex(r.body)}}.dump() << '\n';
        }
    }
    return 0;
}
