// settings.json and auth.token: reader tolerance, byte-exact output, atomic
// replacement, the kept copy of a damaged file, and no token in any text.
#include "logger/logger.hpp"
#include "os/fake_syscalls.hpp"
#include "tarnwick/daemon/settings.hpp"
#include "tarnwick/daemon/status.hpp"
#include "tarnwick/daemon/token.hpp"
#include "tarnwick/util/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
using tarnwick_protocol::NetId;

// Gives a test its own directory tree and removes it at the end, also when a fatal assertion
// leaves the test early. Paths taken from it must not be used after it is gone.
struct TempDirs {
    TempDirs() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnwick-files-XXXXXX";
        root = ::mkdtemp(tmpl);
        dirs = dir::Dir(root / "data", root / "log", root / "cache");
        // Saving does not create the data directory, so it must exist beforehand. The log and
        // cache directories are only named, not made.
        fs::create_directories(dirs.data_dir());
    }
    ~TempDirs() { fs::remove_all(root); }
    fs::path data(std::string_view name) const { return dirs.data_dir() / name; }
    fs::path root;
    dir::Dir dirs;
};

// A file that can't be opened gives an empty string and no failure, so comparing with non-empty
// text also proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line reads it.
void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a plain
// private file compares equal to 0600. A failed stat is recorded as a test failure and yields 0.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Dereferences unchecked, so pass valid ids only; either letter case works.
NetId id(std::string_view text) {
    return *NetId::parse(text);
}

