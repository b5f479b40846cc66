/*
 * Turns a board's Redis URL into a RedisUrl, and reads the password files such a URL names.
 * parseRedisUrl picks a parser by scheme; each parser cuts the text into authority, path and
 * options, then fills one RedisUrl through shared helpers that refuse what they can't use with
 * std::invalid_argument. Text is split at its separators before any part is percent-decoded, so an
 * escaped separator stays data. The key is checked last, because a socket URL gives it among the
 * options. Passwords stay out of RedisUrl, which holds only paths; failing to read one is an
 * IOError.
 */
#include "redis/RedisUrl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "common/Fd.h"
#include "common/IOError.h"

namespace {

constexpr std::string_view tcpScheme = "redis://";
constexpr std::string_view unixScheme = "redis+unix://";
constexpr std::string_view sentinelScheme = "redis+sentinel://";
// A password file longer than this is not a password.
constexpr std::size_t maxPassword = std::size_t{64} * 1024;
// A day, 86,400,000 ms; the refusal in takeOptions states this bound in words, so the two change
// together.
constexpr std::chrono::milliseconds maxTimeout{24 * 60 * 60 * 1000};

// Never returns, which is why callers use an optional or a position right after testing it, with
// no else branch.
[[noreturn]] void refuse(std::string_view url, std::string_view why) {
    throw std::invalid_argument("the board " + std::string(url) + " is not a usable Redis URL: " + std::string(why));
}

// The size is compared first because std::equal reads as many characters of `text` as `prefix`
// has. The casts matter: std::tolower is undefined for a negative char.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// -1 for anything but a hex digit, so that 0 remains a valid result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %HH becomes its byte; nothing else changes (a '+' stays a '+').
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must be there: "%4" at the end gives 0 + 2 >= 2 and is refused, "%41" gives
        // 2 >= 3 and goes on.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" is 2 * 16 + 15 = 47, a '/'.
        decoded += static_cast<char>(high * 16 + low);
        // Steps over the digits, so the result isn't decoded again: "%2541" becomes "%41", not
        // "A".
        i += 2;
    }
    return decoded;
}

// The whole text must be the number: "12a", " 12", "+12", an empty text and a value too large for
// Number all give nullopt. A signed Number accepts a minus sign, so callers check the range
// themselves.
template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool onlyDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// `what` names the part in the refusal.
std::string decodedPart(std::string_view url, std::string_view part, std::string_view what) {
    const auto decoded = percentDecoded(part);
    if (!decoded) refuse(url, "a % in the " + std::string(what) + " is not followed by two hex digits");
    return *decoded;
}

// The user before '@'; a password after a ':' is refused, whatever it is.
void takeUser(std::string_view url, std::string_view& authority, RedisUrl& parsed) {
    // The last '@' ends the user, so "a@b@host" means user "a@b" on "host". The authority is then
    // shortened to what follows, and must be so before the host is parsed.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return;
    const std::string_view userInfo = authority.substr(0, at);
    // Looks at the text as written: a user name that contains a colon can still be given with %3A.
    if (userInfo.find(':') != std::string_view::npos)
        refuse(url,
               "a password in the URL would show on the console and in every process listing; put it alone in a "
               "file and name that file with ?password-file=PATH");
    parsed.user = decodedPart(url, userInfo, "user");
    if (parsed.user.empty()) refuse(url, "the user before '@' is empty");
    authority.remove_prefix(at + 1);
}

// Without a port in the URL, `parsed.port` is left as the caller had it; takeSentinels relies on
// this for its own default.
void takeHostAndPort(std::string_view url, std::string_view authority, RedisUrl& parsed) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) refuse(url, "an IPv6 address in [ ] lacks its ']'");
        // An IPv6 zone is written %25 (RFC 6874).
        parsed.host = decodedPart(url, authority.substr(1, close - 1), "host");
        // For "[::1]:6380", `close` is 4, the host is "::1", `rest` is ":6380" and the port
        // "6380".
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) refuse(url, "only :port may follow the ']' of an IPv6 address");
        if (!rest.empty()) port = rest.substr(1);
        if (!rest.empty() && port.empty()) refuse(url, "the ':' after the host is not followed by a port");
    } else {
        // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
        // would leave ":1" as the port, which is no number.
        const auto colon = authority.find(':');
        parsed.host = decodedPart(url, authority.substr(0, colon), "host");
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) refuse(url, "the ':' after the host is not followed by a port");
        }
    }
    if (parsed.host.empty()) refuse(url, "it names no host");
    if (port.empty()) return;
    // Parsed wider than a port, then checked, so the cast below never cuts a value: 65536 is
    // refused rather than becoming 0.
    const auto number = decimal<std::uint32_t>(port);
    if (!number || *number == 0 || *number > 65535) refuse(url, "the port is not a number from 1 to 65535");
    parsed.port = static_cast<std::uint16_t>(*number);
}

