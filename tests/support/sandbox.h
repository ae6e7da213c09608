// Test sandbox: a private mount namespace with a fresh tmpfs on /var.
//
// The tools under test use fixed system paths (/var/bpfw.hex,
// /var/tolvane.progress, /var/stop_peci_sensor). Every test program enters
// the sandbox first thing in main, before any thread exists, so the host's
// /var is never touched and test programs can run in parallel.
#pragma once

namespace sandbox {

// Enters the sandbox unless the process already runs in one (TOLV_SANDBOX=1,
// set by cmake/run-in-sandbox or by an earlier call). Returns 0, or -1 with a
// message on standard error.
int Enter();

// The command prefix that starts a binary built for the target: empty for a
// native build, the emulator's argv for a cross build. The array is
// terminated by a null pointer.
const char *const *TargetLauncher();

} // namespace sandbox
