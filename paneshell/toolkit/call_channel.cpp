#include "toolkit/call_channel.hpp"

#include <exception>
#include <random>
#include <utility>

namespace paneshell::toolkit {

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

// Ids the document script makes are far shorter; a longer one is not its own.
constexpr std::size_t MAX_ID_LENGTH = 64;

std::string ascii_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// The parser's message without its "[json.exception.parse_error.101] " label.
std::string plain_message(const json::exception& error) {
  std::string text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Reads the JSON part of a call into `call`; the reason when it cannot.
std::string read_call(std::string_view body, json& call) {
  try {
    call = json::parse(body);
  } catch (const json::exception& e) {
    return plain_message(e);
  }
  if (!call.is_object()) return "not a JSON object";
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return "no operation name";
  auto args = call.find("args");
  if (args == call.end() || !args->is_array()) return "no argument list";
  return {};
}

}  // namespace

std::shared_ptr<CallChannel> CallChannel::create(JsApi api, Host host) {
  return std::shared_ptr<CallChannel>(new CallChannel(std::move(api), std::move(host)));
}

CallChannel::CallChannel(JsApi api, Host host) : api_(std::move(api)), host_(std::move(host)) {}

// Page script calls __host_call(name, args); the host answers with
// __host_settle(id, ok, value). A call goes to the host as one line of text:
//   <key> <id> <JSON of {name, args}>
// The key and the id are the script's own plain ASCII, so the host can answer
// a call whose JSON it cannot read. Ids carry a per-document tag so that an
// answer meant for a page that has since been reloaded cannot settle a call of
// the new one. The key comes from the host once the document is committed
// (__host_key, with the document's token); calls made before then wait for it,
// and the document posts the key back alone to say it has it. The host's key
// script may run before this script has (WebView2 does not say which of the
// two comes first); it then parks the key on the window, where this script
// takes it. __host_document gives the token to the host's scoped scripts and
// to nobody else's benefit: comparing with it tells nothing of it.
// Navigations overlap, so the key script of one document may run in the next
// one, which then sends its calls with a key the host has already dropped
// (it hears of the next document's commit before any of its messages) and
// refuses them. When that document's own key comes, different from the one
// it held, it sends those calls again: they never ran.
std::string CallChannel::document_script(std::string_view post_target) {
  return R"js((function () {
  if (window !== window.top || window.__host_call) return;
  var target;
  try { target = )js" +
         std::string(post_target) + R"js(; } catch (e) {}
  var key = null, token = null, waiting = [];
  var pending = Object.create(null);
  var tag = Math.random().toString(36).slice(2) || 't';
  var seq = 0;
  function define(name, value) { Object.defineProperty(window, name, {value: value}); }
  function post(id, body) {
    var sent = pending[id];
    if (sent) sent.key = key;
    try {
      target.postMessage(key + ' ' + id + ' ' + body);
    } catch (e) {
      var entry = pending[id];
      delete pending[id];
      if (entry) entry.reject(e);
    }
  }
  function resend_refused(stale) {
    for (var id in pending) {
      if (pending[id].key === stale) post(id, pending[id].body);
    }
  }
  function take(next, next_token) {
    var before = key;
    key = String(next);
    token = next_token === undefined ? null : String(next_token);
    try { target.postMessage(key); } catch (e) {}
    var held = waiting;
    waiting = [];
    for (var i = 0; i < held.length; i += 2) post(held[i], held[i + 1]);
    if (before !== null && before !== key) resend_refused(before);
  }
  Object.defineProperty(window, '__host_document', {get: function () { return token; }});
  define('__host_call', function (name, args) {
    return new Promise(function (resolve, reject) {
      // What JSON cannot hold (a BigInt, a cycle) rejects the call here.
      var body = JSON.stringify({name: String(name), args: Array.prototype.slice.call(args || [])});
      var id = tag + ':' + (++seq);
      pending[id] = {resolve: resolve, reject: reject, body: body, key: null};
      if (key === null) waiting.push(id, body); else post(id, body);
    });
  });
  define('__host_key', take);
  // A document kept in the history cache comes back committed anew, with a
  // new key; its calls wait for that key rather than go out with a dead one.
  addEventListener('pagehide', function () { key = null; token = null; }, true);
  define('__host_settle', function (id, ok, value) {
    var entry = pending[id];
    if (!entry) return;
    delete pending[id];
    if (ok) entry.resolve(value); else entry.reject(new Error(value));
  });
  var parked = Object.getOwnPropertyDescriptor(window, '__host_parked_key');
  if (parked) {
    delete window.__host_parked_key;
    take(parked.value[0], parked.value[1]);
  }
})();)js";
}

std::string CallChannel::document_committed(bool own) {
  std::string key = own ? random_key() : std::string();
  std::string token = own ? random_key() : std::string();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return {};
    ++documents_;
    document_ = own ? documents_ : 0;
    key_ = key;
    token_ = token;
    confirmed_ = finished_ = ready_ = false;
    settles_.clear();
  }
  if (!own) return {};
  // Either order of this script and the document script hands the key over.
  return "window.__host_key ? window.__host_key('" + key + "', '" + token +
         "') : Object.defineProperty(window, '__host_parked_key', {value: ['" + key + "', '" +
         token + "'], configurable: true});";
}

