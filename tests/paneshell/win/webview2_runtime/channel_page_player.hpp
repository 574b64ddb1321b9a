// The page's channel script, as the test runtime plays it. Part of the
// runtime's one translation unit (exports.cpp).
//
// No script runs here, so the runtime plays what the channel's document
// script does in each document where it runs (every document committed after
// it was added, not error pages): it takes a key and token from a script
// calling __host_key('<key>', '<token>'), posts the key back alone, sends the
// calls it made while it had none, and sends every call it makes later with
// its key; a script settling a call (__host_settle("<id>", ...)) settles it
// there. A script that starts with the condition of a document
// (`if (window.__host_document === '<token>')`) runs only where that token is
// held, and elsewhere completes with the channel's GONE. When the document
// script re-sends, on a different key, the calls refused for a stale one (it
// defines resend_refused), the runtime does so too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "record.hpp"

namespace {

// The pages of one web view, by document.
class ChannelPagePlayer {
 public:
  // Posts `text` from the page at `uri`, as its script's postMessage does.
  using Post = std::function<void(const std::string& uri, const std::string& text)>;

  explicit ChannelPagePlayer(Post post) : post_(std::move(post)) {}

  // A script was added to every new document; it may be the channel's.
  void script_added(const std::string& text) {
    if (text.find("__host_call") != std::string::npos) {
      channel_script_ = true;
      resends_ = text.find("resend_refused") != std::string::npos;
    }
  }

  // Whether the channel's document script runs in documents committed now.
  bool plays() const { return channel_script_; }

  // `document`, at `uri`, was committed and the channel's script runs in it.
  void committed(int document, const std::string& uri) {
    Page page;
    page.document = document;
    page.uri = uri;
    page.tag = "d" + std::to_string(document);
    pages_[document] = page;
    record_page(pages_[document]);
  }

  bool has_page(int document) { return page_of(document) != nullptr; }

  // Whether a script may run in `document`: false when its condition names
  // another document (or the document holds no token), so that nothing of it
  // runs.
  bool admits(int document, const std::string& text) {
    Page* page = page_of(document);
    auto token = channel_script::scope_of(text);
    return !(token && (!page || page->token != *token));
  }

  // What the channel's script does with a script run in `document`: takes a
  // key handed to it, settles the calls the script settles.
  void run(int document, const std::string& text) {
    Page* page = page_of(document);
    if (!page) return;
    if (auto handed = channel_script::handover(text)) take(*page, handed->key, handed->token);
    bool settled = false;
    for (const auto& one : channel_script::settlements(text)) {
      for (auto& call : page->calls) {
        if (call.id == one.id && !call.settled) {
          call.settled = true;
          call.ok = one.ok;
          call.value = one.value;
          settled = true;
        }
      }
    }
    if (settled) record_page(*page);
  }

  // The script of `document` calls the host operation `name`: the call goes
  // out with the document's key, or waits for one. The call's id, or empty
  // when no channel script runs in the document.
  std::string call(int document, const std::string& name, const json& args) {
    Page* page = page_of(document);
    if (!page) return {};
    Call call;
    call.id = page->tag + ":" + std::to_string(++page->seq);
    call.name = name;
    call.body = json({{"name", name}, {"args", args}}).dump();
    page->calls.push_back(call);
    if (!page->key.empty()) send(*page, page->calls.back());
    record_page(*page);
    return call.id;
  }

 private:
  struct Call {
    std::string id;
    std::string name;
    std::string body;
    std::string sent;  // the key it last went out with; empty: waiting
    bool settled = false;
    bool ok = false;
    json value;
    int sends = 0;
  };
  // A document where the channel's script runs.
  struct Page {
    int document = 0;
    std::string uri;
    std::string key;
    std::string token;
    std::string tag;
    int seq = 0;
    std::vector<Call> calls;
  };

  Page* page_of(int document) {
    auto found = pages_.find(document);
    return found == pages_.end() ? nullptr : &found->second;
  }

  void record_page(const Page& page) {
    json calls = json::array();
    for (const auto& c : page.calls) {
      calls.push_back({{"id", c.id},
                       {"name", c.name},
                       {"settled", c.settled},
                       {"ok", c.ok},
                       {"value", c.value},
                       {"sends", c.sends},
                       {"sent_with", c.sent}});
    }
    edit_record([&](json& record) {
      record["pages"][std::to_string(page.document)] = {{"document", page.document},
                                                        {"uri", page.uri},
                                                        {"key", page.key},
                                                        {"token", page.token},
                                                        {"calls", calls}};
    });
  }

  // The page posts `text`: it reaches the host as a message of its own, from
  // the document's address.
  void post_from(const Page& page, const std::string& text) { post_(page.uri, text); }

  void send(Page& page, Call& call) {
    call.sent = page.key;
    ++call.sends;
    post_from(page, page.key + " " + call.id + " " + call.body);
  }

  // What the channel's script does with a key and token handed to it.
  void take(Page& page, const std::string& key, const std::string& token) {
    const std::string before = page.key;
    page.key = key;
    page.token = token;
    post_from(page, key);
    for (auto& call : page.calls) {
      if (call.sent.empty()) send(page, call);
    }
    if (resends_ && !before.empty() && before != key) {
      for (auto& call : page.calls) {
        if (!call.settled && call.sent == before) send(page, call);
      }
    }
    record_page(page);
  }

  Post post_;
  bool channel_script_ = false;  // the channel's document script was added
  bool resends_ = false;         // it re-sends calls refused for a stale key
  std::map<int, Page> pages_;    // by document
};

}  // namespace
