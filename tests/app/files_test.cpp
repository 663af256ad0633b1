// The host's file receiver: settings, offer checks, chunk handling, the answers the viewer gets,
// what lands on disk (and what never does), and a real transfer over a loopback data channel.

#include "app/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <map>

#include "platform/log/log.h"
#include "tests/support/files_harness.h"
#include "tests/support/paths.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::log::ScopedCapture;
using test::answer_text;
using test::RecordingFilesChannel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Msg = FileControlMessage;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminating NUL, so bytes("") is an empty vector.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Repeatable pseudo-random content: the state steps modulo 2^32 and the top byte is taken, since
// the low bits of such a generator repeat after short cycles. The same seed gives the same bytes,
// and a shorter pattern is a prefix of a longer one. With the default seed 7 the first state is 7
// * 1664525 + 1013904223 = 1025555898, whose top byte is 61.
Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Builds an id from a small number so that a test can name the same transfer again. The cast keeps
// the low eight bits, so numbers from 0 to 255 give distinct ids, while 1 and 257 would give the
// same one.
TransferId tid(int n) {
  TransferId id;
  id.bytes.fill(static_cast<std::uint8_t>(n));
  id.bytes[6] = 0x40;
  return id;
}

std::string sha_of(const Bytes& b) { return to_hex(Sha256::of(b)); }

// Reads byte for byte, whitespace and line ends included. A file that cannot be opened comes back
// as an empty string, the same as an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces a file that already exists. The stream is flushed and closed on return, so the content
// can be read back at once.
void write_all(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// What a folder holds: regular files with their content, links as "-> target", folders as "/".
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error_code overload a folder that does not exist yields the end iterator, hence an
  // empty map rather than an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(dir).string();
    // Links have to be tested first: is_directory() follows them, so a link to a folder would be
    // listed as a folder and one to a file by the file's content.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = read_all(it->path());
  }
  return out;
}

// Sets one environment variable for the length of a scope, or removes it when value is null, and
// then puts back what was there, including its absence. Objects for the same name may nest,
// because destructors run in reverse order. The environment belongs to the whole process, so the
// change is seen by other threads too.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change because the pointer from getenv() may stop being
    // valid once the variable is set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One session's file task over a recording channel, fed by the test.
class Session {
 public:
  // Starts the task with the receiving end of the queue and keeps the sender here. The recording
  // channel has a default initializer, so it exists before this body runs and is shared by the
  // task and the test.
  Session(rt::Runtime& runtime, std::shared_ptr<FileReceiver> receiver, std::shared_ptr<PendingTransfers> pending) {
    auto [tx, rx] = rt::unbounded_channel<FileEvent>();
    tx_ = std::move(tx);
    task_ = rt::spawn(runtime.executor(), "files",
                      FileReceiver::run(std::move(receiver), std::move(rx), std::move(pending), channel, runtime.blocking_pool()));
  }
  // Joins the task before the object goes away, so a session that lives inside a test body is
  // finished by the time the runtime is shut down.
  ~Session() { end(); }

  // An ASSERT in a helper leaves the helper, not the test. It fails if the queue no longer takes
  // events, for example because the task has already returned.
  void control(Msg m) { ASSERT_EQ(tx_.try_send(FileEvent{FileEvent::Control{std::move(m)}}), rt::TrySend::Ok); }
  // Size and digest are passed separately from any content, so a test can announce something other
  // than what it then sends. The overload below derives both from the real bytes.
  void offer(int id, std::string name, std::uint64_t size, std::string sha) {
    control(Msg{Msg::Offer{tid(id), std::move(name), size, std::move(sha)}});
  }
  void offer(int id, std::string name, const Bytes& content) { offer(id, std::move(name), content.size(), sha_of(content)); }
  // Queues a frame as it stands, without the encoder, which is how tests deliver frames that are
  // too long or too short to decode.
  void raw(Bytes frame) {
    auto shared = std::make_shared<const Bytes>(std::move(frame));
    ASSERT_EQ(tx_.try_send(FileEvent{FileEvent::Chunk{shared}}), rt::TrySend::Ok);
  }
  void chunk(int id, std::uint64_t offset, const Bytes& payload) { raw(encode_file_chunk(tid(id), offset, payload)); }
  // Cuts the content into chunks of at most kMaxFileChunkPayload bytes at consecutive offsets; one
  // byte more than that goes as a full chunk and a one-byte chunk. Empty content sends no chunk,
  // so an empty file is just an offer followed by a complete.
  void send(int id, const Bytes& content) {
    for (std::size_t off = 0; off < content.size(); off += kMaxFileChunkPayload) {
      auto n = std::min<std::size_t>(kMaxFileChunkPayload, content.size() - off);
      chunk(id, off, Bytes(content.begin() + off, content.begin() + off + n));
    }
  }
  void complete(int id) { control(Msg{Msg::Complete{tid(id)}}); }

