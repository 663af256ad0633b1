// The updater: versions, the manifest, minisign signatures made by the real minisign with a
// key pair of the test's own, safe unpacking of hostile archives, the folder swap, and the
// whole check-download-verify-install path against a loopback HTTPS server with a test CA.
#include "app/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/paths.h"
#include "tests/support/run_command.h"
#include "tests/support/test_http_server.h"

namespace vorlan::updater {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test::run_command;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base64(const std::string& s) {
  auto out = run_command({"base64", "-w0"}, s);
  return out.out;
}

// A minisign key pair made for this test, and signing with it.
class Signer {
 public:
  explicit Signer(const fs::path& dir) : dir_(dir) {
    auto made = run_command({"minisign", "-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}, "");
    EXPECT_EQ(made.exit_code, 0) << "minisign -G (scripts/setup installs minisign)";
  }
  // The Base64 of the public key file, as the build carries it.
  std::string public_key() const { return base64(read_all(dir_ / "key.pub")); }
  // The Base64 of the .minisig file for `data`.
  std::string sign(const std::string& data, bool legacy = false) const {
    fs::path file = dir_ / "signed.bin";
    write_all(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string()};
    if (legacy) argv.push_back("-l");
    auto signed_ = run_command(argv, "");
    EXPECT_EQ(signed_.exit_code, 0);
    return base64(read_all(dir_ / "signed.bin.minisig"));
  }

 private:
  fs::path dir_;
};

// A .tar.gz of `folder`'s contents.
std::string tar_gz(const fs::path& folder, const fs::path& out) {
  auto r = run_command({"tar", "-czf", out.string(), "-C", folder.string(), "."}, "");
  EXPECT_EQ(r.exit_code, 0);
  return read_all(out);
}

// A .tar.gz with hand-made entries (python's tarfile lets us write what tar would refuse).
std::string hostile_tar_gz(const fs::path& out, const std::string& entries_python) {
  std::string script =
      "import tarfile, io, sys\n"
      "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT)\n"
      "def f(name, data=b'x', mode=0o644):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; t.addfile(i, io.BytesIO(data))\n"
      "def d(name):\n"
      "    i = tarfile.TarInfo(name); i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
      "def l(name, target, kind=tarfile.SYMTYPE):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n" +
      entries_python + "\nt.close()\n";
  auto r = run_command({"python3", "-c", script, out.string()}, "");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return read_all(out);
}

TEST(UpdaterVersion, ComparesBySemanticVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.6.1", "0.6.1", 0},        {"0.6.2", "0.6.1", 1},       {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},                 {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},                        {"v0.7.0", "0.6.1", 1},
      {"0.7.0+build.5", "0.7.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = compare(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3.4"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterManifest, ReadsOurPlatformEntryAndRefusesAnIncompleteOne) {
  auto ok = parse_manifest(R"({"version":"0.7.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://x/w","signature":"s1"},"linux-x86_64":{"url":"https://x/l.tar.gz","signature":"s2"}}})");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->version, "0.7.0");
  EXPECT_EQ(ok->notes, "Fixes");
  EXPECT_EQ(ok->url, "https://x/l.tar.gz");
  EXPECT_EQ(ok->signature, "s2");

  struct Case {
    const char* json;
    const char* error;
  };
  const Case bad[] = {
      {R"({"version":"0.7.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"0.7.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "has no URL"},
      {R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", "has no signature"},
      {R"({"version":"seven","platforms":{}})", "is no version"},
      {R"({"platforms":{}})", "version"},
      {R"([1,2])", "manifest"},
      {"<html>", "no JSON"},
  };
  for (const auto& c : bad) {
    auto r = parse_manifest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
  }
}

class UpdaterSigned : public ::testing::Test {
 protected:
  test::TempDir dir;
  Signer signer{dir.path()};
};

TEST_F(UpdaterSigned, VerifiesTheRealMinisignAndRefusesEveryChange) {
  const std::string data = "the package's bytes \x01\x02\x03";
  auto key = parse_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error().chain();
  for (bool legacy : {false, true}) {
    const std::string sig = signer.sign(data, legacy);
    auto verified = verify_signature(sig, bytes_of(data), *key);
    EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << (verified ? "" : verified.error().chain());
  }
  const std::string sig = signer.sign(data);
  std::string flipped = data;
  flipped[3] ^= 0x01;
  auto changed = verify_signature(sig, bytes_of(flipped), *key);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().chain().find("signature verification failed"), std::string::npos);
  EXPECT_FALSE(verify_signature(sig, bytes_of(data.substr(0, data.size() - 1)), *key));

  // another key pair's signature
  test::TempDir other_dir;
  Signer other(other_dir.path());
  auto wrong_key = verify_signature(other.sign(data), bytes_of(data), *key);
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error().chain().find("another key"), std::string::npos) << wrong_key.error().chain();

  // a changed trusted comment
  std::string text = read_all(dir.path() / "signed.bin.minisig");
  EXPECT_TRUE(verify_signature(text, bytes_of(data), *key)) << "the file's own text verifies";
  auto at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  text.insert(at + 18, "x");
  auto comment = verify_signature(text, bytes_of(data), *key);
  ASSERT_FALSE(comment);
  EXPECT_NE(comment.error().chain().find("trusted comment"), std::string::npos) << comment.error().chain();
  // garbage
  EXPECT_FALSE(verify_signature("not a signature", bytes_of(data), *key));
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));
}

TEST(UpdaterArchive, UnpacksFilesFoldersAndInsideLinksWithTheirModes) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  write_all(src / "vorlan", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_all(src / "lib" / "data.txt", "data");
  fs::create_directory_symlink("lib", src / "lib-link");
  const std::string archive = tar_gz(src, dir.path() / "p.tar.gz");
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  auto r = extract_tar_gz(bytes_of(archive), out);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_all(out / "lib" / "data.txt"), "data");
  EXPECT_EQ(read_all(out / "lib-link" / "data.txt"), "data");
  struct stat st{};
  ASSERT_EQ(::stat((out / "vorlan").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & 0100);
}

TEST(UpdaterArchive, RefusesHostileOrDamagedArchives) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string entries;
    const char* error;
  };
  const Case cases[] = {
      {"a parent step", "f('../evil')", "leaves the install folder"},
      {"a parent step inside", "f('a/../../evil')", "leaves the install folder"},
      {"an absolute path", "f('/tmp/evil')", "leaves the install folder"},
      {"a link pointing up", "l('up', '../../outside')", "points outside"},
      {"a link pointing to an absolute path", "l('abs', '/etc')", "points outside"},
      {"a file through a link", "d('real')\nl('via', 'real')\nf('via/x')", "goes through a link"},
      {"a hard link", "f('a')\nl('b', 'a', tarfile.LNKTYPE)", "type it may not hold"},
      {"a device", "i = tarfile.TarInfo('dev'); i.type = tarfile.CHRTYPE; t.addfile(i)", "type it may not hold"},
  };
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "out" / c.name;
    fs::create_directories(out);
    auto archive = hostile_tar_gz(dir.path() / "h.tar.gz", c.entries);
    auto r = extract_tar_gz(bytes_of(archive), out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "evil")) << c.name;
  }

  const std::string good = hostile_tar_gz(dir.path() / "g.tar.gz", "f('vorlan', b'x' * 5000, 0o755)");
  const std::string damaged[] = {
      good.substr(0, good.size() / 2),  // cut short
      "plain text, no gzip",
      std::string(good).replace(30, 4, "\xff\xff\xff\xff"),  // a damaged stream
  };
  for (const auto& bytes : damaged) {
    const fs::path out = dir.path() / "damaged";
    fs::remove_all(out);
    fs::create_directory(out);
    auto r = extract_tar_gz(bytes_of(bytes), out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("unreadable"), std::string::npos) << r.error().chain();
  }
}