// The reader is lenient about absent and unknown keys and about a bad owner, and strict about the
// rest. A wrong type or range in another key refuses the whole text and does not fall back to that
// key's default.
TEST(Settings, ReaderTolerance) {
    Settings some;
    some.exit_node = true;
    Settings full;
    full.exit_node = true;
    full.super_layer = SuperLayerMode::Router;
    // The second entry is no route and is still expected back: the reader checks only that entries
    // are strings.
    full.adv_routes = {"10.0.0.0/8", "not a route"};
    full.auto_connect = true;
    full.networks = {id("0a0b0c0d"), id("01020304")};
    // Array form is positional, in the order of the written keys. "[false, 1]" sets exit_node to
    // false and super_layer to 1, which is Nat, and the other fields keep their defaults.
    Settings partial_array;
    partial_array.super_layer = SuperLayerMode::Nat;
    Settings owned = some;
    owned.owner_uid = 65534;

    struct Case {
        std::string_view label;
        std::string_view text;
        std::optional<Settings> want;  // nullopt: refused
    };
    // 4294967296 is 2^32, one more than a u32 can hold, so that owner is dropped while exit_node
    // still loads. Naming the owner twice is refused even though a null owner alone is tolerated,
    // because a repeated key is an error whatever its values. For super_layer 1.0 is refused: the
    // number must be written as an integer. The array form has five places, so a sixth element,
    // where an owner might be expected, is refused too.
    const Case cases[] = {
        {"empty object", " {} \n", Settings{}},
        {"some keys", R"({"exit_node":true})", some},
        {"all keys, upper-case id, unknown key",
         R"({"networks":["0A0B0C0D","01020304"],"exit_node":true,"extra":{"x":[null]},"super_layer":2,)"
         R"("adv_routes":["10.0.0.0/8","not a route"],"auto_connect":true})",
         full},
        {"array form, trailing values missing", "[false, 1]", partial_array},
        {"owner", R"({"exit_node":true,"owner_uid":65534})", owned},
        // An owner that names no account is none; the other keys still load.
        {"owner -1", R"({"exit_node":true,"owner_uid":-1})", some},
        {"owner above u32", R"({"owner_uid":4294967296,"exit_node":true})", some},
        {"owner not a number", R"({"exit_node":true,"owner_uid":"0"})", some},
        {"owner null", R"({"exit_node":true,"owner_uid":null})", some},
        {"owner fractional", R"({"exit_node":true,"owner_uid":1.5})", some},
        {"owner an object", R"({"owner_uid":{"uid":[1]},"exit_node":true})", some},
        {"owner twice", R"({"owner_uid":null,"owner_uid":1})", std::nullopt},
        {"super_layer 3", R"({"super_layer":3})", std::nullopt},
        {"super_layer -1", R"({"super_layer":-1})", std::nullopt},
        {"super_layer 1.0", R"({"super_layer":1.0})", std::nullopt},
        {"auto_connect null", R"({"exit_node":true,"auto_connect":null})", std::nullopt},
        {"7-digit id", R"({"networks":["0a0b0c0"]})", std::nullopt},
        {"duplicate key", R"({"exit_node":true,"exit_node":false})", std::nullopt},
        {"route not a string", R"({"adv_routes":[1]})", std::nullopt},
        {"trailing text", "{} x", std::nullopt},
        {"too long array", "[false,0,[],false,[],1]", std::nullopt},
        {"not an object", "true", std::nullopt},
        {"truncated", R"({"exit_node":tr)", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = Settings::parse(c.text);
        if (c.want) {
            // Fatal, since the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.label;
        } else {
            EXPECT_FALSE(got.has_value()) << c.label;
        }
    }
    // The position is the closing quote of the second key: two spaces and the 14 characters of the
    // quoted name end at column 16. The repeat is thus reported before its value is read, and
    // equal values do not excuse it.
    auto dup = Settings::parse("{\n  \"auto_connect\": true,\n  \"auto_connect\": true\n}");
    EXPECT_EQ(dup.error(), "duplicate field `auto_connect` at line 3 column 16");
}

TEST(Settings, SavedBytesAreExactAndReadBack) {
    TempDirs t;
    Settings s;
    s.super_layer = SuperLayerMode::Nat;
    // The quote inside the second entry forces escaping in both the file and the status text.
    s.adv_routes = {"10.1.0.0/16", "a\"b"};
    s.networks = {id("0A0B0C0D")};
    ASSERT_TRUE(s.save(t.dirs).has_value());
    // Pins the layout: two-space indent, fixed key order, lower-case ids and no newline at the
    // end. There is no owner_uid key, because an unset owner is left out and not written as null.
    EXPECT_EQ(slurp(t.data("settings.json")),
              "{\n"
              "  \"exit_node\": false,\n"
              "  \"super_layer\": 1,\n"
              "  \"adv_routes\": [\n"
              "    \"10.1.0.0/16\",\n"
              "    \"a\\\"b\"\n"
              "  ],\n"
              "  \"auto_connect\": false,\n"
              "  \"networks\": [\n"
              "    \"0a0b0c0d\"\n"
              "  ]\n"
              "}");
    EXPECT_EQ(mode_of(t.data("settings.json")), 0600u);
    EXPECT_EQ(Settings::load(t.dirs), s);

    // Empty lists stay on one line as [] and are not spread over two.
    const Settings empty;
    ASSERT_TRUE(empty.save(t.dirs).has_value());
    EXPECT_EQ(slurp(t.data("settings.json")),
              "{\n  \"exit_node\": false,\n  \"super_layer\": 0,\n  \"adv_routes\": [],\n  \"auto_connect\": false,\n"
              "  \"networks\": []\n}");
    // The status views embed the same record with no white space.
    EXPECT_EQ(to_json(s),
              R"({"exit_node":false,"super_layer":1,"adv_routes":["10.1.0.0/16","a\"b"],"auto_connect":false,)"
              R"("networks":["0a0b0c0d"]})");

    // A login's settings name its account after the other keys, root's too;
    // the status views do not show it.
    Settings roots;
    // Zero is a set owner and differs from no owner. Code that tested the number instead of its
    // presence would lose it here.
    roots.owner_uid = 0;
    ASSERT_TRUE(roots.save(t.dirs).has_value());
    EXPECT_EQ(slurp(t.data("settings.json")),
              "{\n  \"exit_node\": false,\n  \"super_layer\": 0,\n  \"adv_routes\": [],\n  \"auto_connect\": false,\n"
              "  \"networks\": [],\n  \"owner_uid\": 0\n}");
    EXPECT_EQ(Settings::load(t.dirs), roots);
    // The two records differ only in the owner, so equal status texts show that the owner is left
    // out of them.
    EXPECT_EQ(to_json(roots), to_json(empty));
    // Only the two files: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.dirs.data_dir()), fs::directory_iterator{}), 1);
}

