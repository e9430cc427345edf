// ThreadAllocations.h - the calls of operator new of one thread, counted and refused on
// request, for the tests of code that must not allocate or must not need memory. A test binary
// that includes this links ThreadAllocations.cpp, whose operator new replaces the global one.
//
// Not on Windows: the libraries there carry their own C++ runtime (linked in statically),
// whose allocations this binary's operator new would not see.
#pragma once

#if !defined(_WIN32)

#include <cstddef>

namespace velk_test {

// How many times operator new was called on this thread so far.
size_t ThreadAllocations();
// While true, operator new on this thread throws std::bad_alloc, as when memory runs out.
void RefuseThreadAllocations(bool refuse);

} // namespace velk_test

#endif