// An install folder with the old program.
fs::path old_install(const fs::path& root) {
  const fs::path install = root / "opt" / "vorlan";
  write_all(install / "vorlan", "#!/bin/sh\necho old\n", fs::perms::owner_all);
  write_all(install / "old-only.txt", "old");
  return install;
}

std::string new_package(const fs::path& root, bool with_program = true) {
  const fs::path src = root / "new-src";
  fs::remove_all(src);
  if (with_program) write_all(src / "vorlan", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_all(src / "share" / "new.txt", "new");
  return tar_gz(src, root / "new.tar.gz");
}

TEST(UpdaterInstall, SwapsTheFoldersAndLeavesNothingBeside) {
  test::TempDir dir;
  const fs::path install = old_install(dir.path());
  auto program = install_package(bytes_of(new_package(dir.path())), install, "vorlan");
  ASSERT_TRUE(program) << program.error().chain();
  EXPECT_EQ(*program, install / "vorlan");
  EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_all(install / "share" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(install / "old-only.txt"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(install.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"vorlan"});
}

TEST(UpdaterInstall, LeavesTheOldFolderOnEveryFailure) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  const std::string good = new_package(dir.path());
  const Case cases[] = {
      {"no program", new_package(dir.path(), false), "holds no program"},
      {"cut short", good.substr(0, good.size() - 20), "unreadable"},
      {"a hostile entry", hostile_tar_gz(dir.path() / "h.tar.gz", "f('vorlan', b'x', 0o755)\nf('../../escape')"), "leaves"},
  };
  for (const auto& c : cases) {
    const fs::path install = old_install(dir.path() / c.name);
    auto r = install_package(bytes_of(c.package), install, "vorlan");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho old\n") << c.name;
    EXPECT_EQ(read_all(install / "old-only.txt"), "old") << c.name;
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(install.parent_path())) ++beside;
    EXPECT_EQ(beside, 1u) << c.name << ": the unpacked folder is cleaned up";
  }
}

