#pragma once
// On macOS the Bluetooth permission belongs to the process the system holds responsible for a
// program; started from a terminal that is the terminal application. So that the tool asks for
// and holds its own permission, it relaunches itself with that responsibility disclaimed and
// the first process only waits for the copy.

#include <spawn.h>

namespace platform {

// Called first in main, before anything else runs. Either returns and the tool carries on in
// this process, or never returns: the process then ends with the status derived from the
// relaunched copy. Returns at once on platforms without a responsibility disclaim.
void own_permission();

// Marks spawn attributes so that the spawned process is responsible for itself; 0 on success.
using DisclaimFn = int (*)(posix_spawnattr_t* attrs);

// Spawns the running executable again with the same arguments (the program name as invoked
// included) and environment, in order, plus ZARVO_OWN_PERMISSION=1, its spawn attributes marked
// by `disclaim`; then ignores SIGINT and SIGTERM, waits for the copy and ends this process with
// the copy's exit status (128 + the signal number when a signal ended it).
// Returns silently, and the caller carries on, when ZARVO_OWN_PERMISSION is set (to any value)
// or the copy cannot be started.
void relaunch(DisclaimFn disclaim) noexcept;

#ifdef __APPLE__
namespace mac {
// The relaunch with the system's responsibility disclaim.
void relaunch();
}  // namespace mac
#endif

}  // namespace platform
