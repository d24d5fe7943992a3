/*
 * These tests run the updater's download, verification, extraction and hand-over against local
 * HTTPS and plain HTTP servers. The fixture publishes an asset with its digest and a signature
 * made by the real signing script, then passes applyUpdate an installer whose callback records the
 * program it receives instead of replacing anything. The success test follows each asset format
 * through to that callback, while the refusal tests damage one part of a good release and check
 * the error, its kind and that nothing was handed over. The signing script and a 7z tool must be
 * runnable, because keys, signatures and archives are made on the spot.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>

#include "release_server.h"
#include "updater/internal.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 30 s start at each call, so every update attempt gets its own deadline and a hanging
// transfer fails the test instead of blocking it.
utils::Context ctx() { return utils::Context::background().withTimeout(30s); }

// Returns lower-case hex, two digits a byte: the 32 bytes of SHA-256 become the 64 digits that the
// release's "sha256:" form asks for.
std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero.
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

// Builds the asset name for the platform the tests were built for. The suffix selects the format,
// and without one the asset is the bare program.
std::string ownAsset(const std::string& suffix = "") {
    auto t = updater::BuildTarget();
    return "tunvora-" + t.os + "-" + t.arch + suffix;
}

// These are 27 bytes, 10 for the first line and 17 for the second. The size cases in
// RefusedBeforeAnythingIsInstalled spell out numbers derived from that, so changing this text
// means changing them too.
const std::string newProgram = "#!/bin/sh\necho new version\n";

// The maintainers' own tool makes the keys and the signatures.
const std::string releaseSign = std::string(TUNVORA_SOURCE_DIR) + "/scripts/release-sign";

// A release key: its private file and its public half.
struct Key {
    std::string file, pub;
};
// The script writes the private key to the given file and prints the public key, which is trimmed
// because the line end is not part of it. Failures throw, since gtest's ASSERT macros cannot be
// used in a function that returns a value.
Key makeKey(const testutil::TempDir& dir, const std::string& name) {
    Key k{dir.file(name + ".pem"), ""};
    auto r = utils::RunCollect(releaseSign, {"keygen", k.file});
    if (!r || !r->status.success()) throw std::runtime_error("release-sign keygen: " + (r ? r->output : r.error().message()));
    k.pub = utils::trimSpace(r->output);
    return k;
}
// The text of the .sig file the tool writes for body.
std::string signatureOf(const Key& k, const std::string& body) {
    // A folder of its own for each call, because the tool puts asset.sig next to the asset under a
    // fixed name.
    testutil::TempDir dir;
    testutil::WriteFile(dir.file("asset"), body);
    auto r = utils::RunCollect(releaseSign, {"sign", k.file, dir.file("asset")});
    if (!r || !r->status.success()) throw std::runtime_error("release-sign sign: " + (r ? r->output : r.error().message()));
    return testutil::ReadFile(dir.file("asset.sig"));
}

// A ZIP holding the given entries (names exactly as given, even "../x").
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    testutil::TempDir dir;
    const std::string path = dir.file("a.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : entries) {
        // The final 0 means libzip neither copies nor frees the buffer. It reads the data only in
        // zip_close, so the entries must stay alive until then; the caller's vector does that.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add");
    }
    // The archive is written to disk here, so reading it back has to come after this call.
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    return testutil::ReadFile(path);
}

// A ZIP whose one entry, bin/tunvora, is a symbolic link to target.
std::string zipWithLink(const std::string& target) {
    testutil::TempDir dir;
    const std::string path = dir.file("a.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    zip_source_t* src = zip_source_buffer(z, target.data(), target.size(), 0);
    zip_int64_t at = src ? zip_file_add(z, "bin/tunvora", src, ZIP_FL_ENC_UTF_8) : -1;
    // For Unix entries the upper 16 bits of the attributes hold the file mode. 0120777 is the
    // symbolic link type 0120000 with rights 0777, and the entry's data is then the link's target.
    if (at < 0 || zip_file_set_external_attributes(z, zip_uint64_t(at), 0, ZIP_OPSYS_UNIX, 0120777u << 16) != 0)
        throw std::runtime_error("zip add link");
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
    return testutil::ReadFile(path);
}

// A 7-Zip archive of pkg/tunvora and pkg/readme.txt.
std::string sevenZip() {
    testutil::TempDir dir;
    fs::create_directories(dir.file("pkg/sub"));
    // The program lies one folder deeper than the readme, so the extractor has to search
    // subfolders to find it.
    testutil::WriteFile(dir.file("pkg/sub/tunvora"), newProgram, 0755);
    testutil::WriteFile(dir.file("pkg/readme.txt"), "read me");
    auto r = utils::RunCollect("7z", {"a", "-bd", "-y", dir.file("a.7z"), dir.file("pkg")});
    if (!r || !r->status.success()) throw std::runtime_error("7z a: " + (r ? r->output : r.error().message()));
    return testutil::ReadFile(dir.file("a.7z"));
}

// Fixture for updates that run to the end or are refused. Keys are made once for the suite, while
// the folders, the recorded hand-over and the environment belong to a single test.
class Apply : public updtest::ReleaseServer {
protected:
    // A pointer, so that the folder is removed in TearDownTestSuite instead of at program exit. It
    // must outlive all tests of the suite, because signatureOf reads the private key files in it
    // each time.
    static inline testutil::TempDir* keyDir = nullptr;
    // Only releaseKey is given to the installer as the trusted key; otherKey makes signatures that
    // are well formed but must be refused.
    static inline Key releaseKey, otherKey;
    static void SetUpTestSuite() {
        ReleaseServer::SetUpTestSuite();
        keyDir = new testutil::TempDir;
        releaseKey = makeKey(*keyDir, "release");
        otherKey = makeKey(*keyDir, "other");
    }
    static void TearDownTestSuite() {
        delete keyDir;
        ReleaseServer::TearDownTestSuite();
    }

    testutil::TempDir tmp;  // the updater's temporary folder for this test
    // Declared after tmp, so it is destroyed first and TMPDIR stops pointing at the folder before
    // that folder is removed.
    std::unique_ptr<testutil::ScopedEnv> tmpEnv;
    testutil::TempDir app;  // holds the "installed" program
    std::string installedTarget, installedFrom, installedBody;
    // Tests that loop over cases reset this by hand, as the fixture is set up once for the whole
    // loop.
    int handOvers = 0;

    void SetUp() override {
        ReleaseServer::SetUp();
        // Sends the updater's working folders into tmp, where leftovers can find them.
        tmpEnv = std::make_unique<testutil::ScopedEnv>("TMPDIR", tmp.path());
        testutil::WriteFile(app.file("tunvora"), "#!/bin/sh\necho old\n", 0755);
    }

    updater::Installer installer() {
        return {.program = app.file("tunvora"),
                .handOver = [this](const std::string& target, const std::string& from) {
                    ++handOvers;
                    installedTarget = target;
                    installedFrom = from;
                    // Read during the callback, while the extracted file is certain to exist; the
                    // test looks at the content only after applyUpdate has returned.
                    installedBody = testutil::ReadFile(from);
                    struct stat st {};
                    EXPECT_EQ(::stat(from.c_str(), &st), 0);
                    // The mask includes the set-user-ID, set-group-ID and sticky bits, so the mode
                    // must be exactly 0755. This holds for the bare download as well, which has no
                    // archive to take a mode from.
                    EXPECT_EQ(st.st_mode & 07777, 0755u);
                    return utils::Status{};
                },
                .publicKey = releaseKey.pub};
    }

    // A release of body, signed with the release key.
    updater::ReleaseInfo releaseOf(const std::string& name, const std::string& body) {
        // A case may call serve again for one of these paths, to answer with an error or another
        // signature while the release data stays as it was.
        serve("/d/" + name, {.body = body});
        serve("/d/" + name + ".sig", {.body = signatureOf(releaseKey, body)});
        return {.TagName = "v9.0.0",
                .Asset = {.Name = name,
                          .URL = https->url() + "/d/" + name,
                          .Size = static_cast<int64_t>(body.size()),
                          .Digest = "sha256:" + sha256(body),
                          .SignatureURL = https->url() + "/d/" + name + ".sig"}};
    }

    // Lists the updater's working folders still present in tmp. An empty list after a refusal
    // shows that the attempt cleaned up after itself.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with("tunvora-update-")) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST_F(Apply, InstallsFromEachKindOfAsset) {
    struct {
        std::string name;
        std::function<std::string()> body;
        std::string installedName;
    } cases[] = {
        {ownAsset(), [] { return newProgram; }, ownAsset()},
        {ownAsset(".zip"),
         [] { return zipOf({{"tools/other", "other"}, {"bin/tunvora", newProgram}, {"bin/", ""}}); }, "tunvora"},
        // A path from the archive never reaches the disk: only its base name.
        {ownAsset(".ZIP"), [] { return zipOf({{"../../escape/tunvora", newProgram}}); }, "tunvora"},
        {ownAsset(".7z"), sevenZip, "pkg/sub/tunvora"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handOvers = 0;
        auto rel = releaseOf(c.name, c.body());
        std::vector<updater::Progress::Stage> stages;
        // Starts at -1, which no byte count can be, so a download that never reports progress
        // fails the size check below.
        int64_t lastDone = -1;
        auto st = updater::applyUpdate(ctx(), &rel, installer(), [&](const updater::Progress& p) {
            // Repeated reports of one stage are folded together: Downloading, Downloading,
            // Verifying is stored as Downloading, Verifying. The order can then be compared
            // however often the download reports.
            if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
            if (p.stage == updater::Progress::Stage::Downloading) lastDone = p.done;
        });
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_EQ(handOvers, 1);
        EXPECT_EQ(installedTarget, app.file("tunvora"));
        EXPECT_EQ(installedBody, newProgram);
        // Inside this attempt's own "tunvora-update-<n>" folder.
        fs::path from(installedFrom);
        std::string rel_ = from.lexically_relative(tmp.path()).generic_string();
        EXPECT_TRUE(rel_.starts_with("tunvora-update-")) << rel_;
        // Drops the attempt's own folder, whose number varies: "tunvora-update-7/pkg/sub/tunvora"
        // leaves "pkg/sub/tunvora".
        EXPECT_EQ(rel_.substr(rel_.find('/') + 1), c.installedName);
        EXPECT_FALSE(fs::exists(tmp.file("escape")));
        EXPECT_EQ(lastDone, rel.Asset.Size);
        using S = updater::Progress::Stage;
        // Verification must come before extraction, so that no archive is unpacked before its
        // digest and signature have been checked. The bare program passes through the same four
        // stages although it has nothing to unpack.
        EXPECT_EQ(stages, (std::vector<S>{S::Downloading, S::Verifying, S::Extracting, S::Installing}));
    }
}

// Every case starts from a good release and spoils one thing. The expected kinds draw a line worth
// keeping: a wrong digest, a bad signature or a release without one is NotGenuine, but a signature
// that could not be fetched is Download, since that says nothing about the asset itself.
TEST_F(Apply, RefusedBeforeAnythingIsInstalled) {
    testutil::TempDir emptyPath;
    const std::string body = newProgram;
    // The error must quote the server's answer without the two leading spaces and with at least
    // 510 of the 700 letters. As only the start of the message is compared, the case does not fix
    // where the quote ends.
    const std::string long404 = "  " + std::string(700, 'n');
    struct Case {
        std::string what;
        // Edits the release, publishes other content under its paths, or replaces it altogether
        // with a differently named asset.
        std::function<void(updater::ReleaseInfo&)> change;
        std::string want;  // start of the error text
        updater::Failure kind;  // what the user is told
        bool noPath7z = false;
    } cases[] = {
        {"short download", [](auto& r) { r.Asset.Size += 10; }, "verify download: got 27 bytes, the release declares 37", updater::Failure::Download},
        {"long download", [](auto& r) { r.Asset.Size -= 1; }, "downloaded file is longer than the declared 26 bytes", updater::Failure::Download},
        {"wrong digest", [](auto& r) { r.Asset.Digest = "sha256:" + sha256("other"); },
         "verify download: sha256 " + sha256(body) + " differs from the published " + sha256("other"), updater::Failure::NotGenuine},
        {"missing digest", [](auto& r) { r.Asset.Digest = ""; }, "verify download: release asset has no sha256 digest", updater::Failure::Other},
        {"other digest", [](auto& r) { r.Asset.Digest = "sha512:abc"; },
         "verify download: release asset digest is not sha256:<64 hex digits>: sha512:abc", updater::Failure::Other},
        {"plain-http redirect",
         [this](auto& r) {
             serve("/hop", {.status = 302, .location = plain.url() + "/d/" + r.Asset.Name});
             // The first address is https and only the redirect leaves it, so checking the
             // published address alone would let this through.
             r.Asset.URL = https->url() + "/hop";
         },
         "refusing a download address that is not https: http://127.0.0.1:", updater::Failure::Download},
        {"plain-http address", [this](auto& r) { r.Asset.URL = plain.url() + "/d/" + r.Asset.Name; },
         "refusing a download address that is not https: http://127.0.0.1:", updater::Failure::Download},
        {"404", [&](auto& r) { serve("/d/" + r.Asset.Name, {.status = 404, .body = long404}); },
         "download status 404: " + std::string(510, 'n'), updater::Failure::Download},
        {"zip without candidate",
         [this](auto& r) { r = releaseOf(ownAsset(".zip"), zipOf({{"doc/readme.txt", "x"}, {"lib/libx.so", "y"}})); },
         "no executable candidate found in zip", updater::Failure::Other},
        // Its "content" would be the text /etc/passwd installed as the program.
        {"zip whose program is a link", [this](auto& r) { r = releaseOf(ownAsset(".zip"), zipWithLink("/etc/passwd")); },
         "no executable candidate found in zip", updater::Failure::Other},
        {"7z without a tool", [this](auto& r) { r = releaseOf(ownAsset(".7z"), sevenZip()); },
         "extracting .7z requires 7z/7za/7zr in PATH", updater::Failure::Other, true},
        {"unsupported type", [this](auto& r) { r = releaseOf("tunvora.txt", "text"); }, "unsupported asset type: tunvora.txt", updater::Failure::Other},
        {"not a file name", [](auto& r) { r.Asset.Name = "dir/.."; }, "release asset name is not a file name: dir/..", updater::Failure::Other},
        // Right size and digest, as whoever controls the feed could publish them.
        {"signed by another key",
         [&](auto& r) { serve("/d/" + r.Asset.Name + ".sig", {.body = signatureOf(otherKey, body)}); },
         "verify signature: " + ownAsset() + ": not signed by the release key", updater::Failure::NotGenuine},
        {"signature of other bytes",
         [&](auto& r) { serve("/d/" + r.Asset.Name + ".sig", {.body = signatureOf(releaseKey, body + "x")}); },
         "verify signature: " + ownAsset() + ": not signed by the release key", updater::Failure::NotGenuine},
        {"no signature published", [](auto& r) { r.Asset.SignatureURL.clear(); },
         "verify signature: the release publishes no " + ownAsset() + ".sig", updater::Failure::NotGenuine},
        {"signature missing", [&](auto& r) { serve("/d/" + r.Asset.Name + ".sig", {.status = 404}); },
         "verify signature: download " + ownAsset() + ".sig: download status 404", updater::Failure::Download},
        {"truncated signature",
         [&](auto& r) { serve("/d/" + r.Asset.Name + ".sig", {.body = signatureOf(releaseKey, body).substr(0, 60)}); },
         "verify signature: " + ownAsset() + ": not a Base64 Ed25519 signature", updater::Failure::NotGenuine},
        {"signature over plain http",
         [this](auto& r) { r.Asset.SignatureURL = plain.url() + "/d/" + r.Asset.Name + ".sig"; },
         "verify signature: download " + ownAsset() + ".sig: refusing a download address that is not https", updater::Failure::Download},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handOvers = 0;
        // Publishes the good asset and signature again, which undoes whatever the previous case
        // served under the same paths.
        auto rel = releaseOf(ownAsset(), body);
        c.change(rel);
        std::unique_ptr<testutil::ScopedEnv> path;
        // Must come after change, which runs the signing script and 7z and needs the real PATH for
        // them. The empty folder then hides every extraction tool from the updater until the end
        // of this pass.
        if (c.noPath7z) path = std::make_unique<testutil::ScopedEnv>("PATH", emptyPath.path());
        // The empty progress callback is deliberate input: callers may leave it out.
        auto st = updater::applyUpdate(ctx(), &rel, installer(), {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want) << st.error().message();
        EXPECT_EQ(updater::FailureOf(st.error()), c.kind);
        EXPECT_EQ(handOvers, 0);
        // All cases share one tmp, so a folder left by one would show up here at once, under that
        // case's trace.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// These refusals must come before any network traffic. The release is published in full, and the
// request count at the end shows that nobody fetched it.
TEST_F(Apply, RefusalsThatNeedNoDownload) {
    auto rel = releaseOf(ownAsset(), newProgram);
    auto nil = updater::applyUpdate(ctx(), nullptr, installer(), {});
    ASSERT_FALSE(nil);
    EXPECT_EQ(nil.error().message(), "release is nil");
    // Works on a copy, because the package manager check below needs the release intact.
    auto noURL = rel;
    noURL.Asset.URL.clear();
    auto empty = updater::applyUpdate(ctx(), &noURL, installer(), {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "release asset url is empty");
    bool quit = false;
    // Goes through the outer entry point, which is also given a way to quit the application. That
    // callback may not run when the update fails, or the user would lose the running program
    // without getting a new one.
    auto failed = updater::RunAutoUpdate(ctx(), noURL, {}, [&] { quit = true; });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(quit) << "the application must keep running after a failed update";

    // A package manager's installation (root-owned, or a folder we cannot write).
    auto inst = installer();
    // An existing program in a system folder. The release is valid here, so the refusal can only
    // come from where the program is installed.
    inst.program = "/usr/bin/env";
    auto packaged = updater::applyUpdate(ctx(), &rel, inst, {});
    ASSERT_FALSE(packaged);
    EXPECT_NE(packaged.error().message().find("update it through the package manager"), std::string::npos)
        << packaged.error().message();
    EXPECT_EQ(updater::FailureOf(packaged.error()), updater::Failure::NotInstallable);
    EXPECT_EQ(requests(), 0);
    EXPECT_EQ(handOvers, 0);
}

}  // namespace

// A full disk is its own kind, however deep in the chain it was met.
TEST(UpdateFailure, FullDiskIsNoSpace) {
    // Pairs an errno value with the kind it must become. An exhausted quota (EDQUOT) counts as no
    // space just like a full disk, while a permission error (EACCES) stays Other.
    struct Case {
        int err;
        updater::Failure kind;
    } cases[] = {{ENOSPC, updater::Failure::NoSpace}, {EDQUOT, updater::Failure::NoSpace}, {EACCES, updater::Failure::Other}};
    for (const auto& c : cases) {
        utils::Error e = updater::diskError(c.err, "write downloaded file");
        // Wrapped once more, as a caller adding context would do, so FailureOf has to look past
        // the outermost error to find the kind.
        EXPECT_EQ(updater::FailureOf(utils::Error::wrap("download update", e)), c.kind) << c.err;
    }
}
