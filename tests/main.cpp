/*
 * Installs the test host once before GoogleTest runs the suite.
 */
#include <gtest/gtest.h>

#include "support/test_host.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    test_host::install();
    return RUN_ALL_TESTS();
}
