// The shell's start-up over the headless toolkit: the order of main's steps,
// the settings it hands on, the page-load and close handlers, and the guard.
#include "shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tradecore/tradecore.hpp>
#include <vector>

#include "fake_toolkit.hpp"
#include "platform/platform.hpp"

namespace paneshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes everything to the fake and notes what the engine knew at each call.
class RecordingToolkit final : public toolkit::Toolkit {
 public:
  // Both are held by reference, so the fake and the list of steps must outlive the toolkit that
  // main receives from the loader.
  RecordingToolkit(toolkit::FakeToolkit& inner, std::vector<std::string>& steps)
      : inner_(inner), steps_(steps) {}
  std::shared_ptr<toolkit::Window> create_window(toolkit::WindowSettings settings) override {
    // The folder is read at the moment of the call. If main created the window before its own
    // init, the step would name the folder that SetUp passed instead.
    steps_.push_back("create_window after init(" + tradecore::data_dir() + ")");
    return inner_.create_window(std::move(settings));
  }
  void start(const toolkit::StartSettings& settings) override {
    steps_.push_back("start");
    inner_.start(settings);
    // Reached only when the inner start returns normally. After a throw the last step stays
    // "start", which the failure test checks.
    steps_.push_back("loop ended");
  }

 private:
  toolkit::FakeToolkit& inner_;
  std::vector<std::string>& steps_;
};

std::string read(const fs::path& file) {
  // Binary mode keeps the line ends as written, since the report tests compare them exactly.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted to make comparisons
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps tests that run side by side out of each other's folders.
    base_ = fs::temp_directory_path() / ("shell_test_" + std::to_string(rd()));
    // Page loads set the window icon where windows carry one.
    fs::create_directories(base_ / "app" / "assets");
    fs::copy_file(fs::path(PANESHELL_ASSETS) / "vasq.ico", base_ / "app" / "assets" / "vasq.ico");
    where_ = {base_ / "app", base_ / "local" / "vasq_Corvane_x412" / "modern"};
    // The engine's state is shared by the whole process and may be left over from an earlier test.
    // A known folder name and a paused engine give each test the same start.
    tradecore::init("before");
    tradecore::ENGINE.pause();
  }
  void TearDown() override { fs::remove_all(base_); }

  // A loader handing out a recording wrapper around `fake`.
  ToolkitLoader loader(toolkit::FakeToolkit& fake) {
    // The wrapper is made only when main calls the loader, so "load_toolkit" marks the time of
    // that call. `fake` is captured by reference and must live until main returns.
    return [this, &fake] {
      steps_.push_back("load_toolkit");
      return std::make_unique<RecordingToolkit>(fake, steps_);
    };
  }

  fs::path base_;
  Folders where_;
  std::vector<std::string> steps_;
  std::vector<std::string> other_steps_;  // of the later starts
};

TEST_F(ShellTest, MainRunsItsStepsInOrderWithTheFixedSettings) {
  toolkit::FakeToolkit fake;
  // This body runs while main is still inside start(), so it is the place to look at a live
  // window. It has to close the window for the loop to end. A failed ASSERT leaves only this
  // lambda, not the test.
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    const auto& s = window->settings();
    EXPECT_EQ(s.title, "qel Corvane");
    EXPECT_EQ(s.page, (where_.root / "assets" / "desktop_index.html").string());
    EXPECT_EQ(s.width, 1240);
    EXPECT_EQ(s.height, 900);
    EXPECT_EQ(s.min_size, std::make_pair(920, 650));
    EXPECT_EQ(s.background_color, "#0a1017");
    std::vector<std::string> names;
    for (const auto& [name, op] : s.js_api) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"request", "startMonitor", "stopMonitor"}));

    // Links elsewhere go to the user's browser.
    EXPECT_TRUE(s.open_external);

    // The page loaded as the loop started and got window.Native; the bridge
    // answers into this very window (its _window was set), into the document
    // that asked.
    ASSERT_TRUE(window->wait_for_scripts(1, 2s));
    EXPECT_EQ(window->scripts().at(0), INSTALL_SCRIPT);
    // The id goes in as the text "0042" and is expected back as the number 42 in the reply script.
    window->call("request", {"0042", R"({"op":"echo","value":"x"})"});
    EXPECT_TRUE(window->wait_for_scripts(2, 2s));
    // rfind from position 0 is a prefix test: the rest of the reply is not checked here.
    EXPECT_EQ(window->scripts().at(1).rfind("onNativeResult(42,", 0), 0u);
    EXPECT_EQ(window->ran().at(1).document, window->document());

    // Starting the monitor, then closing the window, leaves it paused.
    window->call("startMonitor");
    // Checked before closing as well, so that the later check shows a real change from running to
    // paused.
    EXPECT_TRUE(tradecore::ENGINE.running());
    window->close();
    EXPECT_FALSE(tradecore::ENGINE.running());
  });
  // Returns once the window has been closed, so the recorded steps and start settings below are
  // final.
  main(loader(fake), where_);

  EXPECT_EQ(steps_, (std::vector<std::string>{
                        "load_toolkit",
                        "create_window after init(" + where_.data.string() + ")",
                        "start",
                        "loop ended",
                    }));
  auto start = fake.start_settings();
  ASSERT_TRUE(start);
  EXPECT_STREQ(start->gui.c_str(), platform::WEB_VIEW_ENGINE);
  EXPECT_FALSE(start->debug);
  EXPECT_FALSE(start->private_mode);
  EXPECT_EQ(start->storage_path, (where_.data / "browser").string());
  EXPECT_TRUE(start->http_server);
  // The shell itself leaves nothing in its data folder but the lock's file,
  // where the platform's lock needs one.
  const std::vector<std::string> left = names_in(where_.data);
  // Both outcomes are accepted, as not every platform's lock leaves a file.
  EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"instance.lock"}) << left.size();
}

