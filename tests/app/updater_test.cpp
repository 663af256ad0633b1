// The updater: versions, the manifest, minisign signatures made by the real minisign with a
// key pair of the test's own, safe unpacking of hostile archives, the folder swap, and the
// whole check-download-verify-install path against a loopback HTTPS server with a test CA.
#include "app/updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

// The bound of each outside command a test runs (minisign, tar, python, the release command, a
// fixture program): a guard against a hang, far above what they take on a loaded machine.
constexpr int kCommandBound = 120000;

// A file that is missing or cannot be opened gives an empty string, not an error. Comparisons with
// expected content still fail in that case.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent folders are made as needed and an existing file is replaced. The stream is a temporary
// that closes at the end of its statement, so the bytes are written before the mode is set.
// Without a given mode the file is 0600, so programs have to ask for the execute bit.
void write_all(const fs::path& p, std::string_view bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, perms);
}

// The span only points into the string, so the string has to outlive it. Passing a temporary is
// fine inside one call expression, because the temporary lives until that full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The option -w0 turns line wrapping off. The result goes into a JSON string in the manifest,
// where a raw line break would not be allowed.
std::string base64(const std::string& s) {
  auto out = run_command({"base64", "-w0"}, s, kCommandBound);
  return out.out;
}

// A minisign key pair made for this test, and signing with it.
class Signer {
 public:
  explicit Signer(const fs::path& dir) : dir_(dir) {
    // The option -W makes a key without a password, since minisign would otherwise prompt for one,
    // and -f overwrites earlier key files. Both files stay in the given folder, which must exist
    // for as long as the signer is used.
    auto made = run_command({"minisign", "-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()}, "", kCommandBound);
    EXPECT_EQ(made.exit_code, 0) << "minisign -G (scripts/setup installs minisign)";
  }
  // The Base64 of the public key file, as the build carries it.
  std::string public_key() const { return base64(read_all(dir_ / "key.pub")); }
  // The Base64 of the .minisig file for `data`, with minisign's own trusted comment or `comment`.
  std::string sign(const std::string& data, bool legacy = false, std::optional<std::string> comment = std::nullopt) const {
    // Each call writes the same file name, so signed.bin.minisig on disk is the signature of the
    // latest call. A test that reads that file directly depends on which call came last.
    fs::path file = dir_ / "signed.bin";
    write_all(file, data);
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string()};
    // Legacy mode signs the data itself, while the default signs a hash of it. The updater is
    // expected to take both forms.
    if (legacy) argv.push_back("-l");
    // Without -t minisign writes a trusted comment of its own, which names no version. Tests use
    // that to make a signature that is valid and still not a release.
    if (comment) argv.insert(argv.end(), {"-t", *comment});
    auto signed_ = run_command(argv, "", kCommandBound);
    EXPECT_EQ(signed_.exit_code, 0);
    return base64(read_all(dir_ / "signed.bin.minisig"));
  }

 private:
  fs::path dir_;
};

// A .tar.gz of `folder`'s contents.
std::string tar_gz(const fs::path& folder, const fs::path& out) {
  // Changing into the folder and packing "." gives relative member names, so the content unpacks
  // straight into the target without an extra top folder.
  auto r = run_command({"tar", "-czf", out.string(), "-C", folder.string(), "."}, "", kCommandBound);
  EXPECT_EQ(r.exit_code, 0);
  return read_all(out);
}

// A .tar.gz with hand-made entries (python's tarfile lets us write what tar would refuse).
std::string hostile_tar_gz(const fs::path& out, const std::string& entries_python) {
  // The script opens the archive and defines three helpers: f adds a file, d a folder and l a
  // link, symbolic unless another kind is given. The caller's lines are placed after them and use
  // them to add entries in the order wanted, with names written exactly as given.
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
  // With -c, Python puts the first extra argument in sys.argv[1], which is where the script looks
  // for the output path.
  auto r = run_command({"python3", "-c", script, out.string()}, "", kCommandBound);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return read_all(out);
}

TEST(UpdaterVersion, ComparesBySemanticVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // The rows cover the places where comparing text would go wrong: 0.10.0 is above 0.9.9, and
  // beta.2 is below beta.11. A pre-release is below its release, a numeric part is below a word, a
  // longer pre-release is above its own prefix, build data does not count, and a leading v is
  // accepted.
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
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1; a result of 5, for
    // example, gives 1 - 0 = 1. The swapped call must give the opposite sign.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = compare(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
  // Besides missing or extra parts, these cover leading zeros in a number, as in 01.2.3 and the
  // pre-release 01, and empty pre-release parts, as in a..b.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3.4"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterManifest, ReadsOurPlatformEntryAndRefusesAnIncompleteOne) {
  // The Windows entry comes first and has values of its own, so a parser that took the first entry
  // instead of looking up the platform key would fail here.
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
  // The row with the version "seven" also has no platforms, yet the version is the fault that must
  // be named. The errors are looked up in the whole chain, so a layer that adds context does not
  // break the test.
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
  // The folder must be declared before the signer. Members are built in this order, and the signer
  // writes its key files into the folder while it is constructed.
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
  // A single changed bit must be enough to fail, and so must a missing last byte, which is tried
  // below.
  std::string flipped = data;
  flipped[3] ^= 0x01;
  auto changed = verify_signature(sig, bytes_of(flipped), *key);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().chain().find("signature verification failed"), std::string::npos);
  EXPECT_FALSE(verify_signature(sig, bytes_of(data.substr(0, data.size() - 1)), *key));

