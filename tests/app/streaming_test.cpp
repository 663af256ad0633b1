/*
 * Tests the parts a streamer is built from: encoder settings, back-end selection, telemetry
 * figures, frame padding and the streaming loop. The first groups are direct calls, mostly over
 * tables of cases. The loop tests send hand-made frames through a channel to a scripted encoder
 * and a recording sink, which write to one shared journal so that the order of calls can be
 * compared. A loop ends when its first encode fails, its token is cancelled or its channel closes,
 * and its result comes back through a oneshot.
 */
#include "app/streaming.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/mf/emulation.h"
#include "tests/support/paths.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using platform::log::ScopedCapture;
using test::eventually;
using Preset = BandwidthProfile::Preset;
namespace rt = platform::runtime;
namespace mf = platform::mf;

// ---------------------------------------------------------------------------------------------
// Encoder settings

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is shared with the returned function, so the text pointers it gives out stay valid as
  // long as a copy of that function lives. A missing name gives nullptr, just as getenv does.
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// Profile values are clamped, environment values are not: one out of range or badly written is
// ignored. A manual 240 fps becomes 120, while VORLAN_ENCODER_FPS=121 leaves the profile's 20 in
// place.
TEST(EncoderSettingsResolve, ProfilesTiersAndOverrides) {
  struct Case {
    BandwidthProfile profile;
    bool hw;
    std::map<std::string, std::string> env;
    // Frames a second, bits a second, and the key-frame distance. The last is twice the final
    // frame rate but at least 10: 60 fps gives 120, and 5 fps gives 10. An overridden frame rate
    // therefore moves it too, while the bit rate stays with the profile.
    EncoderSettings expected;
  } cases[] = {
      {{Preset::Auto}, true, {}, {30, 4'000'000, 60}},
      {{Preset::Auto}, false, {}, {20, 2'000'000, 40}},
      {{Preset::Low}, true, {}, {15, 800'000, 30}},
      {{Preset::Medium}, true, {}, {20, 2'000'000, 40}},
      {{Preset::High}, false, {}, {30, 4'000'000, 60}},
      {{Preset::Manual, 0, 50}, false, {}, {1, 100'000, 10}},
      {{Preset::Manual, 240, 90000}, false, {}, {120, 50'000'000, 240}},
      {{Preset::Manual, 5, 1000}, false, {}, {5, 1'000'000, 10}},
      {{Preset::Low}, false, {{"VORLAN_ENCODER_FPS", "+60"}}, {60, 800'000, 120}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_BITRATE_KBPS", "100"}}, {20, 100'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_BITRATE_KBPS", "99"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_BITRATE_KBPS", "50001"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_BITRATE_KBPS", " 500"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_FPS", "0"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_FPS", "121"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_FPS", "-5"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_FPS", "++5"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, false, {{"VORLAN_ENCODER_FPS", "4294967297"}}, {20, 2'000'000, 40}},
      {{Preset::Auto}, true, {{"VORLAN_ENCODER_FPS", "120"}, {"VORLAN_ENCODER_BITRATE_KBPS", "+50000"}},
       {120, 50'000'000, 240}},
  };
  // Among the ignored values, 4294967297 is 2^32 + 1, which would wrap to a valid 1 in 32 bits.
  // One leading plus sign is accepted; two of them, or a leading space, are not.
  for (const auto& c : cases) {
    auto s = resolve_encoder_settings(c.profile, c.hw, env_of(c.env));
    EXPECT_EQ(s.fps, c.expected.fps) << debug_string(c.profile);
    EXPECT_EQ(s.bitrate_bps, c.expected.bitrate_bps) << debug_string(c.profile);
    EXPECT_EQ(s.gop_size, c.expected.gop_size) << debug_string(c.profile);
  }
}

TEST(EncoderSettingsResolve, AppliedProfileIsLoggedExceptAuto) {
  ScopedCapture cap;
  resolve_encoder_settings({Preset::Auto}, true, env_of({}));
  EXPECT_EQ(cap->count("bandwidth profile applied"), 0u);
  // The line must show the values in force after the override: 60 fps instead of the 15 of the Low
  // profile, with its 800 kbps unchanged.
  resolve_encoder_settings({Preset::Low}, false, env_of({{"VORLAN_ENCODER_FPS", "+60"}}));
  resolve_encoder_settings({Preset::Manual, 0, 50}, true, env_of({}));
  auto lines = cap->with_message("bandwidth profile applied");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("preset"), "Low");
  EXPECT_EQ(lines[0].field("fps"), "60");
  EXPECT_EQ(lines[0].field("bitrate_kbps"), "800");
  EXPECT_EQ(lines[0].field("hw_tier"), "false");
  // The preset is printed as it was given, with 0 fps and 50 kbps, next to the clamped values that
  // are really used, 1 and 100.
  EXPECT_EQ(lines[1].field("preset"), "Manual { fps: 0, bitrate_kbps: 50 }");
  EXPECT_EQ(lines[1].field("fps"), "1");
  EXPECT_EQ(lines[1].field("bitrate_kbps"), "100");
}

// No trimming and no folding of case: "MF-HW" and " mf-hw" are both unknown. An unknown value
// still selects the automatic chain and is logged as "mf"; the separate flag lets the caller warn
// about it. An empty value counts as unset and raises no flag.
TEST(EncoderRequestParse, ValuesAreComparedExactly) {
  struct Case {
    const char* value;
    EncoderRequest request;
    const char* logged;
    bool unknown;
  } cases[] = {
      {nullptr, EncoderRequest::Mf, "mf", false},
      {"", EncoderRequest::Mf, "mf", false},
      {"mf", EncoderRequest::Mf, "mf", false},
      {"mf-hw", EncoderRequest::MfHw, "mf-hw", false},
      {"mf-sync", EncoderRequest::MfSync, "mf-sync", false},
      {"openh264", EncoderRequest::OpenH264, "openh264", false},
      {"MF-HW", EncoderRequest::Mf, "mf", true},
      {" mf-hw", EncoderRequest::Mf, "mf", true},
      {"x264", EncoderRequest::Mf, "mf", true},
      {"mf\xff", EncoderRequest::Mf, "mf", false},  // not valid text: as if unset
  };
  for (const auto& c : cases) {
    auto r = parse_encoder_request(c.value);
    EXPECT_EQ(r.request, c.request) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.logged_name, c.logged) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.unknown, c.unknown) << (c.value ? c.value : "(unset)");
  }
}

// ---------------------------------------------------------------------------------------------
// Back-end selection over the Media Foundation stand-in

// The host's data folder is a fresh one: the profile is automatic unless a test saves one.
class EncoderSelection : public ::testing::Test {
 protected:
  // The folder is set before the cache is reset, so the next lookup cannot answer with a profile
  // from an earlier test. The encoder variable is left alone, since these tests pass their request
  // straight to build_encoder.
  void SetUp() override {
    setenv("ProgramData", data_.path().c_str(), 1);
    reset_bandwidth_profile_cache_for_test();
  }
  void TearDown() override {
    reset_bandwidth_profile_cache_for_test();
    unsetenv("ProgramData");
  }
  test::TempDir data_;
};

// Each case takes one more transform away. The chain tries hardware, then the synchronous
// transform, then OpenH264, and warns once for each step it has to give up, which makes 0, 1 and 2
// warnings.
TEST_F(EncoderSelection, AutomaticChainFallsBackInOrder) {
  struct Case {
    const char* what;
    std::vector<mf::TransformDescription> system;
    const char* label;
    EncoderBackend backend;
    const char* tier;
    EncoderSettings settings;
    std::size_t warnings;
  } cases[] = {
      {"hardware present", {mf::hardware_transform(), mf::software_transform()}, "mf(auto→hw)",
       EncoderBackend::MfAsyncHw, "hw", {30, 4'000'000, 60}, 0},
      {"only sync", {mf::software_transform()}, "mf(auto→sync)", EncoderBackend::MfSync, "sw", {20, 2'000'000, 40}, 1},
      {"no transform", {}, "mf(auto→openh264)", EncoderBackend::OpenH264, "sw", {20, 2'000'000, 40}, 2},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    mf::ScopedTransforms scope(c.system);
    // A null value parses to the automatic request, the one that may fall back.
    auto b = build_encoder(parse_encoder_request(nullptr), 64, 48);
    ASSERT_TRUE(b) << c.what << ": " << b.error().chain();
    EXPECT_EQ(b->label, c.label) << c.what;
    EXPECT_EQ(b->backend, c.backend) << c.what;
    EXPECT_EQ(b->tier, c.tier) << c.what;
    // The settings must fit the back end that was built in the end: after a fallback the automatic
    // profile gives 20 fps and 2 Mbit/s, not the 30 and 4 it would give hardware.
    EXPECT_EQ(b->settings.fps, c.settings.fps) << c.what;
    EXPECT_EQ(b->settings.bitrate_bps, c.settings.bitrate_bps) << c.what;
    EXPECT_EQ(b->settings.gop_size, c.settings.gop_size) << c.what;
    EXPECT_EQ(cap->count("MF HW async bulunamadı, sync path denenecek") +
                  cap->count("MF sync bulunamadı, OpenH264'e düşülüyor"),
              c.warnings)
        << c.what;
    ASSERT_TRUE(b->encoder);
  }
}

// A back end asked for by name is that one or an error. The errors are compared by their
// beginning, because the rest is the cause from the layer below.
TEST_F(EncoderSelection, ExplicitBackEndsDoNotFallBack) {
  mf::ScopedTransforms none({});
  auto hw = build_encoder(parse_encoder_request("mf-hw"), 64, 48);
  ASSERT_FALSE(hw);
  EXPECT_THAT(hw.error().chain(), ::testing::StartsWith("mf-hw istendi ama async HW MFT bulunamadı: "));
  auto sync = build_encoder(parse_encoder_request("mf-sync"), 64, 48);
  ASSERT_FALSE(sync);
  EXPECT_THAT(sync.error().chain(), ::testing::StartsWith("mf-sync istendi ama sync MFT bulunamadı: "));
  // OpenH264 needs no transform, so it can be built even while the set is empty.
  auto sw = build_encoder(parse_encoder_request("openh264"), 64, 48);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->label, "openh264");
  EXPECT_EQ(sw->tier, "sw");

  // Takes over from the empty set for the rest of the test. With hardware now on offer as well,
  // "mf-sync" must still choose the synchronous transform.
  mf::ScopedTransforms both({mf::hardware_transform(), mf::software_transform()});
  auto named_sync = build_encoder(parse_encoder_request("mf-sync"), 64, 48);
  ASSERT_TRUE(named_sync);
  EXPECT_EQ(named_sync->label, "mf-sync");
  EXPECT_EQ(named_sync->settings.fps, 20u);  // the synchronous transform runs with software settings
}

// The chain resolves the settings for hardware first and, when that is missing, again for
// software, so the profile is logged twice. High gives the same 30 fps and 4 Mbit/s in both tiers;
// hw_tier is what tells the two lines apart.
TEST_F(EncoderSelection, HighProfileWithoutHardwareIsAppliedTwice) {
  ScopedCapture cap;
  // Saved in the fixture's fresh folder, and in place before build_encoder reads the profile.
  ASSERT_TRUE(set_bandwidth_profile(BandwidthProfile{Preset::High}));
  mf::ScopedTransforms only_sync({mf::software_transform()});
  auto b = build_encoder(parse_encoder_request("mf"), 64, 48);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->label, "mf(auto→sync)");
  EXPECT_EQ(b->settings.fps, 30u);
  EXPECT_EQ(b->settings.bitrate_bps, 4'000'000u);
  auto lines = cap->with_message("bandwidth profile applied");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("hw_tier"), "true");
  EXPECT_EQ(lines[1].field("hw_tier"), "false");
  EXPECT_EQ(lines[1].field("fps"), "30");
}

