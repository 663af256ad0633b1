// The command surface through the real dispatcher, with raw argument texts as the page sends
// them: name matching, every argument rule and failure text, main-thread and runtime routing,
// and one answer per call. Probe commands stand in for the argument shapes of the surface; the
// program's own commands are called from the real table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/commands.h"
#include "app/lib.h"
#include "platform/json/json.h"
#include "platform/runtime/runtime.h"
#include "tests/support/recording_app_handle.h"
#include "tests/support/wait.h"

namespace vorlan {
namespace {

namespace json = platform::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the page received for one call.
struct Answer {
  // Guards the fields below: a runtime command answers from another thread while the test polls
  // `count`.
  std::mutex mu;
  // A counter rather than a flag, so that a second answer to the same call shows up as 2.
  int count = 0;
  bool ok = false;
  std::string text;  // the JSON text of the result or of the failure
  std::thread::id thread;
};

struct Probe {
  // Raised only after a body has read its arguments successfully, so an unchanged value means that
  // a call was refused before doing any work.
  std::atomic<int> body_runs{0};
  std::thread::id body_thread;
  std::latch* release = nullptr;  // a runtime body waits for it when set
};
// Global because the command bodies are plain functions without a place for test state. The
// fixture's constructor resets it, so nothing carries over between tests.
Probe g_probe;

CommandResult probe_device(CommandEnv&, CommandArgs& args) {
  // The argument shape of save_device: three texts and an optional one, read in this order.
  auto host_id = args.text("hostId");
  // Returning at the first failed read means that the order of reads decides which argument the
  // page is told about: with {"label":5} the missing hostId is reported, not the wrong type of
  // label.
  if (!host_id) return std::unexpected(host_id.error());
  auto label = args.text("label");
  if (!label) return std::unexpected(label.error());
  auto password = args.opt_text("password");
  if (!password) return std::unexpected(password.error());
  auto trust = args.text("trust");
  if (!trust) return std::unexpected(trust.error());
  ++g_probe.body_runs;
  json::Json out = json::Json::array();
  out.push_back(*host_id);
  out.push_back(*label);
  // Two layers: the outer one was checked above and says whether the read succeeded, the inner one
  // says whether a password was given. An absent or null password comes out as null, so the array
  // has four entries either way.
  out.push_back(*password ? json::Json(**password) : json::Json(nullptr));
  out.push_back(*trust);
  return out;
}

CommandResult probe_days(CommandEnv&, CommandArgs& args) {
  // The second argument is the highest value accepted: 4294967295 passes and 4294967296 is an
  // error.
  auto days = args.opt_uint("days", UINT32_MAX);
  if (!days) return std::unexpected(days.error());
  ++g_probe.body_runs;
  // `*days` tests for presence, not for a non-zero number, so {"days":0} answers 0 while a missing
  // or null value answers null.
  return *days ? json::Json(**days) : json::Json(nullptr);
}

CommandResult probe_mode(CommandEnv&, CommandArgs& args) {
  auto mode = args.opt_text("mode");
  if (!mode) return std::unexpected(mode.error());
  ++g_probe.body_runs;
  // Only the exact text "normal" selects normal. An absent mode is an empty optional, which never
  // equals a filled one, so it falls to "host" just as "Normal" does.
  return json::Json(*mode == std::optional<std::string>("normal") ? "normal" : "host");
}

CommandResult probe_flag(CommandEnv&, CommandArgs& args) {
  auto on = args.boolean("on");
  // Tests whether the read failed, not the flag itself: {"on":false} passes this line, and the
  // value is taken with `*on` below.
  if (!on) return std::unexpected(on.error());
  return json::Json(*on);
}

CommandResult probe_record(CommandEnv&, CommandArgs& args) {
  auto profile = args.value("profile");
  if (!profile) return std::unexpected(profile.error());
  // value() hands over whatever JSON is there, so the body checks the shape itself. args.invalid()
  // adds the argument and command names, giving "invalid args `profile` for command
  // `probe_record`: expected a record".
  if (!profile->is_object()) return std::unexpected(args.invalid("profile", "expected a record"));
  return *profile;
}

CommandResult probe_none(CommandEnv&, CommandArgs&) {
  // Remembers where the body ran, so a test can compare it with its own thread.
  g_probe.body_thread = std::this_thread::get_id();
  ++g_probe.body_runs;
  return json::Json(nullptr);
}

// This text must reach the page as it is, without the command name or any prefix.
CommandResult probe_fails(CommandEnv&, CommandArgs&) { return std::unexpected(std::string("the body's own text")); }

CommandResult probe_throws(CommandEnv&, CommandArgs&) { throw std::runtime_error("boom"); }

// Takes its parameters by value because the body may still run after the dispatching call has
// returned, when references to the caller's objects would dangle.
rt::Task<CommandResult> probe_runtime(CommandEnv, CommandArgs args) {
  g_probe.body_thread = std::this_thread::get_id();
  // Blocks the runtime thread until the test counts the latch down, which lets a test observe the
  // time between dispatch and answer. It comes before the argument read, so not even a failure can
  // be answered early.
  if (g_probe.release) g_probe.release->wait();
  auto path = args.text("path");
  if (!path) co_return std::unexpected(path.error());
  ++g_probe.body_runs;
  co_return json::Json(*path);
}

rt::Task<CommandResult> probe_runtime_throws(CommandEnv, CommandArgs) {
  throw std::runtime_error("runtime boom");
  // Never reached, but needed: a co_return is what makes this function a coroutine. Without one,
  // the exception would leave the plain call instead of arising in the task.
  co_return json::Json(nullptr);
}

// Pairs each name with a body and its routing. dispatch() takes the table as a span that owns
// nothing, so the callers keep the vector in a local variable while the call runs.
std::vector<CommandSpec> probe_table() {
  std::vector<CommandSpec> t;
  t.push_back(on_main("probe_device", probe_device));
  t.push_back(on_main("probe_days", probe_days));
  t.push_back(on_main("probe_mode", probe_mode));
  t.push_back(on_main("probe_flag", probe_flag));
  t.push_back(on_main("probe_record", probe_record));
  t.push_back(on_main("probe_none", probe_none));
  t.push_back(on_main("probe_fails", probe_fails));
  t.push_back(on_main("probe_throws", probe_throws));
  t.push_back(on_runtime("probe_runtime", probe_runtime));
  t.push_back(on_runtime("probe_runtime_throws", probe_runtime_throws));
  return t;
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    g_probe.body_runs = 0;
    g_probe.body_thread = {};
    g_probe.release = nullptr;
    // `env_` refers to other members of the fixture by raw pointer, so it must not be used beyond
    // the fixture's life.
    env_.state = &state_;
    env_.app = app_;
    env_.runtime = runtime_.executor();
    env_.blocking_pool = &runtime_.blocking_pool();
    // Records the exit code instead of ending the test process. The lock is there because a
    // command may ask from a thread other than the test's.
    env_.request_exit = [this](int code) {
      std::lock_guard lk(mu_);
      exit_requests_.push_back(code);
    };
  }