  // The answers so far, after every event sent before has been handled: a complete for an id
  // nobody uses always gets an answer, and events are handled in order.
  std::vector<std::string> answers() {
    // Reserved for synchronising: answers for this id are filtered out, so a test that used
    // tid(238) for a transfer would not see its answers.
    static const TransferId kSync = tid(0xEE);
    control(Msg{Msg::Complete{kSync}});
    ++syncs_;
    std::vector<std::string> out;
    bool synced = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!synced && std::chrono::steady_clock::now() < deadline) {
      std::size_t seen = 0;
      // The recording grows over the session's life, so the list is rebuilt on every pass and the
      // result holds all answers since the session began, not those since the previous call. That
      // is why later expectations repeat the earlier "accept".
      out.clear();
      for (const auto& m : channel->controls()) {
        if (m.transfer_id() == kSync) {
          ++seen;
          continue;
        }
        out.push_back(answer_text(m));
      }
      synced = seen >= syncs_;
      // Waits for one more message than is recorded now. The sync answer may arrive between the
      // loop above and this size being read; the 100 ms limit then ends the wait and the next pass
      // finds it.
      if (!synced) channel->wait_controls(channel->controls().size() + 1, 100ms);
    }
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(synced) << "the file task did not answer in time";
    return out;
  }

  // Abandons the task at its current wait, as a runtime that stops does.
  void abort() {
    // The join makes sure the task's state has been torn down before the caller looks at the
    // folder. Resetting the sender afterwards turns the end() in the destructor into a no-op.
    task_.abort();
    EXPECT_TRUE(task_.join_for(10s));
    tx_.reset();
  }

  // Ends the session the way a closed peer does (every sender dropped) and waits for the task.
  void end() {
    // A missing sender means the session was already ended or aborted, so a test may call end()
    // itself and still let the destructor run.
    if (!tx_) return;
    tx_.reset();
    EXPECT_TRUE(task_.join_for(10s));
  }

  // Public so that tests can install on_control or read the recorded messages. It must stay a
  // default-initialized member, as the constructor body hands it to the task.
  std::shared_ptr<RecordingFilesChannel> channel = std::make_shared<RecordingFilesChannel>();

 private:
  rt::Sender<FileEvent> tx_;
  rt::TaskHandle task_;
  // How many sync completes have been sent so far. The recording keeps the old sync answers, so
  // answers() must see this many of them, not just one, before it can trust that the latest events
  // were handled.
  std::size_t syncs_ = 0;
};

// Gives each test its own temporary folder, a receiver that accepts offers and a runtime. tmp has
// to be declared before dir and outside, which are initialized from it.
class FileReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just the outside folder is made here; the incoming one is left to FileReceiver::create,
    // which makes it.
    fs::create_directories(outside);
    auto r = FileReceiver::create(dir, true);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    receiver = *r;
  }
  void TearDown() override { runtime.shutdown(); }

  // Sessions made here have their own queue and channel but share one receiver and one table of
  // pending transfers, as the tests with two sessions at once require.
  std::unique_ptr<Session> session() { return std::make_unique<Session>(runtime, receiver, pending); }

  test::TempDir tmp;
  fs::path dir = tmp.path() / "in";
  fs::path outside = tmp.path() / "outside";
  rt::Runtime runtime{2, 2};
  std::shared_ptr<FileReceiver> receiver;
  std::shared_ptr<PendingTransfers> pending = std::make_shared<PendingTransfers>();
};

// --- settings ---

TEST(FileReceiverSettings, FromTheEnvironment) {
  test::TempDir tmp;
  // Points the home folder into the temporary folder so that the default download folder is
  // created there and not in the real home. XDG_DOWNLOAD_DIR is removed because a value inherited
  // from the machine would win over the cases below.
  ScopedEnv home("HOME", tmp.path().c_str());
  ScopedEnv xdg("XDG_DOWNLOAD_DIR", nullptr);
  // The path is a temporary, which is fine because setenv() copies the string before the full
  // expression ends.
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str());

  // An absent optional means that the variable is unset or the file does not exist, which differs
  // from an empty string.
  struct Case {
    std::optional<std::string> incoming;
    std::optional<std::string> auto_accept;
    std::optional<std::string> user_dirs;  // content of user-dirs.dirs
    fs::path want_dir;
    bool want_auto;
  };
  const fs::path t = tmp.path();
  // An explicit VORLAN_INCOMING_DIR is used as it is; otherwise "vorlan" is appended to the
  // download folder. A relative entry in user-dirs.dirs is ignored, so that case falls back to
  // $HOME/Downloads. Acceptance is switched off by "0" and by "false" in mixed case, while "no"
  // and the empty string leave it on.
  const std::vector<Case> cases = {
      {{}, {}, {}, t / "Downloads" / "vorlan", true},
      {{}, "0", "XDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n", t / "İndirilenler" / "vorlan", false},
      {{}, "false", "# comment\nXDG_DOWNLOAD_DIR=\"relative\"\n", t / "Downloads" / "vorlan", false},
      {(t / "gelen").string(), "FaLsE", {}, t / "gelen", false},
      {(t / "gelen2").string(), "1", {}, t / "gelen2", true},
      {(t / "gelen3").string(), "no", {}, t / "gelen3", true},
      {(t / "gelen4").string(), "", {}, t / "gelen4", true},
  };
  // Takes the optional by reference because the pointer it returns points into the caller's
  // string; a by-value parameter would be gone before ScopedEnv could copy the text.
  auto c_str = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_dir.string());
    // Removes the configuration of the previous case, which would otherwise decide the folder of a
    // case that has none.
    fs::remove_all(t / "cfg");
    if (c.user_dirs) {
      fs::create_directories(t / "cfg");
      write_all(t / "cfg" / "user-dirs.dirs", *c.user_dirs);
    }
    ScopedEnv in("VORLAN_INCOMING_DIR", c_str(c.incoming));
    ScopedEnv aa("VORLAN_FILE_AUTO_ACCEPT", c_str(c.auto_accept));
    // A fresh capture per case, so exactly one start-up record is expected below whatever earlier
    // cases logged.
    ScopedCapture cap;
    auto r = FileReceiver::create();
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ((*r)->incoming_dir(), c.want_dir);
    EXPECT_EQ((*r)->auto_accept(), c.want_auto);
    EXPECT_TRUE(fs::is_directory(c.want_dir));
    auto recs = cap->with_message("[vorlan-files] FileReceiver hazır");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("incoming_dir"), c.want_dir.string());
    EXPECT_EQ(recs[0].field("auto_accept"), c.want_auto ? "true" : "false");
    EXPECT_EQ(recs[0].field("max_parallel"), "3");
  }

  // The download folder itself, when user-dirs.dirs names an absolute one.
  fs::create_directories(t / "cfg");
  write_all(t / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/indirilen\"\n");
  auto d = user_downloads_dir();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "/srv/indirilen");
  // The variable wins although user-dirs.dirs still names another folder. This object is destroyed
  // before xdg, so the variable is first removed again and then given the value it had before the
  // test.
  ScopedEnv env_dir("XDG_DOWNLOAD_DIR", (t / "env-dl").c_str());
  EXPECT_EQ(*user_downloads_dir(), t / "env-dl");
}

