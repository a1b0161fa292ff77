// The only object whose compile line carries the checkout's absolute path (see source_folders.h).
#include "support/source_folders.h"

namespace quenlith::test {
const char *DataFolder() { return QUENLITH_TEST_DATA_FOLDER; }
const char *ScriptsFolder() { return QUENLITH_TEST_SCRIPTS_FOLDER; }
} // namespace quenlith::test
