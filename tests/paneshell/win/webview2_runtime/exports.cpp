// The test runtime, one translation unit: see web_view.hpp.
#include "web_view.hpp"
