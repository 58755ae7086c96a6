#pragma once
// Test hook: forces the component-by-component walk, as on a kernel that refuses openat2.

namespace platform::fs {

void set_openat2_disabled_for_test(bool disabled) noexcept;

}  // namespace platform::fs
