/*
 * Fills each absent call parameter from the defaults; a present value wins even when zero or
 * empty.
 */
#include "engine/base/call_params.hpp"

namespace quorvel {

CallParams CallParams::over(const CallParams& defaults) const {
  return CallParams{
      system ? system : defaults.system, temperature ? temperature : defaults.temperature,
      max_tokens ? max_tokens : defaults.max_tokens, timeout ? timeout : defaults.timeout};
}

}  // namespace quorvel
