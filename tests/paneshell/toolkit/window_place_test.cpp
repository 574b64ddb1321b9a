// Where the window opens, and the file that keeps its place between runs.
#include "toolkit/window_place.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace paneshell::toolkit;
using Rule = Placement::Rule;

// The size asked for, the minimum, and no frame function. Both sizes are logical: at scale 1.5 the
// 1240 x 900 becomes 1860 x 1350 physical pixels before it is cut to the work area.
const SizeRules SIZES{{1240, 900}, {920, 650}, nullptr};

// A laptop at 100 %, with a second monitor to its right, and the same at 150 %
// measured in physical pixels.
const Monitor LAPTOP{{0, 0, 1920, 1040}, 1.0, true, "laptop"};
const Monitor RIGHT{{1920, 0, 2560, 1400}, 1.0, false, "right"};
const Monitor SMALL{{0, 0, 1366, 728}, 1.0, true, "small"};
const Monitor TINY{{0, 0, 800, 600}, 1.0, true, "tiny"};
const Monitor SCALED{{0, 0, 1920, 1032}, 1.5, true, "scaled"};

// The monitor name is left empty, so the expected one has to come from the rectangle and the
// monitor list. The rectangle is in physical pixels: on SCALED a saved 1860 x 1032 comes back
// without being scaled again.
WindowPlace saved(Rect normal, bool maximized = false) { return {normal, maximized, "", 1.0}; }

// saved and monitors are the input, the members after them the expected Placement. For a maximised
// window rect is still the normal rectangle, the one to restore to.
struct PlacementCase {
  const char* name;
  std::optional<WindowPlace> saved;
  std::vector<Monitor> monitors;
  Rect rect;
  bool maximized;
  Rule rule;
  std::string monitor;
};

