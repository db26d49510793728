// How the process's heap gives memory back. Every evaluation frees and
// allocates the same few hundred kilobytes of series; with the C library's
// default a free at the top of the heap returns it to the system at once, and
// the next evaluation pays page faults for all of it again (measured: ten times
// the evaluation's own cost). Called once at start-up, before any thread.
#pragma once

namespace kestrelvane {

// Freed memory stays with the process up to 64 MB at the heap's top; blocks
// from 32 MB up still come straight from the system.
void keep_freed_heap();

}  // namespace kestrelvane
