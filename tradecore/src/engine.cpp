/*
 * Keeps the data folder and a running flag, and throws failures planned in advance. init, start
 * and pause take their planned failure before changing either, so a throwing call leaves both as
 * they were. One mutex guards folder, plans and log appends.
 */
#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "tradecore/tradecore.hpp"

namespace tradecore {

namespace {

std::mutex state_mutex;
std::string data_folder;
// Indexed by Call's value (pause is slot 2), so a new enumerator needs a larger array.
std::array<std::optional<std::string>, 3> planned_failures;

// Throws the failure planned for `call`, consuming it.
void take_planned_failure(Call call) {
  std::optional<std::string> message;
  {
    std::lock_guard lock(state_mutex);
    message.swap(planned_failures[static_cast<std::size_t>(call)]);
  }
  if (message) throw EngineError(*message);
}

}  // namespace

EngineError::EngineError(const std::string& message) : std::runtime_error(message) {}

Engine ENGINE;

void init(const std::string& data_dir) {
  if (const char* log = std::getenv("TRADECORE_INIT_LOG"); log && *log) {
    // Must be released before take_planned_failure locks the same non-recursive mutex.
    std::lock_guard lock(state_mutex);
    std::ofstream(log, std::ios::app) << data_dir << '\n';
  }
  take_planned_failure(Call::init);
  std::lock_guard lock(state_mutex);
  data_folder = data_dir;
}

std::string data_dir() {
  std::lock_guard lock(state_mutex);
  return data_folder;
}

void Engine::start() {
  take_planned_failure(Call::start);
  running_.store(true);
}

void Engine::pause() {
  // Logged first, so a pause that then throws still leaves its line.
  if (const char* log = std::getenv("TRADECORE_PAUSE_LOG"); log && *log) {
    std::lock_guard lock(state_mutex);
    std::ofstream(log, std::ios::app | std::ios::binary) << "pause\n";
  }
  take_planned_failure(Call::pause);
  running_.store(false);
}

bool Engine::running() const noexcept { return running_.load(); }

void fail_next(Call call, const std::string& message) {
  std::lock_guard lock(state_mutex);
  // Replaces a plan not yet consumed; plans don't queue.
  planned_failures[static_cast<std::size_t>(call)] = message;
}

}  // namespace tradecore
