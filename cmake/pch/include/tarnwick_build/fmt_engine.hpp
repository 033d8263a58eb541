#pragma once
// fmt's formatting engine (detail::vformat_to<char>: argument parsing, padding,
// integer and float writers) is a template that fmt/format.h defines, so every
// unit that formats into a buffer (format_to, the loggers) compiled its own
// copy: about a quarter of a megabyte of instrumented code per unit in the
// sanitizer builds. The fmt library already carries the one instance; this
// declaration makes every unit call it. Only for fmt 9, whose library exports it.
#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
