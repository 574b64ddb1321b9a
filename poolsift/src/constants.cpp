#include "poolsift/checks.hpp"

#ifndef POOLSIFT_GT_HOST
#error "POOLSIFT_GT_HOST is set by the build (CMake cache variable of the same name)"
#endif

namespace poolsift {

// The host is a build setting (CMake cache variable POOLSIFT_GT_HOST).
const std::string GT = "https://" POOLSIFT_GT_HOST "/api/v2";

const std::array<std::string_view, 17> ZERO_FLAGS = {
    "is_honeypot",        "cannot_buy",           "cannot_sell_all",     "is_proxy",
    "is_mintable",        "owner_change_balance", "hidden_owner",        "slippage_modifiable",
    "transfer_pausable",  "is_blacklisted",       "can_take_back_ownership", "selfdestruct",
    "external_call",      "is_whitelisted",       "is_anti_whale",       "anti_whale_modifiable",
    "trading_cooldown",
};

}  // namespace poolsift
