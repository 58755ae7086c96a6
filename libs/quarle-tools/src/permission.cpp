/*
 * Grants each request without reading it or waiting on anything.
 */
#include "quarle_tools/permission.hpp"

namespace quarle_tools {

boost::asio::awaitable<PermissionDecision> AllowAll::check(const PermissionRequest&) {
    co_return PermissionDecision::allow();
}

}  // namespace quarle_tools
