#include <csignal>

#include <gtest/gtest.h>

#include "Limits.h"
#include "harness.h"

int main(int argc, char** argv) {
    raiseDescriptorLimit();  // tests hold a thousand connections and more
    std::signal(SIGPIPE, SIG_IGN);
    Server::use(serversUnderTest());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
