/*
 * Tests the life of the identity file in a real folder, then the JSON reader by itself. The file
 * cases load through a path that is missing, corrupt, a directory, a link, too widely readable or
 * contended by threads, and compare the result with what is on disk afterwards. The rule running
 * through them is that a file is created only where nothing exists; what is already there keeps
 * its content, and at most its mode is narrowed. The JSON cases feed texts straight to the parser
 * and pin accepted forms and error wording.
 */
#include <gtest/gtest.h>

#include "identity_dir.hpp"
#include "openssl_base64.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tarnwick_identity/utils.hpp"

using namespace tarnwick_identity;
using tarnwick_identity::error::Error;
namespace fs = std::filesystem;

namespace {

class IdentityFile : public tarnwick_identity::testing::IdentityDir {
protected:
    // The stream is a temporary, closed and flushed at the end of its statement, before the mode
    // is set. Setting it explicitly makes the mode exact whatever the umask is.
    static void write(const fs::path& p, std::string_view content, fs::perms mode = fs::perms(0644)) {
        std::ofstream(p, std::ios::binary) << content;
        fs::permissions(p, mode);
    }
    // lstat reports on a link itself instead of its target. The mask drops the file type and keeps
    // the permission, setuid, setgid and sticky bits.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

std::string file_json(std::string_view id, std::string_view sign, std::string_view derive) {
    return fmt::format(R"({{"id":"{}","sign":"{}","derive":"{}"}})", id, sign, derive);
}

}  // namespace

TEST_F(IdentityFile, FreshFileIsCompact0600JsonThatReloadsToTheSameIdentity) {
    const fs::path file = dir_ / "users" / "alice" / "identity.secret";
    auto created = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_TRUE(created) << created.error().to_string();

    const std::string content = read(file);
    // An id is 5 bytes, so 10 hex digits. A 32-byte key is ten groups of three plus two bytes: 40
    // + 3 characters and one '='.
    static const std::regex kForm(
        R"(\{"id":"[0-9a-f]{10}","sign":"[A-Za-z0-9+/]{43}=","derive":"[A-Za-z0-9+/]{43}="\})");
    EXPECT_TRUE(std::regex_match(content, kForm)) << content;
    EXPECT_EQ(content, utils::to_identity_json(*created));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir_ / "users"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "users" / "alice"), 0700u);
    // Counted in the file's own folder, because entries() looks at dir_ alone, where users is the
    // single entry either way.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1) << "no temporary file left";

    auto reloaded = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->id(), created->id());
    EXPECT_TRUE(std::ranges::equal(reloaded->sign_raw(), created->sign_raw()));
    EXPECT_TRUE(std::ranges::equal(reloaded->derive_raw(), created->derive_raw()));
    EXPECT_EQ(read(file), content) << "an existing file is never rewritten";
}

TEST_F(IdentityFile, CorruptFileIsAnErrorAndStaysUntouched) {
    const fs::path file = dir_ / "identity.secret";
    const std::string garbage = "{\"id\":\"0011223344\",\"sign\":";  // cut off mid-write
    write(file, garbage);
    auto r = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_FALSE(r);
    // A corrupt file must not pass for a missing one: that would put new keys in place of ones
    // that may still be recoverable.
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    EXPECT_TRUE(r.error().to_string().starts_with("invalid identity json: ")) << r.error().to_string();
    EXPECT_EQ(read(file), garbage);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(IdentityFile, SomethingElseThanAFileAtThePathIsAnIOError) {
    const fs::path file = dir_ / "identity.secret";
    fs::create_directory(file);
    auto r = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::IO);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::is_empty(file));
}

