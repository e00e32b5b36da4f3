/*
 * Keeps a menu as an ordered list of items, where separators are items too. Lookups by title skip
 * separators, and titles shows each separator as "-". An item's action is called through
 * performActionForItemWithTitle, which reports false when the title is missing or its item has no
 * action.
 */
#include "quillaro/platform/Menu.hpp"

#include <stdexcept>

namespace quillaro::platform {

void Menu::insertItem(MenuItem item, std::size_t index) {
    // An index equal to the item count is allowed and appends at the end.
    if (index > items_.size()) {
        throw std::out_of_range("Menu item index " + std::to_string(index) +
                                " is beyond the end of a menu with " +
                                std::to_string(items_.size()) + " items.");
    }
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

const MenuItem* Menu::itemWithTitle(std::string_view title) const {
    for (const auto& item : items_) {
        // The first matching item wins when several items share a title.
        if (!item.isSeparator && item.title == title) return &item;
    }
    return nullptr;
}

std::vector<std::string> Menu::titles() const {
    std::vector<std::string> titles;
    for (const auto& item : items_) titles.push_back(item.isSeparator ? "-" : item.title);
    return titles;
}

bool Menu::performActionForItemWithTitle(std::string_view title) const {
    const MenuItem* item = itemWithTitle(title);
    if (item == nullptr || !item->action) return false;
    // The action is copied first, so the call does not run from inside items_, which the action
    // itself might change.
    auto action = item->action;
    action();
    return true;
}

}  // namespace quillaro::platform