TEST_F(ShellTest, EveryPageLoadInstallsNativeAndCallsRefresh) {
  toolkit::FakeToolkit fake;
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    window->fire_loaded();  // a reload, after the load as the loop started
    window->fire_loaded();  // and another
    // Three loads, three scripts: the one as the loop started and the two fired above.
    EXPECT_EQ(window->scripts(),
              (std::vector<std::string>{INSTALL_SCRIPT, INSTALL_SCRIPT, INSTALL_SCRIPT}));
    // Each went into the document that had loaded.
    std::set<toolkit::DocumentId> documents;
    for (const auto& ran : window->ran()) documents.insert(ran.document);
    // A set drops duplicates, so two scripts sent into the same document would give fewer than
    // three.
    EXPECT_EQ(documents.size(), 3u);
    window->close();
  });
  main(loader(fake), where_);
  // The first two literals after the opening one have no comma between them and form a single
  // part, the whole `request` function.
  for (const char* part :
       {"window.Native = {",
        "request: function (id, payload) { return "
        "__host_call('request', [id, payload]); }",
        "startMonitor: function () { return __host_call('startMonitor', []); }",
        "stopMonitor: function () { return __host_call('stopMonitor', []); }", "\nrefresh();"}) {
    EXPECT_NE(INSTALL_SCRIPT.find(part), std::string::npos) << part;
  }
}

// A page that reloads before its window.Native is in place gets it once, in
// the new document; the document that is gone gets nothing.
TEST_F(ShellTest, TheInstallScriptGoesOnlyIntoTheDocumentThatLoaded) {
  toolkit::FakeToolkit fake;
  std::atomic<int> loads{0};
  // Subscribed before the shell's own handler: on the first load it reloads
  // the page before the shell's handler runs.
  ToolkitLoader load = [&] {
    steps_.push_back("load_toolkit");
    struct Reloading final : toolkit::Toolkit {
      toolkit::FakeToolkit& inner;
      std::atomic<int>& loads;
      Reloading(toolkit::FakeToolkit& k, std::atomic<int>& l) : inner(k), loads(l) {}
      std::shared_ptr<toolkit::Window> create_window(toolkit::WindowSettings settings) override {
        auto window = inner.create_window(std::move(settings));
        auto* fake_window = static_cast<toolkit::FakeWindow*>(window.get());
        // Subscribing before the window is returned is what puts this handler ahead of the
        // shell's, which can subscribe only once it has the window.
        window->on_loaded([fake_window, this] {
          // Only the first load triggers a reload. Without this check the reload's own load would
          // start another, without end.
          if (++loads != 1) return;
          toolkit::NavigationRequest reload;
          reload.uri = fake_window->page_address();
          fake_window->navigate(reload);
        });
        return window;
      }
      void start(const toolkit::StartSettings& settings) override { inner.start(settings); }
    };
    return std::make_unique<Reloading>(fake, loads);
  };
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    // The second document is the reloaded one. Waiting for it first makes sure that the script
    // counted next is not looked at too early.
    ASSERT_TRUE(window->wait_for_documents(2, 5s));
    ASSERT_TRUE(window->wait_for_scripts(1, 2s));
    const auto ran = window->ran();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].script, INSTALL_SCRIPT);
    EXPECT_EQ(ran[0].document, window->document());
    // The script meant for the first document was sent but found that document gone, so it counts
    // as dropped and is missing from ran().
    EXPECT_EQ(window->counters().scripts_dropped, 1u);
    window->close();
  });
  main(load, where_);
  EXPECT_EQ(loads.load(), 2);
}