// Works on the decoded key, so "%31" counts as the digit 1. Must run after takeOptions, which sets
// the key of a socket URL.
void checkKey(std::string_view url, const std::string& key) {
    if (key.empty()) refuse(url, "it names no key for the board");
    if (onlyDigits(key))
        refuse(url, "the key \"" + key +
                        "\" is only digits: in a Redis URL that place is read as the database number, so the board "
                        "is not taken to be a key named so; name the database with ?db=" +
                        key + " and give the board a key that is not a number");
}

enum class Form { tcp, unixSocket, sentinel };

// Must list the same names that takeOptions accepts for each form.
std::string knownOptions(Form form) {
    std::string known = form == Form::unixSocket ? "key, " : "";
    known += "db, password-file, timeout, wait";
    if (form == Form::sentinel) known += ", sentinel-password-file";
    return known;
}

// name=value pairs joined by '&', each name once.
void takeOptions(std::string_view url, std::string_view query, RedisUrl& parsed, Form form) {
    std::set<std::string, std::less<>> seen;
    while (!query.empty()) {
        // One trailing '&' is harmless, since the query is then empty and the loop ends;
        // "a=1&&b=2" yields an empty pair, refused for lacking '='.
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) refuse(url, "the option '" + std::string(pair) + "' has no '='");
        const std::string_view name = pair.substr(0, equals);
        // Only the first '=' separates, so a value may contain more of them; an '&' inside a value
        // is written %26. Names are compared undecoded.
        const std::string value = decodedPart(url, pair.substr(equals + 1), "option " + std::string(name));
        if (!seen.insert(std::string(name)).second) refuse(url, "the option " + std::string(name) + " comes twice");
        if (name == "db") {
            const auto db = decimal<int>(value);
            if (!db || *db < 0) refuse(url, "db= needs a database number, 0 or more");
            parsed.db = *db;
        } else if (name == "password-file") {
            // An empty path means "no password" to readPasswordFile, so accepting it here would
            // silently connect without one.
            if (value.empty()) refuse(url, "password-file= needs the path of a file");
            parsed.passwordFile = value;
        } else if (name == "timeout") {
            const auto ms = decimal<std::int64_t>(value);
            if (!ms || *ms <= 0 || *ms > maxTimeout.count())
                refuse(url, "timeout= needs a number of milliseconds, from 1 to a day");
            parsed.timeout = std::chrono::milliseconds(*ms);
        } else if (name == "wait") {
            const auto replicas = decimal<int>(value);
            if (!replicas || *replicas < 1) refuse(url, "wait= needs a number of replicas, 1 or more");
            parsed.wait = *replicas;
        } else if (name == "key" && form == Form::unixSocket) {
            // An empty value passes here and is refused by checkKey, just like a missing key. In
            // the other forms the key is in the path, and this option counts as unknown.
            parsed.key = value;
        } else if (name == "sentinel-password-file" && form == Form::sentinel) {
            if (value.empty()) refuse(url, "sentinel-password-file= needs the path of a file");
            parsed.sentinelPasswordFile = value;
        } else {
            refuse(url, "unknown option '" + std::string(name) + "' (known: " + knownOptions(form) + ")");
        }
    }
}

// A URL's parts after its scheme: what comes before the first slash, the
// path from that slash on, and the query after '?'.
struct Parts {
    // Views into the URL's own text, which must outlive them.
    std::string_view authority, path, options;
};
Parts partsOf(std::string_view url, std::string_view scheme, std::string_view noSlash) {
    std::string_view rest = url.substr(scheme.size());
    const auto query = rest.find('?');
    const std::string_view options = query == std::string_view::npos ? std::string_view() : rest.substr(query + 1);
    rest = rest.substr(0, query);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) refuse(url, noSlash);
    return {rest.substr(0, slash), rest.substr(slash), options};
}

RedisUrl parseTcp(std::string_view url) {
    RedisUrl parsed;
    Parts parts = partsOf(url, tcpScheme, "it names no key: redis://host[:port]/<key>");
    takeUser(url, parts.authority, parsed);
    takeHostAndPort(url, parts.authority, parsed);
    parsed.key = decodedPart(url, parts.path.substr(1), "key");
    takeOptions(url, parts.options, parsed, Form::tcp);
    checkKey(url, parsed.key);
    return parsed;
}

