#include "tarnwick/daemon/host_settings.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "tarnwick/util/file.hpp"
#include "tarnwick_desktop/router/program.hpp"
#include "tarnwick_desktop/router/rp_filter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <unistd.h>

namespace tarnwick::daemon {
namespace {

constexpr std::string_view kIpForward = "net.ipv4.ip_forward";

// "exited with status 1", "killed by signal 9", or the start error's text.
std::string failure_text(const std::expected<SysctlRun, std::error_code>& run) {
    if (!run)
        return error::io_error_text(run.error());
    if (run->signaled)
        return "killed by signal " + std::to_string(run->code);
    return "exited with status " + std::to_string(run->code);
}

// The kernel's boot id is a UUID; this takes any short run of lowercase hex
// digits and dashes, so a record names no path, quote or line of its own.
bool is_boot_id(std::string_view text) {
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return false;
    return true;
}

// The value as sysctl -n prints it, without the line end.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

// Whether IPv4 forwarding reads as `value` now.
bool forwarding_is(HostSettings& host, std::string_view value) {
    const auto now = host.sysctl({"-n", std::string(kIpForward)});
    return now && now->success() && trimmed(now->out) == value;
}

}  // namespace

std::expected<SysctlRun, std::error_code> SysctlProgram::sysctl(const std::vector<std::string>& args) {
    auto run = tarnwick_desktop::router::run_program(path_, args);
    if (!run)
        return std::unexpected(run.error().code);
    return SysctlRun{run->signaled, run->code, std::move(run->out)};
}

void tune_for_overlay(HostSettings& host) {
    for (const char* setting : {"net.core.default_qdisc=fq", "net.ipv4.tcp_congestion_control=bbr"}) {
        const auto run = host.sysctl({setting});
        // A WARN, not an ERROR (a crash report): the tuning is optional, and a
        // host without one of the settings (net.core.default_qdisc inside a
        // network namespace) would file a report on every connect.
        if (!run || !run->success())
            kLog.warn("sysctl failed", logger::field("setting", setting), logger::field("error", failure_text(run)));
    }
}

std::expected<void, DaemonError> IpForwarding::enable() {
    std::lock_guard lock(mutex_);
    // Read here, not before an earlier enable(): forgotten again when the
    // write below fails, since nothing was changed then.
    bool read_now = false;
    if (!previous_) {
        const auto read = host_->sysctl({"-n", std::string(kIpForward)});
        if (read && read->success() && !trimmed(read->out).empty()) {
            previous_ = trimmed(read->out);
            read_now = true;
            // The record a restart puts back from is written before the value
            // changes: a change that no record holds would outlive a kill.
            if (keep_) {
                if (auto kept = keep_(previous_); !kept) {
                    const bool on_already = *previous_ == "1";
                    previous_.reset();
                    (void)keep_(previous_);
                    // On already: the write changes nothing, nothing to put back.
                    if (!on_already)
                        return std::unexpected(DaemonError::other(
                            error::SourceError("setup ip_forward failed: keep host values failed: " + kept.error())));
                    read_now = false;
                }
            }
        } else if (read)  // could not start: the write below reports it
            kLog.error("read ip_forward failed", logger::field("error", failure_text(read)));
    }
    const std::string setting = std::string(kIpForward) + "=1";
    const auto run = host_->sysctl({setting});
    if (run && run->success())
        return {};
    if (run) {
        if (run->signaled)
            kLog.error("setup ip_forward failed", logger::field("code", "none"));
        else
            kLog.error("setup ip_forward failed", logger::field("code", run->code));
        // A value that cannot be written but is on already (a read-only
        // switch) forwards all the same. This call changed nothing, so the
        // value it read is not put back either: that write would only fail
        // the same way.
        if (forwarding_is(*host_, "1")) {
            if (read_now) {
                previous_.reset();
                if (keep_)
                    (void)keep_(previous_);
            }
            return {};
        }
    }
    if (read_now) {
        previous_.reset();
        if (keep_)
            (void)keep_(previous_);
    }
    if (!run)
        return std::unexpected(DaemonError::other(
            error::SourceError("setup ip_forward", error::SourceError(error::io_error_text(run.error())))));
    // The offer or the mode would be announced while nothing is forwarded.
    return std::unexpected(DaemonError::other(
        error::SourceError(fmt::format("setup ip_forward failed: sysctl {} {}", setting, failure_text(run)))));
}

std::expected<void, DaemonError> IpForwarding::restore() {
    std::lock_guard lock(mutex_);
    if (!previous_)
        return {};
    const std::string setting = std::string(kIpForward) + "=" + *previous_;
    const auto run = host_->sysctl({setting});
    // A switch that cannot be written but holds the value already (read-only
    // since it was remembered) is back as it was: kept, it would fail every
    // later put-back for nothing.
    if (!run || !(run->success() || forwarding_is(*host_, *previous_))) {
        kLog.error("restore ip_forward failed", logger::field("error", failure_text(run)));
        return std::unexpected(DaemonError::other(
            error::SourceError(fmt::format("restore ip_forward failed: sysctl {} {}", setting, failure_text(run)))));
    }
    previous_.reset();
    if (keep_)
        (void)keep_(previous_);
    return {};
}

void IpForwarding::adopt(std::string value) {
    std::lock_guard lock(mutex_);
    if (previous_)
        return;
    previous_ = std::move(value);
    if (keep_)
        (void)keep_(previous_);
}

std::optional<std::string> IpForwarding::remembered() const {
    std::lock_guard lock(mutex_);
    return previous_;
}

std::string host_values_json(const HostValues& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (values.boot_id)
        out["boot_id"] = *values.boot_id;
    if (values.ip_forward)
        out["ip_forward"] = *values.ip_forward;
    if (!values.rp_filter.empty())
        out["rp_filter"] = values.rp_filter;
    return out.dump();
}

std::optional<HostValues> parse_host_values(std::string_view text) {
    const auto in = nlohmann::json::parse(text, nullptr, false);
    if (!in.is_object())
        return std::nullopt;
    HostValues values;
    for (const auto& [key, value] : in.items()) {
        if (key == "ip_forward" && value.is_string() && (value == "0" || value == "1")) {
            values.ip_forward = value.get<std::string>();
        } else if (key == "rp_filter" && value.is_object()) {
            for (const auto& [iface, v] : value.items()) {
                if (!tarnwick_desktop::router::is_interface_name(iface) || !v.is_string() ||
                    (v != "0" && v != "1" && v != "2"))
                    return std::nullopt;
                values.rp_filter.emplace(iface, v.get<std::string>());
            }
        } else if (key == "boot_id" && value.is_string() && is_boot_id(value.get_ref<const std::string&>())) {
            values.boot_id = value.get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    return values;
}

std::expected<std::string, std::error_code> read_boot_id(const std::filesystem::path& file) {
    auto text = util::read_file(file);
    if (!text)
        return std::unexpected(text.error());
    std::string id = text->substr(0, text->find('\n'));
    if (!is_boot_id(id))
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return id;
}

HostValues read_host_values(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text)
        return {};  // none left (or none readable: nothing to go on)
    if (auto values = parse_host_values(*text))
        return *values;
    kLog.warn("ignoring malformed host values file", logger::field("path", path.string()));
    ::unlink(path.c_str());
    return {};
}

HostValuesFile::HostValuesFile(std::filesystem::path path, const std::filesystem::path& boot_id)
    : path_(std::move(path)), boot_id_(read_boot_id(boot_id)) {
    if (!boot_id_)
        kLog.warn("read boot id failed", logger::field("path", boot_id.string()),
                  logger::field("error", error::io_error_text(boot_id_.error())));
}

HostValues HostValuesFile::left() const {
    HostValues values = read_host_values(path_);
    if (values.empty() && !values.boot_id)
        return {};
    if (boot_id_ && values.boot_id == *boot_id_)
        return values;
    kLog.info("ignoring host values of an earlier boot", logger::field("path", path_.string()));
    ::unlink(path_.c_str());
    return {};
}

std::expected<void, std::string> HostValuesFile::keep_ip_forward(const std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    held_.ip_forward = value;
    return write_locked();
}

std::expected<void, std::string> HostValuesFile::keep_rp_filter(const std::map<std::string, std::string>& values) {
    std::lock_guard lock(mutex_);
    held_.rp_filter = values;
    return write_locked();
}

std::expected<void, std::string> HostValuesFile::write_locked() {
    std::string failed;
    if (held_.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            failed = error::io_error_text(std::error_code(errno, std::system_category()));
    } else if (!boot_id_) {
        // A record that names no boot would never be put back: the next
        // daemon could not tell it from one an earlier boot left.
        failed = "boot id: " + error::io_error_text(boot_id_.error());
    } else {
        held_.boot_id = *boot_id_;
        if (auto written = util::replace_file(path_, host_values_json(held_), 0600); !written)
            failed = error::io_error_text(written.error());
    }
    if (failed.empty())
        return {};
    kLog.warn("keep host values failed", logger::field("error", failed));
    return std::unexpected(failed);
}

}  // namespace tarnwick::daemon
