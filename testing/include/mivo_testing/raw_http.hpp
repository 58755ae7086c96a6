#pragma once
// One request written by hand to a loopback port, and everything the server sends until it
// closes. For requests no client would send (a body that never comes, a wrong token with a
// large length): reads give up after a generous while, so a server that waits fails the test
// instead of hanging it.

#include <string>

namespace mivo_testing {

std::string raw_exchange(unsigned short port, const std::string& request);

}  // namespace mivo_testing