// ---------------------------------------------------------------------------------------------
// Telemetry

TEST(Telemetry, WindowFigures) {
  // The window holds 30 frames, 500,000 bytes, 45 ms of encoding in total with a peak of 3.5 ms,
  // and 30 encoder calls. The second struct holds the totals since the start.
  TelemetryWindow w{30, 500'000, 45.0f, 3.5f, 30};
  StreamStats s{100, 100, 3, 1'000'000};
  auto p = compute_perf("openh264", "sw", 1280, 720, 20, 2000, w, s, 1.25);
  // Over 1.25 s, 30 frames make 24 a second, and 500,000 bytes are 4000 kilobits, so 3200 a
  // second. The average is 45 ms over 30 calls, or 1.5 ms.
  EXPECT_FLOAT_EQ(p.fps, 24.0f);
  EXPECT_FLOAT_EQ(p.kbps, 3200.0f);
  EXPECT_FLOAT_EQ(p.encode_ms_avg, 1.5f);
  EXPECT_FLOAT_EQ(p.encode_ms_peak, 3.5f);

  // With no encoder calls the average is 0 instead of a division by zero. The totals do not depend
  // on the window, so frames_sent is still 100.
  auto idle = compute_perf("openh264", "sw", 1280, 720, 20, 2000, TelemetryWindow{}, s, 1.0);
  EXPECT_EQ(idle.encode_ms_avg, 0.0f);
  EXPECT_EQ(idle.encode_ms_peak, 0.0f);
  EXPECT_EQ(idle.fps, 0.0f);
  EXPECT_EQ(idle.kbps, 0.0f);
  EXPECT_EQ(idle.frames_sent, 100u);

  // A window of no measurable length counts as a millisecond.
  auto instant = compute_perf("x", "sw", 1, 1, 1, 1, TelemetryWindow{1, 1000}, s, 0.0);
  // One frame over the assumed 0.001 s gives 1000 a second; dividing by the real length of zero
  // would give infinity.
  EXPECT_FLOAT_EQ(instant.fps, 1000.0f);
}

TEST(Telemetry, JsonFieldsInOrderWithShortFloats) {
  PerfTelemetry p;
  p.backend_label = "mf(auto→hw)";
  p.tier = "hw";
  p.width = 1920;
  p.height = 1080;
  p.target_fps = 30;
  p.target_bitrate_kbps = 4000;
  p.encode_ms_avg = 0.1f;
  // JSON has no NaN, so this figure must come out as null.
  p.encode_ms_peak = std::numeric_limits<float>::quiet_NaN();
  p.fps = 29.5f;
  p.kbps = 3999.9f;
  p.frames_encoded = 10;
  p.frames_sent = 10;
  p.keyframes = 1;
  p.bytes_sent = 123456;
  // Compared as text, since the order of the keys and the form of the numbers both matter. Widened
  // to double, 0.1f would print as 0.10000000149011612; the shortest text that stands for the
  // float is 0.1.
  EXPECT_EQ(platform::json::dump_compact(p.to_json()),
            "{\"backendLabel\":\"mf(auto→hw)\",\"tier\":\"hw\",\"width\":1920,\"height\":1080,\"targetFps\":30,"
            "\"targetBitrateKbps\":4000,\"encodeMsAvg\":0.1,\"encodeMsPeak\":null,\"fps\":29.5,\"kbps\":3999.9,"
            "\"framesEncoded\":10,\"framesSent\":10,\"keyframes\":1,\"bytesSent\":123456}");
}

TEST(StreamStatsDebug, NamesEveryField) {
  // The loop puts this same text into the stats field of its closing log line, which a test below
  // compares.
  EXPECT_EQ((StreamStats{1, 2, 3, 4}).debug(),
            "StreamStats { frames_encoded: 1, frames_sent: 2, keyframes: 3, bytes_sent: 4 }");
}

TEST(PadToEven, RepeatsTheLastColumnAndRow) {
  CapturedFrame f;
  f.width = 3;
  f.height = 3;
  f.timestamp_ms = 9;
  // The first byte of each pixel is its index from 0 to 8, so a copied pixel shows where it came
  // from.
  for (int i = 0; i < 9; ++i) f.pixels.insert(f.pixels.end(), {std::uint8_t(i), 0, 0, 255});
  auto p = pad_to_even(f);
  EXPECT_EQ(p.width, 4u);
  EXPECT_EQ(p.height, 4u);
  EXPECT_EQ(p.timestamp_ms, 9u);
  ASSERT_EQ(p.pixels.size(), 64u);
  // Read in rows of four: 0 1 2 2, 3 4 5 5, 6 7 8 8, and then the last row again. The new corner
  // is therefore pixel 8, which was the old corner. The loop below steps by 4 bytes to reach the
  // index byte of each pixel.
  const int expected[16] = {0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 8, 6, 7, 8, 8};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p.pixels[std::size_t(i) * 4], expected[i]) << i;

  CapturedFrame even;
  even.width = 2;
  even.height = 2;
  even.pixels.assign(16, 1);
  // A frame with even sides must come back with its pixels untouched.
  EXPECT_EQ(pad_to_even(even).pixels, even.pixels);
  EXPECT_EQ(even_size(767), 768u);
  EXPECT_EQ(even_size(1366), 1366u);
}

