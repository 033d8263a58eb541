#include "tarnwick_cli/dispatch.hpp"

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "tarnwick_cli/completion.hpp"
#include "tarnwick_cli/install.hpp"
#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_cli/update.hpp"
#include "tarnwick_records/version.hpp"

namespace tarnwick_cli {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

Error output_closed() {
    return Error("standard output closed", {}, Error::Kind::OutputClosed);
}

Result<> print(std::string_view text) {
    if (!write_stdout(text))
        return std::unexpected(output_closed());
    return {};
}

Error not_in_this_build(std::string_view what) {
    return Error(std::string(what) + " is not available in this build of tarnwick-cli");
}

// Connects `ids` in order, stopping at the first failure.
Result<> connect_ids(TarnwickClient& client, const std::vector<NetId>& ids, Spinner& spinner) {
    for (const auto& id : ids) {
        spinner.println("connect to " + id.to_string());
        if (auto r = client.connect_to(id); !r)
            return r;
        spinner.println(id.to_string() + " connected");
    }
    spinner.finish_with_message("connected");
    return {};
}

Result<> connect(TarnwickClient& client, const command::Connect& c, const Picker& pick) {
    Spinner spinner;
    if (!c.networks.empty())
        return connect_ids(client, c.networks, spinner);
    spinner.println("connecting");
    auto list = client.available_networks();
    if (!list)
        return std::unexpected(std::move(list.error()));
    std::vector<std::string> items;
    for (const auto& n : *list)
        items.push_back(n.id.to_string());
    std::vector<NetId> chosen;
    while (chosen.empty()) {
        // The spinner stays hidden while the picker owns the terminal.
        spinner.pause();
        auto picked = pick(kConnectPrompt, items);
        spinner.resume();
        if (!picked)
            return std::unexpected(std::move(picked.error()));
        for (std::size_t i : *picked)
            chosen.push_back((*list)[i].id);
    }
    return connect_ids(client, chosen, spinner);
}

Result<> disconnect(TarnwickClient& client, const command::Disconnect& d) {
    Spinner spinner;
    if (d.networks.empty())
        return client.disconnect_all();
    for (const auto& id : d.networks) {
        spinner.println("disconnect " + id.to_string());
        if (auto r = client.disconnect(id); !r)
            return r;
        spinner.println(id.to_string() + " disconnect");
    }
    return {};
}

Result<> set(TarnwickClient& client, const command::Set& s) {
    return std::visit(
        Overloaded{
            [&](const set_command::UseExitNode& u) { return client.set_exit_node(u.network_id, u.client_id); },
            [&](const set_command::Path& p) {
                PathMeta meta = PathMeta::direct();
                if (p.path == PathEnum::Orb)
                    meta = PathMeta::orb(p.id1.value_or(0));
                else if (p.path == PathEnum::Multi)
                    meta = PathMeta::multi_orb(p.id1.value_or(0), p.id2.value_or(0));
                return client.set_override_path(p.network_id, {{p.client_id, meta}});
            },
            [&](const set_command::Capabilities& c) {
                std::optional<SuperLayerMode> mode;
                if (c.super_layer)
                    mode = api_mode(*c.super_layer);
                return client.set_capabilities(c.exit_node, mode);
            },
            [&](const set_command::SuperLayer& sl) {
                return std::visit(
                    Overloaded{[&](const super_layer_command::Mode& m) {
                                   return client.set_capabilities(std::nullopt, api_mode(m.mode));
                               },
                               [&](const super_layer_command::Routes& r) {
                                   return client.set_super_layer_routes(r.unset ? std::vector<std::string>{}
                                                                                : r.routes);
                               }},
                    sl.command);
            },
            [&](const set_command::AcceptRoutes& a) { return client.set_route_permission(a.permission, a.network); },
        },
        s.command);
}

// The bare status view: "Stopped" only when nothing listens on the API port;
// any other failure is an error.
Result<> status(TarnwickClient& client) {
    const bool colour = ::isatty(STDOUT_FILENO) == 1;
    auto paint = [&](std::string_view code, std::string_view text) {
        return colour ? "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m" : std::string(text);
    };
    auto st = client.get_status();
    if (!st) {
        if (st.error().kind() == Error::Kind::NotListening)
            return print(paint("31", "Stopped") + "\n");
        return std::unexpected(std::move(st.error()));
    }
    if (!st->login)
        return print(paint("33", "NotLogin") + "\n");
    std::string out = paint("32", "Running") + " " +
                      (st->client ? st->client->id.to_string() : paint("93", "Unknown")) + "\n";
    if (st->super_layer) {
        std::string word = paint("91", "off");
        if (st->super_layer->mode == SuperLayerMode::L3Router)
            word = paint("92", "l3-router");
        else if (st->super_layer->mode == SuperLayerMode::Nat)
            word = paint("92", "nat");
        out += "Super Layer: " + word + "\n";
        for (const auto& route : st->super_layer->routes)
            out += "- " + escape_control(route) + "\n";
    }
    if (!st->networks.empty()) {
        out += "Connected to: \n";
        for (const auto& n : st->networks) {
            std::string addresses;
            for (const auto& a : n.address)
                addresses += (addresses.empty() ? "" : ",") + escape_control(a);
            out += "  " + paint("96", n.id.to_string()) + " " + paint("95", addresses) + "\n";
        }
    }
    return print(out);
}

Result<> login(TarnwickClient& client, const command::Login& l) {
    if (!l.token)
        return std::unexpected(not_in_this_build("login without --token"));
    Spinner spinner;
    spinner.println("login");
    if (auto r = client.login(tarnwick_records::api::LoginRequest{l.url, *l.token, l.force}); !r)
        return r;
    spinner.finish_with_message("> login success");
    // Choosing networks from the account service after login comes with the
    // device-code login; until then the command ends here, as with --skip-connect.
    return {};
}

}  // namespace

Result<> dispatch(const CliArgs& args, TarnwickClient& client, const Picker& pick) {
    return std::visit(
        Overloaded{
            [&](const command::Login& l) { return login(client, l); },
            [&](const command::Logout&) { return client.logout(); },
            [&](const command::Connect& c) { return connect(client, c, pick); },
            [&](const command::Disconnect& d) { return disconnect(client, d); },
            [&](const command::Status& s) -> Result<> {
                if (!s.command)
                    return status(client);
                return std::unexpected(not_in_this_build("the status views"));
            },
            [&](const command::Set& s) { return set(client, s); },
            [&](const command::Install& i) {
                return install::install_service(i.path, install::kUnitPath, std::cout, std::cerr);
            },
            [&](const command::Complete& c) {
                return print(completion::script(c.shell, tree::root(), completion::kProgramName));
            },
            [&](const command::Update& u) {
                updater::SystemRunner runner;
                auto display = progress::MultiProgress::on_stderr();
                return updater::run_update(u.channel, u.skip_start, updater::program_settings(runner, display));
            },
        },
        args.command);
}

int run(int argc, char** argv) {
    // A closed pipe shows as a failed write, which ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string long_version = tarnwick_records::long_version();
    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome parsed = parse(args, long_version, std::cout, std::cerr);
    std::cout.flush();
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    TarnwickClient client;
    auto result = dispatch(std::get<CliArgs>(parsed), client, multi_select);
    if (result)
        return 0;
    if (result.error().kind() == Error::Kind::OutputClosed)
        return 0;
    const std::string report = result.error().report();
    std::cerr << report;
    std::cerr.flush();
    return 1;
}

}  // namespace tarnwick_cli
