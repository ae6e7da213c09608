// main() of every test program: enter the sandbox, then run GoogleTest.
#include "sandbox.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    if (sandbox::Enter() != 0)
        return 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