// ---------------------------------------------------------------------------------------------
// The loop, with a scripted encoder and a recording track

struct Journal {
  // Encoder, sink and telemetry emitter may add from different threads, as encoding runs on the
  // blocking pool. The lock gives their entries one common order, which is what the tests compare.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return events;
  }
};

// Plays one scripted step for each accepted frame. Once the script has run out, further frames use
// a default step: 100 bytes, no delay, and no key frame unless one is forced.
class FakeEncoder : public VideoEncoder {
 public:
  // When several are set, fail comes before empty, and both come before the output fields. The
  // delay applies in every case, because it is slept through first.
  struct Step {
    bool fail = false;
    bool empty = false;  // held back
    bool keyframe = false;
    std::size_t bytes = 100;
    std::chrono::milliseconds busy{0};
  };
  FakeEncoder(std::uint32_t w, std::uint32_t h, std::shared_ptr<Journal> j, std::deque<Step> steps = {})
      : w_(w), h_(h), journal_(std::move(j)), steps_(std::move(steps)) {}

  platform::Result<std::optional<EncodedFrame>> encode(const CapturedFrame& f) override {
    journal_->add(fmt::format("encode {}x{} ts={}", f.width, f.height, f.timestamp_ms));
    // Checked before a step is taken, so a frame of the wrong size is journalled and refused
    // without using up the script.
    if (f.width != w_ || f.height != h_)
      return platform::fail("frame boyutu encoder ile uyumsuz: {}x{} vs {}x{}", f.width, f.height, w_, h_);
    Step s;
    if (!steps_.empty()) {
      s = steps_.front();
      steps_.pop_front();
    }
    if (s.busy.count()) std::this_thread::sleep_for(s.busy);
    if (s.fail) return platform::fail("scripted failure");
    if (s.empty) return std::optional<EncodedFrame>{};
    // A forced key frame waits for the next frame that produces output: failed and held-back steps
    // return above and leave the request standing.
    const bool key = s.keyframe || force_;
    force_ = false;
    return std::optional<EncodedFrame>(EncodedFrame{std::vector<std::uint8_t>(s.bytes, 0), f.timestamp_ms, key});
  }
  void force_keyframe() override {
    journal_->add("force_keyframe");
    force_ = true;
  }

