// The soak as a step of the packaged check (--level 3): the loop of soak_loop.h on the check's
// session, its figures in the check's record, and a bad iteration as the check's failure.
#pragma once

#include <string_view>

#include <zel_driver/session.h>

#include "soak_loop.h"

namespace hardware_smoke {

// The soak as the step "soak" of the running check: its figures go to the check's record, and a
// bad iteration fails the check, naming the iteration, the time since iteration 1 and the first
// difference (or the call's error). `reference_name` says what the outputs are compared with.
void soak_step(zel_driver::HostSession& session, const SoakCall& call, std::string_view reference_name);

}  // namespace hardware_smoke
