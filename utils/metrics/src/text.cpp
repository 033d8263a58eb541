// Prometheus text exposition format 0.0.4.

#include <cmath>

#include <fmt/format.h>

#include "metrics/metrics.hpp"

namespace metrics {

namespace {

bool name_char(char c, bool first, bool colon) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    return alpha || (!first && c >= '0' && c <= '9');
}

void append_label(std::string& out, bool& first, std::string_view name, std::string_view value) {
    out += first ? '{' : ',';
    first = false;
    out += name;
    out += "=\"";
    out += escape_label_value(value);
    out += '"';
}

}  // namespace

bool valid_metric_name(std::string_view name) {
    if (name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0, true))
            return false;
    return true;
}

bool valid_label_name(std::string_view name) {
    if (name.empty() || name.starts_with("__"))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0, false))
            return false;
    return true;
}

std::string escape_help(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string escape_label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string format_value(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

void Family::render(std::string& out, const ConstLabels& extra) const {
    out += "# HELP ";
    out += name_;
    out += ' ';
    out += escape_help(help_);
    out += "\n# TYPE ";
    out += name_;
    out += kind_ == Kind::Gauge ? " gauge\n" : " counter\n";
    std::lock_guard lock(mutex_);
    for (const auto& [values, cell] : cells_) {
        out += name_;
        bool first = true;
        for (std::size_t i = 0; i < values.size(); ++i)
            append_label(out, first, label_names_[i], values[i]);
        for (const auto& [k, v] : extra)
            append_label(out, first, k, v);
        if (!first)
            out += '}';
        out += ' ';
        out += format_value(cell->load(std::memory_order_relaxed));
        out += '\n';
    }
}

}  // namespace metrics