 private:
  std::uint32_t w_, h_;
  std::shared_ptr<Journal> journal_;
  std::deque<Step> steps_;
  bool force_ = false;
};

// Records what the loop writes. durations gets an entry for each attempt, sizes only for accepted
// samples, so a test with failing writes can still count the attempts.
class FakeSink : public VideoSink {
 public:
  explicit FakeSink(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
  platform::Status write_sample(std::vector<std::uint8_t> data, std::chrono::nanoseconds d) override {
    std::lock_guard lk(mu_);
    journal_->add(fmt::format("sample {}", data.size()));
    durations.push_back(d);
    // The lock is held until the return, so a woken waiter sees the call finished, including the
    // entry in sizes that is added after this line.
    cv_.notify_all();
    if (fail_writes) return platform::fail("track.write_sample başarısız: closed");
    sizes.push_back(data.size());
    return {};
  }
  std::shared_ptr<std::atomic<bool>> keyframe_requested() override { return flag; }

  // The predicate runs with mu_ held and reads the vectors directly. Outside of it, tests read
  // them after result() has returned, when the loop no longer writes.
  template <class Pred>
  bool wait(Pred p, std::chrono::milliseconds t = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return p(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> durations;
  std::vector<std::size_t> sizes;
  bool fail_writes = false;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<Journal> journal_;
};

// A black picture with four bytes a pixel. The timestamp is what tells one frame from another in
// the journal. Widening w first keeps the product from overflowing 32 bits.
CapturedFrame frame(std::uint32_t w, std::uint32_t h, std::uint64_t ts) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.timestamp_ms = ts;
  f.pixels.assign(std::size_t(w) * h * 4, 0);
  return f;
}

// Collects telemetry payloads and, if a journal is set, also notes when each one came among the
// encodes and samples. Tests end the loop and take its result before this object goes out of
// scope, because the emitter points to it.
struct PerfEvents {
  std::mutex mu;
  std::vector<std::optional<platform::json::Json>> payloads;
  std::shared_ptr<Journal> journal;
  EventEmitter emitter() {
    return [this](const std::string& name, const std::optional<platform::json::Json>& payload) -> platform::Status {
      EXPECT_EQ(name, "app:perf");
      if (journal) journal->add("perf");
      std::lock_guard lk(mu);
      payloads.push_back(payload);
      return {};
    };
  }
  std::vector<std::optional<platform::json::Json>> get() {
    std::lock_guard lk(mu);
    return payloads;
  }
};

// A test calls inputs(), may adjust what it returns, hands it to run() and collects the ending
// with result(). The sending half of the channel stays in tx_: resetting it closes the channel,
// and cancelling token_ is the other way to end the loop.
class StreamingLoop : public ::testing::Test {
 protected:
  StreamingLoop() : rt_(2, 1) {}

  // Makes a fresh channel and a complete set of inputs, with no emitter and no rebuild function.
  // The first frame has timestamp 1, so the frames that tests send start at 2.
  LoopInputs inputs(std::deque<FakeEncoder::Step> steps = {}, std::uint32_t w = 64, std::uint32_t h = 48) {
    auto [tx, rx] = rt::channel<CapturedFrame>(16);  // room for a test's burst of frames
    tx_ = std::move(tx);
    LoopInputs in;
    in.peer = sink_;
    in.keyframe_requested = sink_->flag;
    in.token = token_;
    in.frames = std::move(rx);
    in.first_frame = frame(w, h, 1);
    in.label = "openh264";
    in.tier = "sw";
    in.width = w;
    in.height = h;
    in.target_fps = 20;
    in.target_kbps = 2000;
    in.encoder = std::make_unique<FakeEncoder>(w, h, journal_, std::move(steps));
    in.blocking_pool = &rt_.blocking_pool();  // encode where the streamer does
    in.timing.tick = 10s;  // no tick unless a test wants one
    in.timing.perf_log = 30s;
    return in;
  }

  // Starts the loop on the runtime and returns at once. Its result goes through a oneshot, so
  // result() can wait for it with a time limit.
  rt::TaskHandle run(LoopInputs in) {
    auto [rtx, rrx] = rt::oneshot<platform::Result<StreamStats>>();
    result_ = std::move(rrx);
    // The lambda captures nothing and takes its data as parameters by value. Parameters are kept
    // in the coroutine, while captures would vanish with the temporary lambda before the task has
    // finished.
    return rt::spawn(rt_.executor(), "loop",
                     [](LoopInputs in, rt::Sender<platform::Result<StreamStats>> out) -> rt::Task<void> {
                       auto running = streaming_loop(std::move(in));
                       out.try_send(co_await std::move(running));
                     }(std::move(in), std::move(rtx)));
  }

  // Takes the single result of the latest run(), so it is called once for each. A loop that is
  // still running after the limit becomes an error.
  platform::Result<StreamStats> result(std::chrono::milliseconds t = 5s) {
    auto r = result_.blocking_recv(t);
    if (!r) return platform::fail("the loop did not end");
    return std::move(*r);
  }

  rt::Runtime rt_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Built from journal_, so it has to stay below it: members are initialised in the order of their
  // declaration.
  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>(journal_);
  rt::CancellationToken token_;
  FrameSender tx_;
  rt::Receiver<platform::Result<StreamStats>> result_;
};

// Failing on the first frame is fatal, unlike later failures, which are skipped. The error arrives
// unchanged and the line about a skipped frame must not appear.
TEST_F(StreamingLoop, FirstFrameFailureEndsTheLoopWithItsError) {
  ScopedCapture cap;
  run(inputs({{.fail = true}}));
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "scripted failure");
  EXPECT_TRUE(sink_->sizes.empty());
  EXPECT_EQ(cap->count("encode hatası — frame atlandı"), 0u);
}

TEST_F(StreamingLoop, FramesBecomeSamplesWithTheirDurations) {
  ScopedCapture cap;
  // The first step serves the opening frame, and the other four serve timestamps 2 to 5: a sample
  // of 200 bytes, a failure, a frame held back, and a sample of 300.
  run(inputs({{.keyframe = true, .bytes = 500}, {.bytes = 200}, {.fail = true}, {.empty = true}, {.bytes = 300}}));
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 1; }));
  std::this_thread::sleep_for(50ms);  // the gap the next sample's duration must show
  for (std::uint64_t ts = 2; ts <= 5; ++ts) ASSERT_EQ(tx_.try_send(frame(64, 48, ts)), rt::TrySend::Ok) << ts;
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 3; }));
  tx_.reset();
  auto r = result();
  ASSERT_TRUE(r) << r.error().chain();
  // Encoded, sent, key frames, bytes: three samples of 500 + 200 + 300 = 1000 bytes. The failed
  // and the held-back frame count nowhere.
  EXPECT_EQ(*r, (StreamStats{3, 3, 1, 1000}));
  EXPECT_THAT(sink_->sizes, ::testing::ElementsAre(500, 200, 300));
  // The first sample has no predecessor to measure from and gets a fixed 33 ms. Later ones carry
  // the time since the sample before, so the second must show the 50 ms pause.
  EXPECT_EQ(sink_->durations[0], 33ms);
  EXPECT_GE(sink_->durations[1], 50ms);
  EXPECT_LT(sink_->durations[1], 2s);
  EXPECT_EQ(cap->count("encode hatası — frame atlandı"), 1u);
  EXPECT_EQ(cap->count("capture kanalı kapandı, streaming loop sonlanıyor"), 1u);
  EXPECT_EQ(cap->with_message("capture kanalı kapandı, streaming loop sonlanıyor")[0].field("stats"), r->debug());
  EXPECT_EQ(cap->count("sample track'e yazıldı"), 3u);
}