TEST(FileReceiverSettings, AFolderThatCannotBeMadeFailsConstruction) {
  test::TempDir tmp;
  // A regular file stands where a parent folder is needed, so creating the folder fails with
  // ENOTDIR, which is 20 on Linux. display() carries the outer message alone, while chain() also
  // includes the system's cause.
  write_all(tmp.path() / "file", "x");
  auto r = FileReceiver::create(tmp.path() / "file" / "in", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "klasör oluşturulamadı: \"" + (tmp.path() / "file" / "in").string() + "\"");
  EXPECT_THAT(r.error().chain(), HasSubstr("(os error 20)"));
}

// --- the checks of an offer ---

TEST(FileNames, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The order of the rules shows in names that break two of them: "../x" is reported for its dots,
  // not its slash. A NUL counts as a separator. The control range includes U+0080 to U+009F style
  // characters, with U+0085 and U+009F refused and U+00A0 accepted. Device names are compared
  // without regard to case against the part before the first dot, so "Com1.tar.gz" is refused and
  // "file.con" passes.
  const Case cases[] = {
      {"", "boş"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "255 karakterden uzun"},
      {[] {
         std::string s;
         // Two bytes per letter in UTF-8: 128 letters make 256 bytes, one over the limit, which
         // shows that bytes are counted.
         for (int i = 0; i < 128; ++i) s += "ç";
         return s;
       }(),
       "255 karakterden uzun"},
      {"a..b", "'..' içeriyor"},
      {"..", "'..' içeriyor"},
      {"../x", "'..' içeriyor"},
      {"a/b", "path separator içeriyor"},
      {"/etc/passwd", "path separator içeriyor"},
      {"a\\b", "path separator içeriyor"},
      {"C:x", "path separator içeriyor"},
      {std::string("a\0b", 3), "path separator içeriyor"},
      {"a\tb", "kontrol karakter içeriyor"},
      {"a\nb", "kontrol karakter içeriyor"},
      {"a\x7f", "kontrol karakter içeriyor"},
      {"a\xc2\x85", "kontrol karakter içeriyor"},
      {"a\xc2\x9f", "kontrol karakter içeriyor"},
      {"a\xc2\xa0", ""},
      {"a\xff", "UTF-8 değil"},
      {"con.txt", "Windows reserved isim"},
      {"Com1.tar.gz", "Windows reserved isim"},
      {"lpt9", "Windows reserved isim"},
      {"NUL", "Windows reserved isim"},
      {"file.con", ""},
      {"COM0", ""},
      {".bashrc", ""},
      {"rapor 2024 (son).pdf", ""},
      {"çizim.png", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_filename(c.name);
    // The error is read just when there is one: a streamed message is evaluated on failure alone,
    // and the other branch compares the word "accepted" if a bad name got through.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().display(), c.error) << c.name;
  }
}

TEST(FileDigests, HexRules) {
  const std::string good = sha_of(bytes("abc"));
  // The standard SHA-256 test vector for "abc"; it also pins the hex output to lower case, while
  // decoding takes both cases.
  EXPECT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*decode_sha256_hex(upper), *decode_sha256_hex(good));
  EXPECT_EQ(to_hex(*decode_sha256_hex(good)), good);

  struct Case {
    std::string text;
    std::string error;
  };
  // Length is checked first, then the digits pair by pair, and the error quotes the offending
  // pair. "+f" and " 1" are here because lenient number parsers such as strtol accept a sign or
  // leading space; both characters of a pair must be hex digits.
  const Case cases[] = {
      {good.substr(0, 63), "64 hex karakter olmalı, 63 geldi"},
      {good + "0", "64 hex karakter olmalı, 65 geldi"},
      {"", "64 hex karakter olmalı, 0 geldi"},
      {"zz" + good.substr(2), "geçersiz hex: zz"},
      {good.substr(0, 10) + "+f" + good.substr(12), "geçersiz hex: +f"},
      {good.substr(0, 62) + " 1", "geçersiz hex:  1"},
  };
  for (const auto& c : cases) {
    auto r = decode_sha256_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// --- transfers ---

TEST_F(FileReceiverTest, FilesOfEverySizeArriveWhole) {
  // The sizes sit on the chunk boundaries: no chunk, a tiny one, exactly one full chunk, a full
  // one plus one byte, and a file of 1048583 bytes that needs many.
  const std::size_t sizes[] = {0, 1, kMaxFileChunkPayload, kMaxFileChunkPayload + 1, 1048576 + 7};
  auto s = session();
  int id = 1;
  std::map<std::string, std::string> want;
  for (auto size : sizes) {
    auto content = pattern(size, static_cast<std::uint8_t>(id));
    std::string name = fmt::format("f{}.bin", size);
    // The whole batch is queued without waiting for answers. Events are handled in order, so each
    // transfer completes before the next offer is looked at and the limit on parallel transfers is
    // not reached.
    s->offer(id, name, content);
    s->send(id, content);
    s->complete(id);
    want[name] = std::string(content.begin(), content.end());
    ++id;
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    expected.push_back("accept");
    expected.push_back("done");
  }
  EXPECT_EQ(s->answers(), expected);
  EXPECT_EQ(listing(dir), want);  // nothing else: no part file, no placeholder
  EXPECT_EQ(receiver->active_count(), 0u);
}

TEST_F(FileReceiverTest, UnverifiedContentNeverSitsUnderTheFinalName) {
  ScopedCapture cap;
  auto s = session();
  auto content = pattern(100000);
  s->offer(1, "a.txt", content);
  s->chunk(1, 0, Bytes(content.begin(), content.begin() + 60000));
  // Besides checking the answer, this waits until the chunk has been handled, so the listing below
  // shows a settled state with 60000 of 100000 bytes received.
  EXPECT_EQ(s->answers(), std::vector<std::string>{"accept"});

  // While it runs: the name is held by an empty file, the bytes go to one hidden part file.
  auto during = listing(dir);
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during["a.txt"], "");
  auto part = std::find_if(during.begin(), during.end(), [](auto& e) { return e.first.ends_with(".part"); });
  ASSERT_NE(part, during.end());
  EXPECT_TRUE(part->first.starts_with("."));
  auto accepted = cap->with_message("[vorlan-files] transfer accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].field("path"), (dir / "a.txt").string());
  EXPECT_EQ(accepted[0].field("size"), "100000");

  s->chunk(1, 60000, Bytes(content.begin() + 60000, content.end()));
  s->complete(1);
  EXPECT_EQ(s->answers(), (std::vector<std::string>{"accept", "done"}));
  EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"a.txt", std::string(content.begin(), content.end())}}));
  auto done = cap->with_message("[vorlan-files] transfer complete SHA256 match");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("filename"), "a.txt");
  EXPECT_EQ(done[0].field("size"), "100000");
  EXPECT_TRUE(done[0].field("elapsed_ms").has_value());
}

