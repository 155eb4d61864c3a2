/*
 * Looks at and drives other programs' windows over one Xlib connection. Windows are found by
 * walking the tree from the root, and their place is returned in root coordinates, which the
 * button search and the simulated input build on. Colours are judged on a copy of the window's
 * pixels fetched anew for each look, and the waits repeat such looks until a deadline. A window
 * can vanish between two requests, so X errors are swallowed and callers go by return values.
 * Requests that expect no reply are flushed, or they would stay in Xlib's buffer.
 */
#include "e2e/x_display.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace ostrin::test {
namespace {

// Goes through the whole tree below parent, since a window manager may put a program's window
// inside a frame of its own. The title must match exactly, and IsViewable also requires that every
// ancestor is mapped.
void find_titled(Display* display, Window parent, const std::string& title,
                 std::vector<Window>& found) {
  Window root = 0, parent_of = 0;
  Window* children = nullptr;
  unsigned count = 0;
  // Also taken when the parent has gone since it was listed; its branch is then skipped.
  if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found.push_back(children[i]);
      XFree(name);
    }
    // Runs for each child, titled or not, so windows inside a match are searched too.
    find_titled(display, children[i], title, found);
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

// A null name makes Xlib use DISPLAY. The error handler set here holds for the whole process;
// Xlib's default one would end the test program on the first request for a vanished window.
XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("no X display (DISPLAY unset?)");
  // Windows come and go while the tests look at them: a request about one that has just
  // gone fails, and that is all.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XDisplay::~XDisplay() {
  XCloseDisplay(display_);
}