TEST_F(StreamingLoop, KeyframeRequestsAreServedAtTheNextFrame) {
  sink_->flag->store(true);  // before the start: cleared, the first frame is a key frame anyway
  run(inputs());
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 1; }));
  // The early request is gone and the journal below shows no call for it, so the encoder was not
  // asked to force the opening frame.
  EXPECT_FALSE(sink_->flag->load());
  sink_->flag->store(true);
  sink_->flag->store(true);  // two requests before the frame count as one
  ASSERT_EQ(tx_.try_send(frame(64, 48, 2)), rt::TrySend::Ok);
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 2; }));
  ASSERT_EQ(tx_.try_send(frame(64, 48, 3)), rt::TrySend::Ok);
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 3; }));
  tx_.reset();
  auto r = result();
  ASSERT_TRUE(r);
  // The scripted encoder marks a key frame only on request, so this counts the one for timestamp
  // 2. No force_keyframe before timestamp 3 shows that serving a request also clears it.
  EXPECT_EQ(r->keyframes, 1u);
  EXPECT_THAT(journal_->get(), ::testing::ElementsAre("encode 64x48 ts=1", "sample 100", "force_keyframe",
                                                      "encode 64x48 ts=2", "sample 100", "encode 64x48 ts=3",
                                                      "sample 100"));
}

