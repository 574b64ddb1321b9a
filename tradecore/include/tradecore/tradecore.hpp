#pragma once
// The trading engine as the desktop shell sees it. This build ships a stand-in:
// it keeps no state on disk and answers a handful of requests (see README.md).
#include <atomic>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tradecore/export.hpp"

namespace tradecore {

// Every failure the engine raises on purpose.
class TRADECORE_API EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message);
};

// Remembers the data folder; creates nothing (but see TRADECORE_INIT_LOG below).
TRADECORE_API void init(const std::string& data_dir);
// The folder the last init() was given; empty before the first.
TRADECORE_API std::string data_dir();

// Answers one request with JSON text. The payload is a JSON value or a text
// holding one. Safe on any number of threads, also while start() or pause() run.
TRADECORE_API std::string dispatch(const nlohmann::json& payload);

// The price monitor; starts paused.
class TRADECORE_API Engine {
 public:
  constexpr Engine() noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void start();
  void pause();
  bool running() const noexcept;

 private:
  std::atomic<bool> running_{false};
};

extern TRADECORE_API Engine ENGINE;

// Stand-in controls for tests of the engine's callers; the real engine has none.
// fail_next makes the next call of that operation throw EngineError(message)
// instead of doing its work. For tests of the program, which run it in a
// process of its own: when the environment variable TRADECORE_INIT_LOG names a
// file, every init() call appends its data_dir and a line feed to it.
enum class Call { init, start, pause };
TRADECORE_API void fail_next(Call call, const std::string& message);

}  // namespace tradecore