// Offers a hostile viewer might make. Each gets its answer, and nothing is written anywhere
// but the incoming folder.
TEST(FileReceiverHostile, EachOfferGetsItsAnswerAndNothingLandsOutside) {
  struct Step {
    std::function<void(Session&)> run;
  };
  // The steps run later, against a session that does not exist yet, so the lambdas capture their
  // arguments by copy.
  auto offer = [](int id, std::string name, Bytes content) {
    return Step{[=](Session& s) { s.offer(id, name, content); }};
  };
  auto offer_lie = [](int id, std::string name, std::uint64_t size, std::string sha) {
    return Step{[=](Session& s) { s.offer(id, name, size, sha); }};
  };
  auto chunk = [](int id, std::uint64_t offset, Bytes payload) { return Step{[=](Session& s) { s.chunk(id, offset, payload); }}; };
  auto raw = [](Bytes frame) { return Step{[=](Session& s) { s.raw(frame); }}; };
  auto complete = [](int id) { return Step{[=](Session& s) { s.complete(id); }}; };
  const Bytes hello = bytes("hello");
  const Bytes k1000 = pattern(1000);
  const Bytes k999(k1000.begin(), k1000.end() - 1);
  // A frame that is n bytes long in total, header included, with a proper header for transfer 1 at
  // offset 0. Its length is thus the one thing that can get it dropped.
  auto over = [](std::size_t n) {
    Bytes f = encode_file_chunk(tid(1), 0, Bytes(n - kFileChunkHeaderLen, 'x'));
    return f;
  };

  struct Case {
    std::string title;
    std::function<void(const fs::path& dir, const fs::path& outside)> setup;
    // In the case with a fourth transfer, the second offer of id 1 is answered with "too many
    // transfers", not "already in use": the limit of three is checked before the id. After three
    // completes the same offer 4 is accepted.
    std::vector<Step> steps;
    // The complete list, so silence is checked too. Chunks for an unknown id and frames that are
    // too long or too short get no answer, and the latter leave a running transfer intact. After a
    // size or offset error the transfer is gone, which is why the following complete gets "unknown
    // transfer".
    std::vector<std::string> answers;
    // Link targets are blanked before the comparison. The name "." passes the name checks but is
    // taken by the folder itself, so that file ends up as "_1.".
    std::map<std::string, std::string> folder;  // the incoming folder afterwards
  };
  const auto none = [](const fs::path&, const fs::path&) {};
  const std::string bad_name = "reject: invalid filename: ";
  const std::vector<Case> cases = {
      {"parent traversal", none, {offer(1, "../evil.txt", hello)}, {bad_name + "'..' içeriyor"}, {}},
      {"deep traversal", none, {offer(1, "../../outside/evil.txt", hello)}, {bad_name + "'..' içeriyor"}, {}},
      {"absolute path", none, {offer(1, "/tmp/evil.txt", hello)}, {bad_name + "path separator içeriyor"}, {}},
      {"sub folder", none, {offer(1, "sub/evil.txt", hello)}, {bad_name + "path separator içeriyor"}, {}},
      {"backslash path", none, {offer(1, "x\\evil.txt", hello)}, {bad_name + "path separator içeriyor"}, {}},
      {"drive letter", none, {offer(1, "C:evil.txt", hello)}, {bad_name + "path separator içeriyor"}, {}},
      {"embedded NUL", none, {offer(1, std::string("ok.txt\0.sh", 10), hello)}, {bad_name + "path separator içeriyor"}, {}},
      {"line break", none, {offer(1, "a\nb.txt", hello)}, {bad_name + "kontrol karakter içeriyor"}, {}},
      {"escape sequence", none, {offer(1, "\x1b[31mred.txt", hello)}, {bad_name + "kontrol karakter içeriyor"}, {}},
      {"over-long name", none, {offer(1, std::string(300, 'a'), hello)}, {bad_name + "255 karakterden uzun"}, {}},
      {"empty name", none, {offer(1, "", hello)}, {bad_name + "boş"}, {}},
      {"reserved device name", none, {offer(1, "aux.txt", hello)}, {bad_name + "Windows reserved isim"}, {}},
      {"the folder itself", none, {offer(1, ".", hello), chunk(1, 0, hello), complete(1)}, {"accept", "done"}, {{"_1.", "hello"}}},
      {"short digest", none, {offer_lie(1, "a.txt", 5, sha_of(hello).substr(1))}, {"reject: invalid sha256: 64 hex karakter olmalı, 63 geldi"}, {}},
      {"digest not hex", none, {offer_lie(1, "a.txt", 5, "zz" + sha_of(hello).substr(2))}, {"reject: invalid sha256: geçersiz hex: zz"}, {}},
      {"more bytes than announced in one chunk",
       none,
       {offer_lie(1, "a.txt", 4, sha_of(hello)), chunk(1, 0, hello), complete(1)},
       {"accept", "error: size mismatch: beklenen 4 yazılan 5", "error: unknown transfer"},
       {}},
      {"more bytes than announced after the last chunk",
       none,
       {offer(1, "a.txt", k1000), chunk(1, 0, k1000), chunk(1, 1000, {'!'}), complete(1)},
       {"accept", "error: size mismatch: beklenen 1000 yazılan 1001", "error: unknown transfer"},
       {}},
      {"fewer bytes than announced", none, {offer(1, "a.txt", k1000), chunk(1, 0, k999), complete(1)},
       {"accept", "error: size mismatch: beklenen 1000 yazılan 999"}, {}},
      {"content that does not match the digest", none,
       {offer_lie(1, "a.txt", 5, sha_of(bytes("HELLO"))), chunk(1, 0, hello), complete(1)},
       {"accept", "error: SHA256 mismatch"}, {}},
      {"an id already running", none,
       {offer(1, "a.txt", hello), offer(1, "b.txt", hello), chunk(1, 0, hello), complete(1)},
       {"accept", "reject: transfer_id already in use", "done"}, {{"a.txt", "hello"}}},
      {"a chunk ahead of its place", none,
       {offer(1, "a.txt", k1000), chunk(1, 10, k999), chunk(1, 0, k1000), complete(1)},
       {"accept", "error: offset mismatch: beklenen 0 geldi 10", "error: unknown transfer"}, {}},
      {"a chunk sent twice", none,
       {offer(1, "a.txt", k1000), chunk(1, 0, k999), chunk(1, 0, k999), complete(1)},
       {"accept", "error: offset mismatch: beklenen 999 geldi 0", "error: unknown transfer"}, {}},
      {"chunks for an unknown id", none, {chunk(9, 0, hello), complete(9)}, {"error: unknown transfer"}, {}},
      {"a chunk over 65536 bytes and one too short to read", none,
       {offer(1, "a.txt", hello), raw(over(kMaxFileChunkLen + 1)), raw(Bytes(23, 1)), chunk(1, 0, hello), complete(1)},
       {"accept", "done"}, {{"a.txt", "hello"}}},
      {"a fourth parallel transfer", none,
       {offer(1, "1.txt", {}), offer(2, "2.txt", {}), offer(3, "3.txt", {}), offer(4, "4.txt", {}),
        offer(1, "dup.txt", {}), complete(1), complete(2), complete(3), offer(4, "4.txt", {}), complete(4)},
       {"accept", "accept", "accept", "reject: too many transfers", "reject: too many transfers", "done", "done",
        "done", "accept", "done"},
       {{"1.txt", ""}, {"2.txt", ""}, {"3.txt", ""}, {"4.txt", ""}}},
      {"a link planted under the offered name",
       [](const fs::path& dir, const fs::path& outside) {
         // Opening the offered name for writing would follow the link and overwrite this file. The
         // receiver must treat the name as taken and write a_1.txt instead. The dangling link in
         // the next case checks the same where a plain existence test, which follows links, would
         // call the name free.
         write_all(outside / "target.txt", "original");
         fs::create_symlink(outside / "target.txt", dir / "a.txt");
       },
       {offer(1, "a.txt", hello), chunk(1, 0, hello), complete(1)},
       {"accept", "done"},
       {{"a.txt", "-> "}, {"a_1.txt", "hello"}}},
      {"a dangling link planted under the offered name",
       [](const fs::path& dir, const fs::path& outside) { fs::create_symlink(outside / "new.txt", dir / "b.txt"); },
       {offer(1, "b.txt", hello), chunk(1, 0, hello), complete(1)},
       {"accept", "done"},
       {{"b.txt", "-> "}, {"b_1.txt", "hello"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "in", outside = tmp.path() / "outside";
    // Made by hand here, because setup may plant links in it before the receiver exists.
    fs::create_directories(dir);
    fs::create_directories(outside);
    c.setup(dir, outside);
    // Taken after setup, which may itself have put a file outside.
    auto outside_before = listing(outside);
    rt::Runtime runtime{2, 2};
    auto receiver = *FileReceiver::create(dir, true);
    {
      Session s(runtime, receiver, std::make_shared<PendingTransfers>());
      for (const auto& step : c.steps) step.run(s);
      EXPECT_EQ(s.answers(), c.answers);
      auto folder = listing(dir);
      for (auto& [name, content] : folder)
        if (content.starts_with("-> ")) content = "-> ";  // links are named, not followed
      EXPECT_EQ(folder, c.folder);
    }
    EXPECT_EQ(listing(outside), outside_before);
    // Catches files written beside the two folders. The 2 stands for the entries "in" and
    // "outside" themselves: with one received file and nothing outside, the total is 1 + 0 + 2 =
    // 3.
    EXPECT_EQ(listing(tmp.path()).size(), listing(dir).size() + listing(outside).size() + 2);
    runtime.shutdown();
  }
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST_F(FileReceiverTest, ANameInUseGetsTheNextFreeNumber) {
  struct Case {
    std::vector<std::string> existing;
    std::string offered;
    std::string written;
  };
  // The number goes before the last extension; ".bashrc" counts as extension without a stem. With
  // 251 letters plus ".txt" the name is 255 bytes, so "_1" costs two letters: 249 + 2 + 4 = 255.
  // With 125 two-byte letters, 250 + 2 + 4 is one byte too many, and a whole letter goes: 248 + 2
  // + 4 = 254. In the last case the one-letter stem cannot give way, so the number is put at the
  // end of the whole name: 2 + 251 + 2 = 255.
  const Case cases[] = {
      {{"a.txt"}, "a.txt", "a_1.txt"},
      {{"a.txt", "a_1.txt"}, "a.txt", "a_2.txt"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar_1.gz"},
      {{"README"}, "README", "README_1"},
      {{".bashrc"}, ".bashrc", "_1.bashrc"},
      // At the 255-byte limit the stem gives way, at a character boundary.
      {{std::string(251, 'a') + ".txt"}, std::string(251, 'a') + ".txt", std::string(249, 'a') + "_1.txt"},
      {{repeat("\u00e9", 125) + ".txt"}, repeat("\u00e9", 125) + ".txt", repeat("\u00e9", 124) + "_1.txt"},
      {{"a." + std::string(252, 'b')}, "a." + std::string(252, 'b'), "a." + std::string(251, 'b') + "_1"},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& e : c.existing) write_all(dir / e, "old");
    auto s = session();
    s->offer(id, c.offered, bytes("new"));
    s->chunk(id, 0, bytes("new"));
    s->complete(id);
    EXPECT_EQ(s->answers(), (std::vector<std::string>{"accept", "done"}));
    EXPECT_EQ(read_all(dir / c.written), "new");
    for (const auto& e : c.existing) EXPECT_EQ(read_all(dir / e), "old");
    ++id;
  }

  // Two offers of one name while the first still runs: the first holds the name already.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto s = session();
  s->offer(20, "same.txt", bytes("first"));
  s->offer(21, "same.txt", bytes("second"));
  // The second transfer finishes first, yet the names stay as assigned when the offers were
  // accepted.
  s->chunk(21, 0, bytes("second"));
  s->complete(21);
  s->chunk(20, 0, bytes("first"));
  s->complete(20);
  EXPECT_EQ(s->answers(), (std::vector<std::string>{"accept", "accept", "done", "done"}));
  EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"same.txt", "first"}, {"same_1.txt", "second"}}));
}