TEST_F(StreamingLoop, FailedWritesAreDroppedButCountInTheWindow) {
  ScopedCapture cap;
  PerfEvents perf;
  sink_->fail_writes = true;
  auto in = inputs({{.bytes = 1000}, {.bytes = 1000}});
  in.app = perf.emitter();
  in.timing.tick = 300ms;
  run(std::move(in));
  ASSERT_TRUE(sink_->wait([&] { return sink_->durations.size() == 1; }));
  ASSERT_EQ(tx_.try_send(frame(64, 48, 2)), rt::TrySend::Ok);
  ASSERT_TRUE(sink_->wait([&] { return sink_->durations.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !perf.get().empty(); }, 5s));
  token_.cancel();
  auto r = result();
  ASSERT_TRUE(r);
  // A refused sample adds nothing to the totals, not even to the encoded frames or the bytes.
  EXPECT_EQ(*r, StreamStats{});
  EXPECT_EQ(cap->count("write_sample başarısız — sample drop edildi"), 2u);
  auto events = perf.get();
  ASSERT_FALSE(events.empty());
  const auto& j = *events[0];
  // The window counts what was encoded whether or not the track took it, so its rates are above
  // zero while framesSent in the same event stays 0.
  EXPECT_GT(j["fps"].get<double>(), 0);
  EXPECT_GT(j["kbps"].get<double>(), 0);
  EXPECT_EQ(j["framesSent"], 0);
  EXPECT_EQ(cap->count("cancellation geldi, streaming loop sonlanıyor"), 1u);
}

