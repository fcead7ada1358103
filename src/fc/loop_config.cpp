/*
 * Replaces a round limit below 1 by task type; positive limits stay uncapped.
 */
#include "fc/loop_config.hpp"

namespace tovarin::fc {

void ApplyLoopDefaults(FCLoopConfig& config) {
  if (config.max_rounds < 1) {
    config.max_rounds = config.task_type == "search" ? kDefaultSearchMaxRounds : kDefaultMaxRounds;
  }
}

}  // namespace tovarin::fc
