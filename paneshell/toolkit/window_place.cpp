/*
 * Decides where a window opens and keeps its place as JSON text in a file. load_place() reads the
 * file and read_place() turns the text into a place, or into nothing when a member is missing,
 * unknown or malformed. choose_placement() fits such a place to the monitors it is given, or
 * centres the window when there is no place or its title bar can't be reached. save_place() writes
 * what place_text() makes, the form read_place() accepts.
 */
#include "toolkit/window_place.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace paneshell::toolkit {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

int scaled(int logical, double scale) {
  return static_cast<int>(std::lround(static_cast<double>(logical) * scale));
}

// The length two spans share, 0 when they only touch: 0 to 100 and 60 to 200 share 40. The ends
// are long long because start plus length can exceed an int.
int overlap(int start_a, int length_a, int start_b, int length_b) {
  const long long end = std::min<long long>(static_cast<long long>(start_a) + length_a,
                                            static_cast<long long>(start_b) + length_b);
  const long long start = std::max(start_a, start_b);
  return end > start ? static_cast<int>(end - start) : 0;
}

Size outer(const SizeRules& sizes, Size size, double scale) {
  if (sizes.outer) return sizes.outer(size, scale);
  return {scaled(size.width, scale), scaled(size.height, scale)};
}

// Falls back to the first monitor when none is marked primary. An empty list gives 0 as well, so
// callers rule that out before indexing.
std::size_t primary_of(const std::vector<Monitor>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return i;
  }
  return 0;
}

// A size kept at least at the minimum and at most at the work area: a work
// area smaller than the minimum is filled.
Rect centred(Size size, const SizeRules& sizes, const Monitor& monitor) {
  // `size` is already scaled; the minimum is not. The work area is applied last and so wins: 800
  // by 600 in 1920 by 1040 at 0,0 lands at 560,220, but a minimum width of 1000 in a work area 900
  // wide gives 900.
  const Rect& work = monitor.work;
  const Size least = outer(sizes, sizes.minimum, monitor.scale);
  const int width = std::min(std::max(size.width, least.width), work.width);
  const int height = std::min(std::max(size.height, least.height), work.height);
  return {work.x + (work.width - width) / 2, work.y + (work.height - height) / 2, width, height};
}

// char8_t text makes fs::path read the bytes as UTF-8; from a plain std::string Windows would use
// the active code page.
fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

const json* member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::optional<int> whole(const json* value, long long least, long long most) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<unsigned long long>();
    // The upper limit is compared as unsigned first, so a number too large for long long is
    // refused before the cast. `most` must not be negative, and both limits must fit an int.
    if (number > static_cast<unsigned long long>(most) || static_cast<long long>(number) < least)
      return std::nullopt;
    return static_cast<int>(number);
  }
  const auto number = value->get<long long>();
  if (number < least || number > most) return std::nullopt;
  return static_cast<int>(number);
}

}  // namespace

bool grabbable(const Rect& rect, const Monitor& monitor) {
  const int grip_width = scaled(TITLE_GRIP.width, monitor.scale);
  const int grip_height = scaled(TITLE_GRIP.height, monitor.scale);
  if (rect.width < grip_width || rect.height < grip_height) return false;
  const Rect& work = monitor.work;
  // Sideways a grip's width is enough, but the top strip must lie wholly within the work area's
  // height. With a grip 100 wide and a work area starting at 0, a window 800 wide passes at x -700
  // and fails at -701.
  return overlap(rect.x, rect.width, work.x, work.width) >= grip_width &&
         overlap(rect.y, grip_height, work.y, work.height) >= grip_height;
}

