// mivo-desktop. The window shell and the agent host land here; until then the program
// reports its version and exits.
#include <cstdio>

namespace {
constexpr const char* kProductVersion = "5.15.28";
}

int main() {
    std::printf("%s\n", kProductVersion);
    return 0;
}