TEST_F(FileReceiverTest, WithAutomaticAcceptanceOffEveryOfferIsRefusedFirst) {
  auto r = FileReceiver::create(dir, false);
  ASSERT_TRUE(r.has_value());
  ScopedCapture cap;
  Session s(runtime, *r, pending);
  // A bad name gets the same answer as a good one, and the zero count below for the name warning
  // shows that the name was not even examined.
  s.offer(1, "../bad", bytes("x"));
  s.offer(2, "good.txt", bytes("x"));
  EXPECT_EQ(s.answers(), (std::vector<std::string>{"reject: auto-accept disabled", "reject: auto-accept disabled"}));
  EXPECT_EQ(cap->count("auto-accept kapalı, reddediliyor"), 2u);
  EXPECT_EQ(cap->count("filename reddedildi"), 0u);
  EXPECT_TRUE(listing(dir).empty());
}

TEST_F(FileReceiverTest, TheLogTellsWhatHappened) {
  ScopedCapture cap;
  auto s = session();
  s->offer(1, "../x", bytes("x"));
  // A well-formed digest that does not belong to the content, so the offer is accepted. This
  // transfer ends at the wrong offset below; id 3 repeats the setup to get as far as the digest
  // comparison.
  s->offer(2, "a.txt", 1, std::string(64, '0'));
  s->raw(Bytes(kMaxFileChunkLen + 1));
  s->raw(Bytes(23));
  s->chunk(7, 0, bytes("x"));
  s->chunk(2, 1, bytes("x"));
  s->offer(3, "b.txt", 1, std::string(64, '0'));
  s->chunk(3, 0, bytes("x"));
  s->complete(3);
  s->control(Msg{Msg::Accept{tid(8)}});
  (void)s->answers();

  auto name = cap->with_message("filename reddedildi");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0].level, platform::log::Level::Warn);
  EXPECT_EQ(name[0].field("filename"), "../x");
  EXPECT_EQ(name[0].field("error"), "'..' içeriyor");
  // at(0) throws if the record is missing, which fails the test instead of reading past the end of
  // an empty list.
  EXPECT_EQ(cap->with_message("chunk çok büyük, drop").at(0).field("size"), "65537");
  EXPECT_EQ(cap->with_message("chunk decode hatası").at(0).field("error"), "chunk çok kısa: min 24 byte, got 23");
  auto unknown = cap->with_message("chunk geldi ama aktif transfer yok, drop");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, platform::log::Level::Debug);
  EXPECT_EQ(unknown[0].field("id"), tid(7).to_string());
  auto offset = cap->with_message("chunk offset");
  ASSERT_EQ(offset.size(), 1u);
  EXPECT_EQ(offset[0].field("expected"), "0");
  EXPECT_EQ(offset[0].field("got"), "1");
  auto mismatch = cap->with_message("[vorlan-files] SHA256 mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("expected"), std::string(64, '0'));
  EXPECT_EQ(mismatch[0].field("computed"), sha_of(bytes("x")));
  auto stray = cap->with_message("beklenmedik control mesajı, ignore");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0].field("msg"), "Accept { transfer_id: " + tid(8).to_string() + " }");
}

