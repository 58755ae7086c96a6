#include "agent_core/helper_tool/cancels.hpp"