// Runs an updater coroutine on the runtime, bounded; a timeout is an error like any other.
template <class T>
platform::Result<T> run(rt::Runtime& runtime, rt::Task<platform::Result<T>> task, std::chrono::milliseconds timeout) {
  auto r = rt::block_on(runtime.executor(), std::move(task), timeout);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// The release server: manifest and package over HTTPS on loopback, trusted through the test CA.
class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VORLAN_TLS_CA_FILE", server.ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("VORLAN_TLS_CA_FILE"); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
  Settings settings() const { return {base() + std::string(kManifestPath), signer.public_key()}; }
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    std::string manifest = R"({"version":")" + version + R"(","notes":"Better","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
                           base() + R"(/pkg.tar.gz","signature":")" + signature + R"("}}})";
    server.set_reply(std::string(kManifestPath), {200, manifest});
    server.set_reply("/pkg.tar.gz", {200, package, "application/gzip"});
  }

  test::TempDir dir;
  Signer signer{dir.path()};
  test::TestHttpServer server{true};
  rt::Runtime runtime{2, 1};
};

TEST_F(UpdaterServer, OffersOnlyANewerRelease) {
  const std::string pkg = new_package(dir.path());
  struct Case {
    const char* offered;
    bool newer;
  };
  for (const Case c : {Case{"0.7.0", true}, Case{"0.6.1", false}, Case{"0.6.0", false}, Case{"0.6.1-rc.1", false}, Case{"1.0.0-beta", true}}) {
    publish(c.offered, pkg, signer.sign(pkg));
    auto r = run(runtime, check(settings(), "0.6.1"), 20s);
    ASSERT_TRUE(r) << r.error().chain();
    ASSERT_EQ(r->has_value(), c.newer) << c.offered;
    if (c.newer) {
      EXPECT_EQ((*r)->release.version, c.offered);
      EXPECT_EQ((*r)->release.notes, "Better");
      EXPECT_EQ((*r)->current_version, "0.6.1");
    }
  }
  // a build without the settings never asks
  const auto asked = server.requests().size();
  auto none = run(runtime, check(Settings{}, "0.6.1"), 20s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server.requests().size(), asked);
}

