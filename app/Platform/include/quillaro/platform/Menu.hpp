#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillaro::platform {

class Menu;

// One entry of a menu: a titled item with an optional action and submenu, or a separator.
// An item without action and submenu shows disabled.
struct MenuItem {
    std::string title;
    std::string keyEquivalent;
    std::function<void()> action;
    // The object the action is sent to (identity only; for inspection).
    const void* target = nullptr;
    std::shared_ptr<Menu> submenu;
    bool isSeparator = false;

    bool isEnabled() const { return !isSeparator && (action != nullptr || submenu != nullptr); }
    static MenuItem separator() {
        MenuItem item;
        item.isSeparator = true;
        return item;
    }
};

// A menu model (the application's main menu, its submenus, the status item's menu). Lives on the
// main thread. Like the system's menus, inserting at an index past the end is a programming error
// and throws std::out_of_range; callers clamp the index themselves.
class Menu {
  public:
    explicit Menu(std::string title = {}) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    std::size_t count() const { return items_.size(); }
    const MenuItem& itemAt(std::size_t index) const { return items_.at(index); }
    MenuItem& itemAt(std::size_t index) { return items_.at(index); }

    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    void insertItem(MenuItem item, std::size_t index);
    void removeAllItems() { items_.clear(); }
    // The first item titled `title`, or nullptr.
    const MenuItem* itemWithTitle(std::string_view title) const;
    // The titles in order ("-" for a separator), for inspection and reports.
    std::vector<std::string> titles() const;
    // Runs the action of the item titled `title`; false when there is no such enabled item.
    bool performActionForItemWithTitle(std::string_view title) const;

  private:
    std::string title_;
    std::vector<MenuItem> items_;
};

}  // namespace quillaro::platform
