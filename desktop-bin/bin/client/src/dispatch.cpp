/*
 * Carries a command line through to an exit status. run parses the arguments and either returns
 * the status that parsing produced or passes the CliArgs to dispatch. dispatch visits the command
 * variant and calls the client directly or through a helper, the login, the installer or the
 * updater. Failures come back as Result errors, and run turns them into stderr text with
 * failure_report and exit status 1, except for a closed output, which counts as success.
 */
#include "tarnwick_cli/dispatch.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "logger/logger.hpp"
#include "tarnwick_cli/completion.hpp"
#include "tarnwick_cli/install.hpp"
#include "tarnwick_cli/status_view.hpp"
#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_cli/update.hpp"
#include "tarnwick_records/version.hpp"

namespace tarnwick_cli {

namespace {

// Inherits the call operator of each lambda, so std::visit picks the handler by the type of the
// active alternative. An alternative that no lambda accepts fails to compile, so a new command
// needs a handler here.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

Result<> connect(TarnwickClient& client, const command::Connect& c, const Picker& pick) {
    Spinner spinner;
    // Ids given on the command line skip both the listing and the picker, which is why the
    // no-terminal error below recommends them.
    if (!c.networks.empty())
        return connect_networks(client, c.networks, spinner);
    spinner.println("connecting");
    auto list = client.available_networks();
    if (!list)
        return std::unexpected(std::move(list.error()));
    std::vector<std::string> items;
    for (const auto& n : *list)
        items.push_back(n.id.to_string());
    std::vector<NetId> chosen;
    // An empty selection brings the prompt up again; a non-empty choice or an error ends the loop.
    while (chosen.empty()) {
        // The spinner stays hidden while the picker owns the terminal.
        spinner.pause();
        auto picked = pick(kConnectPrompt, items);
        spinner.resume();
        // Tested before the general error return because this kind alone gets the advice about
        // passing ids.
        if (!picked && picked.error().kind() == Error::Kind::NoTerminal) {
            return std::unexpected(std::move(picked.error())
                                       .context("no terminal to choose networks on; pass the network ids instead: "
                                                "tarnwick-cli connect <NETWORK_ID>..."));
        }
        if (!picked)
            return std::unexpected(std::move(picked.error()));
        // The picker returns positions in items, which was filled in list order, so the same index
        // fits both: picking 0 and 2 connects the first and third networks.
        for (std::size_t i : *picked)
            chosen.push_back((*list)[i].id);
    }
    return connect_networks(client, chosen, spinner);
}

Result<> disconnect(TarnwickClient& client, const command::Disconnect& d) {
    Spinner spinner;
    if (d.networks.empty())
        return client.disconnect_all();
    for (const auto& id : d.networks) {
        spinner.println("disconnect " + id.to_string());
        // The first failure ends the loop: with A, B and C given and B failing, C is not attempted
        // and A is not reconnected.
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
                // Other path values keep the direct default. A missing id becomes 0, so Multi with
                // only id1 = 3 gives multi_orb(3, 0).
                if (p.path == PathEnum::Orb)
                    meta = PathMeta::orb(p.id1.value_or(0));
                else if (p.path == PathEnum::Multi)
                    meta = PathMeta::multi_orb(p.id1.value_or(0), p.id2.value_or(0));
                return client.set_override_path(p.network_id, {{p.client_id, meta}});
            },
            [&](const set_command::Capabilities& c) {
                // Stays empty when no super layer mode was given, so that absence is passed on
                // instead of a made-up mode.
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
                                   // unset wins over routes: an empty list is sent even if routes
                                   // were also given.
                                   return client.set_super_layer_routes(r.unset ? std::vector<std::string>{}
                                                                                : r.routes);
                               }},
                    sl.command);
            },
            [&](const set_command::AcceptRoutes& a) { return client.set_route_permission(a.permission, a.network); },
        },
        s.command);
}

}  // namespace

// Each handler must return Result<>, since std::visit needs one common return type.
Result<> dispatch(const CliArgs& args, TarnwickClient& client, const Picker& pick, const login::Settings& account) {
    return std::visit(
        Overloaded{
            [&](const command::Login& l) {
                auto io = login::Io::terminal();
                return login::run(client, l, account, io);
            },
            [&](const command::Logout&) { return client.logout(); },
            [&](const command::Connect& c) { return connect(client, c, pick); },
            [&](const command::Disconnect& d) { return disconnect(client, d); },
            [&](const command::Status& s) {
                return s.command ? dump_status(client, *s.command) : show_status(client);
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

std::string failure_report(const Error& error) {
    std::string report = error.report();
    // The report already ends in a newline, so the leading one here leaves a blank line before the
    // hint. The hint is escaped here because report() does not include it.
    if (!error.hint().empty())
        report += fmt::format("\n{}\n", escape_control(error.hint()));
    return report;
}

int run(int argc, char** argv, const login::Settings& account) {
    // A closed pipe shows as a failed write, which ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string long_version = tarnwick_records::long_version();
    std::vector<std::string> args(argv, argv + argc);
    ParseOutcome parsed = parse(args, long_version, std::cout, std::cerr);
    std::cout.flush();
    // An int means parsing already settled the outcome, so no client is created.
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    // The client installs no log output: its diagnostic events (the login's)
    // are not for the user's terminal.
    logger::set_sinks({});
    TarnwickClient client;
    auto result = dispatch(std::get<CliArgs>(parsed), client, multi_select, account);
    if (result)
        return 0;
    // With SIGPIPE ignored, a reader that quits early surfaces as this kind of error, and the run
    // still exits 0 without a report.
    if (result.error().kind() == Error::Kind::OutputClosed)
        return 0;
    std::cerr << failure_report(result.error());
    std::cerr.flush();
    return 1;
}

}  // namespace tarnwick_cli
