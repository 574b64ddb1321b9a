// One running program per data folder, with the real program in real windows:
// a later start with the same folder brings the first window forward and ends,
// a start after a killed run runs, two folders run side by side, a first that
// does not answer is reported, and rubbish sent to the listener changes
// nothing. Each platform's program test links this file with its
// InstanceDriver (instance_driver.hpp). The engine stand-in logs its init
// calls (TRADECORE_INIT_LOG), which the driver reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace paneshell::instance;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = make_instance_driver();
    const std::string why = driver_->cannot_run();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { driver_.reset(); }

  std::unique_ptr<Running> start(const std::string& folder) {
    auto program = driver_->start(folder);
    EXPECT_EQ(driver_->windows(*program), 1);
    return program;
  }

  // Puts the window of `first` away and starts another copy for `folder`: it
  // ends at once, and `first` comes in front.
  void later_start_brings_forward(Running& first, const std::string& folder) {
    driver_->put_away(first);
    ASSERT_FALSE(driver_->in_front(first));
    const LaterStart later = driver_->start_later(folder);
    std::cout << "the later start ended after " << later.took.count() << " ms\n";
    EXPECT_EQ(later.exit_code, 0);
    EXPECT_FALSE(later.showed_box);
    EXPECT_LT(later.took, driver_->quick());
    EXPECT_TRUE(eventually([&] { return driver_->in_front(first); }));
  }

  void close(Running& program) { EXPECT_EQ(driver_->close(program), 0); }

  std::unique_ptr<InstanceDriver> driver_;
};

TEST_F(SingleInstance, ALaterStartBringsTheFirstWindowForwardAndEnds) {
  const auto first = start("first");
  later_start_brings_forward(*first, "first");
  EXPECT_EQ(driver_->windows(*first), 1);
  EXPECT_EQ(driver_->inits(), std::vector<std::string>{text_of(driver_->data("first"))});
  EXPECT_EQ(driver_->pages_loaded(), 1);  // no second page anywhere
  close(*first);
  if (const auto file = driver_->listener_file()) {
    EXPECT_FALSE(fs::exists(driver_->data("first") / *file));
  }
  EXPECT_FALSE(fs::exists(driver_->data("first") / "startup_error.txt"));
}

TEST_F(SingleInstance, AStartAfterTheFirstWasKilledRunsNormally) {
  const auto killed = start("first");
  driver_->kill(*killed);
  // The killed run left its listener's file behind; the new run listens anew.
  if (const auto file = driver_->listener_file()) {
    EXPECT_TRUE(fs::exists(driver_->data("first") / *file));
  }
  const auto again = start("first");
  later_start_brings_forward(*again, "first");
  EXPECT_EQ(driver_->inits().size(), 2u);
  close(*again);
}

TEST_F(SingleInstance, TwoDataFoldersRunSideBySideEachAnsweringItsOwn) {
  const auto one = start("one");
  const auto two = start("two");
  driver_->put_away(*two);
  later_start_brings_forward(*one, "one");
  EXPECT_FALSE(driver_->in_front(*two));
  later_start_brings_forward(*two, "two");
  EXPECT_EQ(driver_->inits(), (std::vector<std::string>{text_of(driver_->data("one")),
                                                        text_of(driver_->data("two"))}));
  close(*one);
  close(*two);
}

TEST_F(SingleInstance, AFirstThatDoesNotAnswerIsReportedAndTheLaterStartEndsNormally) {
  const auto first = start("first");
  driver_->freeze(*first, true);
  const LaterStart later = driver_->start_later("first");
  driver_->freeze(*first, false);
  std::cout << "the later start gave up after " << later.took.count() << " ms\n";
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.showed_box, driver_->reports_in_a_box());
  EXPECT_GE(later.took, 1000ms);
  EXPECT_EQ(read(driver_->data("first") / "startup_error.txt"),
            "AlreadyRunning: the program is already running with the data folder " +
                text_of(driver_->data("first")) + " and could not be reached within 1 s");
  // The first goes on as before.
  EXPECT_EQ(driver_->inits().size(), 1u);
  close(*first);
}

TEST_F(SingleInstance, RubbishForTheListenerChangesNothingAndCannotStopTheProgram) {
  const auto first = start("first");
  driver_->put_away(*first);
  driver_->poke_listener(*first);
  EXPECT_FALSE(driver_->in_front(*first));  // nothing came forward
  EXPECT_EQ(driver_->windows(*first), 1);
  // A real later start is still heard.
  later_start_brings_forward(*first, "first");
  EXPECT_EQ(driver_->inits().size(), 1u);
  close(*first);
}

}  // namespace
