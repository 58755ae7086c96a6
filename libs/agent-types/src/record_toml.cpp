/*
 * Converts TOML, given either as text or as an already parsed node, into a tree of Node values
 * that remember where they stood in the source. Text is parsed first, and then both entry points
 * hand the root to one recursive walk that copies values out and stops at the first failure. One
 * running count is passed by reference through the whole walk, so the size limit covers the
 * document and not a single branch. Syntax errors and exceeded limits both come back as a
 * ReadError.
 */
#include "agent_types/record_toml.hpp"

#include <sstream>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace agent_types::record {

namespace {

Position position_of(const toml::node& node) {
    const auto& begin = node.source().begin;
    return Position{static_cast<std::uint32_t>(begin.line), static_cast<std::uint32_t>(begin.column)};
}

// Relies on the stream operators of toml++, which print dates and times in TOML notation, such as
// 2024-01-02.
template <class T>
std::string toml_text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// `depth` counts the containers around `node`, as the JSON reader does.
mivo::Result<Node, ReadError> convert(const toml::node& node, std::size_t depth, std::size_t& nodes) {
    Node n;
    n.where = position_of(node);
    // Containers count as well as scalars, and the root is number one. Exactly kMaxNodes values
    // pass and the next one fails. Table keys are not counted.
    if (++nodes > kMaxNodes) return mivo::fail(ReadError{fmt::format("more than {} values", kMaxNodes), n.where});
    // The root has depth 0, so kMaxDepth nested containers pass and one more fails, while a scalar
    // at that depth is still accepted. This also bounds the recursion of this function.
    if ((node.is_table() || node.is_array()) && depth >= kMaxDepth)
        return mivo::fail(ReadError{fmt::format("nesting deeper than {} levels", kMaxDepth), n.where});
    switch (node.type()) {
        case toml::node_type::table: {
            n.kind = Node::Kind::Object;
            // A toml++ table iterates in key order, so members come out sorted and not in the
            // order of the file.
            for (const auto& [key, child] : *node.as_table()) {
                MIVO_TRY(Node c, convert(child, depth + 1, nodes));
                n.members.emplace_back(std::string(key.str()), std::move(c));
            }
            break;
        }
        case toml::node_type::array: {
            n.kind = Node::Kind::Array;
            for (const auto& child : *node.as_array()) {
                MIVO_TRY(Node c, convert(child, depth + 1, nodes));
                n.items.push_back(std::move(c));
            }
            break;
        }
        case toml::node_type::string:
            n.kind = Node::Kind::String;
            n.text = node.as_string()->get();
            break;
        case toml::node_type::integer: {
            const std::int64_t v = node.as_integer()->get();
            // The sign picks the kind: -5 becomes Int, while 0 and 5 become UInt. The cast loses
            // nothing because v is not negative there.
            if (v < 0) {
                n.kind = Node::Kind::Int;
                n.int_value = v;
            } else {
                n.kind = Node::Kind::UInt;
                n.uint_value = static_cast<std::uint64_t>(v);
            }
            break;
        }
        // TOML also allows inf and nan, and they pass through unchanged.
        case toml::node_type::floating_point:
            n.kind = Node::Kind::Float;
            n.float_value = node.as_floating_point()->get();
            break;
        case toml::node_type::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = node.as_boolean()->get();
            break;
        // Dates and times have no kind of their own in this conversion, so they become strings and
        // look the same as quoted text afterwards.
        case toml::node_type::date:
            n.kind = Node::Kind::String;
            n.text = toml_text(node.as_date()->get());
            break;
        case toml::node_type::time:
            n.kind = Node::Kind::String;
            n.text = toml_text(node.as_time()->get());
            break;
        case toml::node_type::date_time:
            n.kind = Node::Kind::String;
            n.text = toml_text(node.as_date_time()->get());
            break;
        case toml::node_type::none: break;
    }
    return n;
}

}  // namespace

mivo::Result<Node, ReadError> from_toml(const toml::node& node) {
    std::size_t nodes = 0;
    return convert(node, 0, nodes);
}

mivo::Result<Node, ReadError> parse_toml_text(std::string_view text, std::string_view source_path) {
#if TOML_EXCEPTIONS
    // TOML_EXCEPTIONS decides whether toml::parse throws or returns a result object, so each build
    // needs its own way of reporting the same error.
    try {
        toml::table table = toml::parse(text, source_path);
        return from_toml(table);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return mivo::fail(ReadError{fmt::format("invalid TOML: {}", platform::text::lossy_utf8(e.description())),
                                    Position{static_cast<std::uint32_t>(begin.line),
                                             static_cast<std::uint32_t>(begin.column)}});
    } catch (const std::exception& e) {
        // Has to follow the parse_error handler, since parse_error derives from a standard
        // exception and would lose its position here. Other exceptions carry no source region, so
        // the position stays at its default.
        return mivo::fail(ReadError{fmt::format("invalid TOML: {}", platform::text::lossy_utf8(e.what())), {}});
    }
#else
    toml::parse_result result = toml::parse(text, source_path);
    // The table may only be taken from the result once this test has ruled out a failed parse.
    if (!result) {
        const auto& begin = result.error().source().begin;
        return mivo::fail(ReadError{fmt::format("invalid TOML: {}", platform::text::lossy_utf8(result.error().description())),
                                    Position{static_cast<std::uint32_t>(begin.line),
                                             static_cast<std::uint32_t>(begin.column)}});
    }
    return from_toml(result.table());
#endif
}

}  // namespace agent_types::record
