#pragma once
// For tests and benchmarks of a real window: `work` runs on a thread of its own, as the
// program's run-time tasks do, while the calling thread (the GTK one) serves the default main
// context, so that whatever `work` queues there is carried out. Returns once `work` is done.
// Needs GLib's headers (the caller links GTK or GLib).

#include <atomic>
#include <functional>
#include <thread>

#include <glib.h>

namespace mivo_testing {

inline void serve_main_loop_while(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
}

}  // namespace mivo_testing
