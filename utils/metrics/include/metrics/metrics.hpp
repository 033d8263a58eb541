#pragma once
// Metrics: gauge and counter families with labels, kept in a registry and
// written out as Prometheus text (exposition format 0.0.4).
//
//   auto& family = metrics::Registry::global().gauge_family(
//       "orb_group_latency", "Latency of orb group latency", {"group"}).value();
//   metrics::Gauge g = family.with({"7"}).value();
//   g.set(25);
//   std::string text = metrics::Registry::global().render_text();
//
// A family is registered once per registry under its name; asking again with
// the same kind, help and label names gives the same family. A sample's cell
// is created on first use of its label values and stays (with its last value)
// for the registry's lifetime. Gauge and Counter are cheap handles to an atomic
// cell: setting or adding never locks; copies share the cell. Everything is
// thread-safe. Output order is stable: families by name, samples by label values.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

enum class Error : std::uint8_t {
    InvalidName,        // "invalid metric or label name"
    AlreadyRegistered,  // "metric registered with another kind, help or labels"
    LabelCount,         // "wrong number of label values"
};
std::string_view to_string(Error e);

namespace detail {
using Cell = std::atomic<double>;
}

// A floating-point value that goes up and down.
class Gauge {
public:
    // A gauge of its own, in no registry (for code that must go on when
    // registration failed).
    static Gauge detached() { return Gauge(std::make_shared<detail::Cell>(0.0)); }

    void set(double v) const { cell_->store(v, std::memory_order_relaxed); }
    void add(double v) const { cell_->fetch_add(v, std::memory_order_relaxed); }
    double get() const { return cell_->load(std::memory_order_relaxed); }

private:
    friend class Family;
    explicit Gauge(std::shared_ptr<detail::Cell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<detail::Cell> cell_;
};

// A floating-point value that only goes up.
class Counter {
public:
    static Counter detached() { return Counter(std::make_shared<detail::Cell>(0.0)); }

    // Adds v; negative amounts are ignored (a counter never goes down).
    void inc(double v = 1.0) const {
        if (v > 0)
            cell_->fetch_add(v, std::memory_order_relaxed);
    }
    double get() const { return cell_->load(std::memory_order_relaxed); }

private:
    friend class Family;
    explicit Counter(std::shared_ptr<detail::Cell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<detail::Cell> cell_;
};

enum class Kind : std::uint8_t { Gauge, Counter };

using LabelValues = std::vector<std::string>;
// Extra labels written on every sample of an output (e.g. the device's id).
using ConstLabels = std::vector<std::pair<std::string, std::string>>;

// One named metric with its label names and a cell per set of label values.
class Family {
public:
    Family(Kind kind, std::string name, std::string help, std::vector<std::string> label_names);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    const std::vector<std::string>& label_names() const { return label_names_; }

    // The sample for these label values (one per label name, in order).
    [[nodiscard]] std::expected<Gauge, Error> gauge(const LabelValues& values);
    [[nodiscard]] std::expected<Counter, Error> counter(const LabelValues& values);

    // Appends this family's text: HELP, TYPE and one line per sample.
    void render(std::string& out, const ConstLabels& extra = {}) const;

private:
    [[nodiscard]] std::expected<std::shared_ptr<detail::Cell>, Error> cell(const LabelValues& values);

    const Kind kind_;
    const std::string name_;
    const std::string help_;
    const std::vector<std::string> label_names_;
    mutable std::mutex mutex_;
    std::map<LabelValues, std::shared_ptr<detail::Cell>> cells_;
};

// A gauge family seen through its gauges.
class GaugeFamily {
public:
    explicit GaugeFamily(std::shared_ptr<Family> f) : family_(std::move(f)) {}
    [[nodiscard]] std::expected<Gauge, Error> with(const LabelValues& values) const { return family_->gauge(values); }
    const Family& family() const { return *family_; }

private:
    std::shared_ptr<Family> family_;
};

class CounterFamily {
public:
    explicit CounterFamily(std::shared_ptr<Family> f) : family_(std::move(f)) {}
    [[nodiscard]] std::expected<Counter, Error> with(const LabelValues& values) const {
        return family_->counter(values);
    }
    const Family& family() const { return *family_; }

private:
    std::shared_ptr<Family> family_;
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The process-wide default registry (created on first use, never destroyed).
    static Registry& global();

    [[nodiscard]] std::expected<GaugeFamily, Error> gauge_family(std::string_view name, std::string_view help,
                                                                 std::vector<std::string> label_names);
    [[nodiscard]] std::expected<CounterFamily, Error> counter_family(std::string_view name, std::string_view help,
                                                                     std::vector<std::string> label_names);

    // Every family, by name, as Prometheus text; `extra` labels follow each
    // sample's own labels (the local API adds "client" last).
    std::string render_text(const ConstLabels& extra = {}) const;

private:
    [[nodiscard]] std::expected<std::shared_ptr<Family>, Error> family(Kind kind, std::string_view name,
                                                                       std::string_view help,
                                                                       std::vector<std::string> label_names);
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Family>, std::less<>> families_;
};

// Content type of the text output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4";

// Text helpers of the format (exposed for tests and for other writers).
bool valid_metric_name(std::string_view name);          // [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_label_name(std::string_view name);           // [a-zA-Z_][a-zA-Z0-9_]*, not starting "__"
std::string escape_help(std::string_view text);         // \ and newline
std::string escape_label_value(std::string_view text);  // \, " and newline
std::string format_value(double v);                     // shortest round trip; +Inf, -Inf, NaN

}  // namespace metrics
