// The automatic login from the login record at start-up.
#include "daemon_inner.hpp"

#include <charconv>

namespace tarnwick {
namespace {

// A user id as an unsigned 64-bit decimal: an optional "+", then at least one
// digit and nothing else, without overflow.
std::expected<std::uint64_t, std::string> parse_user_id(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::unexpected(std::string("cannot parse integer from empty string"));
    for (char c : text)
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return value;
}

}  // namespace

runtime::Task<Result<void>> Daemon::try_login() {
    auto task = try_login_as(auto_generation());
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> Daemon::try_login_as(AutoTicket ticket) {
    auto auth = daemon::read_auth(dirs_.data_dir());
    if (!auth)
        co_return std::unexpected(auth.error());
    auto user_id = parse_user_id(auth->user_id);
    if (!user_id)
        co_return std::unexpected(DaemonError::other(error::SourceError(user_id.error())));
    daemon::Token token{daemon::Token::Device{*user_id, std::move(auth->device_token)}};
    std::optional<std::string> url = std::move(auth->url);
    // The login stays its maker's across the restart; a record that names no
    // maker is root's.
    const Uid owner = auth->owner_uid.value_or(os::sock_diag::kRoot);
    // Not forced: it runs beside the API, and a login made there meanwhile
    // stands (AlreadyLogin).
    auto result = co_await login_as(std::move(token), std::move(url), false, owner, ticket);
    co_return result;
}

}  // namespace tarnwick