  // The check sits in the destructor so that it covers every call made through dispatch() in any
  // test. It uses EXPECT, as gtest's ASSERT macros return from the function and cannot be used in
  // a destructor.
  ~CommandsTest() override {
    // Every task has ended: no call may have been answered twice or not at all.
    runtime_.shutdown();
    for (auto& a : answers_) EXPECT_EQ(a->count, 1);
  }

  std::shared_ptr<Answer> dispatch(std::span<const CommandSpec> table, std::string name, CommandArgs::Payload args) {
    // Shared between the reply's callback, `answers_` and the caller, so an answer that comes
    // after the test body has returned still has somewhere to go.
    auto answer = std::make_shared<Answer>();
    answers_.push_back(answer);
    // Built while `name` is still intact; the dispatch line below moves the name away.
    platform::webview::Reply reply(name, [answer](bool ok, std::string text) {
      std::lock_guard lk(answer->mu);
      ++answer->count;
      answer->ok = ok;
      answer->text = std::move(text);
      answer->thread = std::this_thread::get_id();
    });
    dispatch_command(table, env_, platform::webview::CommandCall{std::move(name), std::move(args), "main"},
                     std::move(reply));
    return answer;
  }

  // Calls and waits for the answer: (ok, JSON text the page receives).
  std::pair<bool, std::string> call(std::span<const CommandSpec> table, std::string name, CommandArgs::Payload args) {
    auto answer = dispatch(table, std::move(name), std::move(args));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After a timeout the call returns the defaults, false and an empty text.
    EXPECT_TRUE(test::eventually(
        [&] {
          std::lock_guard lk(answer->mu);
          return answer->count > 0;
        },
        10s));
    // Taken again because the lock in the polling lambda ended with it; the result is copied out
    // while the answer cannot change.
    std::lock_guard lk(answer->mu);
    return {answer->ok, answer->text};
  }
  std::pair<bool, std::string> call(std::string name, std::string args) {
    // The local table stays alive while the call below waits, so a runtime command can finish
    // before the table goes.
    auto table = probe_table();
    return call(table, std::move(name), std::move(args));
  }