  // another key pair's signature
  test::TempDir other_dir;
  // A minisign signature carries the id of its key, so a signature from another key pair can be
  // reported as such and not as damaged data.
  Signer other(other_dir.path());
  auto wrong_key = verify_signature(other.sign(data), bytes_of(data), *key);
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error().chain().find("another key"), std::string::npos) << wrong_key.error().chain();

  // a changed trusted comment
  std::string text = read_all(dir.path() / "signed.bin.minisig");
  // The signature is accepted as plain .minisig text as well as in Base64. Checking the untouched
  // text first shows that the failure below comes from the inserted letter alone.
  EXPECT_TRUE(verify_signature(text, bytes_of(data), *key)) << "the file's own text verifies";
  // The leading line break is part of the search so that it finds the trusted line and not the
  // "untrusted comment: " line at the top of the file.
  auto at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 18 characters long, counting the line break, so the letter goes in as the
  // first character of the comment itself and the line keeps its form.
  text.insert(at + 18, "x");
  // The package bytes still match their own signature here. The failure has to come from
  // minisign's second signature, which covers the trusted comment, and without that check a
  // version in the comment could be edited freely.
  auto comment = verify_signature(text, bytes_of(data), *key);
  ASSERT_FALSE(comment);
  EXPECT_NE(comment.error().chain().find("trusted comment"), std::string::npos) << comment.error().chain();
  // garbage
  EXPECT_FALSE(verify_signature("not a signature", bytes_of(data), *key));
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));

  // the verified comment is the signed one, as the release command writes it
  const std::string release_comment = trusted_comment("0.7.0", "linux-x86_64", "vorlan-0.7.0-linux-x86_64.tar.gz");
  // On success the result is the trusted comment, so later steps can read the version and platform
  // from text that has been verified.
  auto signed_comment = verify_signature(signer.sign(data, false, release_comment), bytes_of(data), *key);
  ASSERT_TRUE(signed_comment) << signed_comment.error().chain();
  EXPECT_EQ(*signed_comment, release_comment);
}

