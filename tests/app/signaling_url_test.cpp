// The signaling URL that start-up settles: VORLAN_SIGNALING_URL as it stands whenever it is
// present (also empty), else the built-in endpoint; a value that is not UTF-8 counts as absent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/lib.h"

namespace vorlan {
namespace {

class SignalingUrlTest : public ::testing::Test {
 protected:
  SignalingUrlTest() {
    if (const char* v = std::getenv("VORLAN_SIGNALING_URL")) saved_ = v;
  }
  ~SignalingUrlTest() override {
    if (saved_) {
      setenv("VORLAN_SIGNALING_URL", saved_->c_str(), 1);
    } else {
      unsetenv("VORLAN_SIGNALING_URL");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(SignalingUrlTest, PresentValuesAreTakenAsTheyStandAbsentOnesGiveTheBuiltInEndpoint) {
  unsetenv("VORLAN_SIGNALING_URL");
  const std::string builtin = default_signaling_url();
  EXPECT_TRUE(builtin.starts_with("wss://")) << builtin;
  EXPECT_TRUE(builtin.ends_with("/ws")) << builtin;

  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"ws://127.0.0.1:8787/ws", "ws://127.0.0.1:8787/ws"},
      {" not a url ", " not a url "},
      {"wss://ex\xff" "ample/ws", builtin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("VORLAN_SIGNALING_URL", c.value, 1);
    EXPECT_EQ(default_signaling_url(), c.expected);
  }
}

}  // namespace
}  // namespace vorlan
