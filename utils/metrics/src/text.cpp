// Prometheus text exposition format 0.0.4.

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "metrics/metrics.hpp"

namespace metrics {

namespace {

// Explicit ASCII ranges keep the result independent of the locale and refuse bytes above 127. A
// digit is refused in first place, and a colon passes only when `colon` is set.
bool name_char(char c, bool first, bool colon) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    return alpha || (!first && c >= '0' && c <= '9');
}

// escape_label_value() and format_value() written straight into `out`: the
// text is built once per scrape without a string per sample.
void append_escaped(std::string& out, std::string_view text) {
    // Works byte by byte: the bytes of a multi-byte UTF-8 character match none of the three cases
    // and pass through unchanged.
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
}

// The special values are spelled out because fmt would write "nan" and "inf". For the rest, "{}"
// gives the shortest text that reads back as the same double.
void append_value(std::string& out, double v) {
    if (std::isnan(v))
        out += "NaN";
    else if (std::isinf(v))
        out += v > 0 ? "+Inf" : "-Inf";
    else
        fmt::format_to(std::back_inserter(out), "{}", v);
}

// Leaves the brace open. The caller passes the same `first` for all labels of a sample and writes
// the closing brace if it has become false.
void append_label(std::string& out, bool& first, std::string_view name, std::string_view value) {
    out += first ? '{' : ',';
    first = false;
    out += name;
    out += "=\"";
    append_escaped(out, value);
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

// Stricter than metric names: "a:b" and "__x" fail, while "_a1" passes.
bool valid_label_name(std::string_view name) {
    if (name.empty() || name.starts_with("__"))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!name_char(name[i], i == 0, false))
            return false;
    return true;
}

// Double quotes stay as they are, because help text is not quoted in the output.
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
    append_escaped(out, text);
    return out;
}

std::string format_value(double v) {
    std::string out;
    append_value(out, v);
    return out;
}

// Appends to `out`. A family without cells still gets its HELP and TYPE lines.
void Family::render(std::string& out, const ConstLabels& extra) const {
    out += "# HELP ";
    out += name_;
    out += ' ';
    out += escape_help(help_);
    out += "\n# TYPE ";
    out += name_;
    out += kind_ == Kind::Gauge ? " gauge\n" : " counter\n";
    // Keeps the set of cells fixed during the loop. Values can still change, so samples of one
    // text may stem from slightly different moments.
    std::lock_guard lock(mutex_);
    for (const auto& [values, cell] : cells_) {
        out += name_;
        bool first = true;
        // label_names_[i] is in range because cell() refuses lists of any other length.
        for (std::size_t i = 0; i < values.size(); ++i)
            append_label(out, first, label_names_[i], values[i]);
        for (const auto& [k, v] : extra)
            append_label(out, first, k, v);
        // Without any label no brace was opened, and the line reads like "plain NaN".
        if (!first)
            out += '}';
        out += ' ';
        append_value(out, cell->load(std::memory_order_relaxed));
        out += '\n';
    }
}

}  // namespace metrics