Placement choose_placement(const std::optional<WindowPlace>& saved,
                           const std::vector<Monitor>& monitors, const SizeRules& sizes,
                           std::optional<std::size_t> opening) {
  Placement placement;
  // With no monitor to check against, a saved place is taken as it stands; otherwise the larger of
  // preferred and minimum size goes to 0,0 unscaled.
  if (monitors.empty()) {
    placement.rect = saved ? saved->normal
                           : Rect{0, 0, std::max(sizes.preferred.width, sizes.minimum.width),
                                  std::max(sizes.preferred.height, sizes.minimum.height)};
    placement.maximized = saved && saved->maximized;
    placement.rule = saved ? Placement::Rule::saved : Placement::Rule::first_start;
    return placement;
  }
  if (saved) {
    // The monitor that holds most of the title bar.
    const Monitor* best = nullptr;
    int best_width = 0;
    for (const Monitor& monitor : monitors) {
      if (!grabbable(saved->normal, monitor)) continue;
      const int width =
          overlap(saved->normal.x, saved->normal.width, monitor.work.x, monitor.work.width);
      if (!best || width > best_width) {
        best = &monitor;
        best_width = width;
      }
    }
    placement.maximized = saved->maximized;
    if (best) {
      // Where it was; a window larger than the work area now (the
      // resolution shrank) is made to fit it.
      Rect rect = saved->normal;
      const Rect& work = best->work;
      const Size least = outer(sizes, sizes.minimum, best->scale);
      rect.width = std::max(rect.width, least.width);
      rect.height = std::max(rect.height, least.height);
      if (rect.width > work.width) {
        rect.width = work.width;
        // Both clamp bounds now equal work.x: a window saved 2560 wide at x 200 fills a 1920 work
        // area from its left edge. One that still fits keeps its x, even partly outside.
        rect.x = std::clamp(rect.x, work.x, work.x + work.width - rect.width);
      }
      if (rect.height > work.height) {
        rect.height = work.height;
        rect.y = std::clamp(rect.y, work.y, work.y + work.height - rect.height);
      }
      placement.rect = rect;
      placement.rule = Placement::Rule::saved;
      placement.monitor = best->name;
      placement.scale = best->scale;
      return placement;
    }
    const Monitor& primary = monitors[primary_of(monitors)];
    placement.rect = centred({saved->normal.width, saved->normal.height}, sizes, primary);
    placement.rule = Placement::Rule::primary;
    placement.monitor = primary.name;
    placement.scale = primary.scale;
    return placement;
  }
  // An opening index past the end of the list falls back to the primary monitor.
  const Monitor& first =
      monitors[opening && *opening < monitors.size() ? *opening : primary_of(monitors)];
  placement.rect = centred(outer(sizes, sizes.preferred, first.scale), sizes, first);
  placement.rule = Placement::Rule::first_start;
  placement.monitor = first.name;
  placement.scale = first.scale;
  return placement;
}

// The names must match MEMBERS in read_place(), which refuses a missing or unknown one. `monitor`
// must be valid UTF-8, or dump() throws.
std::string place_text(const WindowPlace& place) {
  json text = json::object();
  text["version"] = PLACE_VERSION;
  text["x"] = place.normal.x;
  text["y"] = place.normal.y;
  text["width"] = place.normal.width;
  text["height"] = place.normal.height;
  text["maximized"] = place.maximized;
  text["monitor"] = place.monitor;
  text["scale"] = place.scale;
  return text.dump() + "\n";
}

std::optional<WindowPlace> read_place(const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  static const char* const MEMBERS[] = {"version", "x",         "y",       "width",
                                        "height",  "maximized", "monitor", "scale"};
  for (const auto& item : value.items()) {
    if (std::find_if(std::begin(MEMBERS), std::end(MEMBERS),
                     [&](const char* name) { return item.key() == name; }) == std::end(MEMBERS))
      return std::nullopt;
  }
  const auto version = whole(member(value, "version"), 1, PLACE_VERSION);
  // An empty optional differs from PLACE_VERSION too, so a missing or out-of-range version is
  // refused here as well.
  if (version != PLACE_VERSION) return std::nullopt;
  const auto x = whole(member(value, "x"), -PLACE_COORDINATE_LIMIT, PLACE_COORDINATE_LIMIT);
  const auto y = whole(member(value, "y"), -PLACE_COORDINATE_LIMIT, PLACE_COORDINATE_LIMIT);
  const auto width = whole(member(value, "width"), 1, PLACE_SIZE_LIMIT);
  const auto height = whole(member(value, "height"), 1, PLACE_SIZE_LIMIT);
  const json* maximized = member(value, "maximized");
  const json* monitor = member(value, "monitor");
  const json* scale = member(value, "scale");
  if (!x || !y || !width || !height || !maximized || !maximized->is_boolean() || !monitor ||
      !monitor->is_string() || !scale || !scale->is_number())
    return std::nullopt;
  const double factor = scale->get<double>();
  if (!std::isfinite(factor) || factor <= 0 || factor > 16) return std::nullopt;
  WindowPlace place;
  place.normal = {*x, *y, *width, *height};
  place.maximized = maximized->get<bool>();
  place.monitor = monitor->get<std::string>();
  place.scale = factor;
  return place;
}

std::optional<WindowPlace> load_place(const std::string& file) {
  std::ifstream in(utf8_path(file), std::ios::binary);
  if (!in) return std::nullopt;
  // A kept place is a few dozen bytes: anything much larger is not one.
  std::string text;
  char buffer[4096];
  // The last, short block makes read() fail but still leaves its size in gcount(): 10000 bytes
  // arrive as 4096, 4096 and 1808, and the next pass ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > 64 * 1024) return std::nullopt;
  }
  return read_place(text);
}

// Writes a neighbouring file and renames it over the target, so a failed write leaves the previous
// place as it was. Sharing the folder avoids a rename across volumes.
bool save_place(const std::string& file, const WindowPlace& place) {
  const fs::path target = utf8_path(file);
  fs::path temporary = target;
  temporary += ".new";
  {
    // The enclosing block closes the stream before the rename, since Windows can refuse to move or
    // delete an open file.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << place_text(place);
    // Buffered output may not fail until it is flushed, so the check comes after.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code failed;
  fs::rename(temporary, target, failed);
  if (failed) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

}  // namespace paneshell::toolkit
