// The identity file's JSON form. Reading goes through nlohmann's SAX interface
// so that repeated and missing fields are refused, as a strict record reader
// does; writing builds the compact text directly so the secret bytes can be
// wiped from every buffer this code owns.

#include <array>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "tarnwick_identity/base64.hpp"
#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utf8.hpp"
#include "tarnwick_identity/utils.hpp"

namespace tarnwick_identity::utils {

namespace {

using Key = std::array<std::uint8_t, kKeySize>;

// Wipes a string that held secret text.
void wipe(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

template <class BasicJson>
std::string describe_scalar(const BasicJson& j) {
    return hex_json::describe(j);
}

enum class Field { Id = 0, Sign = 1, Derive = 2, Other = 3 };
constexpr std::array<const char*, 3> kFieldNames{"id", "sign", "derive"};

Field field_of(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (key == kFieldNames[i])
            return static_cast<Field>(i);
    }
    return Field::Other;
}

// A string value as JSON text for an error message; bytes that are not
// UTF-8 become U+FFFD (the parser has refused them before anyway).
std::string json_text(const std::string& v) {
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Collects the three fields of the object or array form. Values are checked
// when they are met, so the first fault in document order is reported.
class IdentitySax : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string error;
    std::optional<DeviceID> id;
    std::optional<std::vector<std::uint8_t>> sign;
    std::optional<std::vector<std::uint8_t>> derive;

    ~IdentitySax() override {
        if (sign)
            OPENSSL_cleanse(sign->data(), sign->size());
        if (derive)
            OPENSSL_cleanse(derive->data(), derive->size());
    }

    bool null() override { return scalar(nlohmann::json(nullptr)); }
    bool boolean(bool v) override { return scalar(nlohmann::json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(nlohmann::json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(nlohmann::json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(nlohmann::json(v)); }
    bool binary(binary_t&) override { return fail("invalid type: bytes, expected a string"); }

    bool string(string_t& v) override {
        if (depth_ == 0)
            return fail("invalid type: string " + json_text(v) + ", expected struct IdentityPlain");
        if (depth_ > 1)
            return true;
        Field f = current_field();
        if (is_array_)
            ++elements_;
        bool ok = f == Field::Other || take(f, v);
        if (f == Field::Sign || f == Field::Derive)
            wipe(v);
        return ok;
    }

    bool start_object(std::size_t) override { return open("map", false); }
    bool start_array(std::size_t) override { return open("sequence", true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (depth_ == 1) {
            key_ = field_of(k);
            if (key_ != Field::Other && seen_[static_cast<int>(key_)]) {
                return fail(fmt::format("duplicate field `{}`", kFieldNames[static_cast<int>(key_)]));
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The parser quotes the bytes it last read, which may end inside a
        // UTF-8 sequence or be no UTF-8 at all.
        error = utf8::escape_invalid(ex.what());
        return false;
    }

    // After a successful parse: the fields that must be present.
    bool finish() {
        if (is_array_) {
            if (elements_ != 3) {
                return fail(fmt::format("invalid length {}, expected struct IdentityPlain with 3 elements", elements_));
            }
            return true;
        }
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
            if (!seen_[i])
                return fail(fmt::format("missing field `{}`", kFieldNames[i]));
        }
        return true;
    }

private:
    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }

    Field current_field() const {
        if (!is_array_)
            return key_;
        return elements_ < 3 ? static_cast<Field>(elements_) : Field::Other;
    }

    bool scalar(const nlohmann::json& v) {
        if (depth_ == 0)
            return fail("invalid type: " + describe_scalar(v) + ", expected struct IdentityPlain");
        if (depth_ > 1)
            return true;
        Field f = current_field();
        if (is_array_)
            ++elements_;
        if (f == Field::Other)
            return true;
        return fail("invalid type: " + describe_scalar(v) + ", expected a string");
    }

    bool open(const char* what, bool array) {
        if (depth_ == 0) {
            is_array_ = array;
        } else if (depth_ == 1) {
            Field f = current_field();
            if (is_array_)
                ++elements_;
            if (f != Field::Other)
                return fail(std::string("invalid type: ") + what + ", expected a string");
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    bool take(Field f, const std::string& v) {
        seen_[static_cast<int>(f)] = true;
        if (f == Field::Id) {
            if (v.size() != 10)
                return fail("invalid value: string " + json_text(v) + ", expected device id");
            auto parsed = DeviceID::parse(v);
            if (!parsed)
                return fail("invalid value: string " + json_text(v) + ", expected device id");
            id = *parsed;
            return true;
        }
        // The value is a private key: it is not echoed in the error text.
        auto bytes = base64::decode(v);
        if (!bytes)
            return fail("invalid value: string, expected base64 encoded");
        (f == Field::Sign ? sign : derive) = std::move(*bytes);
        return true;
    }

    int depth_ = 0;
    bool is_array_ = false;
    std::size_t elements_ = 0;
    Field key_ = Field::Other;
    std::array<bool, 3> seen_{};
};

}  // namespace

std::string to_identity_json(const Identity& identity) {
    std::string sign = base64::encode(identity.sign_raw());
    std::string derive = base64::encode(identity.derive_raw());
    std::string out;
    out.reserve(128);
    out += R"({"id":")";
    out += identity.id().to_string();
    out += R"(","sign":")";
    out += sign;
    out += R"(","derive":")";
    out += derive;
    out += R"("})";
    wipe(sign);
    wipe(derive);
    return out;
}

std::expected<Identity, std::string> from_identity_json(std::string_view text) {
    IdentitySax sax;
    bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true) && sax.finish();
    if (!ok)
        return std::unexpected(sax.error.empty() ? std::string("invalid identity json") : sax.error);
    auto identity = Identity::from_raw(*sax.id, *sax.sign, *sax.derive);
    if (!identity) {
        // A key OpenSSL refuses: the reader's custom error carries the OpenSSL text.
        auto source = identity.error().source();
        return std::unexpected(source ? std::string(*source) : identity.error().to_string());
    }
    return std::move(*identity);
}

}  // namespace tarnwick_identity::utils
