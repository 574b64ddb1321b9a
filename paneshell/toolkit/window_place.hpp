#pragma once
// Where a window comes back: the place it had when it last closed, kept in one
// small file, and the choice of where it opens. No GTK or Windows code; each
// backend reads its monitors and its window's rectangle and maps them onto
// these.
//
// Coordinates are the backend's desktop coordinates (GDK's logical pixels on
// GTK, physical pixels of the virtual screen on Windows). Each monitor says
// how many of them make one logical pixel (its scale), so a rule given in
// logical pixels holds at every scale. A place kept in physical pixels comes
// back at the same physical spot after the scale changed.
//
// Where the window opens, in this order:
//   1. A saved place of which a usable part (TITLE_GRIP logical pixels of its
//      top edge, so the title bar can be grabbed) lies in the work area of a
//      monitor present now: there, at its saved size, maximised if it was;
//      only a size larger than that work area now is made to fit it.
//   2. Another saved place (its monitor is gone, the resolution shrank): its
//      size on the primary monitor, centred, clamped to that work area.
//   3. No saved place: the default size on the monitor the window opens on,
//      centred, clamped to its work area; never below the minimum size unless
//      the work area itself is smaller, and then it fills the work area.
// It never opens minimised: a window minimised at close comes back normal.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace paneshell::toolkit {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
};

struct Size {
  int width = 0;
  int height = 0;
};

struct Monitor {
  Rect work;           // the work area: the monitor less task bars and panels
  double scale = 1.0;  // desktop pixels per logical pixel
  bool primary = false;
  std::string name;
};

// A window's place as it is kept: its normal (not maximised) rectangle, whether
// it was maximised, the monitor it was on and that monitor's scale then.
struct WindowPlace {
  Rect normal;
  bool maximized = false;
  std::string monitor;
  double scale = 1.0;
  bool operator==(const WindowPlace& other) const {
    return normal == other.normal && maximized == other.maximized && monitor == other.monitor &&
           scale == other.scale;
  }
};

// The part of the top edge that must lie in a work area, in logical pixels.
inline constexpr Size TITLE_GRIP{64, 32};
// The version of the kept file; a file of another version is not read.
inline constexpr int PLACE_VERSION = 1;
// Bounds of what a kept file may hold, in desktop pixels. Anything beyond them
// is damage, not a place.
inline constexpr int PLACE_COORDINATE_LIMIT = 1000000;
inline constexpr int PLACE_SIZE_LIMIT = 100000;

// Where a window opens and how.
struct Placement {
  enum class Rule { saved, primary, first_start };
  Rect rect;  // the normal rectangle
  bool maximized = false;
  Rule rule = Rule::first_start;
  std::string monitor;  // the name of the monitor it opens on
  double scale = 1.0;   // and its scale
};

// The window's size asked for and its minimum, in logical pixels of the part
// the backend sizes (GTK: the window's content, Windows: its client area).
struct SizeRules {
  Size preferred;
  Size minimum;
  // The whole window in desktop pixels for such a size on a monitor of
  // `scale` (Windows adds its frame at that DPI); null: the size times the scale.
  std::function<Size(Size size, double scale)> outer;
};

// Chooses the place (see the rules above). `opening` is the monitor the
// system would open a new window on (rule 3); without it, and for rule 2, the
// primary monitor, or the first when none is marked. With no monitor at all
// the window takes the preferred size at the origin.
Placement choose_placement(const std::optional<WindowPlace>& saved,
                           const std::vector<Monitor>& monitors, const SizeRules& sizes,
                           std::optional<std::size_t> opening = std::nullopt);

// Whether a usable part of `rect`'s top edge lies in the monitor's work area.
bool grabbable(const Rect& rect, const Monitor& monitor);

// The kept file's text, and its reading: nullopt for anything that is not a
// whole place of this version (missing members, others, wrong types, values
// out of bounds, text that is no JSON or is cut short).
std::string place_text(const WindowPlace& place);
std::optional<WindowPlace> read_place(const std::string& text);

// The file itself, named in UTF-8. Loading a file that is missing or unreadable
// gives nullopt; saving writes a temporary file beside it and renames it over
// the old one, so a reader finds the old place or the new, never a part. A
// save that fails (a folder that cannot be written) returns false and leaves
// the old file as it was.
std::optional<WindowPlace> load_place(const std::string& file);
bool save_place(const std::string& file, const WindowPlace& place);

}  // namespace paneshell::toolkit
