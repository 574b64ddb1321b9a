#pragma once
// POOLSIFT_API, the one export macro of the C and the C++ interface.
#include "poolsift/export.h"
