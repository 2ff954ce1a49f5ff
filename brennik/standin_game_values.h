// The stand-in game's values live in quarn-rt's one table, which the framework's checks use too.
#pragma once
#include "quarn-rt/standin_game_values.h"

namespace brennik {
namespace standin_game_values = quarn_rt::standin_game_values;
}  // namespace brennik