TEST_F(IdentityFile, SymbolicLinkInPlaceOfTheFileIsRefusedAndItsTargetUntouched) {
    const fs::path target = dir_ / "elsewhere";
    write(target, "precious", fs::perms(0644));
    const fs::path file = dir_ / "identity.secret";
    fs::create_symlink(target, file);

    auto r = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::IO);
    EXPECT_EQ(read(target), "precious");
    // Loading narrows the mode of existing files to 0600, so an unchanged 0644 shows that no chmod
    // went through the link.
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_TRUE(fs::is_symlink(file));

    // A dangling link is not replaced or followed either.
    const fs::path dangling = dir_ / "dangling.secret";
    fs::create_symlink(dir_ / "nowhere", dangling);
    auto d = utils::load(LoadConfig{}.with_fallback(dangling));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Error::Kind::IO);
    // Creating a file through the dangling link would make its target appear here.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(IdentityFile, ExistingFileIsNarrowedTo0600AndLoadsWithUppercaseId) {
    auto made = Identity::generate().value();
    std::string json = utils::to_identity_json(made);
    std::string upper_id = made.id().to_string();
    std::ranges::transform(upper_id, upper_id.begin(), ::toupper);
    // The id is the first field in the written form, so find hits it and not key text; 10 is its
    // length in hex digits.
    json.replace(json.find(made.id().to_string()), 10, upper_id);
    const fs::path file = dir_ / "identity.secret";
    write(file, json, fs::perms(0644));

    auto r = utils::load(LoadConfig{}.with_fallback(file));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->id(), made.id());
    EXPECT_EQ(mode_of(file), 0600u);
    // The upper-case digits stay in the file: reading normalises the id, and only the mode is
    // changed on disk.
    EXPECT_EQ(read(file), json);
}

TEST_F(IdentityFile, FirstExistingCandidateWinsAndNothingIsWritten) {
    auto made = Identity::generate().value();
    const fs::path second = dir_ / "second.secret";
    const fs::path third = dir_ / "third.secret";
    write(second, utils::to_identity_json(made), fs::perms(0640));
    // Not parseable, so a loader that preferred it to second could not succeed.
    write(third, "not even json", fs::perms(0644));
    const fs::path fallback = dir_ / "fallback.secret";

    LoadConfig config{{dir_ / "missing.secret", second, third}, {}};
    auto r = utils::load(config.with_fallback(fallback));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->id(), made.id());
    EXPECT_FALSE(fs::exists(fallback));
    EXPECT_EQ(mode_of(second), 0600u);
    // The mode pass covers candidates after the winner too, so third is narrowed though its
    // content is not used.
    EXPECT_EQ(mode_of(third), 0600u) << "every existing candidate is narrowed";
}

TEST_F(IdentityFile, ConcurrentFirstLoadsAgreeOnOneIdentity) {
    const fs::path file = dir_ / "identity.secret";
    constexpr int kLoaders = 4;
    // Sized before the threads start, so each writes its own element without a lock and no
    // reallocation can move them.
    std::vector<std::string> ids(kLoaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLoaders; ++i) {
        threads.emplace_back([&, i] {
            auto r = utils::load(LoadConfig{}.with_fallback(file));
            // A failed load leaves its error text here, which the comparison with the stored id
            // below then reports.
            ids[i] = r ? r->id().to_string() : r.error().to_string();
        });
    }
    for (auto& t : threads)
        t.join();
    auto stored = utils::from_identity_json(read(file));
    ASSERT_TRUE(stored) << stored.error();
    // A loader that loses the race to publish must return the winner's identity, not the one it
    // generated.
    for (const auto& id : ids)
        EXPECT_EQ(id, stored->id().to_string());
    EXPECT_EQ(entries(), 1u);
}

// Reading the file's JSON, case by case.
class IdentityJson : public ::testing::Test {
protected:
    void SetUp() override {
        made_ = std::make_unique<Identity>(Identity::generate().value());
        id_ = made_->id().to_string();
        sign_ = openssl_base64(made_->sign_raw());
        derive_ = openssl_base64(made_->derive_raw());
    }
    std::unique_ptr<Identity> made_;
    std::string id_, sign_, derive_;
};

// The id inside x must count neither as the identity's id nor as a duplicate. The array form has
// no names, so its order is fixed: id, sign, derive.
TEST_F(IdentityJson, AcceptedForms) {
    // Keys in any order, unknown keys (of any shape) ignored.
    auto reordered = utils::from_identity_json(
        fmt::format(R"({{"derive":"{}","x":{{"id":1}},"sign":"{}","id":"{}","y":[1,2]}})", derive_, sign_, id_));
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(reordered->id(), made_->id());

    auto array = utils::from_identity_json(fmt::format(R"(["{}","{}","{}"])", id_, sign_, derive_));
    ASSERT_TRUE(array) << array.error();
    EXPECT_TRUE(std::ranges::equal(array->derive_raw(), made_->derive_raw()));

    // The stored id is taken as it is, even when it does not belong to the keys.
    auto foreign = utils::from_identity_json(file_json("0000000001", sign_, derive_));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->id().to_string(), "0000000001");
}