TEST(Settings, MissingFileGivesDefaultsAndCreatesNothing) {
    TempDirs t;
    EXPECT_EQ(Settings::load(t.dirs), Settings{});
    EXPECT_FALSE(fs::exists(t.data("settings.json")));
}

// Starting with a damaged file must neither fail nor lose the user's data: loading gives defaults,
// and the old bytes survive in the .bad copy.
TEST(Settings, DamagedFileIsKeptAsBadCopyWithAWarningThenDefaults) {
    TempDirs t;
    // Must exist before the load, or the warning would not be captured.
    logger::Capture cap;
    const std::string damaged = R"({"networks":["0a0b0c0d"],"super_layer":3})";
    put(t.data("settings.json"), damaged);
    // The network id in the damaged text is valid, yet it is not salvaged. One refused key, here
    // super_layer 3, gives defaults for the whole record.
    EXPECT_EQ(Settings::load(t.dirs), Settings{});
    EXPECT_EQ(slurp(t.data("settings.json.bad")), damaged);
    EXPECT_EQ(slurp(t.data("settings.json")), damaged);  // untouched until the next save
    EXPECT_TRUE(cap.contains("settings file damaged")) << ::testing::PrintToString(cap.lines());

    // These bytes are not UTF-8, and the copy must still match byte for byte.
    put(t.data("settings.json"), "\xff\xfe{}");
    EXPECT_EQ(Settings::load(t.dirs), Settings{});
    EXPECT_EQ(slurp(t.data("settings.json.bad")), "\xff\xfe{}");  // one copy, the latest
}

// Covers three failures at different stages: writing the data, reaching the directory, and
// building the text.
TEST(Settings, SaveFailuresLeaveTheOldFileWhole) {
    TempDirs t;
    Settings old;
    old.auto_connect = true;
    ASSERT_TRUE(old.save(t.dirs).has_value());
    const std::string before = slurp(t.data("settings.json"));

    // The new settings must differ from the saved ones; otherwise the unchanged file below would
    // prove nothing.
    Settings changed = old;
    changed.networks = {id("01020304")};
    os::FakeSyscalls sys;
    // Makes the write itself fail with a full disk, after a good file is already in place.
    sys.script(os::Call::Write, {-1, ENOSPC});
    auto full = changed.save(t.dirs, sys);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind(), DaemonError::Kind::SaveSettings);
    EXPECT_EQ(full.error().to_string(), "failed to save settings: No space left on device (os error 28)");
    EXPECT_EQ(slurp(t.data("settings.json")), before);
    // A single entry means that the failed save also removed its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.dirs.data_dir()), fs::directory_iterator{}), 1);

    fs::remove_all(t.dirs.data_dir());
    // Uses the real system calls this time, so ENOENT comes from the missing directory.
    auto missing = changed.save(t.dirs);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().io_error()->value(), ENOENT);
    EXPECT_FALSE(fs::exists(t.dirs.data_dir()));  // no directory is made

    Settings odd;
    // A lone 0xff byte is not valid UTF-8 and cannot go into JSON. The error appears while the
    // text is built, before a file is involved, hence the kind JSON and not SaveSettings.
    odd.adv_routes = {"\xff"};
    auto bad = odd.to_file_text();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), DaemonError::Kind::JSON);
}