// main lets the errors of its steps through unchanged; turning them into a report is left to
// guarded(), tested further down.
TEST_F(ShellTest, MainPassesOnFailuresOfInitAndOfTheLoop) {
  {
    toolkit::FakeToolkit fake;
    // SetUp has already made its own init call, so the armed failure hits the one inside main.
    tradecore::fail_next(tradecore::Call::init, "cannot open the vault");
    EXPECT_THROW(main(loader(fake), where_), tradecore::EngineError);
    EXPECT_TRUE(fake.windows().empty());  // the window never opened
  }
  {
    toolkit::FakeToolkit fake;
    fake.fail_start(std::make_exception_ptr(std::runtime_error("no web view runtime")));
    EXPECT_THROW(main(loader(fake), where_), std::runtime_error);
    // The loop was entered but did not end normally, so no "loop ended" follows.
    EXPECT_EQ(steps_.back(), "start");
  }
  {
    // The loader itself can fail too, before there is any toolkit to create a window with.
    EXPECT_THROW(
        main([]() -> std::unique_ptr<toolkit::Toolkit> { throw std::runtime_error("no toolkit"); },
             where_),
        std::runtime_error);
  }
}

// The windows that later starts asked to come forward.
class Forwarded {
 public:
  ComeForward recorder() {
    // The callback keeps a pointer to this object, so a Forwarded has to outlive each main it is
    // handed to. The lock allows the callback to run on a thread other than the test's.
    return [this](toolkit::Window& window) {
      std::lock_guard lock(mutex_);
      windows_.push_back(&window);
    };
  }
  std::vector<toolkit::Window*> windows() {
    // The copy is made under the lock, so the caller can compare it while more requests arrive.
    std::lock_guard lock(mutex_);
    return windows_;
  }

 private:
  std::mutex mutex_;
  std::vector<toolkit::Window*> windows_;
};

TEST_F(ShellTest, ALaterStartWithTheSameDataFolderOnlyBringsTheFirstForward) {
  Forwarded forwarded;
  toolkit::FakeToolkit fake;
  // Without the automatic first load, the test can place a request before any page has loaded.
  fake.load_at_start(false);
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    // Another start: no engine, no window, no loop; it asks and ends.
    const auto later_start = [&] {
      // A marker for the engine: had the later start called init, data_dir() would name the real
      // data folder afterwards. The whole later start runs inside the first one's loop, while the
      // first still holds the folder.
      tradecore::init("before the later start");
      toolkit::FakeToolkit other;
      // This loader does not record its own call, so other_steps_ would fill only through
      // create_window or start.
      main([this, &other] { return std::make_unique<RecordingToolkit>(other, other_steps_); },
           where_, forwarded.recorder());
      EXPECT_EQ(tradecore::data_dir(), "before the later start");
      EXPECT_TRUE(other.windows().empty());
      EXPECT_FALSE(other.start_settings());
    };
    // Before the first page load the request is answered and kept for it.
    later_start();
    // Nothing is brought forward yet, although later_start() has already returned. The load fired
    // next delivers the kept request, once.
    EXPECT_TRUE(forwarded.windows().empty());
    window->fire_loaded();
    EXPECT_EQ(forwarded.windows(), std::vector<toolkit::Window*>{window.get()});
    later_start();
    // After the first load a request is handed on without waiting for another one, so the list
    // grows from one entry to two.
    EXPECT_EQ(forwarded.windows(), (std::vector<toolkit::Window*>{window.get(), window.get()}));
    EXPECT_TRUE(other_steps_.empty());  // neither create_window nor start
    window->close();
  });
  main(loader(fake), where_, forwarded.recorder());

  // Once the first has ended, the next start is a first one again.
  toolkit::FakeToolkit next;
  next.set_on_running([&] {
    auto window = next.wait_for_window(1s);
    ASSERT_TRUE(window);
    window->close();
  });
  main(loader(next), where_, forwarded.recorder());
  // A window was opened, so this start was not turned into a request to the first one.
  EXPECT_EQ(next.windows().size(), 1u);
}

