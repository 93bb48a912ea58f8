// Which processes a child of mphost started, from the system's snapshot:
// ids of processes long gone are given again, and a stale parent id must
// not make the system's own processes look like the library's.
#include <gtest/gtest.h>

#include <vector>

#include "host/process/ProcessCounts.h"

namespace {

using mphost::ProcessEntry;

struct TreeCase {
    const char* name;
    std::vector<ProcessEntry> processes;  // the child of mphost is 40, created at 100
    std::vector<uint32_t> descendants;
};

class ProcessTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ProcessTree, HoldsWhatTheChildStartedOnly)
{
    EXPECT_EQ(mphost::descendantsOf(40, 100, GetParam().processes), GetParam().descendants);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessTree,
    ::testing::Values(TreeCase{"ChildrenAndTheirChildren",
                               {{1, 0, 10}, {40, 1, 100}, {44, 40, 120}, {48, 44, 130}, {52, 1, 140}},
                               {44, 48}},
                      // A service started at 50 by a process 40 that ended since.
                      TreeCase{"ParentIdGivenAgain", {{40, 1, 100}, {60, 40, 50}, {64, 60, 60}, {68, 40, 150}}, {68}},
                      TreeCase{"CreationUnknown", {{40, 1, 100}, {60, 40, 0}}, {}},
                      // The system's idle process is its own parent; ids form no loop.
                      TreeCase{"OwnParentAndLoops",
                               {{0, 0, 0}, {40, 1, 100}, {44, 40, 110}, {48, 44, 120}, {40, 48, 130}},
                               {44, 48}}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

}  // namespace
