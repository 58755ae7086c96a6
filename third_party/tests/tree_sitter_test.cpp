// Smoke test of the compiled tree-sitter core and grammars: one parse per language.
#include <tree_sitter/api.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
// The grammars export plain C symbols, so these declarations need C linkage to link.
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace {

TEST(TreeSitter, ParsesEachLanguage) {
    struct Case {
        const char* name;
        const TSLanguage* language;
        const char* source;
        // The node type expected at the top of the tree; the name is chosen by each grammar, so it
        // differs between languages.
        const char* root;
    };
    const Case cases[] = {
        {"go", tree_sitter_go(), "package main\nfunc main() { println(1) }\n", "source_file"},
        {"python", tree_sitter_python(), "def f(x):\n    return x + 1\n", "module"},
        {"rust", tree_sitter_rust(), "fn main() { let x = 1; }\n", "source_file"},
        {"typescript", tree_sitter_typescript(), "function f(x: number): number { return x; }\n", "program"},
        {"tsx", tree_sitter_tsx(), "const a = <div className=\"x\">hi</div>;\n", "program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSParser* parser = ts_parser_new();
        // Returns false when the grammar's ABI version does not suit the compiled core.
        ASSERT_TRUE(ts_parser_set_language(parser, c.language));
        // The null argument means there is no earlier tree to reuse, and the length is in bytes.
        TSTree* tree = ts_parser_parse_string(parser, nullptr, c.source, static_cast<uint32_t>(std::strlen(c.source)));
        ASSERT_NE(tree, nullptr);
        TSNode root = ts_tree_root_node(tree);
        EXPECT_STREQ(ts_node_type(root), c.root);
        // The parser recovers from syntax errors and still returns a tree, so a non-null result
        // proves little; this flag covers errors anywhere below the root.
        EXPECT_FALSE(ts_node_has_error(root));
        // The root node refers into the tree, so the tree is deleted only after the checks.
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
}

}  // namespace