TEST_F(IdentityJson, RefusedFormsCarryTheReadersTexts) {
    std::vector<std::uint8_t> short_key(31, 7);
    std::string unpadded = sign_.substr(0, 43);
    std::string noncanonical = sign_;
    // With two bytes in the last group, character 42 carries four data bits and two that must be
    // zero. 'B' is value 1, binary 000001, so it sets one of those two.
    noncanonical[42] = sign_[42] == 'B' ? 'C' : 'B';  // sets unused low bits
    struct Case {
        std::string json;
        std::string expected;  // exact text, or a fragment when `fragment`
        bool fragment = false;
    };
    // The first three ids are one digit short, one too long and not hex. Integers are quoted in
    // the error but strings are named only by type, so key text stays out of it.
    const std::vector<Case> cases{
        {file_json("001122334", sign_, derive_), "expected device id", true},
        {file_json("00112233445", sign_, derive_), "expected device id", true},
        {file_json("00112233g4", sign_, derive_), "expected device id", true},
        {file_json(id_, unpadded, derive_), "invalid value: string, expected base64 encoded"},
        {file_json(id_, noncanonical, derive_), "invalid value: string, expected base64 encoded"},
        {file_json(id_, sign_, derive_ + " "), "invalid value: string, expected base64 encoded"},
        {fmt::format(R"({{"id":"{}","sign":"{}"}})", id_, sign_), "missing field `derive`"},
        {fmt::format(R"({{"sign":"{}","derive":"{}"}})", sign_, derive_), "missing field `id`"},
        {fmt::format(R"({{"id":"{}","id":"{}","sign":"{}","derive":"{}"}})", id_, id_, sign_, derive_),
         "duplicate field `id`"},
        {fmt::format(R"({{"id":5,"sign":"{}","derive":"{}"}})", sign_, derive_),
         "invalid type: integer `5`, expected a string"},
        {fmt::format(R"(["{}","{}"])", id_, sign_), "invalid length 2, expected struct IdentityPlain with 3 elements"},
        {fmt::format(R"(["{}","{}","{}","x"])", id_, sign_, derive_),
         "invalid length 4, expected struct IdentityPlain with 3 elements"},
        {"42", "invalid type: integer `42`, expected struct IdentityPlain"},
        {"", "parse error", true},
        {file_json(id_, sign_, derive_) + "\n{}", "parse error", true},
    };
    for (const auto& c : cases) {
        auto r = utils::from_identity_json(c.json);
        ASSERT_FALSE(r) << c.json;
        if (c.fragment) {
            EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.json << " -> " << r.error();
        } else {
            EXPECT_EQ(r.error(), c.expected) << c.json;
        }
        EXPECT_EQ(r.error().find(sign_), std::string::npos) << "private key echoed: " << r.error();
    }

    // A key of 31 bytes decodes but OpenSSL refuses it: the text is OpenSSL's.
    auto r31 = utils::from_identity_json(file_json(id_, openssl_base64(short_key), derive_));
    ASSERT_FALSE(r31);
    // A message without "base64" shows that decoding passed and the refusal came later, from the
    // key length.
    EXPECT_EQ(r31.error().find("base64"), std::string::npos) << r31.error();
    EXPECT_FALSE(r31.error().empty());
}

TEST(IdentityJsonErrors, TextsStayUtf8ForAnyInput) {
    const std::string good_sign(43, 'A');
    // The third text has an id of five two-byte characters, 10 bytes in all, so a check of the
    // byte length alone would let it through.
    for (const std::string& text : {
             std::string("{\"id\":\"0011\xc3"),     // cut inside a character
             std::string("{\"id\":\"\xff\xfe\"}"),  // no UTF-8 at all
             std::string("{\"id\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\",\"sign\":\"x\",\"derive\":\"y\"}"),
             std::string("\xc3\xa9"),
         }) {
        auto r = utils::from_identity_json(text);
        ASSERT_FALSE(r);
        // dump() throws on a string that is not valid UTF-8, which makes it the check here.
        EXPECT_NO_THROW((void)nlohmann::json(r.error()).dump()) << r.error();
        EXPECT_NO_THROW((void)nlohmann::json(Error::Json(r.error()).to_string()).dump());
    }
}
