#pragma once
// The game and realtime traffic tests now live in game/classifiers.hpp; this
// name stays for the code that still includes it.
#include "game/classifiers.hpp"
