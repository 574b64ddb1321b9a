#pragma once
// Where a window's top document may go. The window shows one page, its own:
// the page's origin (or, for a page opened as a file, that file). Every
// backend puts each navigation its engine asks about to decide_navigation()
// (through WindowCore::permits) and does what the verdict says; the rules
// themselves live only here.
//
//   request                              own page   http(s) elsewhere   any other scheme
//   top document, a followed link        allow      open externally     refuse
//     with a user's gesture behind it
//   top document, anything else          allow      refuse              refuse
//     (a link a script clicked, script, form, redirect, meta refresh,
//     history, reload, a dropped file)
//   a frame inside the page              allow      allow               allow
//   document not known (see Target)      allow      a user's link:      about:srcdoc, data:,
//                                                   open externally,    blob: allow, else
//                                                   else allow (the     refuse
//                                                   response decides,
//                                                   as top)
//   a new window (target=_blank,         refuse     a user's gesture:   refuse
//     window.open)                                  open externally,
//                                                   else refuse
//   a download                           refuse     refuse              refuse
//
// The user's browser opens only for what the user did: a click on a link, on
// a target=_blank link, or a window.open called from a click handler. A page
// (or any frame in it) that opens windows from a timer, or clicks links from
// script, opens nothing, however often it tries.
//
// Frames may load what they like: they never get a call channel (the
// channel's document script does nothing in frames). No second window of
// ours ever opens.
#include <string>
#include <string_view>

namespace paneshell::toolkit {

// The window's own page: every address under a served origin, or one file.
class OwnPage {
 public:
  // Every address under `origin_prefix`, which ends in "/"
  // ("http://127.0.0.1:PORT/", "https://paneshell.example/").
  static OwnPage served(std::string origin_prefix);
  // Only `file_uri` itself ("file:///.../index.html"), with any query or
  // fragment: a file: origin would be the whole file system.
  static OwnPage file(std::string file_uri);
  OwnPage() = default;  // no page yet: nothing is own

  bool contains(std::string_view uri) const;
  const std::string& address() const noexcept { return address_; }

 private:
  std::string address_;
  bool served_ = false;
};

// "http:" or "https:" (scheme compared without regard to case).
bool is_web_address(std::string_view uri);

struct NavigationRequest {
  enum class Kind {
    navigation,  // a document goes to `uri`
    new_window,  // the page asks for a window of its own showing `uri`
    download,    // a response that would be saved to a file
  };
  enum class Target {
    top,    // the top document
    frame,  // a frame inside the page
    // The engine does not say which (WebKitGTK's navigation decision): the
    // rules then pass what may be a frame's load, and the backend puts the
    // response of the top document to them again as `top`.
    unknown,
  };
  Kind kind = Kind::navigation;
  Target target = Target::top;
  bool link = false;  // navigation: the engine reports a followed link
  std::string uri;
  // The engine reports a user's gesture (a click, a key) behind the request;
  // without one nothing goes to the user's browser.
  bool user_gesture = false;
};

enum class NavigationVerdict {
  allow,            // the engine goes on
  refuse,           // the engine stops; nothing opens
  open_externally,  // the engine stops; the address goes to the user's browser
};

NavigationVerdict decide_navigation(const OwnPage& page, const NavigationRequest& request);

}  // namespace paneshell::toolkit
