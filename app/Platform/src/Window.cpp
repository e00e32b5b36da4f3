/*
 * Models a window's frame and its visible, key, miniaturized and released state. Showing and
 * hiding are reported to the host event sink, and an optional delegate is consulted on resize and
 * close.
 */
#include "quillaro/platform/Window.hpp"

#include <algorithm>

namespace quillaro::platform {

Window::Window(HostEventSink& events, Rect frame) : events_(events), frame_(frame) {}

// The second argument is ignored. The delegate hears only of size changes, not of moves.
void Window::setFrame(Rect frame, bool) {
    bool resized = frame.size() != frame_.size();
    frame_ = frame;
    if (resized && delegate_ != nullptr) delegate_->windowDidResize(*this);
}

void Window::reportVisibility(const char* kind) {
    events_.report(kind, {{"title", title},
                          {"width", frame_.width},
                          {"height", frame_.height},
                          {"x", frame_.x},
                          {"y", frame_.y}});
}

void Window::makeKeyAndOrderFront() {
    if (released_) return;
    key_ = true;
    visible_ = true;
    reportVisibility("windowShown");
}

void Window::orderOut() {
    bool wasVisible = visible_;
    visible_ = false;
    key_ = false;
    // Hiding a window that is already hidden reports nothing.
    if (wasVisible) reportVisibility("windowHidden");
}

void Window::miniaturize() {
    miniaturized_ = true;
    key_ = false;
}

void Window::deminiaturize() { miniaturized_ = false; }

void Window::performClose() {
    if (released_) return;
    if (delegate_ != nullptr && !delegate_->windowShouldClose(*this)) return;
    orderOut();
    // Once released, the window ignores any later show or close.
    if (releasedWhenClosed) released_ = true;
}

void Window::userResize(Size proposed) {
    if (!resizable) return;
    Size size = delegate_ != nullptr ? delegate_->windowWillResize(*this, proposed) : proposed;
    // Resizing keeps the top edge fixed: with y 100 and height 300, a new height of 400 moves y to
    // 0.
    double top = frame_.y + frame_.height;
    setFrame(Rect{frame_.x, top - size.height, size.width, size.height}, true);
}

void Window::performZoom() {
    if (!zoomButtonEnabled) return;
    // Zooming aims for 1440 by 900, or maxSize where that is smaller, but never shrinks below the
    // current size.
    Size target{std::max(frame_.width, std::min(maxSize.width, 1440.0)),
                std::max(frame_.height, std::min(maxSize.height, 900.0))};
    double top = frame_.y + frame_.height;
    setFrame(Rect{frame_.x, top - target.height, target.width, target.height}, true);
}

}  // namespace quillaro::platform