TEST_F(FileReceiverTest, ASessionThatEndsMidTransferLeavesNothingBehind) {
  ScopedCapture cap;
  // Three sessions each break off in the middle of a transfer (the last one's task is
  // abandoned rather than ended)...
  for (int i = 1; i <= 3; ++i) {
    auto s = session();
    s->offer(i, "big.bin", 1000, std::string(64, 'a'));
    s->chunk(i, 0, pattern(400));
    // The sync guarantees that the chunk was handled before the session breaks off, so the
    // "received" field is exactly 400.
    EXPECT_EQ(s->answers(), std::vector<std::string>{"accept"});
    EXPECT_EQ(receiver->active_count(), 1u);
    if (i < 3)
      s->end();
    else
      s->abort();
    // Both ways of ending join the task, so clean-up must be complete here. An aborted task does
    // not run on past its wait, so the clean-up may not depend on the normal end of its loop.
    EXPECT_EQ(receiver->active_count(), 0u);
    EXPECT_TRUE(listing(dir).empty());
  }
  auto dropped = cap->with_message("[vorlan-files] oturum bitti, yarım transfer silindi");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].field("received"), "400");
  EXPECT_EQ(dropped[0].field("size"), "1000");

  // ...and the next viewer can still send files.
  auto s = session();
  // Three sessions broke off, and three is the parallel limit: had their slots not been given
  // back, this offer would be refused with "too many transfers".
  s->offer(4, "next.txt", bytes("ok"));
  s->chunk(4, 0, bytes("ok"));
  s->complete(4);
  EXPECT_EQ(s->answers(), (std::vector<std::string>{"accept", "done"}));
}

