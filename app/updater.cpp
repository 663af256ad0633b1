/*
 * Finds a newer release through an HTTPS manifest and replaces the program folder with the signed
 * package it names. `check` fetches and parses the manifest and compares versions;
 * download_and_install then takes the chosen release, tests that the folder may be replaced,
 * downloads, verifies the minisign signature and checks the version and platform in its signed
 * comment. Only after that does install_package unpack into a folder beside the install and
 * exchange the two in one rename. Each step returns an error as text, and a failure before the
 * exchange leaves the installed folder in place.
 */
#include "app/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/url.h"

namespace vorlan::updater {
namespace {

using platform::fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

inline constexpr platform::log::Target kLog{"vorlan_updater"};

constexpr auto kManifestTimeout = std::chrono::seconds(20);
constexpr std::size_t kManifestMaxBytes = 256 * 1024;
constexpr auto kPackageTimeout = std::chrono::minutes(10);
constexpr std::size_t kPackageMaxBytes = 512u * 1024 * 1024;
// The `u` keeps the product unsigned: 2048 * 1024 * 1024 is 2147483648, one more than a 32-bit int
// can hold. gunzip stops at this size, which bounds the output however far a small package
// inflates.
constexpr std::size_t kUnpackedMaxBytes = 2048u * 1024 * 1024;

bool sodium_ready() {
  // sodium_init returns 1 when the library was already started, so 0 and 1 both count as ready.
  // The static runs it once and keeps the answer, a failure included.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Base64 decodes to fewer bytes than it has characters, so the text's size is room enough.
  // Blanks and line ends are skipped; with a null end pointer, other characters outside the
  // alphabet make the call fail.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The lines are views into `text`, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives "a" and "b", while "a\n\nb" gives three lines with an empty one in the middle.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The text of a minisign file given either as its text or as the Base64 of it.
std::string file_text(std::string_view given) {
  // The plain text is recognised by its first words. Otherwise the decoded form is used if it
  // begins with those words; anything else, such as a bare key line, goes back trimmed for the
  // caller to judge.
  given = trim(given);
  if (given.starts_with("untrusted comment:")) return std::string(given);
  if (auto decoded = from_base64(given)) {
    std::string text(decoded->begin(), decoded->end());
    if (text.starts_with("untrusted comment:")) return text;
  }
  return std::string(given);
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is a number but "01" is not. from_chars reads no sign into an unsigned type and reports
  // overflow, so "+1", "-1" and values beyond 64 bits are refused as well.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// --- versions ---

Result<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata is cut before the search for '-', because it may hold one itself: in
  // "1.2.3+a-b" there is no pre-release. As it is dropped here, versions that differ only in it
  // compare equal.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s;
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return fail("`{}` is no version: empty pre-release", text);
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return fail("`{}` is no version: want MAJOR.MINOR.PATCH", text);
    auto n = number(part);
    if (!n) return fail("`{}` is no version: `{}` is no number", text, part);
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
      return fail("`{}` is no version: bad pre-release `{}`", text, id);
    // compare orders numeric identifiers by length first, which holds only while none has a
    // leading zero.
    if (all_digits(id) && id.size() > 1 && id[0] == '0') return fail("`{}` is no version: leading zero in `{}`", text, id);
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", leaves nothing to read here. The loop condition would end
    // the loop quietly, so the empty part is refused at this point.
    if (pre.empty()) return fail("`{}` is no version: empty pre-release part", text);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = all_digits(x), yn = all_digits(y);
    int c;
    // Numeric identifiers are compared as text, so they may exceed 64 bits. The shorter is the
    // smaller, and at equal length text order is number order: "9" is below "10" by size, "10"
    // below "11" by its characters.
    if (xn && yn) c = x.size() != y.size() ? cmp(x.size(), y.size()) : x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers rank lower
    else c = x < y ? -1 : x > y ? 1 : 0;
    if (c) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc is below 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

// --- the manifest ---

Result<Release> parse_manifest(std::string_view json_text, std::string_view platform_key) {
  auto parsed = json::parse(json_text);
  if (!parsed) return fail("the release manifest is no JSON: {}", parsed.error().chain());
  auto top = json::ObjectReader::of(*parsed, "the release manifest");
  if (!top) return std::unexpected(top.error());
  Release r;
  auto version = top->str("version");
  if (!version) return std::unexpected(version.error());
  // The version is parsed to refuse a malformed one early, but the release keeps the text as the
  // manifest wrote it, without dropping a leading `v`.
  if (auto v = parse_version(*version); !v) return std::unexpected(v.error());
  r.version = *version;
  // Notes and date are optional: a failed read is passed over like an absent member and does not
  // fail the manifest.
  if (auto notes = top->opt_str("notes"); notes && *notes) r.notes = **notes;
  if (auto date = top->opt_str("pub_date"); date && *date) r.date = **date;
  auto platforms = top->member("platforms");
  if (!platforms) return std::unexpected(platforms.error());
  auto all = json::ObjectReader::of(**platforms, "platforms");
  if (!all) return std::unexpected(all.error());
  const json::Json* entry = all->find(platform_key);
  if (!entry) return fail("the release has no package for {}", platform_key);
  auto e = json::ObjectReader::of(*entry, std::string(platform_key));
  if (!e) return std::unexpected(e.error());
  auto url = e->opt_str("url");
  auto sig = e->opt_str("signature");
  // A read error, an absent member and an empty string end in the same message. The signature
  // below is treated alike, so a Release returned from here has both texts filled.
  if (!url || !*url || (*url)->empty()) return fail("the release's package for {} has no URL", platform_key);
  if (!sig || !*sig || (*sig)->empty()) return fail("the release's package for {} has no signature", platform_key);
  r.url = **url;
  r.signature = **sig;
  return r;
}

// --- minisign ---

Result<PublicKey> parse_public_key(std::string_view text) {
  if (!sodium_ready()) return fail("libsodium did not start");
  std::string file = file_text(text);
  std::string_view key_line = trim(file);
  // With a comment line in front, the key is on the second line. Without one, the whole text is
  // taken as the key line itself.
  if (key_line.starts_with("untrusted comment:")) {
    auto lines = lines_of(key_line);
    if (lines.size() < 2) return fail("the public key has no key line");
    key_line = trim(lines[1]);
  }
  auto bytes = from_base64(key_line);
  // The 42 bytes are the two letters "Ed", 8 bytes of key id and 32 bytes of Ed25519 key, which is
  // why the copies below start at offsets 2 and 10.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the public key is no minisign Ed25519 key");
  PublicKey k;
  std::copy_n(bytes->begin() + 2, 8, k.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, k.key.begin());
  return k;
}

Result<std::string> verify_signature(std::string_view signature, std::span<const std::uint8_t> data, const PublicKey& key) {
  if (!sodium_ready()) return fail("libsodium did not start");
  // `lines` and `comment` are views into this string, so it has to live until the function returns
  // a copy of the comment.
  const std::string text = file_text(signature);
  auto lines = lines_of(trim(text));
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail("signature verification failed: the signature is no minisign signature");
  // The second line holds the signature of the data and the fourth the signature that covers the
  // trusted comment. The first decodes to 74 bytes: 2 of algorithm, 8 of key id and 64 of
  // signature.
  auto sig = from_base64(trim(lines[1]));
  auto global = from_base64(trim(lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("signature verification failed: the signature is no minisign signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("signature verification failed: unknown signature algorithm");
  // Comparing the key ids first lets a signature made with another key be reported as such, rather
  // than as a package that does not match.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, key.key_id.begin()))
    return fail("signature verification failed: signed with another key");
  const std::uint8_t* sig_bytes = sig->data() + 10;
  int bad;
  // The letters "ED" mean that the signature is over the 64-byte BLAKE2b hash of the data, "Ed"
  // that it is over the data itself. Using the wrong form makes a good signature fail.
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
  }
  if (bad) return fail("signature verification failed: the package does not match its signature");
  // The trusted comment is signed together with the signature.
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed message is the 64 raw signature bytes followed by the comment's text without its
  // label. Exact bytes count, so the comment line is not trimmed beyond its line end.
  std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()))
    return fail("signature verification failed: the trusted comment was changed");
  return std::string(comment);
}

Result<SignedRelease> parse_trusted_comment(std::string_view comment) {
  std::optional<std::string> version, platform_key;
  std::string_view rest = comment;
  while (!rest.empty()) {
    // Items are split at a blank or tab and then at their first colon, so a value may hold further
    // colons. Two blanks in a row give an empty item, which has no colon and is skipped; unknown
    // names such as "file" are skipped too.
    auto blank = rest.find_first_of(" \t");
    std::string_view item = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = item.substr(0, colon), value = item.substr(colon + 1);
    std::optional<std::string>* slot = name == "version" ? &version : name == "platform" ? &platform_key : nullptr;
    if (!slot) continue;
    // A repeated name is refused, not overwritten, so the order of the items cannot decide which
    // value counts. An empty first value also fills the slot.
    if (*slot) return fail("the package's signed comment names its {} twice", name);
    *slot = std::string(value);
  }
  if (!version || version->empty()) return fail("the package's signed comment names no version");
  if (!platform_key || platform_key->empty()) return fail("the package's signed comment names no platform");
  return SignedRelease{std::move(*version), std::move(*platform_key)};
}

std::string trusted_comment(std::string_view version, std::string_view platform_key, std::string_view file_name) {
  // This is the form parse_trusted_comment reads back. Version and platform must hold no blank,
  // since the reader would cut the value there.
  return fmt::format("version:{} platform:{} file:{}", version, platform_key, file_name);
}

// The signed comment decides what a package is, because the manifest's own version and platform
// key are not covered by the package signature. Platform, then age, then agreement with the offer
// are tested, and the first mismatch is the one reported.
Status check_signed_release(const SignedRelease& s, std::string_view offered_version, std::string_view running_version,
                            std::string_view platform_key) {
  if (s.platform != platform_key)
    return fail("the package is refused: it is signed for {}, not for {}", s.platform, platform_key);
  auto signed_version = parse_version(s.version);
  if (!signed_version) return fail("the package is refused: its signed version {} is no version", s.version);
  auto running = parse_version(running_version);
  if (!running) return std::unexpected(running.error());
  // An equal version is refused along with older ones, so a correctly signed earlier package
  // cannot take the place of the running one.
  if (compare(*signed_version, *running) <= 0)
    return fail("the package is refused: its signed version {} is not newer than the running {}", s.version,
                running_version);
  auto offered = parse_version(offered_version);
  // Compared as versions and not as text: "v1.4.0" offered and "1.4.0" signed agree.
  if (!offered || compare(*signed_version, *offered) != 0)
    return fail("the package is refused: it is signed as {}, but {} was offered", s.version, offered_version);
  return {};
}

// --- who may replace the install ---

namespace {

// Whether dpkg's file list of our package names `dir`.
bool listed_by_dpkg(const fs::path& dir, const fs::path& dpkg_info_dir) {
  // dpkg names the list of a package either plainly or with its architecture, so both names are
  // tried. A list that does not exist reads as empty. The match is on the whole line, so a folder
  // counts when it is listed itself, not when only files below it are.
  for (const char* arch : {"", ":amd64"}) {
    std::ifstream list(dpkg_info_dir / fmt::format("{}{}.list", kPackageName, arch));
    std::string line;
    while (std::getline(list, line))
      if (line == dir.string()) return true;
  }
  return false;
}

}  // namespace

InstallKind install_kind(const fs::path& install_dir, const fs::path& dpkg_info_dir) {
  std::error_code ec;
  // Links are resolved first, so that the path can match the one dpkg lists and the ownership test
  // sees the real folder. If that fails, the path is used as given.
  fs::path dir = fs::weakly_canonical(install_dir, ec);
  if (ec) dir = install_dir;
  // The package manager's claim comes before ownership: a listed folder is refused even if this
  // user owns it and could write to it.
  if (listed_by_dpkg(dir, dpkg_info_dir)) return InstallKind::PackageManaged;
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return InstallKind::NotOurs;
  // The parent must be writable as well, because install_package creates its staging folder there
  // and renames within it.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0) return InstallKind::NotOurs;
  return InstallKind::Replaceable;
}

// The text is empty for a replaceable folder, so callers ask for it only after they have seen
// another kind.
std::string install_kind_refusal(InstallKind kind, const fs::path& install_dir) {
  switch (kind) {
    case InstallKind::PackageManaged:
      return "Vorlan was installed by the system's package manager: update it through the package manager "
             "(for example `sudo apt-get install --only-upgrade vorlan`, or with a newer vorlan .deb)";
    case InstallKind::NotOurs:
      return fmt::format("the program folder {} cannot be replaced by this user: update it as the user who installed it",
                         install_dir.string());
    case InstallKind::Replaceable:
      break;
  }
  return {};
}

// --- the archive ---

namespace {

Result<std::vector<std::uint8_t>> gunzip(std::span<const std::uint8_t> in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so the trailer's
  // checksum and length are verified before Z_STREAM_END is returned.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("the package is unreadable: zlib did not start");
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Tested before each step of 256 KiB, so a stream that goes on past the limit is stopped
    // instead of growing the buffer further.
    if (out.size() >= kUnpackedMaxBytes) {
      inflateEnd(&zs);
      return fail("the package is unreadable: it unpacks to more than {} bytes", kUnpackedMaxBytes);
    }
    std::size_t at = out.size();
    out.resize(at + 256 * 1024);
    zs.next_out = out.data() + at;
    zs.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part of the step that inflate did not fill, so the next round appends directly
    // after the last byte written.
    out.resize(out.size() - zs.avail_out);
    // No progress with no input left means that the stream was cut short. The loop must end here,
    // since another round could not change anything; the test after it turns this into an error.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("the package is unreadable: the gzip stream is damaged or cut short");
  return out;
}

// A tar text field ends at its first NUL, but a value that fills the field has none, so the length
// is bounded by `n` as well.
std::string field(const std::uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Reads a tar number: optional blanks or NULs, octal digits, then nothing but blanks or NULs.
// "0000644" with a closing NUL gives 420. A field without digits is no number. The longest field
// read here has 12 bytes, at most 36 bits, so `v` cannot overflow.
std::optional<std::uint64_t> octal(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  return any ? std::optional(v) : std::nullopt;
}

// A relative path whose every step is a name: no root, no "..", no empty step.
std::optional<fs::path> safe_relative(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  // An empty path stands for the target folder itself, as for the entry "./". Callers must tell it
  // apart from nullopt, which is a refusal.
  if (name.empty() || name == ".") return fs::path();
  if (name.starts_with('/')) return std::nullopt;
  fs::path out;
  for (const auto& step : fs::path(name)) {
    const std::string s = step.string();
    if (s.empty() || s == "." ) continue;
    if (s == "..") return std::nullopt;
    out /= step;
  }
  return out;
}

// True when no existing step between `root` and `rel`'s parent is a symbolic link.
bool no_link_on_the_way(const fs::path& root, const fs::path& rel) {
  // The steps are looked up on disk for each entry, because an earlier entry of the same archive
  // may have created a link. Steps that do not exist yet pass; the last step is left to the code
  // that creates it.
  fs::path at = root;
  for (const auto& step : rel.parent_path()) {
    at /= step;
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

Status extract_tar_gz(std::span<const std::uint8_t> archive, const fs::path& target) {
  auto tar = gunzip(archive);
  if (!tar) return std::unexpected(tar.error());
  const std::vector<std::uint8_t>& t = *tar;
  std::size_t off = 0;
  bool ended = false;
  while (off + 512 <= t.size()) {
    const std::uint8_t* h = t.data() + off;
    // A block of zeros marks the end of a tar archive. One is enough here, and whatever follows it
    // is not read.
    if (std::all_of(h, h + 512, [](std::uint8_t b) { return b == 0; })) {
      ended = true;
      break;
    }
    // header checksum: the header's bytes with the checksum field read as blanks
    auto stored = octal(h + 148, 8);
    std::uint64_t sum = 0;
    // The eight bytes of the checksum field count as blanks, 8 * 32 = 256 in all, since the sum
    // was made before the field was filled in.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    if (!stored || *stored != sum) return fail("the package is unreadable: a damaged archive header");
    auto size = octal(h + 124, 12);
    if (!size) return fail("the package is unreadable: a bad entry size");
    std::string name = field(h, 100);
    // The ustar format splits long names: the part that does not fit the 100-byte name field
    // stands in the prefix and is joined back with a slash.
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const char type = static_cast<char>(h[156]);
    const std::size_t data_at = off + 512;
    // Entry data fills whole blocks of 512 bytes: 0 stays 0, 1 becomes 512, 512 stays 512 and 513
    // becomes 1024.
    const std::size_t padded = (*size + 511) / 512 * 512;
    if (data_at + *size > t.size()) return fail("the package is unreadable: the archive is cut short");
    auto rel = safe_relative(name);
    if (!rel) return fail("the package is refused: the entry `{}` leaves the install folder", name);
    if (!rel->empty() && !no_link_on_the_way(target, *rel))
      return fail("the package is refused: the entry `{}` goes through a link", name);
    const fs::path dest = target / *rel;
    // The mask drops set-user-id, set-group-id and sticky bits and write access for group and
    // others: 04777 becomes 0755. An unreadable mode counts as 0644.
    const unsigned mode = static_cast<unsigned>(octal(h + 100, 8).value_or(0644)) & 0755;
    std::error_code ec;
    switch (type) {
      case '5':
        // The entry for the target itself creates nothing, as the folder is already there. A
        // directory's mode in the archive is not applied.
        if (!rel->empty()) fs::create_directories(dest, ec);
        if (ec) return fail("unpacking `{}`: {}", name, ec.message());
        break;
      case '0':
      case '\0': {
        if (rel->empty()) return fail("the package is refused: a file without a name");
        fs::create_directories(dest.parent_path(), ec);
        // O_EXCL makes a second entry of the same name an error and, with O_NOFOLLOW, keeps the
        // write from going through a link at the last step. The owner keeps read and write access
        // whatever the archive says. If the parent folder could not be made, this open reports it.
        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
        if (fd < 0) return fail("unpacking `{}`: {}", name, std::strerror(errno));
        const std::uint8_t* p = t.data() + data_at;
        std::size_t left = *size;
        // write may take fewer bytes than it is given, so the rest is offered again until nothing
        // is left.
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n <= 0) {
            ::close(fd);
            return fail("unpacking `{}`: {}", name, std::strerror(errno));
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        break;
      }
      case '2': {
        std::string link = field(h + 157, 100);
        if (link.empty() || link.starts_with('/')) return fail("the package is refused: the link `{}` points outside", name);
        // where the link leads, seen from its own folder, must stay inside
        auto lead = safe_relative((rel->parent_path() / link).lexically_normal().string());
        if (!lead || (rel->parent_path() / link).lexically_normal().string().starts_with(".."))
          return fail("the package is refused: the link `{}` points outside", name);
        fs::create_directories(dest.parent_path(), ec);
        fs::create_symlink(link, dest, ec);
        if (ec) return fail("unpacking `{}`: {}", name, ec.message());
        break;
      }
      // Hard links, devices and extension headers such as pax records end here, so a package must
      // be packed without them.
      default:
        return fail("the package is refused: the entry `{}` is of a type it may not hold", name);
    }
    off = data_at + padded;
  }
  // Running out of blocks without the end mark means that the tail is lost, even if each entry
  // read so far was whole.
  if (!ended) return fail("the package is unreadable: the archive is cut short");
  return {};
}

namespace {

// Folders an earlier install left beside `install_dir` when it ended early: ".<name>.update-*".
void remove_leftovers(const fs::path& parent, const std::string& base) {
  std::error_code ec;
  const std::string prefix = fmt::format(".{}.update-", base);
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    // Removal has its own error code, because an error in `ec` would end the walk and leave the
    // remaining folders untouched.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) kLog.warn("a folder of an earlier update stays", {{"path", it->path().string()}, {"error", rm.message()}});
  }
}

}  // namespace

Result<fs::path> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                                 std::string_view program_name, const std::function<void()>& before_exchange) {
  std::error_code ec;
  const fs::path parent = install_dir.parent_path();
  const std::string base = install_dir.filename().string();
  // Done before the new staging folder exists, since that one carries the same prefix and would be
  // removed too.
  remove_leftovers(parent, base);
  std::mt19937_64 rng(std::random_device{}());
  // Staging lies beside the install folder so that both are in the same parent, as a rename cannot
  // cross file systems. For a folder named "vorlan" the name looks like
  // ".vorlan.update-4711-3fa2c1".
  const fs::path staging = parent / fmt::format(".{}.update-{}-{:x}", base, ::getpid(), rng() & 0xffffff);
  // create_directory returns false without an error when the folder already exists. That is
  // refused too, so that unpacking starts in an empty folder.
  if (!fs::create_directory(staging, ec) || ec) return fail("unpacking beside {}: {}", install_dir.string(), ec ? ec.message() : "the folder exists");
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  if (auto st = extract_tar_gz(package, staging); !st) {
    cleanup();
    return std::unexpected(st.error());
  }
  const fs::path program = staging / program_name;
  struct stat st{};
  // lstat does not follow links, so the program must be a regular file itself and executable by
  // its owner. Tested before the exchange, while the old install is still in place.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    cleanup();
    return fail("the package is refused: it holds no program `{}`", program_name);
  }
  // The unpacked folder takes the install folder's own mode (mkdir gave it 0700 less the umask).
  struct stat old_st{};
  if (::stat(install_dir.c_str(), &old_st) == 0) ::chmod(staging.c_str(), old_st.st_mode & 07777);
  // Called once the new folder is complete and accepted, as the last thing before the exchange; it
  // is not reached when unpacking or the program test fails.
  if (before_exchange) before_exchange();
  // One step: the new folder takes the install folder's name and the old one the staging name.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because the file calls in `cleanup` may overwrite errno.
    const int err = errno;
    cleanup();
    return fail("putting the new folder in place: {}", std::strerror(err));
  }
  // After the exchange this path holds the old program. Failing to remove it is only logged, as
  // the new one is already in place; the leftover has the prefix that remove_leftovers looks for
  // at the next install.
  fs::remove_all(staging, ec);
  if (ec) kLog.warn("the old program folder stays", {{"path", staging.string()}, {"error", ec.message()}});
  return install_dir / program_name;
}

// --- fetching ---

platform::runtime::Task<Result<std::optional<Offer>>> check(Settings settings, std::string current_version) {
  // An updater that is switched off answers "no offer", not an error, just as when there is
  // nothing newer.
  if (!settings.enabled()) co_return std::optional<Offer>{};
  auto url = platform::net::parse_url(settings.manifest_url);
  if (!url || url->scheme != "https") co_return fail("the manifest URL is no HTTPS URL");
  platform::http::GetOptions opt;
  opt.timeout = kManifestTimeout;
  opt.max_body_bytes = kManifestMaxBytes;
  auto resp = co_await platform::http::get(settings.manifest_url, opt);
  if (!resp) co_return fail("fetching the release manifest: {}", resp.error().chain());
  if (!resp->success()) co_return fail("fetching the release manifest: HTTP {}", resp->status);
  auto release = parse_manifest(resp->body);
  if (!release) co_return std::unexpected(release.error());
  auto ours = parse_version(current_version);
  auto theirs = parse_version(release->version);
  if (!ours || !theirs) co_return fail("comparing versions: {}", !ours ? ours.error().chain() : theirs.error().chain());
  // Equal and older versions both give no offer, so 1.4.0 is not offered to a running 1.4.0 nor to
  // 1.5.0.
  if (compare(*theirs, *ours) <= 0) co_return std::optional<Offer>{};
  co_return std::optional<Offer>(Offer{std::move(*release), std::move(current_version)});
}

platform::runtime::Task<Result<fs::path>> download_and_install(Settings settings, Release release,
                                                               std::string current_version, fs::path install_dir,
                                                               std::string program_name,
                                                               std::function<void(Progress)> on_progress) {
  if (!settings.enabled()) co_return fail("no update available");
  // Nothing is downloaded for a folder this program may not replace.
  if (auto kind = install_kind(install_dir); kind != InstallKind::Replaceable)
    co_return fail(install_kind_refusal(kind, install_dir));
  // The key and the URL are tested before the download, so a wrong setting does not cost a
  // transfer of up to 512 MiB.
  auto key = parse_public_key(settings.public_key);
  if (!key) co_return std::unexpected(key.error());
  auto url = platform::net::parse_url(release.url);
  if (!url || url->scheme != "https") co_return fail("the package URL is no HTTPS URL");
  platform::http::GetOptions opt;
  opt.timeout = kPackageTimeout;
  opt.max_body_bytes = kPackageMaxBytes;
  // "Started" with the declared length, then one "Progress" per piece received.
  auto reported = std::make_shared<std::uint64_t>(0);
  // Both values are shared between the callback, which writes them, and this coroutine, which
  // reads them after the transfer. The length stays empty when the server declares none, and the
  // length tests below are then skipped.
  auto length = std::make_shared<std::optional<std::uint64_t>>();
  opt.on_body_progress = [on_progress, reported, length](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received == 0 && *reported == 0) {
      *length = total;
      if (on_progress) on_progress({Progress::Kind::Started, total, 0});
      return;
    }
    // `received` is a running total while listeners get the difference: totals of 1000 and then
    // 2500 are reported as 1000 and 1500. A repeated total reports nothing.
    if (received > *reported) {
      if (on_progress) on_progress({Progress::Kind::Chunk, std::nullopt, received - *reported});
      *reported = received;
    }
  };
  auto resp = co_await platform::http::get(release.url, opt);
  // A server that promised a length and closed early fails the read; what the user is told is
  // how much of the package came, not how the connection ended.
  if (!resp && *length && *reported < **length)
    co_return std::unexpected(
        resp.error().context(fmt::format("downloading the package: {} of {} bytes arrived", *reported, **length)));
  if (!resp) co_return fail("downloading the package: {}", resp.error().chain());
  if (!resp->success()) co_return fail("downloading the package: HTTP {}", resp->status);
  // A response can succeed and still differ from its declared length, so the body's size is
  // compared once more before the download is reported as finished.
  if (*length && **length != resp->body.size())
    co_return fail("downloading the package: {} of {} bytes arrived", resp->body.size(), **length);
  // "Finished" is the end of a whole download; the signature check and the install follow it,
  // and a failure there is returned as text like any other.
  if (on_progress) on_progress({Progress::Kind::Finished, std::nullopt, 0});
  // A view of the response body without a copy, so `resp` must stay alive and unchanged until the
  // install has read it.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(resp->body.data()), resp->body.size());
  auto comment = verify_signature(release.signature, bytes, *key);
  if (!comment) co_return std::unexpected(comment.error());
  // Reached only with a verified signature, so the comment's version and platform are the signer's
  // words. They are compared with the offer and the running version before anything is unpacked.
  auto signed_release = parse_trusted_comment(*comment);
  if (!signed_release) co_return fail("the package is refused: {}", signed_release.error().chain());
  if (auto ok = check_signed_release(*signed_release, release.version, current_version); !ok)
    co_return std::unexpected(ok.error());
  // The same bytes that were verified are unpacked from memory, with no file in between that could
  // change.
  co_return install_package(bytes, install_dir, program_name);
}

}  // namespace vorlan::updater
