#pragma once
// Whether a command line would keep running (a development server, a watcher) or send
// itself to the background, judged from its words alone: nothing is run or resolved. The
// command tool waits for its command to end, so such lines go to process_start instead.
// Recognises a fixed vocabulary of programs; everything else counts as finishing.

#include <string_view>

namespace agent_tools {

bool is_long_running(std::string_view command);

}  // namespace agent_tools
