/*
 * Hands out shared metric cells, found by metric name and then by label values. A registry keeps
 * one shared Family per name, and a Family keeps one shared cell per list of label values, so
 * callers who ask for the same thing update the same number. Registration locks the registry's
 * mutex and cell lookup locks the family's. Rendering takes these locks one after the other, not
 * nested.
 */
#include <algorithm>

#include "metrics/metrics.hpp"

namespace metrics {

std::string_view to_string(Error e) {
    switch (e) {
        case Error::InvalidName:
            return "invalid metric or label name";
        case Error::AlreadyRegistered:
            return "metric registered with another kind, help or labels";
        case Error::LabelCount:
            return "wrong number of label values";
    }
    return "unknown metrics error";
}

Family::Family(Kind kind, std::string name, std::string help, std::vector<std::string> label_names)
    : kind_(kind), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

// A family without labels accepts just the empty list, which leads to its single cell.
std::expected<std::shared_ptr<detail::Cell>, Error> Family::cell(const LabelValues& values) {
    if (values.size() != label_names_.size())
        return std::unexpected(Error::LabelCount);
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone and adds a null pointer for new values. The null
    // is replaced before the lock is released, so no other caller gets to see it.
    auto [it, inserted] = cells_.try_emplace(values);
    if (inserted)
        it->second = std::make_shared<detail::Cell>(0.0);
    return it->second;
}

std::expected<Gauge, Error> Family::gauge(const LabelValues& values) {
    auto c = cell(values);
    if (!c)
        return std::unexpected(c.error());
    return Gauge(std::move(*c));
}

std::expected<Counter, Error> Family::counter(const LabelValues& values) {
    auto c = cell(values);
    if (!c)
        return std::unexpected(c.error());
    return Counter(std::move(*c));
}

Registry& Registry::global() {
    // The object is never deleted, so threads and static destructors that still run at exit can
    // use it. C++ makes the initialisation of a local static thread-safe.
    static Registry* const registry = new Registry();
    return *registry;
}

// Names are checked before the lock. Lookup and insertion then share one lock, so two threads
// registering the same new name get the same family.
std::expected<std::shared_ptr<Family>, Error> Registry::family(Kind kind, std::string_view name, std::string_view help,
                                                               std::vector<std::string> label_names) {
    if (!valid_metric_name(name) ||
        !std::all_of(label_names.begin(), label_names.end(), [](const auto& l) { return valid_label_name(l); }))
        return std::unexpected(Error::InvalidName);
    // Compares each pair once: {"a", "b", "a"} is refused at i = 0, j = 2.
    for (std::size_t i = 0; i < label_names.size(); ++i)
        for (std::size_t j = i + 1; j < label_names.size(); ++j)
            if (label_names[i] == label_names[j])
                return std::unexpected(Error::InvalidName);
    std::lock_guard lock(mutex_);
    if (auto it = families_.find(name); it != families_.end()) {
        const Family& f = *it->second;
        // Label order counts: {"a", "b"} does not match a family registered with {"b", "a"}.
        if (f.kind() != kind || f.help() != help || f.label_names() != label_names)
            return std::unexpected(Error::AlreadyRegistered);
        return it->second;
    }
    auto f = std::make_shared<Family>(kind, std::string(name), std::string(help), std::move(label_names));
    families_.emplace(std::string(name), f);
    return f;
}

std::expected<GaugeFamily, Error> Registry::gauge_family(std::string_view name, std::string_view help,
                                                         std::vector<std::string> label_names) {
    auto f = family(Kind::Gauge, name, help, std::move(label_names));
    if (!f)
        return std::unexpected(f.error());
    return GaugeFamily(std::move(*f));
}

std::expected<CounterFamily, Error> Registry::counter_family(std::string_view name, std::string_view help,
                                                             std::vector<std::string> label_names) {
    auto f = family(Kind::Counter, name, help, std::move(label_names));
    if (!f)
        return std::unexpected(f.error());
    return CounterFamily(std::move(*f));
}

std::string Registry::render_text(const ConstLabels& extra) const {
    // The pointers are copied under the lock and rendered after it is released, so formatting does
    // not hold up registration. The copies keep the families alive; one registered after the copy
    // is missing from this text.
    std::vector<std::shared_ptr<Family>> families;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, f] : families_)
            families.push_back(f);
    }
    std::string out;
    for (const auto& f : families)
        f->render(out, extra);
    return out;
}

}  // namespace metrics