// Looks before it checks the time, so there is at least one look even with a limit of zero. With
// several matches the first in tree order is returned.
std::optional<ShownWindow> XDisplay::wait_for(const std::string& title,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto shown = all_titled(title); !shown.empty()) return shown.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Finds a further window of the same title by passing over the id that is already known.
std::optional<ShownWindow> XDisplay::wait_for_other(const std::string& title, unsigned long except,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (const auto& shown : all_titled(title))
      if (shown.id != except) return shown;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A window that goes between the search and the geometry request is left out.
std::vector<ShownWindow> XDisplay::all_titled(const std::string& title) {
  std::vector<Window> ids;
  find_titled(display_, DefaultRootWindow(display_), title, ids);
  std::vector<ShownWindow> shown;
  for (Window id : ids)
    if (auto window = geometry(id)) shown.push_back(*window);
  return shown;
}

// Returns a position only when two looks in a row, 100 ms apart, agree, so that a click does not
// go to a button that is still moving. A look that finds nothing resets the comparison.
std::optional<std::pair<int, int>> XDisplay::wait_for_button(const ShownWindow& window,
                                                             std::uint32_t rgb,
                                                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::pair<int, int>> last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = find_button(window, rgb);
    if (found && found == last) return found;
    last = found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Returns the centre of the first fitting patch, counted from the top row down, in root
// coordinates ready for click.
std::optional<std::pair<int, int>> XDisplay::find_button(const ShownWindow& window,
                                                         std::uint32_t rgb) {
  if (window.width <= 0 || window.height <= 0) return std::nullopt;
  const auto width = static_cast<std::size_t>(window.width);
  // One mark per pixel: 0 for another colour, 1 for the colour and not yet visited, 2 for visited.
  std::vector<char> lit(width * static_cast<std::size_t>(window.height), 0);
  for_each_pixel(window, rgb, 0, [&](int x, int y) {
    lit[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = 1;
  });
  // Patches of the colour, four-connected; a button is a nearly solid rectangle (its label
  // cuts holes in it), where the logo's mark is as tall as it is wide and a letter is thin.
  std::vector<std::size_t> stack;
  for (std::size_t start = 0; start < lit.size(); ++start) {
    if (lit[start] != 1) continue;
    std::size_t pixels = 0;
    // The bounds start inside out, so the first pixel sets all four.
    int left = window.width, right = -1, top = window.height, bottom = -1;
    stack.push_back(start);
    // Marked when pushed and not when popped, so that no pixel gets onto the stack twice.
    lit[start] = 2;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(at % width), y = static_cast<int>(at / width);
      ++pixels;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
      const auto visit = [&](int nx, int ny) {
        // Without this check, a step left from column 0 would land on the last pixel of the row
        // above.
        if (nx < 0 || ny < 0 || nx >= window.width || ny >= window.height) return;
        const std::size_t next =
            static_cast<std::size_t>(ny) * width + static_cast<std::size_t>(nx);
        if (lit[next] == 1) {
          lit[next] = 2;
          stack.push_back(next);
        }
      };
      visit(x + 1, y), visit(x - 1, y), visit(x, y + 1), visit(x, y - 1);
    }
    const int w = right - left + 1, h = bottom - top + 1;
    // Whole-number form of a width of at least 1.6 times the height. A patch of 120 × 40 passes,
    // as 1200 >= 640, and then needs 2880 of its 4800 pixels lit; one of 40 × 40 fails, as 400 <
    // 640.
    const bool shaped = h >= 20 && h <= 80 && w * 10 >= h * 16;
    if (shaped && pixels * 10 >= static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 6)
      return std::pair<int, int>{window.x + left + w / 2, window.y + top + h / 2};
  }
  return std::nullopt;
}

// Takes root coordinates. The event goes in as real input, so it reaches whatever window lies on
// top at that point.
void XDisplay::click(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XFlush(display_);
}

// The pointer is moved to the window's middle and the focus set by hand, so the keys arrive
// whether focus follows the pointer or not.
void XDisplay::press_key(const ShownWindow& window, const std::string& key) {
  XTestFakeMotionEvent(display_, -1, window.x + window.width / 2, window.y + window.height / 2,
                       CurrentTime);
  XSetInputFocus(display_, window.id, RevertToParent, CurrentTime);
  std::vector<KeyCode> codes;  // modifiers first, held while the last key goes down and up
  // Splits at each plus sign. "Control_L+q" gives "Control_L" from 0 to 9, then "q" from 10 to 11;
  // start becomes 12, past the size of 11, and the loop ends.
  for (std::size_t start = 0; start <= key.size();) {
    const auto plus = std::min(key.find('+', start), key.size());
    codes.push_back(
        XKeysymToKeycode(display_, XStringToKeysym(key.substr(start, plus - start).c_str())));
    start = plus + 1;
  }
  for (const KeyCode code : codes)
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
  // Released in reverse order, so the modifiers stay down until the last key is up.
  for (auto code = codes.rbegin(); code != codes.rend(); ++code)
    XTestFakeKeyEvent(display_, *code, False, CurrentTime);
  XFlush(display_);
}

// The attributes give a position relative to the parent, which may be a window manager's frame.
// Translating the window's own corner gives the place on the screen.
std::optional<ShownWindow> XDisplay::geometry(unsigned long id) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display_, id, &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, id, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return ShownWindow{id, x, y, attributes.width, attributes.height};
}

// Xlib allocates both names, so they are copied into strings before they are freed.
std::optional<std::pair<std::string, std::string>> XDisplay::wm_class(unsigned long id) {
  XClassHint hint{};
  if (!XGetClassHint(display_, id, &hint)) return std::nullopt;
  std::pair<std::string, std::string> names(hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : "");
  XFree(hint.res_name);
  XFree(hint.res_class);
  return names;
}

std::vector<WindowIcon> XDisplay::icons(unsigned long id) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(display_, "_NET_WM_ICON", False);
  // The length counts 32-bit units, so up to 64 MB are read at once. A window without the property
  // leaves data null and gives an empty list.
  if (XGetWindowProperty(display_, id, property, 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                         &count, &left, &data) != Success ||
      data == nullptr)
    return {};
  // Format 32 comes as longs: width, height, then width × height pixels, for each icon.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::vector<WindowIcon> found;
  // Each icon takes two values plus its pixels: a 16 × 16 icon at 0 fills 258 values, and the next
  // starts at 258.
  for (unsigned long at = 0; format == 32 && at + 2 <= count;) {
    WindowIcon icon{static_cast<int>(values[at]), static_cast<int>(values[at + 1]), {}};
    const unsigned long pixels = values[at] * values[at + 1];
    // An empty icon, or one that claims more pixels than are left, ends the reading; the icons
    // before it are kept.
    if (pixels == 0 || at + 2 + pixels > count) break;
    // A long may have 64 bits here; the cast keeps the low 32, which hold the pixel.
    for (unsigned long i = 0; i < pixels; ++i)
      icon.argb.push_back(static_cast<std::uint32_t>(values[at + 2 + i]));
    found.push_back(std::move(icon));
    at += 2 + pixels;
  }
  XFree(data);
  return found;
}

