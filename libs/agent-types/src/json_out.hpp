#pragma once
// Writing helpers shared by the record writers. Every function takes the writer as a
// template parameter so one body serves the text writer (declared key order) and the value
// writer (in-memory form, sorted keys). Record overloads of json_value live beside their
// records in namespace agent_types and are found by argument-dependent lookup.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"

namespace agent_types {

template <class W>
void json_value(W& w, std::string_view s) {
    w.string(s);
}
template <class W>
void json_value(W& w, const std::string& s) {
    w.string(s);
}
template <class W>
void json_value(W& w, const platform::crypto::Uuid& id) {
    w.string(id.to_string());
}
template <class W>
void json_value(W& w, bool b) {
    w.boolean(b);
}
template <class W, class I>
    requires std::is_arithmetic_v<I> && (!std::is_same_v<I, bool>)
void json_value(W& w, I n) {
    w.number(n);
}
template <class W>
void json_value(W& w, const nlohmann::json& v) {
    w.value(v);
}
template <class W, class T>
void json_value(W& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) json_value(w, item);
    w.end_array();
}
template <class W, class T>
void json_value(W& w, const std::optional<T>& v) {
    if (v)
        json_value(w, *v);
    else
        w.null();
}

namespace out {

// key and value; an optional without value is written as null.
template <class W, class T>
void put(W& w, std::string_view key, const T& v) {
    w.key(key);
    json_value(w, v);
}
// Left out when absent.
template <class W, class T>
void put_some(W& w, std::string_view key, const std::optional<T>& v) {
    if (v) put(w, key, *v);
}
// Left out when false.
template <class W>
void put_true(W& w, std::string_view key, bool v) {
    if (v) put(w, key, true);
}

template <class T>
void value(platform::json::JsonWriter& w, const T& v) {
    json_value(w, v);
}

template <class T>
std::string text(const T& v) {
    platform::json::JsonWriter w;
    json_value(w, v);
    return w.take();
}

template <class T>
nlohmann::json sorted_value(const T& v) {
    platform::json::ValueWriter w;
    json_value(w, v);
    return w.take();
}

}  // namespace out

// Records of questions.hpp, used by events too.
struct UserQuestion;
struct UserQuestionOption;
template <class W>
void json_value(W& w, const UserQuestionOption& o);
template <class W>
void json_value(W& w, const UserQuestion& q);
// Of requests.hpp, used by events too.
struct HistoryMessage;
template <class W>
void json_value(W& w, const HistoryMessage& m);

}  // namespace agent_types

#include "agent_types/questions.hpp"
#include "agent_types/requests.hpp"

namespace agent_types {

template <class W>
void json_value(W& w, const UserQuestionOption& o) {
    w.begin_object();
    out::put(w, "label", o.label);
    out::put_some(w, "description", o.description);
    out::put(w, "recommended", o.recommended);
    w.end_object();
}

template <class W>
void json_value(W& w, const UserQuestion& q) {
    w.begin_object();
    out::put(w, "header", q.header);
    out::put(w, "question", q.question);
    out::put(w, "options", q.options);
    out::put(w, "multiSelect", q.multiSelect);
    w.end_object();
}

template <class W>
void json_value(W& w, const HistoryMessage& m) {
    w.begin_object();
    out::put(w, "role", m.role);
    out::put(w, "content", m.content);
    w.end_object();
}

}  // namespace agent_types
