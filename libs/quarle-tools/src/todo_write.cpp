#include "quarle_tools/todo_write.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace quarle_tools::todo_write {
namespace {

struct Registry {
    std::shared_mutex mutex;
    // std::less<> lets find take a string_view without building a string.
    std::map<std::string, std::vector<TodoItem>, std::less<>> lists;
};

Registry& registry() {
    // A local static is initialised once, even when several threads make the first call together.
    static Registry instance;
    return instance;
}

}  // namespace

std::vector<TodoItem> get_todos(std::string_view session_key) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.lists.find(session_key);
    if (it == r.lists.end()) return {};
    return it->second;
}

void set_todos_for_test(std::string_view session_key, std::vector<TodoItem> items) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    if (items.empty()) {
        if (auto it = r.lists.find(session_key); it != r.lists.end()) r.lists.erase(it);
        return;
    }
    r.lists.insert_or_assign(std::string(session_key), std::move(items));
}

}  // namespace quarle_tools::todo_write