TEST(ReplaceFile, DoesNotWriteThroughASymlinkedTarget) {
    TempDirs t;
    put(t.data("elsewhere"), "keep");
    fs::create_symlink(t.data("elsewhere"), t.data("auth.token"));
    ASSERT_TRUE(util::replace_file(t.data("auth.token"), "new", 0600).has_value());
    // Reading auth.token alone could not tell the cases apart, since reading follows links. The
    // kept target and the vanished link together show that the name itself was replaced.
    EXPECT_EQ(slurp(t.data("elsewhere")), "keep");
    EXPECT_FALSE(fs::is_symlink(t.data("auth.token")));
    EXPECT_EQ(slurp(t.data("auth.token")), "new");
}

// The two optional fields are written differently: a missing url appears as null, while a missing
// owner_uid leaves out the key. Both must read back as unset.
TEST(Auth, RoundTripWithAndWithoutUrl) {
    TempDirs t;
    const Auth with{"https://ctl.example", "42", "dev-tok"};
    ASSERT_TRUE(write_auth(t.dirs.data_dir(), with).has_value());
    EXPECT_EQ(slurp(t.data("auth.token")), R"({"url":"https://ctl.example","user_id":"42","device_token":"dev-tok"})");
    EXPECT_EQ(mode_of(t.data("auth.token")), 0600u);
    EXPECT_EQ(read_auth(t.dirs.data_dir()).value(), with);

    const Auth without{std::nullopt, "42", "dev-tok"};
    ASSERT_TRUE(write_auth(t.dirs.data_dir(), without).has_value());
    EXPECT_EQ(slurp(t.data("auth.token")), R"({"url":null,"user_id":"42","device_token":"dev-tok"})");
    EXPECT_EQ(read_auth(t.dirs.data_dir()).value(), without);

    // Another account's login names it; a record without an owner is root's.
    const Auth owned{std::nullopt, "42", "dev-tok", 1000};
    ASSERT_TRUE(write_auth(t.dirs.data_dir(), owned).has_value());
    EXPECT_EQ(slurp(t.data("auth.token")), R"({"url":null,"user_id":"42","device_token":"dev-tok","owner_uid":1000})");
    EXPECT_EQ(read_auth(t.dirs.data_dir()).value(), owned);

    // Unlike the settings, a missing login record is an error and not a default, so the caller
    // can't mistake it for an empty login.
    fs::remove(t.data("auth.token"));
    auto missing = read_auth(t.dirs.data_dir());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), DaemonError::Kind::ReadSettings);
}

TEST(Auth, ReaderRules) {
    struct Case {
        std::string_view label;
        std::string_view text;
        // An Auth means the text must be accepted with this value; a string is the exact error
        // expected.
        std::variant<Auth, std::string_view> want;
    };
    // Columns count from 1 and point at the last character read. In the row with owner -1 the
    // value fills columns 47 and 48, so 48 is reported; a repeated key is reported at its closing
    // quote, column 24. A bad owner refuses the record here, whereas the settings reader drops it.
    // The array form needs exactly three elements, so it can't carry an owner. With both required
    // keys missing, user_id is named first.
    const Case cases[] = {
        {"keys in any order, extra key, url missing",
         R"({"device_token":"t","extra":[1],"user_id":"7"})", Auth{std::nullopt, "7", "t"}},
        {"user id not decimal is still read", R"({"user_id":"abc","device_token":"t","url":null})",
         Auth{std::nullopt, "abc", "t"}},
        {"array form", R"(["u","7","t"])", Auth{"u", "7", "t"}},
        {"owner", R"({"user_id":"7","device_token":"t","owner_uid":1000})", Auth{std::nullopt, "7", "t", 1000}},
        {"owner not an account", R"({"user_id":"7","device_token":"t","owner_uid":-1})",
         "invalid type: integer, expected u32 at line 1 column 48"},
        {"array with an owner", R"(["u","7","t",1000])", "invalid length 4, expected fewer elements in array at line 1 column 18"},
        {"array of two", R"(["u","7"])", "invalid length 2, expected struct Auth with 3 elements at line 1 column 9"},
        {"user id a number", R"({"user_id":7,"device_token":"t"})",
         "invalid type: integer, expected a string at line 1 column 12"},
        {"both missing", R"({"url":"u"})", "missing field `user_id` at line 1 column 11"},
        {"token missing", R"({"user_id":"7"})", "missing field `device_token` at line 1 column 15"},
        {"duplicate", R"({"user_id":"7","user_id":"8","device_token":"t"})",
         "duplicate field `user_id` at line 1 column 24"},
        {"not a record", R"("s3cr3t")", "invalid type: string, expected struct Auth at line 1 column 8"},
        {"trailing text", R"({"user_id":"7","device_token":"t"} x)", "trailing characters at line 1 column 36"},
        {"token a number", R"({"user_id":"7","device_token":99887766})",
         "invalid type: integer, expected a string at line 1 column 38"},
    };
    for (const Case& c : cases) {
        auto got = Auth::parse(c.text);
        // get_if gives null when the row holds an error text, which selects the other branch.
        if (const Auth* want = std::get_if<Auth>(&c.want)) {
            ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
            EXPECT_EQ(*got, *want) << c.label;
        } else {
            ASSERT_FALSE(got.has_value()) << c.label;
            // Compares the full text, so rewording an error or moving its column breaks this test.
            EXPECT_EQ(got.error(), std::get<std::string_view>(c.want)) << c.label;
        }
    }
}