// A size grows to the minimum, then is cut to the work area; without a usable saved place the
// window is centred. On LAPTOP that gives (1920 - 1240) / 2 = 340 and (1040 - 900) / 2 = 70; on
// SMALL the height is cut to 728, so y is 0. An unusable place still lends its size and maximised
// state: 1300 x 950 saved at x = 5000 is centred at 310, 45 on the primary monitor, or on the
// first one if none is marked.
TEST(WindowPlace, ChoosesWhereTheWindowOpens) {
  // A saved place holds while a piece of its title bar, 64 x 32 logical pixels, lies in a work
  // area. On LAPTOP x = 1856 passes because 1856 + 64 = 1920, and y = 1008 because 1008 + 32 =
  // 1040; one pixel more fails. At 150 % the piece is 96 wide, so x = 1824 is the limit. A place
  // that passes may still hang over an edge; it moves where its size was cut, so {-100, 50, 1200,
  // 1000} on SMALL keeps x = -100 but gets y = 0.
  const std::vector<PlacementCase> cases = {
      {"first start, fits",
       std::nullopt,
       {LAPTOP, RIGHT},
       {340, 70, 1240, 900},
       false,
       Rule::first_start,
       "laptop"},
      {"first start, 1366x768 screen",
       std::nullopt,
       {SMALL},
       {63, 0, 1240, 728},
       false,
       Rule::first_start,
       "small"},
      {"first start, taller than the work area is clamped",
       std::nullopt,
       {{{0, 0, 1600, 800}, 1.0, true, "short"}},
       {180, 0, 1240, 800},
       false,
       Rule::first_start,
       "short"},
      {"first start, work area below the minimum is filled",
       std::nullopt,
       {TINY},
       {0, 0, 800, 600},
       false,
       Rule::first_start,
       "tiny"},
      {"first start at 150 % (logical 1280x688)",
       std::nullopt,
       {SCALED},
       {30, 0, 1860, 1032},
       false,
       Rule::first_start,
       "scaled"},
      {"saved on the second monitor",
       saved({2100, 100, 1500, 1000}),
       {LAPTOP, RIGHT},
       {2100, 100, 1500, 1000},
       false,
       Rule::saved,
       "right"},
      {"saved maximised",
       saved({100, 50, 1300, 950}, true),
       {LAPTOP, RIGHT},
       {100, 50, 1300, 950},
       true,
       Rule::saved,
       "laptop"},
      {"saved, only the title bar's left end inside",
       saved({1856, 500, 1240, 900}),
       {LAPTOP},
       {1856, 500, 1240, 900},
       false,
       Rule::saved,
       "laptop"},
      {"saved, one pixel less of the title bar inside",
       saved({1857, 500, 1240, 900}),
       {LAPTOP},
       {340, 70, 1240, 900},
       false,
       Rule::primary,
       "laptop"},
      {"saved, top edge 32 px above the bottom",
       saved({100, 1008, 1240, 900}),
       {LAPTOP},
       {100, 1008, 1240, 900},
       false,
       Rule::saved,
       "laptop"},
      {"saved, top edge 31 px above the bottom",
       saved({100, 1009, 1240, 900}),
       {LAPTOP},
       {340, 70, 1240, 900},
       false,
       Rule::primary,
       "laptop"},
      {"saved, title bar above the screen",
       saved({100, -20, 1240, 900}),
       {LAPTOP},
       {340, 70, 1240, 900},
       false,
       Rule::primary,
       "laptop"},
      {"saved outside every monitor (x = 5000)",
       saved({5000, 100, 1300, 950}),
       {LAPTOP},
       {310, 45, 1300, 950},
       false,
       Rule::primary,
       "laptop"},
      {"second monitor gone, maximised stays",
       saved({2100, 100, 1500, 1000}, true),
       {LAPTOP},
       {210, 20, 1500, 1000},
       true,
       Rule::primary,
       "laptop"},
      {"resolution shrank: larger than the work area",
       saved({100, 100, 1800, 1000}),
       {SMALL},
       {0, 0, 1366, 728},
       false,
       Rule::saved,
       "small"},
      {"resolution shrank: the title bar is off the screen",
       saved({1400, 100, 1800, 1000}),
       {SMALL},
       {0, 0, 1366, 728},
       false,
       Rule::primary,
       "small"},
      {"larger than the work area, moved only as far as needed",
       saved({-100, 50, 1200, 1000}),
       {SMALL},
       {-100, 0, 1200, 728},
       false,
       Rule::saved,
       "small"},
      {"saved below the minimum grows to it",
       saved({10, 10, 300, 200}),
       {LAPTOP},
       {10, 10, 920, 650},
       false,
       Rule::saved,
       "laptop"},
      {"at 150 % the grip is 96 x 48 physical",
       saved({1825, 100, 1860, 1032}),
       {SCALED},
       {30, 0, 1860, 1032},
       false,
       Rule::primary,
       "scaled"},
      {"at 150 %, 96 px of the title bar inside",
       saved({1824, 100, 1860, 1032}),
       {SCALED},
       {1824, 100, 1860, 1032},
       false,
       Rule::saved,
       "scaled"},
      {"no primary marked: the first monitor",
       saved({9000, 0, 1000, 700}),
       {{{-1280, 0, 1280, 984}, 1.0, false, "left"}, RIGHT},
       {-1140, 142, 1000, 700},
       false,
       Rule::primary,
       "left"},
      {"monitor left of the primary",
       saved({-1200, 40, 1000, 700}),
       {LAPTOP, {{-1280, 0, 1280, 984}, 1.0, false, "left"}},
       {-1200, 40, 1000, 700},
       false,
       Rule::saved,
       "left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement placement = choose_placement(c.saved, c.monitors, SIZES);
    EXPECT_EQ(placement.rect, c.rect) << placement.rect.x << "," << placement.rect.y << " "
                                      << placement.rect.width << "x" << placement.rect.height;
    EXPECT_EQ(placement.maximized, c.maximized);
    // The rectangle alone does not show which path was taken: on SMALL, {0, 0, 1366, 728} comes
    // both from a saved place and from the fallback.
    EXPECT_EQ(placement.rule, c.rule);
    EXPECT_EQ(placement.monitor, c.monitor);
  }
}

// The last argument is an index into the monitor list: 1 picks SMALL, although LAPTOP comes first
// and is marked primary.
TEST(WindowPlace, FirstStartOnTheMonitorTheSystemOpensItOn) {
  const Placement placement = choose_placement(std::nullopt, {LAPTOP, SMALL}, SIZES, 1);
  EXPECT_EQ(placement.rect, (Rect{63, 0, 1240, 728}));
  EXPECT_EQ(placement.monitor, "small");
}

// A backend whose window has a frame around the sized part: the frame is
// added at each monitor's scale, for the size asked for and the minimum.
TEST(WindowPlace, TheBackendsFrameCountsAtTheMonitorsScale) {
  SizeRules framed = SIZES;
  // Takes a logical size and gives the outer physical one. For 1240 x 900 at scale 1.0 that is
  // 1256 x 939, centred on LAPTOP at 332 and, as 101 / 2 rounds down, 50. At 1.5 it is 1876 x
  // 1389, cut to 1032 high, with x = (1920 - 1876) / 2 = 22. The minimum of 920 x 650 becomes 936
  // x 689.
  framed.outer = [](Size size, double scale) {
    return Size{static_cast<int>(size.width * scale) + 16,
                static_cast<int>(size.height * scale) + 39};
  };
  EXPECT_EQ(choose_placement(std::nullopt, {LAPTOP}, framed).rect, (Rect{332, 50, 1256, 939}));
  EXPECT_EQ(choose_placement(std::nullopt, {SCALED}, framed).rect, (Rect{22, 0, 1876, 1032}));
  // Below the framed minimum, a kept size grows to it.
  EXPECT_EQ(choose_placement(saved({10, 10, 300, 200}), {LAPTOP}, framed).rect,
            (Rect{10, 10, 936, 689}));
}

// Gives each test its own folder under the system's temporary one, named by the seed and the test.
// The same name can come back in a later run, so SetUp clears leftovers before it creates the
// folder.
class PlaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("window_place_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string file() const { return (folder_ / "window_place.json").string(); }
  void write(const std::string& text) const {
    // Binary mode keeps the bytes as given, with no newline translation; the stream closes on
    // return, so a load that follows sees the whole text.
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path folder_;
};

// A negative x is valid, since a monitor can lie left of the primary. The scale 1.5 is exact in
// binary, so it survives the trip through text and compares equal.
const WindowPlace GOOD{{-40, 25, 1300, 950}, true, "DELL U2720Q", 1.5};

TEST_F(PlaceFile, KeepsThePlaceAndReadsItBack) {
  ASSERT_TRUE(save_place(file(), GOOD));
  EXPECT_EQ(load_place(file()), GOOD);
  // Pins the file byte for byte: members in alphabetical order, a version that WindowPlace itself
  // does not hold, and a final newline.
  EXPECT_EQ(contents(),
            R"({"height":950,"maximized":true,"monitor":"DELL U2720Q","scale":1.5,"version":1,)"
            R"("width":1300,"x":-40,"y":25})"
            "\n");
  // A second save replaces the first; nothing of the temporary file stays.
  WindowPlace other = GOOD;
  other.maximized = false;
  ASSERT_TRUE(save_place(file(), other));
  EXPECT_EQ(load_place(file()), other);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// Each of these opens the window at the first start's place, and the close
// writes a good file again.
TEST_F(PlaceFile, BadFilesOpenTheDefaultPlace) {
  // A valid text to spoil. Cut in half it is no longer complete JSON; behind 100000 spaces it
  // still is, so that file is refused for its size.
  const std::string good = place_text(GOOD);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
  };
  // One bad member refuses the whole file; no default is filled in for it. The member set is exact
  // too: a missing height and an added z both fail, as does a version other than 1.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not JSON", "window at 10,10 maximised\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"a list", "[1,2,3]"},
      {"null", "null"},
      {"negative width",
       R"({"version":1,"x":0,"y":0,"width":-1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"zero height",
       R"({"version":1,"x":0,"y":0,"width":1240,"height":0,"maximized":false,"monitor":"","scale":1})"},
      {"1e9 as x",
       R"({"version":1,"x":1e9,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"a billion as width",
       R"({"version":1,"x":0,"y":0,"width":1000000000,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"coordinate past the bounds",
       R"({"version":1,"x":-1000001,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"NaN",
       R"({"version":1,"x":NaN,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"a fraction",
       R"({"version":1,"x":0.5,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"text for a number",
       R"({"version":1,"x":"10","y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"text for maximised",
       R"({"version":1,"x":0,"y":0,"width":1240,"height":900,"maximized":"yes","monitor":"","scale":1})"},
      {"zero scale",
       R"({"version":1,"x":0,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":0})"},
      {"a member missing",
       R"({"version":1,"x":0,"y":0,"width":1240,"maximized":false,"monitor":"","scale":1})"},
      {"another member",
       R"({"version":1,"x":0,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1,"z":3})"},
      {"a future version",
       R"({"version":2,"x":0,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"no version",
       R"({"x":0,"y":0,"width":1240,"height":900,"maximized":false,"monitor":"","scale":1})"},
      {"bytes that are not UTF-8", std::string("{\"version\":1,\"monitor\":\"\xff\"}")},
      {"a huge file", std::string(100000, ' ') + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round ends with a good file on disk, and the missing case writes none, so without this
    // its result would depend on its place in the list.
    fs::remove(file());
    if (c.text) write(*c.text);
    const std::optional<WindowPlace> place = load_place(file());
    EXPECT_FALSE(place.has_value());
    EXPECT_EQ(choose_placement(place, {LAPTOP}, SIZES).rule, Rule::first_start);
    ASSERT_TRUE(save_place(file(), GOOD));
    EXPECT_EQ(load_place(file()), GOOD);
  }
}

TEST_F(PlaceFile, AFolderThatCannotBeWrittenKeepsNothing) {
  // No folder to write in, and a place that is taken by a folder.
  EXPECT_FALSE(save_place((folder_ / "gone" / "window_place.json").string(), GOOD));
  // The inner folder makes the one in the file's place non-empty, so a plain remove cannot clear
  // it away. That it is still there at the end shows the failed save deleted nothing.
  fs::create_directories(folder_ / "window_place.json" / "inside");
  EXPECT_FALSE(save_place(file(), GOOD));
  EXPECT_FALSE(load_place(file()).has_value());
  EXPECT_TRUE(fs::is_directory(folder_ / "window_place.json" / "inside"));
  // A save that fails at the last step must also take its temporary file away.
  EXPECT_FALSE(fs::exists(folder_ / "window_place.json.new"));
}

}  // namespace