  std::vector<int> exit_requests() {
    std::lock_guard lk(mu_);
    return exit_requests_;
  }

  rt::Runtime runtime_{2, 1};
  RunnerState state_;
  std::shared_ptr<test::RecordingAppHandle> app_ = std::make_shared<test::RecordingAppHandle>();
  CommandEnv env_;
  std::vector<std::shared_ptr<Answer>> answers_;
  std::mutex mu_;
  std::vector<int> exit_requests_;
};

// A failure reaches the page as a JSON string, so the expected text needs quotes and escapes too:
// string "7" inside a message arrives as string \"7\".
std::string failure(std::string_view text) { return json::quote(text); }

struct ArgCase {
  const char* what;
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // ok: the result's JSON text; else the failure text
};

TEST_F(CommandsTest, ArgumentRulesAndFailureTexts) {
  // Arguments that are valid JSON but not an object behave like an object without members: a
  // required key is reported missing and an optional one is absent. The probe_none row passes
  // although its text is not JSON, because that body never asks for an argument.
  const ArgCase cases[] = {
      {"all arguments, taken unchanged", "probe_device",
       R"({"hostId":" 123-456 7890 ","label":"Ofis","password":"12 34 56","trust":"host"})", true,
       R"([" 123-456 7890 ","Ofis","12 34 56","host"])"},
      {"members the command does not read are ignored", "probe_device",
       R"({"hostId":"1","label":"l","trust":"normal","extra":[1,2],"other":{"x":null}})", true, R"(["1","l",null,"normal"])"},
      {"optional argument null is absent", "probe_device", R"({"hostId":"1","label":"l","password":null,"trust":"host"})",
       true, R"(["1","l",null,"host"])"},
      {"missing required key, read after the others", "probe_device", R"({"hostId":"1","label":"l","password":"123456"})",
       false, "invalid args `trust` for command `probe_device`: command probe_device missing required key trust"},
      {"the first argument that does not read ends the call", "probe_device", R"({"label":5})", false,
       "invalid args `hostId` for command `probe_device`: command probe_device missing required key hostId"},
      {"wrong type: a number for a text", "probe_device", R"({"hostId":5,"label":"l","trust":"host"})", false,
       "invalid args `hostId` for command `probe_device`: invalid type: integer `5`, expected a string"},
      {"wrong type: null for a required text", "probe_device", R"({"hostId":null,"label":"l","trust":"host"})", false,
       "invalid args `hostId` for command `probe_device`: invalid type: null, expected a string"},
      {"wrong type in a later argument", "probe_device", R"({"hostId":"1","label":["l"],"trust":"host"})", false,
       "invalid args `label` for command `probe_device`: invalid type: sequence, expected a string"},
      {"wrong type in an optional argument", "probe_device", R"({"hostId":"1","label":"l","password":true,"trust":"host"})",
       false, "invalid args `password` for command `probe_device`: invalid type: boolean `true`, expected a string"},
      {"arguments not an object: array", "probe_device", "[]", false,
       "invalid args `hostId` for command `probe_device`: command probe_device missing required key hostId"},
      {"arguments not an object: null", "probe_device", "null", false,
       "invalid args `hostId` for command `probe_device`: command probe_device missing required key hostId"},
      {"arguments not an object: an optional argument is absent", "probe_days", "\"text\"", true, "null"},
      {"days missing", "probe_days", "{}", true, "null"},
      {"days null", "probe_days", R"({"days":null})", true, "null"},
      {"days 0", "probe_days", R"({"days":0})", true, "0"},
      {"days at the top of its range", "probe_days", R"({"days":4294967295})", true, "4294967295"},
      {"days a fraction", "probe_days", R"({"days":7.5})", false,
       "invalid args `days` for command `probe_days`: invalid type: floating point `7.5`, expected u32"},
      {"days negative", "probe_days", R"({"days":-1})", false,
       "invalid args `days` for command `probe_days`: invalid value: integer `-1`, expected u32"},
      {"days past its range", "probe_days", R"({"days":4294967296})", false,
       "invalid args `days` for command `probe_days`: invalid value: integer `4294967296`, expected u32"},
      {"days a text", "probe_days", R"({"days":"7"})", false,
       "invalid args `days` for command `probe_days`: invalid type: string \"7\", expected u32"},
      {"mode normal", "probe_mode", R"({"mode":"normal"})", true, "\"normal\""},
      {"mode Normal means host", "probe_mode", R"({"mode":"Normal"})", true, "\"host\""},
      {"mode absent means host", "probe_mode", "{}", true, "\"host\""},
      {"mode a number", "probe_mode", R"({"mode":5})", false,
       "invalid args `mode` for command `probe_mode`: invalid type: integer `5`, expected a string"},
      {"boolean", "probe_flag", R"({"on":false})", true, "false"},
      {"boolean missing", "probe_flag", "{}", false,
       "invalid args `on` for command `probe_flag`: command probe_flag missing required key on"},
      {"boolean of the wrong type", "probe_flag", R"({"on":"yes"})", false,
       "invalid args `on` for command `probe_flag`: invalid type: string \"yes\", expected a boolean"},
      {"a record the body reads", "probe_record", R"({"profile":{"preset":"auto"}})", true, R"({"preset":"auto"})"},
      {"a record the body refuses", "probe_record", R"({"profile":3})", false,
       "invalid args `profile` for command `probe_record`: expected a record"},
      {"a command without arguments does not read them", "probe_none", "not json at all", true, "null"},
      {"the body's failure text", "probe_fails", "{}", false, "the body's own text"},
  };
  for (const ArgCase& c : cases) {
    // Names the row in any failure below, since all rows share the same two expectations.
    SCOPED_TRACE(c.what);
    auto [ok, text] = call(c.command, c.args);
    EXPECT_EQ(ok, c.ok);
    // A result is compared as plain JSON text, while a failure is first turned into a JSON string,
    // so the rows can hold readable messages.
    EXPECT_EQ(text, c.ok ? std::string(c.answer) : failure(c.answer));
  }
}

TEST_F(CommandsTest, ArgumentTextsAreReadStrictly) {
  // A fault anywhere spoils the whole text, even in a member that the command does not use. The
  // failure therefore names the first argument read, hostId, also when the duplicate is `x` or
  // sits in a nested object.
  struct Case {
    const char* what;
    const char* args;
  } cases[] = {
      {"a duplicate member", R"({"hostId":"1","hostId":"2","label":"l","trust":"host"})"},
      {"a duplicate member the command does not read", R"({"hostId":"1","label":"l","trust":"host","x":1,"x":2})"},
      {"a duplicate member in a nested object", R"({"hostId":"1","label":"l","trust":"host","x":{"a":1,"a":1}})"},
      {"text after the object", R"({"hostId":"1","label":"l","trust":"host"} {})"},
      {"not JSON", R"({"hostId":)"},
      {"invalid UTF-8", "{\"hostId\":\"\xff\",\"label\":\"l\",\"trust\":\"host\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [ok, text] = call("probe_device", c.args);
    EXPECT_FALSE(ok);
    // The expected text opens with a quote because the answer is a JSON string. Only the start is
    // compared; the parser's own wording follows it.
    EXPECT_THAT(text, StartsWith("\"invalid args `hostId` for command `probe_device`: "));
  }
  auto [ok, text] = call("probe_device", R"({"hostId":"1","hostId":"2","label":"l","trust":"host"})");
  EXPECT_THAT(text, HasSubstr("duplicate"));
  // Covers the six rows and the repeated call above: none of them got past its first argument
  // read.
  EXPECT_EQ(g_probe.body_runs, 0);
}

TEST_F(CommandsTest, BytesPayloadFailsEveryArgumentRead) {
  auto table = probe_table();
  // A byte vector selects the other kind of payload. The bytes are not parsed as JSON, so the
  // failure has its own text instead of a parse error.
  auto [ok, text] = call(table, "probe_device", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, failure("invalid args `hostId` for command `probe_device`: command probe_device expected a value for "
                          "key hostId but the IPC call used a bytes payload"));
  // An empty byte payload is still a bytes payload, not an empty set of arguments. This call also
  // shows that a runtime command reports it in the same way as a main-thread one.
  auto [ok2, text2] = call(table, "probe_runtime", std::vector<std::uint8_t>{});
  EXPECT_FALSE(ok2);
  EXPECT_EQ(text2, failure("invalid args `path` for command `probe_runtime`: command probe_runtime expected a value for "
                           "key path but the IPC call used a bytes payload"));
  // A command without arguments does not mind.
  auto [ok3, text3] = call(table, "probe_none", std::vector<std::uint8_t>{1});
  EXPECT_TRUE(ok3);
  EXPECT_EQ(text3, "null");
  // The single run is that of probe_none; the two refused bodies returned before their counters.
  EXPECT_EQ(g_probe.body_runs, 1);
}

TEST_F(CommandsTest, UnknownNamesAreMatchedExactly) {
  // Different case, a space on either side, a mere prefix and the empty name must all miss. The
  // name is put into the message unchanged, so the empty one gives "Command  not found" with two
  // spaces.
  for (const char* name : {"Probe_none", "probe_none ", " probe_none", "probe", "", "Start_host"}) {
    SCOPED_TRACE(name);
    auto [ok, text] = call(name, "{}");
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, failure(fmt::format("Command {} not found", name)));
  }
  EXPECT_EQ(g_probe.body_runs, 0);
}

TEST_F(CommandsTest, MainCommandsRunInsideTheCallOnTheCallingThread) {
  auto table = probe_table();
  // Uses dispatch() instead of call(), because call() waits and would hide an answer that came
  // late.
  auto answer = dispatch(table, "probe_none", "{}");
  // Answered before dispatch returned, on this (the main) thread.
  std::lock_guard lk(answer->mu);
  EXPECT_EQ(answer->count, 1);
  // The callback stores the thread it ran on, so this covers the answer, while the next line
  // covers the body.
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(g_probe.body_thread, std::this_thread::get_id());
}

TEST_F(CommandsTest, RuntimeCommandsRunAsTasksAndAnswerWhenTheyEnd) {
  auto table = probe_table();
  std::latch release(1);
  // Has to be set before the dispatch, or the body could run past its check and answer at once.
  g_probe.release = &release;
  auto answer = dispatch(table, "probe_runtime", R"({"path":"/tmp/x"})");
  {
    // dispatch returned while the body still waits: nothing answered yet.
    std::lock_guard lk(answer->mu);
    // Keep this an EXPECT: an ASSERT would return here, before count_down(), and destroy the latch
    // while the body still waits on it.
    EXPECT_EQ(answer->count, 0);
  }
  // Only now can the body go on, read `path` and answer.
  release.count_down();
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lk(answer->mu);
        return answer->count == 1;
      },
      10s));
  std::lock_guard lk(answer->mu);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->text, "\"/tmp/x\"");
  EXPECT_NE(g_probe.body_thread, std::this_thread::get_id());
  // A default id would also differ from the test's thread, so this rules out that the body never
  // recorded one.
  EXPECT_NE(g_probe.body_thread, std::thread::id{});
}