// The login record holds the device token: its failures name the kind of a
// value, never the value, and the whole text is checked to be JSON before any
// field is.
TEST(Auth, FailuresNeverShowAValue) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // A nested value is reported at its end: the map fills columns 31 to 42, so 42 is expected,
    // and its inner key stays out of the text. 1.5e3 equals 1500 but is refused for being written
    // as a floating point number. In the last row user_id 7 would be a type error at column 12,
    // yet the end of input at column 36 is reported, because the JSON check runs first.
    const Case cases[] = {
        {R"({"user_id":true,"device_token":"s3cr3t"})", "invalid type: boolean, expected a string at line 1 column 15"},
        {R"({"user_id":"7","device_token":{"s3cr3t":1}})", "invalid type: map, expected a string at line 1 column 42"},
        {R"(["s3cr3t",["s3cr3t"],"t"])", "invalid type: sequence, expected a string at line 1 column 20"},
        {R"({"user_id":"7","device_token":"t","owner_uid":"s3cr3t"})",
         "invalid type: string, expected u32 at line 1 column 54"},
        {R"({"user_id":"7","device_token":"t","owner_uid":1.5e3})",
         "invalid type: floating point, expected u32 at line 1 column 51"},
        {R"({"user_id":"7","device_token":"t","owner_uid":99999999999})",
         "invalid type: integer, expected u32 at line 1 column 57"},
        {R"({"user_id":7,"device_token":"s3cr3t")", "EOF while parsing an object at line 1 column 36"},
    };
    for (const Case& c : cases) {
        auto got = Auth::parse(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.want) << c.text;
    }
}

TEST(Token, DebugFormsHideTheSecrets) {
    // One token of each form, all with the same secret, so a single search covers them.
    const Token tokens[] = {{Token::Device{7, "s3cr3t"}}, {Token::User{"s3cr3t"}}, {Token::ConfigKey{7, "s3cr3t"}}};
    for (const Token& t : tokens)
        EXPECT_EQ(t.debug().find("s3cr3t"), std::string::npos) << t.debug();
    // The user id stays visible to tell accounts apart in a log; only the secret is replaced.
    EXPECT_EQ((Token{Token::Device{7, "x"}}.debug()), "Device { user_id: 7, device_token: <redacted> }");
    const Auth a{"u", "7", "s3cr3t"};
    // The login record follows the same rule: url and user id are shown, the device token is not.
    EXPECT_EQ(a.debug(), "Auth { url: Some(\"u\"), user_id: \"7\", device_token: <redacted> }");
}

}  // namespace
}  // namespace tarnwick::daemon
