// Counts the C++ heap allocations of each thread (operator new replaced for
// the whole benchmark program).
#pragma once

#include <cstddef>

std::size_t AllocationsOnThisThread();