TEST_F(CommandsTest, AFaultInABodyStillAnswersOnce) {
  auto [ok, text] = call("probe_throws", "{}");
  EXPECT_FALSE(ok);
  // On the main thread the dispatcher turns the exception into a failure that carries its message.
  EXPECT_EQ(text, failure("command probe_throws failed: boom"));
  auto [ok2, text2] = call("probe_runtime_throws", "{}");
  EXPECT_FALSE(ok2);
  // In a task the exception's own text, "runtime boom", does not reach the page; the answer only
  // says that the command ended without one.
  EXPECT_EQ(text2, failure("command probe_runtime_throws ended without an answer"));
}

TEST_F(CommandsTest, AReplyIsAnsweredAtMostOnce) {
  int answers = 0;
  std::string last;
  {
    // Captures by reference, which works because the counters are declared outside the block and
    // outlive both reply objects.
    platform::webview::Reply reply("x", [&](bool, std::string text) {
      ++answers;
      last = text;
    });
    // The first answer wins, and the calls after it must have no effect, whether they report a
    // success or a failure.
    reply.ok(json::Json(1));
    reply.fail("late");
    reply.ok(json::Json(2));
    // Moving must carry over the answered state, or the failure below would count as a new answer.
    // Both objects are destroyed at the end of the block, which must not add one either.
    platform::webview::Reply moved = std::move(reply);
    moved.fail("later");
  }
  EXPECT_EQ(answers, 1);
  // The last text is still the JSON of the first result.
  EXPECT_EQ(last, "1");
}

// ---- the program's own commands ------------------------------------------------------------------

TEST_F(CommandsTest, GetElevationStatusAnswersTheProcessState) {
  auto [ok, text] = call(command_table(), "get_elevation_status", "{}");
  EXPECT_TRUE(ok);
  // The expected value is worked out from the effective user id at run time, so the test holds for
  // root as well as for an ordinary user.
  EXPECT_EQ(text, geteuid() == 0 ? R"({"isElevated":true})" : R"({"isElevated":false})");
  // These arguments are not valid JSON; an equal answer shows that the command never reads them.
  auto [ok2, text2] = call(command_table(), "get_elevation_status", "not read");
  EXPECT_EQ(text2, text);
}

TEST_F(CommandsTest, RestartAsAdminFailsClearlyAndChangesNothing) {
  auto [ok, text] = call(command_table(), "restart_as_admin", "{}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "\"vorlan runs as the desktop's user and does not restart as administrator; service changes ask "
                  "for authorisation when they run\"");
  // The refusal is already answered at this point. The pause gives an exit request made from
  // another thread time to arrive before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exit_requests().empty());
}

}  // namespace
}  // namespace vorlan
