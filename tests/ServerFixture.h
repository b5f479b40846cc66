// A server started for each test on a fresh board in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { start(initialBoard()); }
    // What the board holds when SetUp starts the server.
    virtual std::string initialBoard() const { return ""; }
    // Writes the board and starts the server on it, in place of any before.
    void start(std::string_view initial, long fileSizeLimit = 0) {
        writeFile(board(), initial);
        server = Server::listening(dir.path(), board().string(), fileSizeLimit);
    }

    std::filesystem::path board() const { return dir / "board.pz"; }
    std::string boardText() const { return readFile(board()); }
    bool boardBecomes(std::string_view expected, Millis limit = 5s) const {
        return eventually([&] { return boardText() == expected; }, limit);
    }
    std::uint16_t port() const { return server->port(); }

    TempDir dir;
    std::unique_ptr<Server> server;
};
