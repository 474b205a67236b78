// Finds and acts on top-level X windows the way a window manager or a user would,
// for tests that run real windows under a bare X server.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_state.h"

namespace testing_support {

class XDisplay {
 public:
  XDisplay() : dpy_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are looked at; such errors only mean "gone".
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  explicit operator bool() const { return dpy_ != nullptr; }

  // Mapped top-level windows whose title is `title`.
  std::vector<Window> windowsTitled(const std::string& title) {
    return mappedWindows([&](Window w, const XWindowAttributes&) { return this->title(w) == title; });
  }

  // The first such window to appear within `bound`.
  std::optional<Window> waitForWindow(const std::string& title,
                                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::optional<Window> first;
    waitUntil(
        [&] {
          auto found = windowsTitled(title);
          if (!found.empty()) first = found.front();
          return first.has_value();
        },
        bound, std::chrono::milliseconds(50));
    return first;
  }
  // Whether every window of that title is gone (or unmapped) within `bound`.
  bool waitForNoWindow(const std::string& title, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return waitUntil([&] { return windowsTitled(title).empty(); }, bound, std::chrono::milliseconds(50));
  }

  std::string title(Window w) {
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // What a window manager sends when the user clicks a window's close button.
  void requestClose(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // Takes the window off the screen, as minimising does when no window manager runs.
  void unmap(Window w) {
    XUnmapWindow(dpy_, w);
    XFlush(dpy_);
  }

  // Outer size in pixels.
  std::pair<int, int> size(Window w) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    return {attrs.width, attrs.height};
  }

  // The program name the window gives the window manager (the instance part of WM_CLASS).
  std::string programName(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy_, w, &hint)) return "";
    std::string name = hint.res_name ? hint.res_name : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
  }

  // The minimum size the window asks the window manager for; {0, 0} when none.
  std::pair<int, int> minimumSize(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
  }

  void resize(Window w, int width, int height) {
    XResizeWindow(dpy_, w, width, height);
    XFlush(dpy_);
  }

  // The size of the whole screen in pixels.
  std::pair<int, int> screenSize() {
    return {DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
  }

  // Whether the window asks for the user's attention (the urgency hint of WM_HINTS).
  bool urgent(Window w) {
    XWMHints* hints = XGetWMHints(dpy_, w);
    if (!hints) return false;
    const bool set = (hints->flags & XUrgencyHint) != 0;
    XFree(hints);
    return set;
  }

  // A plain window of the test's own, mapped; gone with this display connection.
  Window makeWindow() {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, 0, 0);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    waitUntil(
        [&] {
          XWindowAttributes attrs{};
          return XGetWindowAttributes(dpy_, w, &attrs) && attrs.map_state == IsViewable;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20));
    return w;
  }

  // Gives the keyboard focus to `w`, as a window manager does for the window in front.
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }

  // Mapped windows that bypass the window manager: menus, tooltips, pop-ups.
  std::vector<Window> popups() {
    return mappedWindows([](Window, const XWindowAttributes& attrs) { return attrs.override_redirect != 0; });
  }

  // A click of the right mouse button at (x, y) inside `w`, as from the user's mouse.
  void rightClick(Window w, int x, int y) {
    Window child = 0;
    int rootX = 0, rootY = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(dpy_, 3, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 3, False, 50);
    XSync(dpy_, False);
  }

  // A key pressed and let go on the keyboard, e.g. XK_Down.
  void pressKey(KeySym key) {
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, 20);
    XSync(dpy_, False);
  }

  // The text on the clipboard, as a program pasting it would get it; "" when nobody
  // offers one within `bound`.
  std::string clipboardText(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    const Atom into = XInternAtom(dpy_, "ORVN_TEST_PASTE", False);
    XConvertSelection(dpy_, clipboard, utf8, into, w, CurrentTime);
    XFlush(dpy_);
    std::string text;
    waitUntil(
        [&] {
          XEvent ev;
          while (XCheckTypedWindowEvent(dpy_, w, SelectionNotify, &ev)) {
            if (ev.xselection.property == None) return true;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, w, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &items, &after,
                                   &data) == Success &&
                data) {
              text.assign(reinterpret_cast<char*>(data), items);
              XFree(data);
            }
            return true;
          }
          return false;
        },
        bound, std::chrono::milliseconds(20));
    XDestroyWindow(dpy_, w);
    XFlush(dpy_);
    return text;
  }

 private:
  // Mapped top-level windows for which `pick` holds.
  template <class Pick>
  std::vector<Window> mappedWindows(Pick pick) {
    std::vector<Window> found;
    Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned count = 0;
    XSync(dpy_, False);
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (pick(children[i], attrs)) found.push_back(children[i]);
    }
    if (children) XFree(children);
    return found;
  }

  Display* dpy_;
};

}  // namespace testing_support