void CallChannel::document_finished() {
  DocumentId ready = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || document_ == 0) return;
    finished_ = true;
    ready = ready_locked();
  }
  if (ready && host_.document_ready) host_.document_ready(ready);
}

DocumentId CallChannel::ready_locked() {
  if (ready_ || !confirmed_ || !finished_ || document_ == 0) return 0;
  ready_ = true;
  return document_;
}

void CallChannel::document_lost() {
  std::lock_guard lock(mutex_);
  document_ = 0;
  key_.clear();
  token_.clear();
  confirmed_ = finished_ = ready_ = false;
  settles_.clear();
}

DocumentId CallChannel::document() const {
  std::lock_guard lock(mutex_);
  return closed_ ? 0 : document_;
}

std::optional<CallChannel::Handover> CallChannel::handover() const {
  std::lock_guard lock(mutex_);
  if (closed_ || document_ == 0 || key_.empty()) return std::nullopt;
  return Handover{key_, token_};
}

std::optional<std::string> CallChannel::condition_locked(DocumentId document) const {
  if (closed_ || document == ANY_DOCUMENT || document != document_ || token_.empty())
    return std::nullopt;
  return "window.__host_document === '" + token_ + "'";
}

std::optional<std::string> CallChannel::document_condition(DocumentId document) const {
  std::lock_guard lock(mutex_);
  return condition_locked(document);
}

std::optional<std::string> CallChannel::scoped_script(DocumentId document,
                                                      std::string_view script) const {
  if (document == ANY_DOCUMENT) return std::string(script);
  std::optional<std::string> condition = document_condition(document);
  if (!condition) return std::nullopt;
  // A block, not a function: var and function declarations of the script
  // still land on the page's global object.
  std::string scoped = "if (" + *condition + ") {\n";
  scoped.append(script).append("\n;undefined} else '").append(GONE).append("'");
  return scoped;
}

void CallChannel::receive(std::string_view message) {
  // <key> <id> <body>; anything else is not from a document script, except
  // the key alone, with which the document says it has the key.
  const auto key_end = message.find(' ');
  if (key_end == std::string_view::npos) {
    DocumentId ready = 0;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || key_.empty() || message != key_) return;
      confirmed_ = true;
      ready = ready_locked();
    }
    if (ready && host_.document_ready) host_.document_ready(ready);
    return;
  }
  const auto id_end = message.find(' ', key_end + 1);
  if (id_end == std::string_view::npos) return;
  const std::string_view key = message.substr(0, key_end);
  const std::string_view id = message.substr(key_end + 1, id_end - key_end - 1);
  if (id.empty() || id.size() > MAX_ID_LENGTH) return;
  DocumentId document = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || key_.empty() || key != key_) return;
    document = document_;
  }

  json call;
  const std::string unreadable = read_call(message.substr(id_end + 1), call);
  if (!unreadable.empty()) {
    settle(document, id, false, "call could not be read: " + unreadable);
    return;
  }

  const auto& name = call["name"].get_ref<const std::string&>();
  const Operation* operation = nullptr;
  for (const auto& [op_name, op] : api_) {
    if (op_name == name) operation = &op;
  }
  if (!operation) {
    settle(document, id, false, "no host operation " + name);
    return;
  }
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    calls_.push_back(Call{std::string(id), operation, std::move(call["args"]), document});
    start = !running_;
    running_ = true;
  }
  if (start) {
    host_.run_task([self = weak_from_this()] {
      if (auto channel = self.lock()) channel->run_calls();
    });
  }
}

void CallChannel::run_calls() {
  // One call at a time, in the order they came: a page that sends "place" and
  // then "cancel" has them taken in that order. A call holds back the ones
  // behind it for its own run only.
  for (;;) {
    Call call;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || calls_.empty()) {
        // A call still queued when its window closed has no page left to answer.
        calls_.clear();
        running_ = false;
        return;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    json value;
    bool ok = true;
    try {
      const DocumentScope scope(call.document);
      value = (*call.operation)(call.args);
    } catch (const std::exception& e) {
      ok = false;
      value = e.what();
    } catch (...) {
      ok = false;
      value = "host operation failed";
    }
    settle(call.document, call.id, ok, value);
  }
}

void CallChannel::settle(DocumentId document, std::string_view call_id, bool ok,
                         const json& value) {
  std::string line = "__host_settle(" + ascii_json(std::string(call_id)) +
                     (ok ? ",true," : ",false,") + ascii_json(value) + ");\n";
  {
    std::lock_guard lock(mutex_);
    // A document that is gone has no promise left to settle.
    if (closed_ || document != document_) return;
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
  std::string lines;
  DocumentId document = 0;
  {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    for (; taken < settles_.size() && taken < SETTLES_PER_SCRIPT; ++taken) lines += settles_[taken];
    settles_.erase(settles_.begin(), settles_.begin() + static_cast<std::ptrdiff_t>(taken));
    batch.more = !settles_.empty() && !closed_;
    settle_signalled_ = batch.more;
    if (closed_ || lines.empty() || document_ == 0) return batch;
    document = document_;
  }
  // Only the document whose calls these were may run them.
  if (auto scoped = scoped_script(document, lines)) batch.script = std::move(*scoped);
  return batch;
}

void CallChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  document_ = 0;
  key_.clear();
  token_.clear();
  calls_.clear();
  settles_.clear();
}

}  // namespace paneshell::toolkit