// What the signed comment names decides whether a verified package may replace the running
// program: our platform, the offered version, and newer than the running one.
TEST(UpdaterSignedRelease, TakesOnlyOurPlatformAndTheOfferedNewerVersion) {
  struct Case {
    const char* comment;
    const char* offered;
    const char* error;  // nullptr: accepted
  };
  // The fields may come in any order, and other fields such as timestamp or file are passed over.
  // When 0.6.0 is signed but 0.7.0 offered, two rules are broken, and the one reported is that the
  // signed version is not newer than the running 0.6.1. An equal version is refused too, so
  // nothing is reinstalled over itself.
  const Case cases[] = {
      {"version:0.7.0 platform:linux-x86_64 file:vorlan-0.7.0-linux-x86_64.tar.gz", "0.7.0", nullptr},
      {"timestamp:1765000000 file:x.tar.gz version:0.7.0 platform:linux-x86_64", "0.7.0", nullptr},
      {"version:0.6.0 platform:linux-x86_64", "0.7.0", "its signed version 0.6.0 is not newer than the running 0.6.1"},
      {"version:0.6.1 platform:linux-x86_64", "0.6.1", "its signed version 0.6.1 is not newer than the running 0.6.1"},
      {"version:0.8.0 platform:linux-x86_64", "0.7.0", "it is signed as 0.8.0, but 0.7.0 was offered"},
      {"version:0.7.0 platform:linux-aarch64", "0.7.0", "it is signed for linux-aarch64, not for linux-x86_64"},
      {"version:0.7.0 platform:windows-x86_64", "0.7.0", "it is signed for windows-x86_64, not for linux-x86_64"},
      {"timestamp:1765000000\tfile:vorlan.tar.gz\thashed", "0.7.0", "names no version"},
      {"version:0.7.0", "0.7.0", "names no platform"},
      {"version:0.7.0 platform:linux-x86_64 version:0.8.0", "0.7.0", "names its version twice"},
      {"version:seven platform:linux-x86_64", "0.7.0", "its signed version seven is no version"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trusted_comment(c.comment);
    // A comment that cannot be parsed and one that breaks a rule both end up in a single status,
    // so one table can cover the two steps.
    platform::Status verdict = parsed ? check_signed_release(*parsed, c.offered, "0.6.1") : platform::Status(std::unexpected(parsed.error()));
    if (!c.error) {
      EXPECT_TRUE(verdict) << c.comment << ": " << verdict.error().chain();
      continue;
    }
    ASSERT_FALSE(verdict) << c.comment;
    EXPECT_NE(verdict.error().chain().find(c.error), std::string::npos) << c.comment << ": " << verdict.error().chain();
  }
}

TEST(UpdaterArchive, UnpacksFilesFoldersAndInsideLinksWithTheirModes) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  // The program gets the execute bit, which the unpacked copy is checked for at the end.
  write_all(src / "vorlan", "#!/bin/sh\necho new\n", fs::perms::owner_all);
  write_all(src / "lib" / "data.txt", "data");
  // The target is relative, so the link stays inside the folder wherever the archive is unpacked.
  fs::create_directory_symlink("lib", src / "lib-link");
  const std::string archive = tar_gz(src, dir.path() / "p.tar.gz");
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  auto r = extract_tar_gz(bytes_of(archive), out);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_all(out / "lib" / "data.txt"), "data");
  // Reading through the link finds the unpacked lib folder next to it, because the relative target
  // resolves inside the output folder.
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
  // Paths are judged by where they lead: a/../../evil goes into a, back out, and then one step
  // above the folder. A file written through a link is refused even when the link points inside,
  // as via does, and hard links and devices are refused as entry types.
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
    // The output folder lies two levels below the test's own, so a file that escaped by one or two
    // steps would land where the checks below look for it.
    const fs::path out = dir.path() / "out" / c.name;
    fs::create_directories(out);
    auto archive = hostile_tar_gz(dir.path() / "h.tar.gz", c.entries);
    auto r = extract_tar_gz(bytes_of(archive), out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "evil")) << c.name;
  }

  // The damaged inputs are made from an archive that is sound apart from the change: half of it,
  // text that was never gzip, and four bytes overwritten inside. All must give the same kind of
  // error, whichever layer notices the damage.
  const std::string good = hostile_tar_gz(dir.path() / "g.tar.gz", "f('vorlan', b'x' * 5000, 0o755)");
  const std::string damaged[] = {
      good.substr(0, good.size() / 2),  // cut short
      "plain text, no gzip",
      std::string(good).replace(30, 4, "\xff\xff\xff\xff"),  // a damaged stream
  };
  for (const auto& bytes : damaged) {
    const fs::path out = dir.path() / "damaged";
    // The folder is emptied before each input, as a failed unpacking may leave some files behind.
    fs::remove_all(out);
    fs::create_directory(out);
    auto r = extract_tar_gz(bytes_of(bytes), out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("unreadable"), std::string::npos) << r.error().chain();
  }
}

