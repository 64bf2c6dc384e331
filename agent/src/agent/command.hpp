// The command type lives beside the status record, below both ui/ and agent/; this path is kept
// for the includes that still name it.
#pragma once

#include "agent_command.hpp"