TEST_F(FileReceiverTest, ASessionCannotTouchAnotherSessionsTransfer) {
  auto a = session();
  auto b = session();
  a->offer(1, "a.txt", bytes("mine"));
  // Two sessions are two tasks with no order between them. Waiting for this answer ensures that
  // transfer 1 is registered before the other session tries its id.
  EXPECT_EQ(a->answers(), std::vector<std::string>{"accept"});
  // This chunk has the right offset and the right length, so nothing but ownership keeps it out of
  // the file. It is dropped without an answer; the offer shows that ids are unique across the
  // receiver, not per session.
  b->chunk(1, 0, bytes("evil"));
  b->complete(1);
  b->offer(1, "x.txt", bytes("evil"));
  EXPECT_EQ(b->answers(), (std::vector<std::string>{"error: unknown transfer", "reject: transfer_id already in use"}));
  a->chunk(1, 0, bytes("mine"));
  a->complete(1);
  EXPECT_EQ(a->answers(), (std::vector<std::string>{"accept", "done"}));
  EXPECT_EQ(listing(dir), (std::map<std::string, std::string>{{"a.txt", "mine"}}));
}

TEST_F(FileReceiverTest, DiskFailuresAnswerTheViewerAndDeleteTheFile) {
  ScopedCapture cap;
  // A write that the system refuses (the file-size limit of this process).
  auto s = session();
  auto content = pattern(300000);
  s->offer(1, "big.bin", content);
  EXPECT_EQ(s->answers(), std::vector<std::string>{"accept"});
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with EFBIG (27) instead, and the receiver sees an ordinary error.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be restored without
  // privileges.
  limit.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  s->send(1, content);
  // The writes happen in the task, so the answers must be collected before the limit is raised
  // again. The checks come after the restore, because the limit and the signal handler apply to
  // the whole process.
  auto answers = s->answers();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(answers, (std::vector<std::string>{"accept", "error: disk write: File too large (os error 27)"}));
  EXPECT_EQ(cap->count("chunk yazım hatası"), 1u);
  EXPECT_TRUE(listing(dir).empty());

  // A folder that has gone away: the file cannot be created.
  fs::remove_all(dir);
  // The receiver does not recreate its folder for an offer, so this one is refused with ENOENT.
  // back() skips the answers of the first transfer, which are still in the list.
  s->offer(2, "a.txt", bytes("x"));
  EXPECT_EQ(s->answers().back(), "reject: cannot create file: No such file or directory (os error 2)");
  auto open = cap->with_message("dosya açılamadı");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].field("path"), (dir / "a.txt").string());
  EXPECT_EQ(receiver->active_count(), 0u);
}

