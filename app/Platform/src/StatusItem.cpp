/*
 * Holds a status item's title and tool tip. Whenever a setter actually changes either one, it
 * reports the current pair to the event sink as a statusItem event.
 */
#include "quillaro/platform/StatusItem.hpp"

namespace quillaro::platform {

void StatusItem::setTitle(std::string title) {
    if (title == title_) return;
    title_ = std::move(title);
    reportChange();
}

void StatusItem::setToolTip(std::string toolTip) {
    if (toolTip == toolTip_) return;
    toolTip_ = std::move(toolTip);
    reportChange();
}

void StatusItem::setTitleAndToolTip(std::string title, std::string toolTip) {
    // Setting both together produces one report instead of two.
    if (title == title_ && toolTip == toolTip_) return;
    title_ = std::move(title);
    toolTip_ = std::move(toolTip);
    reportChange();
}

void StatusItem::reportChange() {
    events_.report("statusItem", {{"title", title_}, {"toolTip", toolTip_}});
}

}  // namespace quillaro::platform