TEST_F(StreamingLoop, CancellationWinsOverAWaitingFrame) {
  auto in = inputs();
  ASSERT_EQ(tx_.try_send(frame(64, 48, 2)), rt::TrySend::Ok);
  // Both endings of the wait are ready before the loop starts: a queued frame and a cancelled
  // token. The inputs hold a copy of the token, and cancelling this one reaches it.
  token_.cancel();
  run(std::move(in));
  auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frames_sent, 1u);  // the first frame only
  // The opening frame is handled before the loop first looks at the token, so it still goes out.
  // The queued frame with timestamp 2 must not be encoded.
  EXPECT_THAT(journal_->get(), ::testing::ElementsAre("encode 64x48 ts=1", "sample 100"));
}

TEST_F(StreamingLoop, TickBeforeAFrameWhenBothAreReady) {
  PerfEvents perf;
  perf.journal = journal_;
  // The encode takes 300 ms and the tick is due after 200, so tick and queued frame are both ready
  // when the loop first waits. The telemetry has to be emitted before the frame is taken.
  auto in = inputs({{.busy = 300ms}});  // the first encode outlasts the tick interval
  in.app = perf.emitter();
  in.timing.tick = 200ms;
  ASSERT_EQ(tx_.try_send(frame(64, 48, 2)), rt::TrySend::Ok);
  run(std::move(in));
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 2; }));
  token_.cancel();
  ASSERT_TRUE(result());
  auto j = journal_->get();
  ASSERT_GE(j.size(), 5u);
  // Only the first five entries are compared, as more ticks may follow before the cancellation
  // takes effect.
  EXPECT_THAT(std::vector<std::string>(j.begin(), j.begin() + 5),
              ::testing::ElementsAre("encode 64x48 ts=1", "sample 100", "perf", "encode 64x48 ts=2", "sample 100"));
}

