#include "tarnwick_desktop/app.hpp"

#include <net/if.h>

#include <chrono>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/transport.hpp"
#include "../desktop_log.hpp"

namespace tarnwick_desktop::app {

namespace {

// How long a replaced network may take to let go of its threads and device.
constexpr runtime::Duration kReplaceLimit = std::chrono::seconds(10);
constexpr runtime::Duration kPoll = std::chrono::milliseconds(5);

// Waits (bounded) until no interface of the calling thread's namespace has this
// name: the replaced network's device must be gone before its successor is made
// under the same name.
runtime::Task<bool> device_gone(const std::string& name, runtime::Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (::if_nametoindex(name.c_str()) != 0) {
        if (std::chrono::steady_clock::now() >= until)
            co_return false;
        co_await runtime::sleep(kPoll);
    }
    co_return true;
}

// The login's table of the subnets of the networks up on this host, which
// the P2P layer keeps its candidates out of; none without a P2P manager.
std::shared_ptr<tarnwick_core::p2p::OverlaySubnets> overlay_subnets(const tarnwick_core::tarnwick::Tarnwick& core) {
    const auto& p2p = core.topology().p2p();
    return p2p ? p2p->overlay_subnets() : nullptr;
}

}  // namespace

App::App(tarnwick_core::UdpTransport transport, tarnwick_core::tarnwick::Tarnwick core,
         std::optional<tarnwick_identity::PublicIdentity> identity, std::vector<runtime::TaskHandle> tasks,
         runtime::Duration build_pause)
    : transport_(std::move(transport)),
      core_(std::move(core)),
      identity_(std::move(identity)),
      tasks_(std::move(tasks)),
      build_pause_(build_pause),
      networks_(std::make_unique<std::atomic<std::shared_ptr<const NetworkMap>>>(
          std::make_shared<const NetworkMap>())) {}

// GCC 12 reports -Wmismatched-new-delete for this coroutine's frame (Asio's
// awaitable frames pair their own operator new and delete; the frame is freed by
// the matching operator). A false positive of the compiler's inlining, silenced
// for this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<std::expected<std::shared_ptr<App>, error::Error>> App::with_config(
    runtime::Executor executor, std::shared_ptr<const tarnwick_identity::Identity> identity,
    std::shared_ptr<tarnwick_core::config::Configr> configr, Options options) {
    using Result = std::expected<std::shared_ptr<App>, error::Error>;
    const std::uint16_t port = options.port ? *options.port : tarnwick_core::port_from_env();
    // IPv4 only: the overlay's peers and relays are reached over IPv4.
    const tarnwick_core::SocketAddr bind(boost::asio::ip::address_v4::any(), port);
    const runtime::Executor receive = options.receive_executor ? *options.receive_executor : executor;
    auto transport = tarnwick_core::UdpTransport::create(receive, bind, options.transport);
    if (!transport)
        co_return Result(std::unexpected(error::Error::io(transport.error())));
    transport->rebind_default();
    kLog.infof("started on {}", tarnwick_core::config::to_string(transport->local_address()));

    std::shared_ptr<tarnwick_core::transport::DatagramSocket> socket = tarnwick_core::transport::share(*transport);
    tarnwick_core::tarnwick::CoreOptions core_options =
        options.core_options ? options.core_options(socket) : tarnwick_core::tarnwick::CoreOptions{};
    std::optional<tarnwick_identity::PublicIdentity> public_identity;
    if (auto own = identity->public_identity())
        public_identity = std::move(*own);
    // The core starts its workers, its dispatch task and the key upload (one of
    // the topology's tasks); the receive loop is the App's to run and abort.
    auto [core, receive_loop] = tarnwick_core::tarnwick::Tarnwick::auto_(executor, std::move(identity), socket,
                                                                         std::move(configr), std::move(core_options));
    std::vector<runtime::TaskHandle> tasks;
    tasks.push_back(crash_report::spawn_with_hub(receive, std::move(receive_loop), "receive loop"));
    co_return Result(std::shared_ptr<App>(
        new App(std::move(*transport), std::move(core), std::move(public_identity), std::move(tasks), options.build_pause)));
}
#pragma GCC diagnostic pop

std::shared_ptr<DesktopNetwork> App::update(NetId id, std::shared_ptr<DesktopNetwork> entry) const {
    std::shared_ptr<const NetworkMap> current = networks_->load();
    for (;;) {
        auto next = std::make_shared<NetworkMap>(*current);
        std::shared_ptr<DesktopNetwork> left;
        if (auto it = next->find(id); it != next->end()) {
            left = it->second;
            next->erase(it);
        }
        if (!entry && !left)
            return nullptr;  // nothing to change
        if (entry)
            next->emplace(id, entry);
        // On failure `current` is the newer map, and the change is made again.
        if (networks_->compare_exchange_weak(current, std::shared_ptr<const NetworkMap>(std::move(next))))
            return left;
    }
}

runtime::Task<std::expected<std::shared_ptr<DesktopNetwork>, error::Error>> App::create_network(
    NetId id, std::vector<IpNetwork> addresses, std::shared_ptr<network::RoutePermissions> permissions) const {
    using Result = std::expected<std::shared_ptr<DesktopNetwork>, error::Error>;
    // A network already up under this id would otherwise keep its device, its
    // packet threads and its tasks with nobody left to stop them.
    if (std::shared_ptr<DesktopNetwork> old = update(id, nullptr)) {
        kLog.info("replacing network", logger::field("id", id.to_string()));
        old->stop();
        if (!co_await old->wait_stopped(kReplaceLimit))
            kLog.warn("replaced network still running", logger::field("id", id.to_string()));
        old.reset();
        if (!co_await device_gone(id.to_string(), kReplaceLimit))
            kLog.warn("replaced network's device still present", logger::field("id", id.to_string()));
    }

    // The device's connected route will catch the network's subnet: from
    // here on no address inside it is a candidate of either side.
    const auto overlay = overlay_subnets(core_);
    if (overlay)
        overlay->set(id, addresses);

    kLog.debug("create core network");
    auto joined = core_.connect(id);
    if (!joined) {
        if (overlay)
            overlay->remove(id);
        co_return Result(std::unexpected(error::Error::core(std::move(joined.error()))));
    }

    kLog.debug("start build tap device");
    network::Builder builder(id, joined->mac().bytes, *joined);
    builder.ip(std::move(addresses)).mtu(network::kMtu).pause(build_pause_).host_routing(true).permissions(
        std::move(permissions));
    kLog.info("build tap device");
    auto built = co_await builder.build();
    if (!built) {
        kLog.error("create tap device failed", logger::field("error", built.error().debug()));
        joined->stop();
        // Only this bring-up's own entry leaves the table.
        if (auto current = core_.get_network(id); current && current->inner() == joined->inner())
            (void)core_.remove_network(id);
        if (overlay)
            overlay->remove(id);
        co_return Result(std::unexpected(std::move(built.error())));
    }
    kLog.info("tap device created");
    if (std::shared_ptr<DesktopNetwork> raced = update(id, *built))
        raced->stop();
    co_return Result(std::move(*built));
}

void App::remove_network(NetId id) const {
    if (std::shared_ptr<DesktopNetwork> left = update(id, nullptr))
        left->stop();
    (void)core_.remove_network(id);
    if (const auto overlay = overlay_subnets(core_))
        overlay->remove(id);
}

void App::stop() const {
    kLog.debug("desktop layer shutdown");
    for (const runtime::TaskHandle& task : tasks_)
        task.abort();
    // The topology's stop ends the core's own tasks, the key upload among them.
    core_.topology().stop();
}

}  // namespace tarnwick_desktop::app
