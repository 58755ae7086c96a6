// The definitions of the file and search tools as models see them, byte for byte: they are
// part of every prompt and of its size accounting.
#include <memory>

#include <gtest/gtest.h>

#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "agent_tools/fs/read.hpp"
#include "agent_tools/fs/write.hpp"

namespace agent_tools::fs {
namespace {

// A second copy of what the tools declare, not derived from them: a new limit, a reworded
// description or a renamed argument in a tool fails here until the matching literal is edited too.
// The tools are built with their default constructors, and nothing is run on a workspace.
TEST(FsDeclarations, DefinitionsAreByteExact) {
    struct Case {
        // The base class lets tools of six different classes share one array, and const means that
        // name() and to_definition() are called on a const tool.
        std::shared_ptr<const Tool> tool;
        const char* definition;
    };
    // The literals need the j delimiter because the texts themselves contain a closing parenthesis
    // followed by a quote, as in "were omitted)", which would end a plain raw string. Neighbouring
    // pieces are joined with nothing between them, so a blank at a seam, as after "reports how",
    // has to sit inside one of the two pieces. list_dir has no "required" member at all, since its
    // path may be left out.
    const Case cases[] = {
        {std::make_shared<WriteFileTool>(),
         R"j({"name":"write_file","description":"Writes a file to the workspace, creating or overwriting it.",)j"
         R"j("parametersSchema":{"additionalProperties":false,"properties":{"content":{"type":"string"},)j"
         R"j("path":{"type":"string"}},"required":["path","content"],"type":"object"}})j"},
        {std::make_shared<EditFileTool>(),
         R"j({"name":"edit_file","description":"Exact string replacement in a file.","parametersSchema":)j"
         R"j({"additionalProperties":false,"properties":{"newString":{"type":"string"},"oldString":{"type":"string"},)j"
         R"j("path":{"type":"string"}},"required":["path","oldString","newString"],"type":"object"}})j"},
        {std::make_shared<ListDirTool>(),
         R"j({"name":"list_dir","description":"Lists files in a directory (sorted, up to 1000 entries; reports how )j"
         R"j(many were omitted)","parametersSchema":{"additionalProperties":false,"properties":{"path":)j"
         R"j({"type":"string"}},"type":"object"}})j"},
        {std::make_shared<GlobTool>(),
         R"j({"name":"glob","description":"Search for files using glob pattern (sorted, up to 1000 results; reports )j"
         R"j(how many were omitted)","parametersSchema":{"additionalProperties":false,"properties":{"dir":)j"
         R"j({"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"}})j"},
        {std::make_shared<GrepTool>(),
         R"j({"name":"grep","description":"Search for a regex pattern in files (parallel, respects .gitignore, skips )j"
         R"j(binary and >5MB files). Narrow with `glob`, `type` or `dir`; `output_mode` is content (default), files )j"
         R"j(or count.","parametersSchema":{"additionalProperties":false,"properties":{"case_insensitive":)j"
         R"j({"type":"boolean"},"context":{"maximum":5,"minimum":0,"type":"integer"},"dir":{"type":"string"},)j"
         R"j("glob":{"description":"Glob or array of globs; prefix with ! to exclude","oneOf":[{"type":"string"},)j"
         R"j({"items":{"type":"string"},"type":"array"}]},"hidden":{"type":"boolean"},"max_results":{"maximum":1000,)j"
         R"j("minimum":1,"type":"integer"},"multiline":{"type":"boolean"},"output_mode":{"enum":["content","files",)j"
         R"j("count"],"type":"string"},"pattern":{"type":"string"},"timeoutMs":{"maximum":25000,"minimum":0,)j"
         R"j("type":"integer"},"type":{"description":"File type: rs, ts, tsx, js, py, go, md, json, toml, yaml, css, )j"
         R"j(html (or an array)","oneOf":[{"type":"string"},{"items":{"type":"string"},"type":"array"}]}},)j"
         R"j("required":["pattern"],"type":"object"}})j"},
        {std::make_shared<ReadFileTool>(),
         R"j({"name":"read_file","description":"Reads a text file from the workspace, streaming. Page with )j"
         R"j(offset/limit (or startLine/endLine, 1-based inclusive; default 2000 lines, max 5000). Lines longer than )j"
         R"j(maxLineChars (default 2000) are clipped; slice a huge single line with byteOffset/byteLimit (exclusive )j"
         R"j(with the line args). Set lineNumbers for `N<TAB>` prefixes. Binary files are refused.",)j"
         R"j("parametersSchema":{"additionalProperties":false,"properties":{"byteLimit":{"maximum":200000,)j"
         R"j("minimum":1,"type":"integer"},"byteOffset":{"minimum":0,"type":"integer"},"endLine":{"minimum":1,)j"
         R"j("type":"integer"},"limit":{"maximum":5000,"minimum":1,"type":"integer"},"lineNumbers":)j"
         R"j({"type":"boolean"},"maxLineChars":{"maximum":100000,"minimum":20,"type":"integer"},"offset":)j"
         R"j({"minimum":1,"type":"integer"},"path":{"type":"string"},"startLine":{"minimum":1,"type":"integer"}},)j"
         R"j("required":["path"],"type":"object"}})j"},
    };
    for (const Case& c : cases) {
        // Names the tool in a failure message; without it a mismatch would show two long texts and
        // no row.
        SCOPED_TRACE(std::string(c.tool->name()));
        // Compares text and not parsed JSON, so spacing and member order count as well as values.
        // Members under "properties" stand in alphabetical order, while "required" keeps an order
        // of its own: write_file has content before path in the first and path before content in
        // the second. EXPECT rather than ASSERT lets the remaining tools be checked after a
        // mismatch.
        EXPECT_EQ(c.tool->to_definition().to_json_text(), c.definition);
    }
}

}  // namespace
}  // namespace agent_tools::fs