// An install folder with the old program.
fs::path old_install(const fs::path& root) {
  // The install folder is the only entry in its parent, so counting the parent's entries shows
  // whether an install left anything beside it. The second file exists only in the old version and
  // tells a full swap from a merge.
  const fs::path install = root / "opt" / "vorlan";
  write_all(install / "vorlan", "#!/bin/sh\necho old\n", fs::perms::owner_all);
  write_all(install / "old-only.txt", "old");
  return install;
}

// The source folder is removed first, so a call without the program does not pick up the one from
// an earlier call. The archive file is overwritten each time, but callers hold the returned bytes,
// so packages made earlier stay valid.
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
  // The old file must be gone: the new folder takes the place of the old one and is not copied
  // over it.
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
  // Cutting 20 bytes removes gzip's 8-byte trailer and the last 12 bytes before it, so the damage
  // shows only at the very end of the data. The hostile package has a good program as its first
  // entry, so finding a program is not enough to let the install go on.
  const Case cases[] = {
      {"no program", new_package(dir.path(), false), "holds no program"},
      {"cut short", good.substr(0, good.size() - 20), "unreadable"},
      {"a hostile entry", hostile_tar_gz(dir.path() / "h.tar.gz", "f('vorlan', b'x', 0o755)\nf('../../escape')"), "leaves"},
  };
  for (const auto& c : cases) {
    // Each case has an install root of its own, so leftovers of one case cannot be counted in
    // another.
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

// A process that dies between unpacking and the exchange leaves the old program in place, and
// it runs; the next install clears what the dead one left and goes through.
TEST(UpdaterInstall, ACrashBeforeTheExchangeLeavesAProgramThatStarts) {
  test::TempDir dir;
  const fs::path install = old_install(dir.path());
  const std::string package = new_package(dir.path());
  // The install runs in a child because its hook kills the whole process. SIGKILL cannot be
  // caught, so no destructor or cleanup code gets to run, as in a real crash at that moment.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    (void)install_package(bytes_of(package), install, "vorlan", [] { ::raise(SIGKILL); });
    ::_exit(0);  // not reached when the hook ran
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the hook were never called, the child would exit normally and fail here, so the checks
  // below cannot pass by accident.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the install ended at the hook";
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(install.parent_path())) beside.push_back(e.path().filename().string());
  // The two entries are the install folder and the unpacked one that the killed child could not
  // remove.
  ASSERT_EQ(beside.size(), 2u) << "the unpacked folder is left beside";
  // The old program is started, not just compared, because the point is that the user still has
  // something that runs.
  EXPECT_EQ(run_command({(install / "vorlan").string()}, "", kCommandBound).out, "old\n");

  // The same package goes in again without the hook. It has to cope with the dead child's folder,
  // which is still there, and remove it as well.
  auto program = install_package(bytes_of(package), install, "vorlan");
  ASSERT_TRUE(program) << program.error().chain();
  EXPECT_EQ(run_command({program->string()}, "", kCommandBound).out, "new\n");
  beside.clear();
  for (const auto& e : fs::directory_iterator(install.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"vorlan"});
}

