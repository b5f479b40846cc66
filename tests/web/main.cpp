#include <csignal>

#include <gtest/gtest.h>

#include "Limits.h"

int main(int argc, char** argv) {
    raiseDescriptorLimit();  // tests hold a thousand connections and more
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
