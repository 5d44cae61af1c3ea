// Every call the pages make to the tool's settings store, in order, as
// "read NAME" and "write NAME=HEX". The test program is linked with the
// store operations wrapped (see CMakeLists.txt), so these sit between the
// pages and the real operations and change nothing of what they do. Values
// the tests set up or read back go to the hive directly and are not seen.
#pragma once

#include <string>
#include <vector>

namespace qvl::test {

std::vector<std::string>& StoreCalls();

}  // namespace qvl::test