// Only a folder the running user may replace is one the updater replaces: not one dpkg lists
// as the package's, and not one that belongs to another user.
TEST(UpdaterInstall, TellsAPackageManagedOrForeignInstallFromAReplaceableOne) {
  test::TempDir dir;
  const fs::path mine = dir.path() / "mine" / "vorlan";
  const fs::path packaged = dir.path() / "opt" / "vorlan";
  fs::create_directories(mine);
  fs::create_directories(packaged);
  const fs::path dpkg = dir.path() / "dpkg-info";
  // The file has the form of dpkg's own lists, one absolute path per line with the folders
  // included, so the install folder itself appears as a line.
  write_all(dpkg / "vorlan.list", "/.\n/opt\n" + packaged.string() + "\n" + (packaged / "vorlan").string() + "\n");
  const fs::path no_dpkg = dir.path() / "no-dpkg";
  EXPECT_EQ(install_kind(mine, dpkg), InstallKind::Replaceable);
  EXPECT_EQ(install_kind(packaged, dpkg), InstallKind::PackageManaged);
  // The same folder counts as replaceable once the list is absent, which shows that the list
  // decides and not the path under opt.
  EXPECT_EQ(install_kind(packaged, no_dpkg), InstallKind::Replaceable);
  // A trailing dot names the same folder and must not change the answer.
  EXPECT_EQ(install_kind(mine / "." , dpkg), InstallKind::Replaceable);
  EXPECT_NE(install_kind_refusal(InstallKind::PackageManaged, packaged).find("update it through the package manager"),
            std::string::npos);

  // another user looking at our folder: not theirs to replace (a child that drops to nobody)
  ::chmod(dir.path().c_str(), 0755);
  // A child is used because dropping to another user cannot be undone in the test process. The
  // mode 0755 set just above lets that user reach the folder, so the refusal comes from ownership
  // and not from a path it cannot enter.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The group goes first, as a process that has given up root may no longer change it. Exit code
    // 100 keeps a failed drop apart from the answers, which are returned as the enum's number.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(static_cast<int>(install_kind(mine, no_dpkg)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Without root the child stays the same user and owns the folder, so its answer says nothing
  // about a foreign install and is not compared.
  if (::geteuid() == 0) {
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(InstallKind::NotOurs));
  }
  EXPECT_NE(install_kind_refusal(InstallKind::NotOurs, mine).find("cannot be replaced by this user"), std::string::npos);
}

