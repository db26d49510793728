// Heap allocations seen by the benchmarks' counting operator new: every
// thread's, and the calling thread's alone (a benchmark whose code under test
// wakes other threads counts only its own).
#pragma once

namespace kestrelvane::bench {

long long allocations();
long long thread_allocations();

}  // namespace kestrelvane::bench
