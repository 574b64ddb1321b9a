#include "toolkit/call_channel.hpp"

#include <exception>
#include <random>
#include <utility>

namespace toolkit {

namespace {

// 128 random bits as hex.
std::string random_key() {
  std::random_device source;
  static const char* HEX = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 8; ++i) {
    const unsigned bits = source();
    for (int shift = 0; shift < 16; shift += 4) key += HEX[(bits >> shift) & 15U];
  }
  return key;
}

std::string ascii_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<CallChannel> CallChannel::create(JsApi api, Host host) {
  return std::shared_ptr<CallChannel>(new CallChannel(std::move(api), std::move(host)));
}

CallChannel::CallChannel(JsApi api, Host host)
    : api_(std::move(api)), host_(std::move(host)), key_(random_key()) {}

// Page script calls __host_call(name, args); the host answers with
// __host_settle(id, ok, value). Ids carry a per-document tag so that an answer
// meant for a page that has since been reloaded cannot settle a call of the new
// one. Every frame of the page may see the message target, so each call
// carries the window's key, which only this script holds: a frame, of whatever
// origin, cannot make calls of its own.
std::string CallChannel::document_script(std::string_view post_target) const {
  return R"js((function () {
  if (window !== window.top || window.__host_call) return;
  var key = ')js" + key_ + R"js(';
  var handler;
  try { handler = )js" + std::string(post_target) + R"js(; } catch (e) {}
  var pending = Object.create(null);
  var tag = Math.random().toString(36).slice(2);
  var seq = 0;
  Object.defineProperty(window, '__host_call', {value: function (name, args) {
    return new Promise(function (resolve, reject) {
      var id = tag + ':' + (++seq);
      pending[id] = {resolve: resolve, reject: reject};
      try {
        handler.postMessage(JSON.stringify(
            {key: key, id: id, name: String(name), args: Array.prototype.slice.call(args || [])}));
      } catch (e) {
        delete pending[id];
        reject(e);
      }
    });
  }});
  Object.defineProperty(window, '__host_settle', {value: function (id, ok, value) {
    var entry = pending[id];
    if (!entry) return;
    delete pending[id];
    if (ok) entry.resolve(value); else entry.reject(new Error(value));
  }});
})();)js";
}

bool CallChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void CallChannel::receive(std::string_view message) {
  if (closed()) return;
  json call = json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object()) return;
  auto key = call.find("key");
  if (key == call.end() || !key->is_string() || key->get_ref<const std::string&>() != key_) return;
  auto id = call.find("id");
  auto name = call.find("name");
  if (id == call.end() || !id->is_string() || name == call.end() || !name->is_string()) return;
  json args = call.value("args", json::array());
  if (!args.is_array()) args = json::array();

  const Operation* operation = nullptr;
  for (const auto& [op_name, op] : api_) {
    if (op_name == name->get<std::string>()) operation = &op;
  }
  if (!operation) {
    settle(*id, false, "no host operation " + name->get<std::string>());
    return;
  }
  host_.run_task([self = weak_from_this(), op = *operation, call_id = *id, args = std::move(args)] {
    // A call still queued when its window closed has no page left to answer.
    auto channel = self.lock();
    if (!channel || channel->closed()) return;
    json value;
    bool ok = true;
    try {
      value = op(args);
    } catch (const std::exception& e) {
      ok = false;
      value = e.what();
    } catch (...) {
      ok = false;
      value = "host operation failed";
    }
    channel->settle(call_id, ok, value);
  });
}

void CallChannel::settle(const json& call_id, bool ok, const json& value) {
  std::string line = "__host_settle(" + ascii_json(call_id) + (ok ? ",true," : ",false,") +
                     ascii_json(value) + ");\n";
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    settles_.push_back(std::move(line));
    if (settle_signalled_) return;
    settle_signalled_ = true;
  }
  host_.settlements_ready();
}

CallChannel::Batch CallChannel::take_settlements() {
  // Settlements that piled up while the UI thread was busy go to the page as
  // one script: the web process compiles every evaluated script anew, and a
  // flood of one-line scripts would hold its main thread for seconds, frames
  // and timers included.
  Batch batch;
  std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  for (; taken < settles_.size() && taken < SETTLES_PER_SCRIPT; ++taken) batch.script += settles_[taken];
  settles_.erase(settles_.begin(), settles_.begin() + static_cast<std::ptrdiff_t>(taken));
  batch.more = !settles_.empty() && !closed_;
  settle_signalled_ = batch.more;
  if (closed_) batch.script.clear();
  return batch;
}

void CallChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  settles_.clear();
}

}  // namespace toolkit
