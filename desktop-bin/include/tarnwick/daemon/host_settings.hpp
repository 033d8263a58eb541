// The host's kernel settings that the daemon changes, behind one seam.
//
// HostSettings runs the `sysctl` program; SysctlProgram is the production one
// (absolute path, argument array, minimal environment, standard streams
// captured; tarnwick_desktop::router::run_program). Tests substitute a fake:
// "net.core.default_qdisc" is host-wide even inside a network namespace, while
// "net.ipv4.tcp_congestion_control", "net.ipv4.ip_forward" and rp_filter belong
// to the namespace.
//
// Every call blocks until the program has ended: from a task, run it through
// tarnwick_desktop::router::off_runtime.
//
//   tune_for_overlay   connect's "net.core.default_qdisc=fq" and
//                      "net.ipv4.tcp_congestion_control=bbr"; a run that cannot
//                      start or does not succeed is logged at WARN
//                      "sysctl failed" (fields `setting`, `error`); never fails.
//   IpForwarding       the IPv4 forwarding switch: enable() turns it on and
//                      remembers what it was before the first enable();
//                      restore() puts that back (turning forwarding modes off).
//   HostValuesFile     what IpForwarding and the exit node's reverse-path
//                      filter remember, kept in a file as well with the boot
//                      it was written in, so that a daemon started after a
//                      kill in the same boot puts those values back.
#pragma once

#include "tarnwick/error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnwick::daemon {

// How one sysctl run ended.
struct SysctlRun {
    bool signaled = false;  // ended by a signal; `code` is then the signal number
    int code = 0;           // exit status
    std::string out;        // standard output

    bool success() const { return !signaled && code == 0; }
};

class HostSettings {
public:
    virtual ~HostSettings() = default;
    // Runs sysctl with `args` and waits for it; the error says why it could not
    // be started.
    [[nodiscard]] virtual std::expected<SysctlRun, std::error_code> sysctl(const std::vector<std::string>& args) = 0;
};

class SysctlProgram final : public HostSettings {
public:
    explicit SysctlProgram(std::string path = "/usr/sbin/sysctl") : path_(std::move(path)) {}
    [[nodiscard]] std::expected<SysctlRun, std::error_code> sysctl(const std::vector<std::string>& args) override;

private:
    std::string path_;
};

void tune_for_overlay(HostSettings& host);

class IpForwarding {
public:
    // Told what is remembered whenever that changes: before the value found is
    // first written over, and once it is back (nothing). Called under the
    // switch's lock; it must not call back into it. Its error (why the value
    // could not be kept) stops enable() before the value is written.
    using Keep = std::function<std::expected<void, std::string>(const std::optional<std::string>&)>;

    explicit IpForwarding(std::shared_ptr<HostSettings> host, Keep keep = {})
        : host_(std::move(host)), keep_(std::move(keep)) {}

    // Reads the current value (once, until restore()), then runs
    // "sysctl net.ipv4.ip_forward=1". Cannot start: Other "setup ip_forward"
    // with the start error as its cause. Ends without success: ERROR "setup
    // ip_forward failed" with the field `code` (none after a signal), and,
    // unless forwarding is on all the same, Other "setup ip_forward failed:
    // sysctl net.ipv4.ip_forward=1 <how it ended>"; a value read by this call
    // is then forgotten (nothing was changed). A value read that `keep`
    // cannot keep is not written over, unless it is on already: Other "setup ip_forward failed: keep host values
    // failed: <why>".
    [[nodiscard]] std::expected<void, DaemonError> enable();
    // Writes back the value read by the first enable() since the last
    // restore(), if any, and forgets it; a write that fails while the switch
    // holds that value already (read-only) counts as done. A failure is
    // logged at ERROR "restore ip_forward failed", the value is kept for the
    // next try, and it is Other "restore ip_forward failed: sysctl
    // net.ipv4.ip_forward=<v> <how it ended>".
    [[nodiscard]] std::expected<void, DaemonError> restore();
    // The value that restore() would write back.
    std::optional<std::string> remembered() const;
    // Takes the value that an earlier process replaced (and kept) as if
    // enable() had found it, unless one is remembered already.
    void adopt(std::string value);

private:
    std::shared_ptr<HostSettings> host_;
    Keep keep_;
    mutable std::mutex mutex_;
    std::optional<std::string> previous_;
};

// The host values the daemon replaced, with what they were.
struct HostValues {
    std::optional<std::string> ip_forward;         // net.ipv4.ip_forward
    std::map<std::string, std::string> rp_filter;  // interface -> its rp_filter
    // The boot they were replaced in (the kernel's boot id); none in a record
    // that names no boot (an older daemon's, in the runtime directory).
    std::optional<std::string> boot_id;

    // Nothing to put back (whatever the boot).
    bool empty() const { return !ip_forward && rp_filter.empty(); }
    bool operator==(const HostValues&) const = default;
};

// The file's text: compact JSON,
// {"boot_id":"<boot id>","ip_forward":"0","rp_filter":{"up0":"1"}}, a key left out
// when it holds nothing.
std::string host_values_json(const HostValues& values);
// Nothing unless the text is such a record with "0" or "1" for ip_forward,
// "0", "1" or "2" for each rp_filter value, kernel interface names, a boot id
// of 1 to 64 lowercase hex digits and dashes, and no other key.
std::optional<HostValues> parse_host_values(std::string_view text);

// The kernel's name of the current boot, which changes at every boot.
inline constexpr std::string_view kBootIdFile = "/proc/sys/kernel/random/boot_id";
// The first line of `file`; the error when it cannot be read or is empty.
[[nodiscard]] std::expected<std::string, std::error_code> read_boot_id(const std::filesystem::path& file);

// The values kept in one file, with the boot they were written in (the
// daemon's: in the state directory, which neither a stop of the service nor
// a reboot empties): rewritten through a temporary file and a rename, mode
// 0600, each time they change, before the host's value is written over;
// removed once nothing is held. A failed write is logged at WARN "keep host
// values failed" and its text returned (the value it was written for is then
// not changed; the process itself still puts back what it changed); so is a
// write while the current boot cannot be told, which keeps nothing.
class HostValuesFile {
public:
    // `boot_id`: the file that names the current boot (kBootIdFile), read once.
    explicit HostValuesFile(std::filesystem::path path, const std::filesystem::path& boot_id);

    // What an earlier process of this boot left there; nothing without a
    // file. A record of another boot, or of none, or any record while the
    // current boot cannot be told, is logged at INFO "ignoring host values of
    // an earlier boot", removed and gives nothing: the reboot put the host's
    // own values back, and writing the old ones would undo what the boot set.
    HostValues left() const;
    std::expected<void, std::string> keep_ip_forward(const std::optional<std::string>& value);
    std::expected<void, std::string> keep_rp_filter(const std::map<std::string, std::string>& values);

private:
    std::expected<void, std::string> write_locked();

    std::filesystem::path path_;
    std::expected<std::string, std::error_code> boot_id_;
    std::mutex mutex_;
    HostValues held_;  // guarded by mutex_
};

// The record at `path` whatever boot it names, for the runtime directory
// where an older daemon kept it: a reboot empties that directory, so what is
// there is of this boot. Nothing without a file; a file that is not such a
// record (here and in HostValuesFile::left) is logged at WARN "ignoring
// malformed host values file", removed, and gives nothing. The file stays
// otherwise: the caller removes it once the values are kept elsewhere.
HostValues read_host_values(const std::filesystem::path& path);

}  // namespace tarnwick::daemon
