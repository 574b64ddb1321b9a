/*
 * Defines the API base address and the list of flag names. GT is built at run time, so
 * initializers of globals in other source files must not read it.
 */
#include "poolsift/checks.hpp"
#include "services.hpp"

namespace poolsift {

// The host is a build setting (services.hpp).
const std::string GT = std::string("https://") + detail::GT_HOST + "/api/v2";

// The size must match the list: too few names would leave empty ones at the end.
const std::array<std::string_view, 17> ZERO_FLAGS = {
    "is_honeypot",
    "cannot_buy",
    "cannot_sell_all",
    "is_proxy",
    "is_mintable",
    "owner_change_balance",
    "hidden_owner",
    "slippage_modifiable",
    "transfer_pausable",
    "is_blacklisted",
    "can_take_back_ownership",
    "selfdestruct",
    "external_call",
    "is_whitelisted",
    "is_anti_whale",
    "anti_whale_modifiable",
    "trading_cooldown",
};

}  // namespace poolsift
