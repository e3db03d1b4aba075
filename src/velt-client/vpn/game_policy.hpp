#pragma once
// The game policy's decision lines and refusals now live in
// game/policy_log.hpp; this name stays for the code that still includes it.
#include "game/policy_log.hpp"
