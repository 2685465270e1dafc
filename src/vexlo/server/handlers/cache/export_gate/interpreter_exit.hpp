// A hook into the interpreter's exit, for work that must not be left to the
// event loop: a server can end without its shutdown running (SIGINT with no
// terminal, an exception out of the loop), and the interpreter then waits
// for every non-daemon thread before it exits.
#pragma once

#include <functional>

namespace vexlo::export_gate {

// Runs `callback`, with the GIL, once the main thread has ended and before
// the interpreter waits for the threads that are left: CPython 3.9 and later
// call it from their own thread shutdown, 3.8 from a watcher thread that
// sees the main thread end (the interpreter waits for that one too, so it
// finishes). Only in this process: a forked child that exits leaves alone
// what its parent registered. `callback` must not throw.
void before_threads_are_joined(std::function<void()> callback);

}  // namespace vexlo::export_gate
