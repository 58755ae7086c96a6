/*
 * Runs a table of shell command lines through is_long_running, which tells commands that keep
 * running, such as servers and watchers, from those that finish. The rows cover package scripts,
 * wrappers in front of the program, quoting, command separators and background marks. The check
 * takes just the text, so nothing is started.
 */
#include "agent_tools/long_running.hpp"

#include <gtest/gtest.h>

namespace agent_tools {
namespace {

TEST(IsLongRunning, RecognisesServersWatchersAndBackgroundedLines) {
    struct Case {
        const char* command;
        bool want;
    };
    // Any one long-running command in a chain is enough. A single & counts when it ends the line,
    // while 2>&1, &> and >& are redirections. Quoted text is an argument, so echo 'npm start' is
    // false. Options are skipped after npx but not after sudo, and vite counts on its own while
    // next needs dev.
    const Case cases[] = {
        {"npm run dev", true},
        {"npm run-script start", true},
        {"yarn dev", true},
        {"pnpm serve", true},
        {"bun watch", true},
        {"npm --silent run dev", true},
        {"npm run build", false},
        {"npm test", false},
        {"npm run", false},
        {"npx vite", true},
        {"npx --yes nodemon server.js", true},
        {"bunx next dev", true},
        {"npx", false},
        {"npx --yes", false},
        {"PORT=3000 FOO=bar npm start", true},
        {"env NODE_ENV=dev nodemon app.js", true},
        {"sudo /usr/local/bin/uvicorn app:app", true},
        {"sudo -E npm start", false},
        {"python -m http.server 8000", true},
        {"python3 manage.py runserver", true},
        {"python script.py", false},
        {"vite", true},
        {"vite --port 5173", true},
        {"vite build", false},
        {"next build", false},
        {"next", false},
        {"cargo watch -x run", true},
        {"cargo run", false},
        {"make build && npm start", true},
        {"cd web; npm run dev", true},
        {"echo 'npm start'", false},
        {"echo \"npm \\\"start\"", false},
        {"sleep 100 &   ", true},
        {"sleep 100 &\xE2\x80\x83", true},  // an em space is white space too
        {"sleep 1 & echo done", false},
        {"sleep 1 & sleep 2 &", true},
        {"make 2>&1", false},
        {"make &>log", false},
        {"make >&2", false},
        {"node.exe server.js", false},
        {"nodemon.exe app.js", true},
        {"'C:\\tools\\nodemon.exe' app.js", true},
        {"npm\xC2\xA0start", true},  // a no-break space separates words
        {"npm run \"\"", false},
        {"(cd web && npm run dev)", true},
        {"", false},
        {"   ;; && |", false},
        {"echo \\", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(is_long_running(c.command), c.want);
    }
}

}  // namespace
}  // namespace agent_tools
