#pragma once
// The translation component. This build ships a stand-in that returns every
// message unchanged; a real one looks the complete message up in its catalogue.
#include <string>
#include <string_view>

#if defined(_WIN32)
#if defined(LANGUAGE_BUILDING)
#define LANGUAGE_API __declspec(dllexport)
#else
#define LANGUAGE_API __declspec(dllimport)
#endif
#else
#define LANGUAGE_API __attribute__((visibility("default")))
#endif

namespace language {
// Takes one complete message (numbers and names already inserted) and returns the text to show.
LANGUAGE_API std::string tr(std::string_view text);
}  // namespace language