TEST_F(ShellTest, AFirstThatDoesNotAnswerIsReportedByTheLaterStart) {
  std::promise<void> release;
  // A shared future can be copied into the callback, as ComeForward needs, and waited on more than
  // once.
  std::shared_future<void> released = release.get_future().share();
  const ComeForward hanging = [released](toolkit::Window&) { released.wait(); };
  toolkit::FakeToolkit fake;
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    // The page must have loaded, because an earlier request would be answered and merely kept, and
    // the hanging handler would never run.
    window->fire_loaded();
    const auto asked = std::chrono::steady_clock::now();
    std::exception_ptr error;
    // Caught by hand so that the error's full text can be checked after the handler has been
    // released.
    try {
      main([] { return std::make_unique<toolkit::FakeToolkit>(); }, where_, hanging);
    } catch (...) {
      error = std::current_exception();
    }
    // The later start has to wait out its whole patience before giving up; an earlier error would
    // mean that it never really waited for an answer.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, COME_FORWARD_PATIENCE);
    // Comes before the ASSERT, which may leave the lambda. Otherwise the handler could stay
    // blocked for good and the first start might not end.
    release.set_value();
    ASSERT_TRUE(error);
    EXPECT_EQ(report_text(error),
              "AlreadyRunning: the program is already running with the data folder " +
                  where_.data.string() + " and could not be reached within 1 s");
    window->close();
  });
  main(loader(fake), where_, hanging);
}

TEST_F(ShellTest, AnotherDataFolderRunsAsAFirstStartBesideTheFirst) {
  toolkit::FakeToolkit fake;
  fake.set_on_running([&] {
    auto window = fake.wait_for_window(1s);
    ASSERT_TRUE(window);
    toolkit::FakeToolkit other;
    other.set_on_running([&] {
      auto beside = other.wait_for_window(1s);
      ASSERT_TRUE(beside);
      // The engine is shared by the process, so the second start's init replaces the folder the
      // first one set.
      EXPECT_EQ(tradecore::data_dir(), (base_ / "other").string());
      beside->close();
    });
    // Same program folder, different data folder: only the latter decides whether a start counts
    // as the first.
    main([this, &other] { return std::make_unique<RecordingToolkit>(other, other_steps_); },
         {where_.root, base_ / "other"});
    EXPECT_EQ(other.windows().size(), 1u);
    window->close();
  });
  main(loader(fake), where_);
}

TEST(DataFolder, FollowsLocalAppDataOrTheHomeFolder) {
  struct Case {
    // A null pointer stands for an undefined variable, while "" is a defined one. Only null falls
    // back to the home folder; an empty value gives a path relative to the current folder.
    const char* local;
    fs::path home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/x/AppData/Local", "/home/u", "/x/AppData/Local/vasq_Corvane_x412/modern"},
      {"rel/dir/", "/home/u", "rel/dir/vasq_Corvane_x412/modern"},  // used unchanged
      {"", "/home/u", "vasq_Corvane_x412/modern"},                  // defined, though empty
      {nullptr, "/home/u", "/home/u/vasq_Corvane_x412/modern"},
  };
  for (const auto& c : cases) {
    // The null case is replaced by a word because streaming a null char pointer is undefined.
    EXPECT_EQ(data_folder(c.local, c.home), c.expected) << (c.local ? c.local : "(undefined)");
  }
}

namespace outer::inner {
// Sits in nested namespaces so that the report has qualifiers to strip: only "VaultLocked" is
// expected to remain.
struct VaultLocked : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace outer::inner

TEST(Report, NamesTheUnqualifiedKindAndKeepsTheMessage) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // Each line feed in a message becomes the platform's line end, the trailing one included. An
  // empty message still leaves "out_of_range: ", and a thrown int, which has no message to ask
  // for, gives just its kind, "int: ".
  const Case cases[] = {
      {std::make_exception_ptr(tradecore::EngineError("cannot open the vault")),
       "EngineError: cannot open the vault"},
      {std::make_exception_ptr(std::runtime_error("a\nb\n")),
       "runtime_error: a" + std::string(platform::LINE_END) + "b" + platform::LINE_END},
      {std::make_exception_ptr(outer::inner::VaultLocked("locked")), "VaultLocked: locked"},
      {std::make_exception_ptr(std::out_of_range("")), "out_of_range: "},
      {std::make_exception_ptr(42), "int: "},
  };
  for (const auto& c : cases) EXPECT_EQ(report_text(c.error), c.text);
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The folder is only named here, not created, so that a test can tell whether the guard wrote
    // anything. Removing a missing folder in TearDown is not an error.
    base_ = fs::temp_directory_path() / ("guard_test_" + std::to_string(rd()));
    data_ = base_ / "Local" / "vasq_Corvane_x412" / "modern";
  }
  void TearDown() override { fs::remove_all(base_); }
  int run(const std::function<void()>& body) {
    // The data folder goes in as a function, so it is worked out only when the guard asks for it,
    // and the box is replaced by a recorder.
    return guarded(
        body, [this] { return data_; },
        [this](const std::string& title, const std::string& message) {
          boxes_.emplace_back(title, message);
        });
  }
  fs::path base_, data_;
  std::vector<std::pair<std::string, std::string>> boxes_;
};

