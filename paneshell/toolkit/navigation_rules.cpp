#include "toolkit/navigation_rules.hpp"

#include <cctype>
#include <utility>

namespace paneshell::toolkit {

namespace {

// The scheme of `uri` is `scheme` (given in lower case, with its colon).
bool has_scheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
  }
  return true;
}

// What a frame may be navigated to without a network load: documents that
// carry no origin of their own elsewhere. An empty document is not among
// them: for the top document it would be the end of the page, and a frame
// has one already before it loads anything.
bool is_local_document(std::string_view uri) {
  return has_scheme(uri, "about:srcdoc") || has_scheme(uri, "data:") || has_scheme(uri, "blob:");
}

}  // namespace

OwnPage OwnPage::served(std::string origin_prefix) {
  OwnPage page;
  page.address_ = std::move(origin_prefix);
  page.served_ = true;
  return page;
}

OwnPage OwnPage::file(std::string file_uri) {
  OwnPage page;
  page.address_ = std::move(file_uri);
  return page;
}

bool OwnPage::contains(std::string_view uri) const {
  if (address_.empty() || !uri.starts_with(address_)) return false;
  if (served_) return true;
  const std::string_view rest = uri.substr(address_.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

bool is_web_address(std::string_view uri) {
  return has_scheme(uri, "http:") || has_scheme(uri, "https:");
}

NavigationVerdict decide_navigation(const OwnPage& page, const NavigationRequest& request) {
  using Kind = NavigationRequest::Kind;
  using Target = NavigationRequest::Target;
  const bool own = page.contains(request.uri);
  const bool web = is_web_address(request.uri);
  switch (request.kind) {
    case Kind::download:
      return NavigationVerdict::refuse;
    case Kind::new_window:
      return !own && web && request.user_gesture ? NavigationVerdict::open_externally
                                                 : NavigationVerdict::refuse;
    case Kind::navigation:
      break;
  }
  if (own || request.target == Target::frame) return NavigationVerdict::allow;
  if (request.link && web) {
    // A link a script clicked goes nowhere; where the engine cannot tell a
    // frame's link from the top document's, the response decides.
    if (request.user_gesture) return NavigationVerdict::open_externally;
    return request.target == Target::unknown ? NavigationVerdict::allow : NavigationVerdict::refuse;
  }
  if (request.target == Target::unknown && (web || is_local_document(request.uri)))
    return NavigationVerdict::allow;
  return NavigationVerdict::refuse;
}

}  // namespace paneshell::toolkit
