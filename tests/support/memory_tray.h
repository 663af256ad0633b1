/*
 * Builds one MemoryItem for each entry of a tray specification and lets tests read back what the
 * code under test changed. Changes go to the items and to the tray's own fields, while the public
 * spec keeps what the tray was created with, so a test can compare both. Each item guards its text
 * and enabled flag with its own mutex; the tray's visibility and tooltip have no lock and belong
 * to one thread at a time.
 */
#pragma once
// An in-memory tray layer for the tray's product rules: it keeps what it is told, and an item
// can be told to refuse its next texts.

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tray/tray.h"

namespace vorlan::test {

namespace tray = platform::tray;

class MemoryItem final : public tray::MenuItem {
 public:
  explicit MemoryItem(tray::ItemSpec s) : spec_(std::move(s)) {}
  // Returned by reference without the lock, which works because the id is not changed after
  // construction.
  const std::string& id() const override { return spec_.id; }
  platform::Status set_text(std::string text) override {
    // Fails before anything is stored, so the previous text remains. The flag stays in force until
    // the test resets it.
    if (fail_text) return platform::fail("item {} refused its text", spec_.id);
    std::lock_guard lk(mu_);
    spec_.text = std::move(text);
    return {};
  }
  platform::Status set_enabled(bool enabled) override {
    std::lock_guard lk(mu_);
    spec_.enabled = enabled;
    return {};
  }
  std::string text() const override {
    std::lock_guard lk(mu_);
    return spec_.text;
  }
  bool enabled() const override {
    std::lock_guard lk(mu_);
    return spec_.enabled;
  }
  bool fail_text = false;

 private:
  mutable std::mutex mu_;
  tray::ItemSpec spec_;
};

class MemoryTray final : public tray::TrayIcon {
 public:
  // Members are initialised in declaration order, so spec must stay declared before tooltip_: the
  // tooltip is copied from the member, not from the moved-from parameter.
  explicit MemoryTray(tray::TraySpec s) : spec(std::move(s)), tooltip_(spec.tooltip) {
    for (const auto& i : spec.items) items_.push_back(std::make_shared<MemoryItem>(i));
  }
  const std::string& id() const override { return spec.id; }
  platform::Status set_visible(bool v) override {
    visible_ = v;
    return {};
  }
  platform::Status set_tooltip(std::string t) override {
    tooltip_ = std::move(t);
    return {};
  }
  bool visible() const override { return visible_; }
  std::string tooltip() const override { return tooltip_; }
  // The vector is new, but its pointers share the tray's items, so a change made through them
  // shows up in item() and texts().
  std::vector<std::shared_ptr<tray::MenuItem>> items() const override { return {items_.begin(), items_.end()}; }
  bool shown_by_desktop() const override { return false; }

  // Throws for an unknown id, so a mistyped one fails the test. The reference is valid as long as
  // the tray lives.
  MemoryItem& item(std::string_view id) {
    for (auto& i : items_)
      if (i->id() == id) return *i;
    throw std::runtime_error("no item");
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& i : items_) out.push_back(i->text());
    return out;
  }

  tray::TraySpec spec;

 private:
  bool visible_ = true;
  std::string tooltip_;
  std::vector<std::shared_ptr<MemoryItem>> items_;
};

}  // namespace vorlan::test