TEST_F(GuardTest, AFailedStartWritesTheReportShowsTheBoxAndEndsNormally) {
  // The guard returns 0 even when the body threw; the report and the box are the only signs of the
  // failure.
  EXPECT_EQ(run([] { throw tradecore::EngineError("first\nsecond"); }), 0);
  EXPECT_EQ(read(data_ / "startup_error.txt"),
            "EngineError: first" + std::string(platform::LINE_END) + "second");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].first, "qel Corvane");
  EXPECT_EQ(boxes_[0].second,
            "رابط حرفه\u200cای باز نشد. نصب WebView2 و گزارش startup_error.txt را بررسی کنید.\n"
            "Modern UI could not start. Check WebView2 and startup_error.txt.");

  // A second failing start replaces the report.
  EXPECT_EQ(run([] { throw std::runtime_error("x"); }), 0);
  // An exact match: the new text is shorter than the old, so a report appended to or partly
  // overwritten would show.
  EXPECT_EQ(read(data_ / "startup_error.txt"), "runtime_error: x");
  EXPECT_EQ(boxes_.size(), 2u);
}

TEST_F(GuardTest, ASuccessfulStartLeavesNoTrace) {
  bool ran = false;
  EXPECT_EQ(run([&] { ran = true; }), 0);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fs::exists(base_));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(GuardTest, AFailureOfTheGuardItselfPassesOnWithoutABox) {
  fs::create_directories(base_);
  // The temporary stream is closed at the end of the statement. The guard then cannot create the
  // data folder, because a file stands where its parent "Local" should be.
  std::ofstream(base_ / "Local") << "a file where the folder should be";
  EXPECT_THROW(run([] { throw std::runtime_error("x"); }), fs::filesystem_error);
  EXPECT_TRUE(boxes_.empty());

  // With the file gone the report can be written, so this time the guard gets as far as the box.
  fs::remove(base_ / "Local");
  // The body's own error would have ended in a return value of 0, so the exception seen here is
  // the box's, though both are runtime_errors.
  EXPECT_THROW(guarded([] { throw std::runtime_error("x"); }, [this] { return data_; },
                       [](const std::string&, const std::string&) {
                         throw std::runtime_error("the error box cannot be shown");
                       }),
               std::runtime_error);
  // The report was written before the box failed.
  EXPECT_EQ(read(data_ / "startup_error.txt"), "runtime_error: x");
}

TEST_F(GuardTest, TheDataFolderIsAskedForOnlyAfterAFailureAndItsOwnFailurePassesOn) {
  int asked = 0;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void.
  const auto unknown = [&]() -> fs::path {
    ++asked;
    throw std::runtime_error("the home folder is unknown");
  };
  const ErrorBox box = [this](const std::string& title, const std::string& message) {
    boxes_.emplace_back(title, message);
  };
  // After a body that succeeds the folder function must not run at all, otherwise an unknown home
  // folder would spoil a good start.
  EXPECT_EQ(guarded([] {}, unknown, box), 0);
  EXPECT_EQ(asked, 0);
  try {
    // Both errors carry the same text, so the message alone does not tell which one came out; the
    // count of calls below shows that the folder was asked for, once.
    guarded([] { throw std::runtime_error("the home folder is unknown"); }, unknown, box);
    ADD_FAILURE() << "the guard's failure did not pass on";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the home folder is unknown");
  }
  EXPECT_EQ(asked, 1);
  // Without a folder there is no report to point to, and no box is shown either.
  EXPECT_TRUE(boxes_.empty());
}

TEST(Folders, RootIsTheProgramsFolderAndBothAreKept) {
  EXPECT_EQ(ROOT(), platform::own_module_path().parent_path());
  // Equal addresses show that one kept object is handed out, not a new one for each call.
  EXPECT_EQ(&ROOT(), &ROOT());
  EXPECT_EQ(&DATA(), &DATA());
  const Folders both = folders();
  EXPECT_EQ(both.root, ROOT());
  EXPECT_EQ(both.data, DATA());
}

}  // namespace
}  // namespace paneshell
