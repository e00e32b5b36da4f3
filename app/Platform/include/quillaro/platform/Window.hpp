#pragma once

#include <string>

#include "quillaro/platform/HostEvents.hpp"

namespace quillaro::platform {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// A frame in screen coordinates with the origin at the bottom left (the top edge is y + height).
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    Size size() const { return Size{width, height}; }
    bool operator==(const Rect&) const = default;
};

class Window;

// What a window asks its delegate. Defaults: close, accept the proposed size.
class WindowDelegate {
  public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window&) { return true; }
    virtual Size windowWillResize(Window&, Size proposed) { return proposed; }
    virtual void windowDidResize(Window&) {}
};

// A window model: the state the user would see (frame, visibility, title bar, buttons), changed
// by the application and by the user's gestures (`performClose`, `userResize`, `performZoom`).
// Shown and hidden states are reported as "windowShown"/"windowHidden" with the frame. Lives on
// the main thread.
class Window {
  public:
    Window(HostEventSink& events, Rect frame);

    // Title bar and buttons.
    std::string title;
    bool titleHidden = false;
    bool titlebarTransparent = false;
    bool resizable = true;
    bool fullSizeContentView = false;
    bool zoomButtonEnabled = true;
    bool releasedWhenClosed = true;
    bool hasContentViewController = true;
    Size minSize{0, 0};
    Size maxSize{1e9, 1e9};
    Size minContentSize{0, 0};
    Size maxContentSize{1e9, 1e9};

    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }
    WindowDelegate* delegate() const { return delegate_; }

    const Rect& frame() const { return frame_; }
    // Sets the frame; a changed size tells the delegate `windowDidResize`.
    void setFrame(Rect frame, bool display);

    bool isVisible() const { return visible_; }
    bool isKey() const { return key_; }
    bool isMiniaturized() const { return miniaturized_; }
    // True once the window was closed and released (it is gone for good).
    bool isReleased() const { return released_; }

    void makeKeyAndOrderFront();
    void orderOut();
    void miniaturize();
    void deminiaturize();

    // The close button: asks the delegate; when it agrees the window closes (and is released when
    // `releasedWhenClosed`).
    void performClose();
    // A resize gesture proposing `proposed`: the delegate may change the size; the top edge stays.
    void userResize(Size proposed);
    // The zoom button: nothing when it is disabled; otherwise fills `maxSize`-bounded space.
    void performZoom();

  private:
    void reportVisibility(const char* kind);

    HostEventSink& events_;
    WindowDelegate* delegate_ = nullptr;
    Rect frame_;
    bool visible_ = false;
    bool key_ = false;
    bool miniaturized_ = false;
    bool released_ = false;
};

}  // namespace quillaro::platform
