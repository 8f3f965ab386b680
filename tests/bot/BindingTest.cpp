// The binding's states, against the fake library's variants: which entry
// points are found, whether the binding counts as loaded, and what teardown
// does (the fake records unInit and its own unloading).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "CdllInterface.h"
#include "TempDir.h"
#include "TestEnvironment.h"
#include "TestPaths.h"

namespace {

// One row gives a variant of the fake library and what the binding must show for it. `loaded` and
// the entry point flags are checked after construction, `teardownLog` against the whole log once
// the binding is gone, so an extra or reordered call fails the row too.
struct BindingCase {
  const char* name;
  std::string variant;  // empty: no library file
  bool loaded;
  bool hasSetLogLevel;
  bool hasUnInit;
  std::string teardownLog;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// `BindingCase`; without it a failing row would be printed as raw bytes.
void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.name; }

class BindingStates : public testing::TestWithParam<BindingCase> {};

TEST_P(BindingStates, BindAndTearDown) {
  const auto& c = GetParam();
  TempDir dir;
  const std::string log = dir.file("calls.log");
  // Set before the binding exists, because the fake's first line, "load", is expected from the
  // construction itself.
  setEnvironment("FAKE_MULTICHAT_LOG", log);
  const std::string path =
      c.variant.empty() ? dir.file(multichat::exports::kLibraryFile) : fakeLibrary(c.variant);

  auto binding = std::make_unique<CdllInterface>(path);
  EXPECT_EQ(binding->isLoaded(), c.loaded);
  // The module handle and `isLoaded` are separate facts: for "without-setLogLevel" the handle is
  // there and `isLoaded` is false.
  EXPECT_EQ(binding->module != nullptr, !c.variant.empty());
  const bool present = !c.variant.empty();
  EXPECT_EQ(binding->setStatus != nullptr, present);
  EXPECT_EQ(binding->sendMessage != nullptr, present);
  EXPECT_EQ(binding->addUser != nullptr, present);
  EXPECT_EQ(binding->init != nullptr, present);
  EXPECT_EQ(binding->setVariable != nullptr, present);
  EXPECT_EQ(binding->removeUser != nullptr, present);
  EXPECT_EQ(binding->setLogLevel != nullptr, c.hasSetLogLevel);
  EXPECT_EQ(binding->unInit != nullptr, c.hasUnInit);

  // The destructor has to run before the log is read, as the "unInit" and "unload" lines come from
  // teardown.
  binding.reset();
  EXPECT_EQ(readFile(log), c.teardownLog);
  unsetEnvironment("FAKE_MULTICHAT_LOG");
}

// The row names become part of the test names, where googletest accepts only letters, digits and
// underscores, each name once.
INSTANTIATE_TEST_SUITE_P(
    Table, BindingStates,
    testing::Values(
        BindingCase{"Absent", "", false, false, false, ""},
        BindingCase{"Complete", "complete", true, true, true, "load\tcomplete\nunInit\nunload\tcomplete\n"},
        BindingCase{"WithoutSetLogLevelIsNotLoadedButStillShutDown", "without-setLogLevel", false, false,
                    true, "load\twithout-setLogLevel\nunInit\nunload\twithout-setLogLevel\n"},
        BindingCase{"WithoutUnInitIsOnlyUnloaded", "without-unInit", false, true, false,
                    "load\twithout-unInit\nunload\twithout-unInit\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// For --help and --version: the library goes as it came, no entry point
// called, unInit neither.
TEST(Binding, UnloadUnusedCallsNothing) {
  TempDir dir;
  const std::string log = dir.file("calls.log");
  setEnvironment("FAKE_MULTICHAT_LOG", log);
  auto binding = std::make_unique<CdllInterface>(fakeLibrary("complete"));
  ASSERT_TRUE(binding->isLoaded());
  binding->unloadUnused();
  EXPECT_FALSE(binding->isLoaded());
  EXPECT_EQ(binding->module, nullptr);
  EXPECT_EQ(binding->unInit, nullptr);
  EXPECT_EQ(readFile(log), "load\tcomplete\nunload\tcomplete\n");
  // Neither this second call nor the destructor after it may add a line, so the log must read the
  // same as before.
  binding->unloadUnused();  // nothing left to unload
  binding.reset();
  EXPECT_EQ(readFile(log), "load\tcomplete\nunload\tcomplete\n");
  unsetEnvironment("FAKE_MULTICHAT_LOG");
}

}  // namespace
