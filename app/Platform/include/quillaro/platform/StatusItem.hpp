#pragma once

#include <memory>
#include <string>

#include "quillaro/platform/HostEvents.hpp"
#include "quillaro/platform/Menu.hpp"

namespace quillaro::platform {

// The menu-bar status item: its button title, tooltip and menu. Every change of title or tooltip
// is reported as "statusItem" with both. Lives on the main thread.
class StatusItem {
  public:
    explicit StatusItem(HostEventSink& events) : events_(events) {}

    const std::string& title() const { return title_; }
    const std::string& toolTip() const { return toolTip_; }
    std::shared_ptr<Menu> menu() const { return menu_; }

    void setTitle(std::string title);
    // Sets both at once and reports one change (when either differs).
    void setTitleAndToolTip(std::string title, std::string toolTip);
    void setToolTip(std::string toolTip);
    void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }

  private:
    void reportChange();

    HostEventSink& events_;
    std::string title_;
    std::string toolTip_;
    std::shared_ptr<Menu> menu_;
};

// The system status bar: makes the application's status item on first use.
class StatusBar {
  public:
    explicit StatusBar(HostEventSink& events) : events_(events) {}
    StatusItem& statusItem() {
        if (!item_) item_ = std::make_unique<StatusItem>(events_);
        return *item_;
    }
    bool hasStatusItem() const { return item_ != nullptr; }

  private:
    HostEventSink& events_;
    std::unique_ptr<StatusItem> item_;
};

}  // namespace quillaro::platform
