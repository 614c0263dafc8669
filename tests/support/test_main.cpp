// main() of every test program: a QApplication on the offscreen platform, then GoogleTest.
#include "test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

// A test program that needs an application object of its own defines main() itself; the
// linker then leaves this one out.
int main(int argc, char** argv) {
    PrepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