TEST_F(UpdaterServer, DownloadsWithProgressVerifiesAndInstalls) {
  const std::string pkg = new_package(dir.path());
  publish("0.7.0", pkg, signer.sign(pkg));
  auto offer = run(runtime, check(settings(), "0.6.1"), 20s);
  ASSERT_TRUE(offer && *offer);
  const fs::path install = old_install(dir.path());
  std::vector<Progress> seen;
  auto r = rt::block_on(runtime.executor(),
                        download_and_install(settings(), (*offer)->release, install, "vorlan", [&](Progress p) { seen.push_back(p); }), 30s);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho new\n");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().kind, Progress::Kind::Started);
  EXPECT_EQ(seen.front().content_length, pkg.size());
  std::uint64_t total = 0;
  for (const auto& p : seen)
    if (p.kind == Progress::Kind::Chunk) total += p.chunk;
  EXPECT_EQ(total, pkg.size());
  EXPECT_EQ(seen.back().kind, Progress::Kind::Finished);
}

// A package that is refused installs nothing and leaves only the old folder. A download that
// the server cuts short (it promised the whole length) is a download failure that says how
// much came, never reported as finished nor checked as a package.
TEST_F(UpdaterServer, NeverInstallsATamperedOrWronglySignedPackage) {
  const std::string pkg = new_package(dir.path());
  std::string flipped = pkg;
  flipped[flipped.size() / 2] ^= 0x01;
  test::TempDir other_dir;
  Signer other(other_dir.path());
  const std::string half = std::to_string(pkg.size() / 2);
  const std::string whole = std::to_string(pkg.size());
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    std::string error;
    std::optional<std::size_t> cut_body_at = std::nullopt;  // the server closes after this many bytes
    bool finished = true;                                    // whether "Finished" is reported
  };
  const Case cases[] = {
      {"one byte flipped", flipped, signer.sign(pkg), "signature verification failed"},
      {"signed by another key", pkg, other.sign(pkg), "signature verification failed"},
      {"a signature that is none", pkg, "bm90aGluZw==", "signature verification failed"},
      {"cut short", pkg.substr(0, pkg.size() - 100), signer.sign(pkg), "signature verification failed"},
      {"closed half-way", pkg, signer.sign(pkg), "downloading the package: " + half + " of " + whole + " bytes arrived",
       pkg.size() / 2, false},
      {"closed before the body", pkg, signer.sign(pkg), "downloading the package: 0 of " + whole + " bytes arrived", 0,
       false},
  };
  for (const auto& c : cases) {
    publish("0.7.0", c.served, c.signature);
    if (c.cut_body_at) {
      test::TestHttpServer::Reply cut{200, c.served, "application/gzip"};
      cut.cut_body_at = c.cut_body_at;
      server.set_reply("/pkg.tar.gz", cut);
    }
    auto offer = run(runtime, check(settings(), "0.6.1"), 20s);
    ASSERT_TRUE(offer && *offer) << c.name;
    const fs::path install = old_install(dir.path() / c.name);
    std::vector<Progress> seen;
    auto r = run(runtime, download_and_install(settings(), (*offer)->release, install, "vorlan", [&](Progress p) { seen.push_back(p); }), 30s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    if (c.cut_body_at) {
      EXPECT_EQ(r.error().display(), c.error) << c.name;
      EXPECT_EQ(r.error().chain().find("signature"), std::string::npos) << c.name << ": " << r.error().chain();
    }
    EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho old\n") << c.name;
    EXPECT_EQ(read_all(install / "old-only.txt"), "old") << c.name;
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(install.parent_path())) ++beside;
    EXPECT_EQ(beside, 1u) << c.name << ": nothing is left beside the old folder";
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.front().kind, Progress::Kind::Started) << c.name;
    EXPECT_EQ(seen.front().content_length, c.served.size()) << c.name << ": the promised length";
    EXPECT_EQ(seen.back().kind == Progress::Kind::Finished, c.finished) << c.name;
  }
}

TEST_F(UpdaterServer, ReportsAnUnreachableOrBrokenManifest) {
  server.set_reply(std::string(kManifestPath), {500, "oops"});
  auto failed = run(runtime, check(settings(), "0.6.1"), 20s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("HTTP 500"), std::string::npos);
  server.set_reply(std::string(kManifestPath), {200, "<html>"});
  EXPECT_FALSE(run(runtime, check(settings(), "0.6.1"), 20s));
  server.set_reply(std::string(kManifestPath), {200, "", "application/json", /*never_answer=*/true});
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(runtime, check(settings(), "0.6.1"), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 45s);
}

}  // namespace
}  // namespace vorlan::updater
