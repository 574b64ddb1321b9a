#pragma once
// The whole public interface of poolsift.
#include "poolsift/cassette.hpp"
#include "poolsift/checks.hpp"
#include "poolsift/errors.hpp"
#include "poolsift/export.hpp"
#include "poolsift/scanner.hpp"
#include "poolsift/transport.hpp"
#include "poolsift/value.hpp"
#include "poolsift/version.hpp"
