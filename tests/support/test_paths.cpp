// The only object whose compile line carries the checkout's absolute path (see test_paths.h).
#include "support/test_paths.h"

namespace quenlith::test {
const char *DataFolder() { return QUENLITH_TEST_DATA_FOLDER; }
const char *ScriptsFolder() { return QUENLITH_TEST_SCRIPTS_FOLDER; }
} // namespace quenlith::test
