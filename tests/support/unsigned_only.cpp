// Linked into the test programs that flash unsigned images, in a build that
// flashes only signed ones: they are skipped, with the reason, since every
// image they give tolvane would be refused. The signature tests cover that
// build (ctest -R SignedImages).
#include <cstdio>
#include <gtest/gtest.h>

namespace {

constexpr char REASON[] = "this build flashes only signed images (TOLV_SIGNED_IMAGES=ON): the "
                          "unsigned images of these tests would be refused; the SignedImages "
                          "tests cover this build";

class UnsignedImagesOnly : public testing::Environment {
  public:
    void SetUp() override {
        // GoogleTest counts tests skipped here as passed; CTest takes this
        // line for the skip it is.
        printf("[  SKIPPED ] %s\n", REASON);
        GTEST_SKIP() << REASON;
    }
};

testing::Environment *const skipped = testing::AddGlobalTestEnvironment(new UnsignedImagesOnly);

} // namespace
