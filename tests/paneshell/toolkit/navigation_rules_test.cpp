// Where a window's top document may go: the one table of rules every backend
// maps its engine's navigation events onto.
#include "toolkit/navigation_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using paneshell::toolkit::decide_navigation;
using paneshell::toolkit::NavigationRequest;
using paneshell::toolkit::NavigationVerdict;
using paneshell::toolkit::OwnPage;
using Kind = NavigationRequest::Kind;
using Target = NavigationRequest::Target;

const char* verdict_name(NavigationVerdict verdict) {
  switch (verdict) {
    case NavigationVerdict::allow:
      return "allow";
    case NavigationVerdict::refuse:
      return "refuse";
    case NavigationVerdict::open_externally:
      return "open externally";
  }
  return "?";
}

TEST(OwnPage, AServedPageIsItsOriginAFilePageIsThatFile) {
  const OwnPage served = OwnPage::served("http://127.0.0.1:4321/");
  const OwnPage file = OwnPage::file("file:///opt/app/assets/index.html");
  struct Case {
    const OwnPage& page;
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {served, "http://127.0.0.1:4321/", true},
      {served, "http://127.0.0.1:4321/index.html?x=1#y", true},
      {served, "http://127.0.0.1:4321/sub/other.html", true},
      {served, "http://127.0.0.1:43210/", false},              // another port
      {served, "http://127.0.0.1:4321@evil.example/", false},  // credentials trick
      {served, "http://localhost:4321/", false},               // another host name
      {served, "https://127.0.0.1:4321/", false},
      {served, "http://127.0.0.1:4321", false},  // never reported without the path
      {file, "file:///opt/app/assets/index.html", true},
      {file, "file:///opt/app/assets/index.html?a#b", true},
      {file, "file:///opt/app/assets/index.html.bak", false},
      {file, "file:///opt/app/assets/other.html", false},
      {file, "file:///etc/passwd", false},
      {OwnPage(), "http://127.0.0.1:4321/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.page.contains(c.uri), c.own) << c.uri;
}

TEST(NavigationRules, TheTopDocumentStaysOnItsOwnPage) {
  const OwnPage page = OwnPage::served("http://127.0.0.1:4321/");
  const std::string own = "http://127.0.0.1:4321/index.html";
  struct Case {
    const char* what;
    NavigationRequest request;
    NavigationVerdict verdict;
  };
  // `user`: a user's gesture is behind the request.
  const auto nav = [](Target target, bool link, std::string uri, bool user = false) {
    return NavigationRequest{Kind::navigation, target, link, std::move(uri), user};
  };
  const auto other = [](Kind kind, std::string uri, bool user = false) {
    return NavigationRequest{kind, Target::top, false, std::move(uri), user};
  };
  const Case cases[] = {
      {"a reload or a page of its own", nav(Target::top, false, own), NavigationVerdict::allow},
      {"a link within the page", nav(Target::top, true, own + "#part"), NavigationVerdict::allow},
      {"a link elsewhere the user clicked", nav(Target::top, true, "https://example.org/a?b", true),
       NavigationVerdict::open_externally},
      {"a link elsewhere, scheme in capitals", nav(Target::top, true, "HTTP://example.org/", true),
       NavigationVerdict::open_externally},
      {"a link elsewhere a script clicked", nav(Target::top, true, "https://example.org/a"),
       NavigationVerdict::refuse},
      {"a script sending it elsewhere", nav(Target::top, false, "http://example.org/"),
       NavigationVerdict::refuse},
      {"a click handler setting location elsewhere",
       nav(Target::top, false, "http://example.org/", true), NavigationVerdict::refuse},
      {"a link to a file", nav(Target::top, true, "file:///etc/passwd", true),
       NavigationVerdict::refuse},
      {"a link to mail", nav(Target::top, true, "mailto:a@example.org", true),
       NavigationVerdict::refuse},
      {"a script to data:", nav(Target::top, false, "data:text/html,x"), NavigationVerdict::refuse},
      {"a script to about:blank", nav(Target::top, false, "about:blank"),
       NavigationVerdict::refuse},
      {"a custom scheme", nav(Target::top, false, "tradeapp://x"), NavigationVerdict::refuse},
      {"a frame loading another origin", nav(Target::frame, false, "https://example.org/"),
       NavigationVerdict::allow},
      {"a frame loading a file", nav(Target::frame, false, "file:///x"), NavigationVerdict::allow},
      {"not known which, own page", nav(Target::unknown, false, own), NavigationVerdict::allow},
      {"not known which, a user's link elsewhere",
       nav(Target::unknown, true, "https://example.org/", true),
       NavigationVerdict::open_externally},
      {"not known which, a script's link elsewhere (the response decides)",
       nav(Target::unknown, true, "https://example.org/"), NavigationVerdict::allow},
      {"not known which, elsewhere (the response decides)",
       nav(Target::unknown, false, "https://example.org/"), NavigationVerdict::allow},
      {"not known which, a local document", nav(Target::unknown, false, "about:srcdoc"),
       NavigationVerdict::allow},
      {"not known which, a file", nav(Target::unknown, false, "file:///etc/passwd"),
       NavigationVerdict::refuse},
      {"not known which, an empty document", nav(Target::unknown, false, "about:blank"),
       NavigationVerdict::refuse},
      {"not known which, a custom scheme", nav(Target::unknown, true, "tradeapp://x", true),
       NavigationVerdict::refuse},
      {"a new window elsewhere from a click", other(Kind::new_window, "https://example.org/", true),
       NavigationVerdict::open_externally},
      {"a new window elsewhere from a timer", other(Kind::new_window, "https://example.org/"),
       NavigationVerdict::refuse},
      {"a new window of its own page", other(Kind::new_window, own, true),
       NavigationVerdict::refuse},
      {"a new window with a file", other(Kind::new_window, "file:///x", true),
       NavigationVerdict::refuse},
      {"a new window with a script address", other(Kind::new_window, "javascript:alert(1)", true),
       NavigationVerdict::refuse},
      {"a download elsewhere", other(Kind::download, "https://example.org/x.zip", true),
       NavigationVerdict::refuse},
      {"a download of its own", other(Kind::download, own), NavigationVerdict::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_name(decide_navigation(page, c.request)), verdict_name(c.verdict))
        << c.what << ": " << c.request.uri;
  }
}

}  // namespace
