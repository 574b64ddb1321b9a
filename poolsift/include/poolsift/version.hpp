#pragma once
// POOLSIFT_VERSION and its parts; one header for C and C++.
#include "poolsift/version.h"
