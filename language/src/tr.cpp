/*
 * Copies the viewed message into a string the caller owns.
 */
#include "language/tr.hpp"

namespace language {
std::string tr(std::string_view text) { return std::string(text); }
}  // namespace language
