#pragma once
// Read access to the per-session todo lists. The store is process-wide, created empty on first
// use and safe from any thread; reads copy the list under a shared lock. Nothing in this
// program writes it, so lists read back empty unless a test put one there.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarle_tools::todo_write {

enum class TodoStatus : std::uint8_t {
    Pending = 0,
    InProgress = 1,
    Completed = 2,  // finished
};

struct TodoItem {
    std::string content;
    std::string active_form;
    TodoStatus status = TodoStatus::Pending;
    friend bool operator==(const TodoItem&, const TodoItem&) = default;
};

// A copy of the list stored under `session_key`; empty when there is none.
std::vector<TodoItem> get_todos(std::string_view session_key);

// Replaces the list under `session_key` (an empty list removes it).
void set_todos_for_test(std::string_view session_key, std::vector<TodoItem> items);

}  // namespace quarle_tools::todo_write
