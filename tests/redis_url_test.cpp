// The board argument as a Redis URL.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/IOError.h"
#include "redis/RedisUrl.h"
#include "harness.h"

namespace {

// The scheme is matched in any letter case, and "redis:" is enough without slashes. So
// "redis:board.pz" counts as a URL here, and parseRedisUrl then refuses it with a hint to write
// "./redis:" for a file. "rediss:" is not one of the schemes, so such an argument stays a file
// name.
TEST(RedisUrl, WhatCountsAsARedisBoard) {
    const struct {
        const char* argument;
        bool redis;
    } cases[] = {
        {"redis://localhost/board", true}, {"REDIS://localhost/board", true}, {"redis+unix:///s?key=k", true},
        {"redis:board.pz", true},          {"./redis:board.pz", false},       {"board.pz", false},
        {"/var/lib/redis.pz", false},      {"rediss://host/key", false},      {"", false},
        {"redis+sentinel://h/m/k", true},  {"Redis+Sentinel://h/m/k", true},
    };
    for (const auto& c : cases) EXPECT_EQ(looksLikeRedisUrl(c.argument), c.redis) << c.argument;
}

// Percent escapes are decoded in the host, the key and the option values, while '+' stays a plus.
// The key "a b/c\0d" is built with its length, 7 bytes, because a C string would end at the NUL.
// "0a" is a valid key: only keys made up wholly of digits are refused.
TEST(RedisUrl, WellFormedUrlsGiveEveryPart) {
    struct Case {
        const char* url;
        RedisUrl expected;
    };
    // Sets only the three parts given. The other fields keep RedisUrl's defaults, so the
    // comparisons below also check that a URL without options leaves them alone.
    const auto tcp = [](std::string host, std::uint16_t port, std::string key) {
        RedisUrl url;
        url.host = std::move(host);
        url.port = port;
        url.key = std::move(key);
        return url;
    };
    // Expected from the one URL that uses a user, a port and three options together:
    // "tablero%2Faula%203" gives the key "tablero/aula 3", and "%40" in password-file gives the
    // '@' of the path.
    RedisUrl everything = tcp("redis.example", 7000, "tablero/aula 3");
    everything.user = "pizarra";
    everything.db = 2;
    everything.passwordFile = "/run/credentials/pizarra@1025.service/redis";
    everything.timeout = std::chrono::milliseconds(250);
    // In the redis+unix form the whole path is the socket, so the key has to come from the key=
    // option.
    RedisUrl unixSocket;
    unixSocket.socketPath = "/run/redis/redis-server.sock";
    unixSocket.key = "board";
    unixSocket.db = 1;
    RedisUrl unixUser = unixSocket;
    unixUser.user = "pizarra";
    // The copy brought db 1 along, but the URL for this case has no db= option.
    unixUser.db = 0;
    const Case cases[] = {
        {"redis://127.0.0.1/board", tcp("127.0.0.1", 6379, "board")},
        {"redis://localhost:6380/board", tcp("localhost", 6380, "board")},
        {"redis://[::1]/board", tcp("::1", 6379, "board")},
        {"redis://[fe80::1%25eth0]:7000/b", tcp("fe80::1%eth0", 7000, "b")},
        {"redis://h/a%20b%2Fc%00d", tcp("h", 6379, std::string("a b/c\0d", 7))},
        {"redis://h/0a", tcp("h", 6379, "0a")},
        {"redis://h/a+b", tcp("h", 6379, "a+b")},
        {"redis://pizarra@redis.example:7000/tablero%2Faula%203?db=2&password-file=/run/credentials/"
         "pizarra%401025.service/redis&timeout=250",
         everything},
        {"redis+unix:///run/redis/redis-server.sock?key=board&db=1", unixSocket},
        {"redis+unix://pizarra@/run/redis/redis-server.sock?key=board", unixUser},
    };
    // Compared field by field so that a failure shows which part is wrong and for which URL. A
    // field added to RedisUrl needs its own line here to be checked.
    for (const Case& c : cases) {
        const RedisUrl url = parseRedisUrl(c.url);
        EXPECT_EQ(url.host, c.expected.host) << c.url;
        EXPECT_EQ(url.port, c.expected.port) << c.url;
        EXPECT_EQ(url.socketPath, c.expected.socketPath) << c.url;
        EXPECT_EQ(url.user, c.expected.user) << c.url;
        EXPECT_EQ(url.key, c.expected.key) << c.url;
        EXPECT_EQ(url.db, c.expected.db) << c.url;
        EXPECT_EQ(url.passwordFile, c.expected.passwordFile) << c.url;
        EXPECT_EQ(url.timeout, c.expected.timeout) << c.url;
    }
}

// The first path segment is the master's name and everything after it is the key, slashes
// included: "/mi%20maestro/t/a%2Fb" gives the master "mi maestro" and the key "t/a/b". Sentinels
// are separated by commas and keep their order; one without a port gets 26379, so "a:1,b,[::1]:3"
// gives ports 1, 26379 and 3.
TEST(RedisUrl, SentinelUrlsNameTheSentinelsTheMasterAndTheKey) {
    const struct {
        const char* url;
        std::vector<HostPort> sentinels;
        const char* master;
        const char* key;
        const char* user;
        // 0 is expected when the URL has no wait= option; an explicit wait=0 is refused, as the
        // malformed cases show.
        int wait;
        const char* sentinelPasswordFile;
    } cases[] = {
        {"redis+sentinel://127.0.0.1/aula/board", {{"127.0.0.1", 26379}}, "aula", "board", "", 0, ""},
        {"redis+sentinel://a:1,b,[::1]:3/mi%20maestro/t/a%2Fb?wait=2&sentinel-password-file=/etc/s&db=1",
         {{"a", 1}, {"b", 26379}, {"::1", 3}},
         "mi maestro",
         "t/a/b",
         "",
         2,
         "/etc/s"},
        {"redis+sentinel://pizarra@s1:26380,s2:26381/m/k?timeout=300",
         {{"s1", 26380}, {"s2", 26381}},
         "m",
         "k",
         "pizarra",
         0,
         ""},
    };
    for (const auto& c : cases) {
        const RedisUrl url = parseRedisUrl(c.url);
        EXPECT_TRUE(url.viaSentinel()) << c.url;
        EXPECT_EQ(url.sentinels, c.sentinels) << c.url;
        EXPECT_EQ(url.masterName, c.master) << c.url;
        EXPECT_EQ(url.key, c.key) << c.url;
        EXPECT_EQ(url.user, c.user) << c.url;
        EXPECT_EQ(url.wait, c.wait) << c.url;
        EXPECT_EQ(url.sentinelPasswordFile, c.sentinelPasswordFile) << c.url;
        EXPECT_EQ(url.host, "") << c.url;
        // The URL gives the addresses of sentinels, not of the master, so endpoint() describes the
        // server by the master's name.
        EXPECT_EQ(url.endpoint(), "master " + std::string(c.master)) << c.url;
    }
    // wait= is also taken by plain redis URLs, whereas sentinel-password-file= is refused there as
    // unknown.
    EXPECT_EQ(parseRedisUrl("redis://h/b?wait=1").wait, 1);
    // The table above has no column for timeout or db, so those options are checked here for the
    // sentinel form.
    EXPECT_EQ(parseRedisUrl("redis+sentinel://h/m/k?db=3&timeout=250").timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(parseRedisUrl("redis+sentinel://h/m/k?db=3").db, 3);
}

// Each refusal says what to do instead.
TEST(RedisUrl, MalformedUrlsAreRefusedSayingWhy) {
    const struct {
        const char* url;
        // A fragment of the message, not all of it, so the wording around it can change. Some
        // cases sit just past a limit: 65536 is one above the highest port, and 86400001 is one
        // above the milliseconds in a day.
        const char* says;
    } cases[] = {
        {"redis://h/0", "name the database with ?db=0"},
        {"redis://h/15?db=1", "is only digits"},
        {"redis+unix:///s?key=3", "is only digits"},
        {"redis://user:secret@h/board", "password-file=PATH"},
        {"redis://:secret@h/board", "password-file=PATH"},
        {"redis:board.pz", "./redis:"},
        {"redis://h", "names no key"},
        {"redis://h/", "names no key"},
        {"redis:///board", "names no host"},
        {"redis://h:0/b", "port is not a number"},
        {"redis://h:65536/b", "port is not a number"},
        {"redis://h:x/b", "port is not a number"},
        {"redis://h:/b", "not followed by a port"},
        {"redis://[::1/b", "lacks its ']'"},
        {"redis://[::1]x/b", "only :port"},
        {"redis://h/b%2", "two hex digits"},
        {"redis://h/b%zz", "two hex digits"},
        {"redis://h/b?db=-1", "db= needs"},
        {"redis://h/b?db=x", "db= needs"},
        {"redis://h/b?timeout=0", "timeout= needs"},
        {"redis://h/b?timeout=86400001", "timeout= needs"},
        {"redis://h/b?password-file=", "password-file= needs"},
        {"redis://h/b?db=1&db=2", "comes twice"},
        {"redis://h/b?tls=yes", "unknown option 'tls'"},
        {"redis://h/b?key=c", "unknown option 'key'"},
        {"redis://h/b?db", "has no '='"},
        {"redis://h/b#f", "fragment"},
        {"redis+unix://h/s?key=k", "has no host"},
        {"redis+unix:///s", "names no key"},
        {"redis+unix:///?key=k", "names no socket"},
        {"redis+unix://", "names no socket"},
        {"redis+sentinel://h/m", "names no key"},
        {"redis+sentinel://h/m/", "names no key"},
        {"redis+sentinel://h//k", "names no master"},
        {"redis+sentinel://h", "names no master"},
        {"redis+sentinel:///m/k", "names no host"},
        {"redis+sentinel://a,,b/m/k", "names no host"},
        {"redis+sentinel://a,/m/k", "names no host"},
        {"redis+sentinel://a:0/m/k", "port is not a number"},
        {"redis+sentinel://a:1,b:x/m/k", "port is not a number"},
        {"redis+sentinel://u:p@a/m/k", "password-file=PATH"},
        {"redis+sentinel://a/m/0", "name the database with ?db=0"},
        {"redis+sentinel://a/m/k?wait=0", "wait= needs"},
        {"redis+sentinel://a/m/k?wait=x", "wait= needs"},
        {"redis+sentinel://a/m/k?sentinel-password-file=", "sentinel-password-file= needs"},
        {"redis+sentinel://a/m/k?key=c", "unknown option 'key'"},
        {"redis://h/b?sentinel-password-file=/s", "unknown option 'sentinel-password-file'"},
        {"redis+sentinel://a/m/k?wait=1&wait=2", "comes twice"},
    };
    for (const auto& c : cases) {
        try {
            parseRedisUrl(c.url);
            // Reached only when parseRedisUrl returned instead of throwing. The failure is
            // recorded without leaving the loop, so the remaining URLs are still tried. An
            // exception of a type unrelated to std::invalid_argument is not caught here and would
            // end the test.
            ADD_FAILURE() << c.url << " was taken";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.url << ": " << error.what();
        }
    }
}

// Both "\n" and "\r\n" are removed from the end, but a space before them belongs to the password:
// "con espacio \n" gives "con espacio " with its last space.
TEST(RedisUrl, PasswordFileLosesOnlyItsLineEnd) {
    TempDir dir;
    const struct {
        const char* contents;
        const char* password;
    } cases[] = {{"secreto\n", "secreto"},
                 {"secreto\r\n", "secreto"},
                 {"secreto", "secreto"},
                 {"con espacio \n", "con espacio "}};
    for (const auto& c : cases) {
        writeFile(dir / "password", c.contents);
        RedisUrl url;
        url.passwordFile = (dir / "password").string();
        EXPECT_EQ(readPassword(url), c.password) << c.contents;
    }
    // A password file that is named but cannot be read must be an error, not a silent start
    // without a password. A URL that names no file is no error.
    RedisUrl missing;
    missing.passwordFile = (dir / "missing").string();
    EXPECT_THROW(readPassword(missing), IOError);
    EXPECT_EQ(readPassword(RedisUrl{}), "");
}

}  // namespace
