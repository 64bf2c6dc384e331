// What the replaced global operator new of counting_new.cpp has handed out so far, in every
// thread of the process. Linking counting_new.cpp into a test program replaces the operators of
// the whole program.
#pragma once

#include <cstddef>

namespace vz::test {

struct AllocationCount {
    std::size_t bytes = 0;
    std::size_t count = 0;
};

AllocationCount allocations_so_far();

}  // namespace vz::test