TEST_F(StreamingLoop, TelemetryTicksAndThePerfLine) {
  ScopedCapture cap;
  PerfEvents perf;
  auto in = inputs({{.bytes = 4000}});
  in.app = perf.emitter();
  in.timing.tick = 50ms;
  // Longer than two ticks, so several telemetry events pass for each log line.
  in.timing.perf_log = 120ms;
  run(std::move(in));
  ASSERT_TRUE(eventually([&] { return perf.get().size() >= 4; }, 5s));
  token_.cancel();
  ASSERT_TRUE(result());
  auto events = perf.get();
  ASSERT_GE(events.size(), 4u);
  const auto& first = *events[0];
  EXPECT_EQ(first["backendLabel"], "openh264");
  EXPECT_EQ(first["tier"], "sw");
  EXPECT_EQ(first["width"], 64);
  EXPECT_EQ(first["targetFps"], 20);
  EXPECT_EQ(first["targetBitrateKbps"], 2000);
  // The opening frame was sent before the first tick, so its 4000 bytes are already in the first
  // event.
  EXPECT_EQ(first["framesSent"], 1);
  EXPECT_EQ(first["bytesSent"], 4000);
  EXPECT_GT(first["kbps"].get<double>(), 0);
  // Later windows had no encoder call.
  const auto& idle = *events[2];
  EXPECT_EQ(idle["encodeMsAvg"], 0.0);
  EXPECT_EQ(idle["encodeMsPeak"], 0.0);
  EXPECT_EQ(idle["fps"], 0.0);
  EXPECT_EQ(idle["kbps"], 0.0);
  // The totals survive from one window to the next, while the rates and encode times start again
  // from zero.
  EXPECT_EQ(idle["framesSent"], 1);

  auto lines = cap->with_message("[vorlan-perf] tick");
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), events.size());  // only once the interval has passed
  EXPECT_EQ(lines[0].target, "vorlan-perf");
  EXPECT_EQ(lines[0].field("backend"), "openh264");
  EXPECT_EQ(lines[0].field("frames"), "1");
}

TEST_F(StreamingLoop, NewFrameSizeRebuildsTheEncoder) {
  ScopedCapture cap;
  PerfEvents perf;
  int rebuilds = 0;
  bool fail_next = true;
  auto in = inputs();
  in.app = perf.emitter();
  in.timing.tick = 50ms;
  // With no pause between attempts, the very next frame after a failed rebuild tries again.
  in.timing.rebuild_retry = 0ms;
  in.rebuild = [&](std::uint32_t w, std::uint32_t h) -> platform::Result<std::unique_ptr<VideoEncoder>> {
    ++rebuilds;
    // The first call sees true and fails; the exchange leaves false behind, so the later calls
    // build an encoder of the requested size.
    if (std::exchange(fail_next, false)) return platform::fail("no encoder today");
    return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(w, h, journal_));
  };
  run(std::move(in));
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 1; }));
  // An odd size is padded to even first: 81x61 streams as 82x62.
  ASSERT_EQ(tx_.try_send(frame(81, 61, 2)), rt::TrySend::Ok);  // rebuild fails: skipped
  // Waiting for the skip before sending the next frame ties the first attempt to timestamp 2 and
  // the second to timestamp 3.
  ASSERT_TRUE(eventually([&] { return cap->count("encoder yeniden kurulamadı — frame atlandı") == 1; }, 5s));
  ASSERT_EQ(tx_.try_send(frame(81, 61, 3)), rt::TrySend::Ok);  // rebuilt
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 2; }));
  ASSERT_EQ(tx_.try_send(frame(81, 61, 4)), rt::TrySend::Ok);
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 3; }));
  ASSERT_TRUE(eventually([&] {
    auto ev = perf.get();
    return !ev.empty() && (*ev.back())["width"] == 82;
  }, 5s));
  tx_.reset();
  ASSERT_TRUE(result());
  // One failed attempt and one successful one. The frame with timestamp 4 has the size of the new
  // encoder and needs no third.
  EXPECT_EQ(rebuilds, 2);
  auto j = journal_->get();
  EXPECT_THAT(j, ::testing::Contains("encode 82x62 ts=3"));
  // The frame whose rebuild failed must not reach any encoder; it is dropped, not kept for later.
  EXPECT_THAT(j, ::testing::Not(::testing::Contains("encode 82x62 ts=2")));
  EXPECT_EQ(cap->count("monitör boyutu değişti, encoder yeniden kuruluyor"), 2u);
  // The telemetry must follow the padded size of the stream, 82x62, not the 81x61 of the captured
  // frames.
  EXPECT_EQ((*perf.get().back())["width"], 82);
  EXPECT_EQ((*perf.get().back())["height"], 62);
}

TEST_F(StreamingLoop, WithoutRebuildANewSizeFailsEveryFrameAndTheLoopGoesOn) {
  ScopedCapture cap;
  // inputs() sets no rebuild function, so the old encoder gets the 80x60 frame and refuses it.
  run(inputs());
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 1; }));
  ASSERT_EQ(tx_.try_send(frame(80, 60, 2)), rt::TrySend::Ok);
  ASSERT_TRUE(eventually([&] { return cap->count("encode hatası — frame atlandı") == 1; }, 5s));
  // A frame of the original size is encoded again, which shows that the mismatch cost one frame
  // and left loop and encoder working.
  ASSERT_EQ(tx_.try_send(frame(64, 48, 3)), rt::TrySend::Ok);
  ASSERT_TRUE(sink_->wait([&] { return sink_->sizes.size() == 2; }));
  tx_.reset();
  ASSERT_TRUE(result());
}

}  // namespace
}  // namespace vorlan