// Sends the message a window manager sends when the user closes a window. It is a request: the
// program decides when to end, so the window may still be there on return.
void XDisplay::request_close(unsigned long id) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, id, False, NoEventMask, &event);
  XFlush(display_);
}

// Counts before it looks at the clock, so a colour already on show returns at once. Every round
// fetches the whole window again.
bool XDisplay::wait_for_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance,
                               std::size_t at_least, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_colour(window, rgb, tolerance) < at_least) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::size_t XDisplay::count_colour(const ShownWindow& window, std::uint32_t rgb, int tolerance) {
  std::size_t count = 0;
  for_each_pixel(window, rgb, tolerance, [&](int, int) { ++count; });
  return count;
}

namespace {

// One colour channel of an image's pixel, 0 to 255 (for the usual 8 bits per channel).
int channel(unsigned long pixel, unsigned long mask) {
  // With mask 0xFF0000, pixel 0x2E7D5B gives 0x2E0000, which 16 shifts bring down to 0x2E. An
  // empty mask skips the loop, which would otherwise never end.
  unsigned long value = pixel & mask;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    value >>= 1;
  }
  return static_cast<int>(value);
}

}  // namespace

// Calls found for each matching pixel, row by row, with coordinates inside the window. If the
// image cannot be fetched, for instance because the window is gone, found is not called at all.
void XDisplay::for_each_pixel(const ShownWindow& window, std::uint32_t rgb, int tolerance,
                              const std::function<void(int x, int y)>& found) {
  XImage* image = XGetImage(display_, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (image == nullptr) return;
  // Each channel is compared by itself. For 0x1C2230 with tolerance 24, red may lie from 4 to 52,
  // as 0x1C is 28.
  const auto near = [&](unsigned long pixel, int shift, unsigned long mask) {
    return std::abs(channel(pixel, mask) - static_cast<int>((rgb >> shift) & 0xFF)) <= tolerance;
  };
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      if (near(pixel, 16, image->red_mask) && near(pixel, 8, image->green_mask) &&
          near(pixel, 0, image->blue_mask))
        found(x, y);
    }
  XDestroyImage(image);
}

// Writes the window's present pixels as a PNG, and returns false when they cannot be fetched or
// the file cannot be written.
bool XDisplay::save_png(const ShownWindow& window, const std::filesystem::path& file) {
  XImage* image = XGetImage(display_, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::vector<guchar> rgb;
  rgb.reserve(static_cast<std::size_t>(window.width) * window.height * 3);
  for (int y = 0; y < window.height; ++y)
    for (int x = 0; x < window.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Red, green, blue, in the order GdkPixbuf expects, with no padding at the end of a row;
      // hence the row length of width * 3 below.
      for (const unsigned long mask : {image->red_mask, image->green_mask, image->blue_mask})
        rgb.push_back(static_cast<guchar>(channel(pixel, mask)));
    }
  XDestroyImage(image);
  // The pixbuf borrows the bytes of rgb and gets no function to free them, so the vector has to
  // outlive it.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, window.width,
                               window.height, window.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  // The last null ends the list of save options. On failure error is set and has to be freed here.
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace ostrin::test