// The release command's output is what the updater reads: its latest.json names the archive
// under the given base with the signature of the archive, the signed comment names the version
// and our platform, and the archive installs the folder it was made of. A secret key that git
// could commit is refused.
TEST(UpdaterRelease, TheReleaseCommandMakesWhatTheUpdaterReads) {
  test::TempDir dir;
  Signer signer(dir.path());
  const fs::path folder = dir.path() / "folder";
  write_all(folder / "vorlan", "#!/bin/sh\necho released\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  write_all(folder / "share" / "release.txt", "0.7.0\n");
  const fs::path out = dir.path() / "out";
  // scripts/release with `args`, its messages (standard error) read with its output
  const auto release_command = [](std::vector<std::string> args) {
    // In sh -c the first word after the script text becomes $0, here the path of the release
    // script, and the rest become its arguments. They reach bash unchanged even with spaces in
    // them, and 2>&1 joins the messages to the captured output.
    args.insert(args.begin(), {"sh", "-c", "exec bash \"$0\" \"$@\" 2>&1", (test::source_dir() / "scripts" / "release").string()});
    return run_command(args, "", kCommandBound);
  };
  // The base URL is only written into the manifest and nothing is fetched from it. It ends in a
  // slash, and the URL checked below has exactly one slash before the archive name.
  auto made = release_command({"0.7.0", (dir.path() / "key.sec").string(), "--from", folder.string(), "--out",
                           out.string(), "--url-base", "https://127.0.0.1:1/vorlan-downloads/linux/", "--notes", "Faster"});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::string archive_name = "vorlan-0.7.0-linux-x86_64.tar.gz";
  // Messages are joined to the output, so this also shows that a successful run prints nothing but
  // the three paths, in this order.
  EXPECT_EQ(made.out, (out / archive_name).string() + "\n" + (out / (archive_name + ".minisig")).string() + "\n" +
                          (out / "latest.json").string() + "\n");

  auto release = parse_manifest(read_all(out / "latest.json"));
  ASSERT_TRUE(release) << release.error().chain();
  EXPECT_EQ(release->version, "0.7.0");
  EXPECT_EQ(release->notes, "Faster");
  // The date depends on when the test runs, so only its presence is checked.
  EXPECT_FALSE(release->date.empty());
  EXPECT_EQ(release->url, "https://127.0.0.1:1/vorlan-downloads/linux/" + archive_name);
  const std::string archive = read_all(out / archive_name);
  auto key = parse_public_key(signer.public_key());
  ASSERT_TRUE(key);
  // The signature comes from the manifest and not from the .minisig file, because the manifest is
  // what the updater reads.
  auto comment = verify_signature(release->signature, bytes_of(archive), *key);
  ASSERT_TRUE(comment) << comment.error().chain();
  auto signed_release = parse_trusted_comment(*comment);
  ASSERT_TRUE(signed_release) << *comment;
  EXPECT_EQ(signed_release->version, "0.7.0");
  EXPECT_EQ(signed_release->platform, "linux-x86_64");
  EXPECT_TRUE(check_signed_release(*signed_release, release->version, "0.6.1"));

  const fs::path install = old_install(dir.path() / "installed");
  auto program = install_package(bytes_of(archive), install, "vorlan");
  ASSERT_TRUE(program) << program.error().chain();
  // Running the installed program shows that the execute bit came through packing and unpacking.
  EXPECT_EQ(run_command({program->string()}, "", kCommandBound).out, "released\n");
  EXPECT_EQ(read_all(install / "share" / "release.txt"), "0.7.0\n");

  // refused: a key git could commit, a version that is none, an archive without the program
  // (the command run from a checkout of its own, a key beside it that git does not ignore)
  const fs::path checkout = dir.path() / "checkout";
  // The script is copied into a separate repository so that a key can be placed inside a checkout
  // without putting one into the real source tree.
  fs::create_directories(checkout / "scripts");
  fs::copy_file(test::source_dir() / "scripts" / "release", checkout / "scripts" / "release");
  fs::copy_file(dir.path() / "key.sec", checkout / "key.sec");
  // Without a repository here, git would have no reason to count the key as something that could
  // be committed.
  ASSERT_EQ(run_command({"git", "init", "-q", checkout.string()}, "", kCommandBound).exit_code, 0);
  auto kept = run_command({"sh", "-c", "exec bash \"$0\" \"$@\" 2>&1", (checkout / "scripts" / "release").string(), "0.7.0",
                           (checkout / "key.sec").string(), "--from", folder.string(), "--out", out.string(), "--url-base",
                           "https://127.0.0.1:1/x"},
                          "", kCommandBound);
  EXPECT_EQ(kept.exit_code, 2);
  EXPECT_NE(kept.out.find("must not live in the repository"), std::string::npos) << kept.out;
  auto bad_version = release_command({"seven", (dir.path() / "key.sec").string(), "--from", folder.string(),
                                  "--out", out.string(), "--url-base", "https://127.0.0.1:1/x"});
  EXPECT_EQ(bad_version.exit_code, 2);
  // The program is removed only now, because the runs above need a complete folder; their refusals
  // must come from the key and the version alone.
  fs::remove(folder / "vorlan");
  auto no_program = release_command({"0.7.0", (dir.path() / "key.sec").string(), "--from", folder.string(),
                                 "--out", out.string(), "--url-base", "https://127.0.0.1:1/x"});
  EXPECT_NE(no_program.exit_code, 0);
  EXPECT_NE(no_program.out.find("holds no program vorlan"), std::string::npos) << no_program.out;
}

// Runs an updater coroutine on the runtime, bounded; a timeout is an error like any other.
template <class T>
platform::Result<T> run(rt::Runtime& runtime, rt::Task<platform::Result<T>> task, std::chrono::milliseconds timeout) {
  // There are two results to unwrap: the outer one fails when the time runs out, and the inner one
  // is the coroutine's own. Both errors come back in the same form, so a test that expects a
  // failure should also look at its text or its timing.
  auto r = rt::block_on(runtime.executor(), std::move(task), timeout);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// The release server: manifest and package over HTTPS on loopback, trusted through the test CA.
class UpdaterServer : public ::testing::Test {
 protected:
  // The server is a member and already exists when SetUp runs, so its CA file can be named here.
  // The variable is process-wide, which is why TearDown removes it again; later tests would
  // otherwise go on trusting this CA.
  void SetUp() override { ::setenv("VORLAN_TLS_CA_FILE", server.ca_file().c_str(), 1); }
  void TearDown() override { ::unsetenv("VORLAN_TLS_CA_FILE"); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }
  // The settings pair the manifest URL on this server with the public key of this test's signer,
  // so packages signed by another Signer must be refused.
  Settings settings() const { return {base() + std::string(kManifestPath), signer.public_key()}; }
  // The signature the release command makes for `package` as `version` of our platform.
  std::string release_signature(const std::string& package, const std::string& version = "0.7.0",
                                const std::string& platform_key = "linux-x86_64") {
    // The signed comment is filled in separately from the manifest, so a test can offer 0.7.0
    // while the signature says 0.6.0.
    return signer.sign(package, false, trusted_comment(version, platform_key, "pkg.tar.gz"));
  }
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    // The manifest is put together as plain text without escaping, so the version and the
    // signature must not hold quotes or line breaks. The Base64 made without wrapping meets this.
    std::string manifest = R"({"version":")" + version + R"(","notes":"Better","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
                           base() + R"(/pkg.tar.gz","signature":")" + signature + R"("}}})";
    // Setting a reply again replaces the earlier one, so a loop may publish once per case. The
    // package reply can also be replaced afterwards to serve something else than what the manifest
    // promises.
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
  // The release candidate 0.6.1-rc.1 is older than the running 0.6.1 and is not offered, while
  // 1.0.0-beta is newer although it is a pre-release.
  for (const Case c : {Case{"0.7.0", true}, Case{"0.6.1", false}, Case{"0.6.0", false}, Case{"0.6.1-rc.1", false}, Case{"1.0.0-beta", true}}) {
    // This signature carries minisign's own comment without a version. The check still offers the
    // release, since the signature is judged only once the package has been downloaded.
    publish(c.offered, pkg, signer.sign(pkg));
    auto r = run(runtime, check(settings(), "0.6.1"), 20s);
    ASSERT_TRUE(r) << r.error().chain();
    // Having no newer release is a success with an empty offer, not an error, so the result is
    // tested first and its content separately.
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
  publish("0.7.0", pkg, release_signature(pkg));
  auto offer = run(runtime, check(settings(), "0.6.1"), 20s);
  ASSERT_TRUE(offer && *offer);
  const fs::path install = old_install(dir.path());
  std::vector<Progress> seen;
  auto r = rt::block_on(runtime.executor(),
                        download_and_install(settings(), (*offer)->release, "0.6.1", install, "vorlan", [&](Progress p) { seen.push_back(p); }), 30s);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho new\n");
  // The smallest possible run is one Started, one Chunk and one Finished. How many chunks arrive
  // depends on the transfer, so only their sum is compared with the package size.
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
  // These sizes are worked out from the package, since its compressed length is not fixed and the
  // error texts quote it.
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
  // Two rows look alike but fail at different steps. In "cut short" the server promises and sends
  // the shorter body, so the download finishes and the signature fails. In "closed half-way" it
  // promises all the bytes and stops in the middle; with 600 bytes the error would say 300 of 600
  // arrived.
  const Case cases[] = {
      {"one byte flipped", flipped, release_signature(pkg), "signature verification failed"},
      {"signed by another key", pkg, other.sign(pkg, false, trusted_comment("0.7.0", "linux-x86_64", "pkg.tar.gz")),
       "signature verification failed"},
      {"a signature that is none", pkg, "bm90aGluZw==", "signature verification failed"},
      {"cut short", pkg.substr(0, pkg.size() - 100), release_signature(pkg), "signature verification failed"},
      {"an older release offered as newer", pkg, release_signature(pkg, "0.6.0"),
       "its signed version 0.6.0 is not newer than the running 0.6.1"},
      {"signed as another version", pkg, release_signature(pkg, "0.8.0"), "it is signed as 0.8.0, but 0.7.0 was offered"},
      {"signed for another platform", pkg, release_signature(pkg, "0.7.0", "linux-aarch64"),
       "it is signed for linux-aarch64, not for linux-x86_64"},
      {"signed without a version", pkg, signer.sign(pkg), "names no version"},
      {"closed half-way", pkg, release_signature(pkg), "downloading the package: " + half + " of " + whole + " bytes arrived",
       pkg.size() / 2, false},
      {"closed before the body", pkg, release_signature(pkg), "downloading the package: 0 of " + whole + " bytes arrived", 0,
       false},
  };
  for (const auto& c : cases) {
    publish("0.7.0", c.served, c.signature);
    if (c.cut_body_at) {
      // This replaces the reply that publish has just set, keeping the same body but ending the
      // connection early, so the length announced is still the full one.
      test::TestHttpServer::Reply cut{200, c.served, "application/gzip"};
      cut.cut_body_at = c.cut_body_at;
      server.set_reply("/pkg.tar.gz", cut);
    }
    auto offer = run(runtime, check(settings(), "0.6.1"), 20s);
    ASSERT_TRUE(offer && *offer) << c.name;
    const fs::path install = old_install(dir.path() / c.name);
    std::vector<Progress> seen;
    auto r = run(runtime, download_and_install(settings(), (*offer)->release, "0.6.1", install, "vorlan", [&](Progress p) { seen.push_back(p); }), 30s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    if (c.cut_body_at) {
      // For a broken download the message itself must match, with no further text around it,
      // because this is what the user gets to see.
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
    // The length reported at the start is what the server announced, so it is the full size even
    // when no byte of the body follows.
    EXPECT_EQ(seen.front().content_length, c.served.size()) << c.name << ": the promised length";
    EXPECT_EQ(seen.back().kind == Progress::Kind::Finished, c.finished) << c.name;
  }
}

// A folder that is not the running user's to replace is refused before anything is downloaded,
// and stays as it was.
TEST_F(UpdaterServer, LeavesAFolderItMayNotReplaceUntouched) {
  const std::string pkg = new_package(dir.path());
  publish("0.7.0", pkg, release_signature(pkg));
  auto offer = run(runtime, check(settings(), "0.6.1"), 20s);
  ASSERT_TRUE(offer && *offer);
  const fs::path install = old_install(dir.path() / "foreign");
  // root gives it to another user; anyone else cannot write the folder it sits in
  if (::geteuid() == 0) {
    // Root may write anywhere, so taking away permissions would not stop it. Giving the folder to
    // another user is what makes it foreign.
    ASSERT_EQ(::chown(install.c_str(), 65534, 65534), 0);
  } else {
    // A normal user cannot give a folder away. Instead the parent loses its write permission, so
    // no new folder can be placed in it or swapped there. The mode is put back at the end of the
    // test.
    ASSERT_EQ(::chmod(install.parent_path().c_str(), 0555), 0);
  }
  // Counted after the check, so the manifest request is already included and one more request
  // would mean that the package was fetched.
  const auto asked = server.requests().size();
  auto r = run(runtime, download_and_install(settings(), (*offer)->release, "0.6.1", install, "vorlan", {}), 30s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), install_kind_refusal(InstallKind::NotOurs, install));
  EXPECT_EQ(server.requests().size(), asked) << "no package was fetched";
  EXPECT_EQ(read_all(install / "vorlan"), "#!/bin/sh\necho old\n");
  ::chmod(install.parent_path().c_str(), 0755);
}

TEST_F(UpdaterServer, ReportsAnUnreachableOrBrokenManifest) {
  server.set_reply(std::string(kManifestPath), {500, "oops"});
  auto failed = run(runtime, check(settings(), "0.6.1"), 20s);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("HTTP 500"), std::string::npos);
  // The status is fine this time and the body is not JSON, so the failure has to come from reading
  // the manifest and not from the transfer.
  server.set_reply(std::string(kManifestPath), {200, "<html>"});
  EXPECT_FALSE(run(runtime, check(settings(), "0.6.1"), 20s));
  server.set_reply(std::string(kManifestPath), {200, "", "application/json", /*never_answer=*/true});
  auto begun = std::chrono::steady_clock::now();
  // The outer bound of 60 seconds is longer than the 45 allowed below, so passing means that the
  // check gave up by its own time limit and was not stopped by the helper.
  EXPECT_FALSE(run(runtime, check(settings(), "0.6.1"), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 45s);
}

}  // namespace
}  // namespace vorlan::updater