// An offer the incoming folder's disk has no room for is refused before anything is created,
// not accepted to fail (or fill the disk) half-way.
TEST_F(FileReceiverTest, AnOfferLargerThanTheFreeSpaceIsRefused) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. The cast
  // makes the multiplication 64 bits wide.
  const std::uint64_t free_bytes = std::uint64_t(st.f_bavail) * st.f_frsize;
  auto s = session();
  // The extra 1 GiB keeps the offer too large even if other programs free some space meanwhile.
  // The digest merely has to be valid hex, since no content follows.
  s->offer(1, "huge.bin", free_bytes + (std::uint64_t{1} << 30), std::string(64, 'a'));
  s->offer(2, "just-over.bin", free_bytes, std::string(64, 'a'));  // no room left for the margin
  // Left unfinished on purpose: it is the one active transfer counted below and again at the end
  // of the test.
  s->offer(3, "small.bin", pattern(10));
  EXPECT_EQ(s->answers(), (std::vector<std::string>{"reject: cannot create file: No space left on device (os error 28)",
                                                    "reject: cannot create file: No space left on device (os error 28)",
                                                    "accept"}));
  const auto files = listing(dir);
  EXPECT_FALSE(files.contains("huge.bin"));
  EXPECT_FALSE(files.contains("just-over.bin"));
  EXPECT_EQ(receiver->active_count(), 1u);

  // Bytes promised to accepted, unfinished transfers are not free: offers that each fit alone
  // but not together are refused from the first that does not fit, in this session or another;
  // once the transfer ends (here: completed short), its bytes count no longer. Each offer takes
  // three fifths of the free space, so the disk may change a little under the test.
  const std::uint64_t share = free_bytes / 5 * 3;
  // The share passes if a little over 213 MiB is free, as three fifths of that is 128 MiB.
  ASSERT_GT(share, std::uint64_t{128} << 20) << "the test needs some free space in " << dir;
  const std::string no_room = "reject: cannot create file: No space left on device (os error 28)";
  // With 100 GiB free a share is 60 GiB: the first fits, and the second is refused because 40 GiB
  // remain unpromised, although not one byte has been written yet.
  s->offer(4, "first.bin", share, std::string(64, 'a'));
  s->offer(5, "second.bin", share, std::string(64, 'a'));
  EXPECT_EQ(s->answers(), (std::vector<std::string>{no_room, no_room, "accept", "accept", no_room}));
  auto other = session();
  // Refused in a session that has accepted nothing itself, so the promised bytes are counted in
  // the shared receiver.
  other->offer(6, "third.bin", share, std::string(64, 'a'));
  EXPECT_EQ(other->answers(), std::vector<std::string>{no_room});
  // Completing with no bytes received fails with a size mismatch, and that failure must release
  // the promised space for offer 7.
  s->complete(4);
  s->offer(7, "fourth.bin", share, std::string(64, 'a'));
  EXPECT_EQ(s->answers(), (std::vector<std::string>{no_room, no_room, "accept", "accept", no_room,
                                                    "error: size mismatch: beklenen " + std::to_string(share) + " yazılan 0",
                                                    "accept"}));
  EXPECT_EQ(receiver->active_count(), 2u);  // small.bin and fourth.bin
}

TEST_F(FileReceiverTest, AnswersForOutgoingTransfersGoToTheWaitingSender) {
  auto [tx, rx] = rt::oneshot<TransferAnswer>();
  // Registers a waiting sender for id 5 before the answer comes in; the oneshot's other end stands
  // in for the code that offered the file.
  pending->insert(tid(5), PendingTransfer{std::move(tx), std::nullopt});
  auto s = session();
  s->control(Msg{Msg::Reject{tid(5), "too many transfers"}});
  // A reject is passed on, not answered. The call also waits until the task has handled it, so the
  // answer should be ready below.
  EXPECT_TRUE(s->answers().empty());
  auto got = rx.blocking_recv(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, TransferAnswer("too many transfers"));
  // The entry is taken out when its answer is delivered.
  EXPECT_FALSE(pending->contains(tid(5)));
}

TEST_F(FileReceiverTest, AnAnswerThatCannotBeSentIsLoggedAndTheTaskGoesOn) {
  ScopedCapture cap;
  auto s = session();
  bool refuse = true;
  // Installed before the first event so that the task cannot answer ahead of it. It refuses
  // messages for id 1 alone; the sync answers must get through or answers() would time out.
  s->channel->on_control = [&refuse](const Msg& m) -> Status {
    if (refuse && m.transfer_id() == tid(1)) return platform::fail("files DC send_text başarısız: closed");
    return {};
  };
  s->offer(1, "../x", bytes("x"));
  s->offer(2, "ok.txt", bytes(""));
  s->complete(2);
  // The refused answer is absent from the list, and transfer 2 shows that the task went on after
  // the failed send.
  EXPECT_EQ(s->answers(), (std::vector<std::string>{"accept", "done"}));
  auto warn = cap->with_message("files response gönderilemedi");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), "files DC send_text başarısız: closed");
}

// --- over a real data channel ---

TEST_F(FileReceiverTest, FilesFromTheViewerOverALoopbackDataChannel) {
  test::FilesLoopback loop(runtime, receiver);
  ASSERT_TRUE(loop.ok()) << loop.error();
  const std::size_t sizes[] = {0, 1, kMaxFileChunkPayload, kMaxFileChunkPayload + 1, 3 * 1048576 + 5};
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    auto content = pattern(size, static_cast<std::uint8_t>(size));
    std::string name = fmt::format("v{}.bin", size);
    // Returns the viewer's final answer, so "done" means the file is in place and can be read back
    // right away.
    EXPECT_EQ(loop.viewer_send(name, content), "done");
    auto on_disk = read_all(dir / name);
    // Comparing digests keeps a failure message to two short strings instead of megabytes of
    // content.
    EXPECT_EQ(to_hex(Sha256::of(Bytes(on_disk.begin(), on_disk.end()))), sha_of(content));
  }
  EXPECT_EQ(loop.viewer_send("../escape.bin", bytes("x")), "reject: invalid filename: '..' içeriyor");
  EXPECT_TRUE(loop.close());
  // One file per size: the refused name left nothing behind, and neither did the transfers' part
  // files.
  EXPECT_EQ(listing(dir).size(), std::size(sizes));
}

}  // namespace
}  // namespace vorlan