RedisUrl parseUnix(std::string_view url) {
    RedisUrl parsed;
    Parts parts = partsOf(url, unixScheme, "it names no socket: redis+unix:///path/to/redis.sock?key=<key>");
    takeUser(url, parts.authority, parsed);
    if (!parts.authority.empty()) refuse(url, "a socket URL has no host: redis+unix:///path?key=<key>");
    parsed.socketPath = decodedPart(url, parts.path, "socket path");
    if (parsed.socketPath == "/") refuse(url, "it names no socket: redis+unix:///path/to/redis.sock?key=<key>");
    takeOptions(url, parts.options, parsed, Form::unixSocket);
    checkKey(url, parsed.key);
    return parsed;
}

// The sentinels, joined by commas, each on port 26379 unless given.
void takeSentinels(std::string_view url, std::string_view authority, RedisUrl& parsed) {
    for (;;) {
        const auto comma = authority.find(',');
        // A scratch RedisUrl lends takeHostAndPort its host and port fields. An empty item, as in
        // "a,,b", is refused there for naming no host.
        RedisUrl one;
        one.port = RedisUrl::defaultSentinelPort;
        takeHostAndPort(url, authority.substr(0, comma), one);
        parsed.sentinels.push_back({one.host, one.port});
        if (comma == std::string_view::npos) return;
        authority.remove_prefix(comma + 1);
    }
}

RedisUrl parseSentinel(std::string_view url) {
    constexpr std::string_view form = "redis+sentinel://host[:port][,host[:port]...]/<master>/<key>";
    RedisUrl parsed;
    Parts parts = partsOf(url, sentinelScheme, "it names no master: " + std::string(form));
    takeUser(url, parts.authority, parsed);
    takeSentinels(url, parts.authority, parsed);
    const std::string_view path = parts.path.substr(1);
    // The first slash ends the master's name, so later ones belong to the key; a slash within the
    // name has to be written %2F.
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) refuse(url, "it names no key: " + std::string(form));
    parsed.masterName = decodedPart(url, path.substr(0, slash), "master name");
    if (parsed.masterName.empty()) refuse(url, "it names no master: " + std::string(form));
    parsed.key = decodedPart(url, path.substr(slash + 1), "key");
    takeOptions(url, parts.options, parsed, Form::sentinel);
    checkKey(url, parsed.key);
    return parsed;
}

}  // namespace

// Brackets keep an IPv6 address apart from its port: "::1" and 6379 give "[::1]:6379".
std::string HostPort::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Behind Sentinel the master's name stands in until a host is set; from then on the address is
// shown. Primario::vigente takes such a text to identify a connection's server, so it is more than
// a label.
std::string RedisUrl::endpoint() const {
    if (overUnixSocket()) return socketPath;
    if (host.empty() && viaSentinel()) return "master " + masterName;
    return HostPort{host, port}.text();
}

// Asks for the scheme's name and colon only, so a slip such as "redis:/host/key" still counts as a
// URL and gets parseRedisUrl's explanation.
bool looksLikeRedisUrl(std::string_view board) {
    return startsWithNoCase(board, "redis:") || startsWithNoCase(board, "redis+unix:") ||
           startsWithNoCase(board, "redis+sentinel:");
}

RedisUrl parseRedisUrl(std::string_view url) {
    // A '#' that belongs to a key or a path is written %23.
    if (url.find('#') != std::string_view::npos) refuse(url, "a fragment (#) means nothing here");
    if (startsWithNoCase(url, tcpScheme)) return parseTcp(url);
    if (startsWithNoCase(url, unixScheme)) return parseUnix(url);
    if (startsWithNoCase(url, sentinelScheme)) return parseSentinel(url);
    refuse(url,
           "it must start with redis://, redis+unix:// or redis+sentinel:// (a file whose name starts with redis: "
           "is given as ./redis:...)");
}

std::string readPassword(const RedisUrl& url) { return readPasswordFile(url.passwordFile); }

// An empty path gives an empty password without touching any file. Otherwise the content is kept
// as it is, spaces included, except for line ends at its end.
std::string readPasswordFile(const std::string& path) {
    if (path.empty()) return {};
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) throw ioError("open " + path);
    // One byte more than allowed, so that filling it proves the file too long without reading the
    // rest.
    std::string password(maxPassword + 1, '\0');
    std::size_t got = 0;
    // A read may return less than asked, from a pipe for instance, so it goes on until the end of
    // the file or a full buffer.
    while (got < password.size()) {
        const ssize_t n = ::read(file.get(), password.data() + got, password.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ioError("read " + path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxPassword) throw ioError("read " + path, "longer than a password can be");
    // Drops the unused zero bytes first; with them still at the end, the loop below would find no
    // line end to remove.
    password.resize(got);
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return password;
}
