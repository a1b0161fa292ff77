#pragma once
// The source tree's folders the tests read (data files, reference scripts). Their absolute
// paths are compiled into one small object, support/source_folders.cpp, so that no test's own
// compile line names the checkout's folder and the compiler cache serves a clone anywhere.
// The build forces this header into the tests that name QUENLITH_TEST_DATA or
// QUENLITH_TEST_SCRIPTS.
namespace quenlith::test {
// tests/data
const char *DataFolder();
// tests/processing (the reference scripts of the processing tests)
const char *ScriptsFolder();
} // namespace quenlith::test

#define QUENLITH_TEST_DATA (::quenlith::test::DataFolder())
#define QUENLITH_TEST_SCRIPTS (::quenlith::test::ScriptsFolder())
