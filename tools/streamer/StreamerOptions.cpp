/*
 * Turns the command line into a StreamerOptions. Each option is matched by its exact name, its
 * value is taken from the following argument and checked by one of the parsing helpers, and a few
 * rules that span several options are checked once all arguments are read. parseOptions returns 0
 * to run, 1 after printing help and 2 after printing an error to standard error. A later
 * occurrence of a single-valued option overwrites an earlier one, while --push and --send-command
 * append.
 */
#include "StreamerOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace streamer {

namespace {

// Base 0 lets strtol take decimal, 0x hexadecimal and leading-zero octal, so "0x2337" gives 9015
// and "010" gives 8. The empty-string check matters because strtol on "" consumes nothing and
// leaves *end at the terminator, which would pass as 0; *end catches trailing text such as "12ms",
// and errno catches values beyond long.
bool parseLong(const char* text, long low, long high, long& out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(text, &end, 0);
    if (errno || *end || v < low || v > high) return false;
    out = v;
    return true;
}

// The bounds are ints, so any value that passes the range check fits the cast to int.
bool parseInt(const char* text, int low, int high, int& out) {
    long v;
    if (!parseLong(text, low, high, v)) return false;
    out = int(v);
    return true;
}

// "WxH", both even (4:2:0 chroma) and between 16 and 8192.
bool parseSize(const char* text, int& w, int& h) {
    if (!text) return false;
    int a = 0, b = 0, used = 0;
    // %n stores how many characters the two numbers used, so text[used] must be the terminator;
    // "1280x720p" fails there.
    if (sscanf(text, "%dx%d%n", &a, &b, &used) != 2 || text[used] != '\0') return false;
    // Odd sizes fail, so "1281x720" is rejected; a sign, which sscanf accepts, is caught by the
    // lower bound of 16.
    if (a < 16 || b < 16 || a > 8192 || b > 8192 || (a & 1) || (b & 1)) return false;
    w = a, h = b;
    return true;
}

bool parseVersion(const char* text, uint8_t out[4]) {
    if (!text) return false;
    int v[4], used = 0;
    if (sscanf(text, "%d.%d.%d.%d%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 || text[used] != '\0') return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] < 0 || v[i] > 255) return false;
        out[i] = uint8_t(v[i]);
    }
    return true;
}

// Maps a name or a number to an answer status. Names are tried first, so "busy" gives 2, and then
// a plain number from 1 to 255 is taken as it is, so "7" gives 7. Anything else, including "0" and
// null, gives -1, which parseOptions treats as a bad value.
int answerCode(const char* text) {
    static const struct {
        const char* name;
        int code;
    } names[] = {{"wrong-code", 1},         {"busy", 2},           {"feature-not-supported", 3},
                 {"credential-needed", 12}, {"elevation-wait", 15}, {"permission-wait", 16}};
    if (!text) return -1;
    for (const auto& n : names)
        if (strcmp(text, n.name) == 0) return n.code;
    int code;
    return parseInt(text, 1, 255, code) ? code : -1;
}

bool isHex40(const std::string& s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// "AFTER_MS:TYPE[:FIRST[:SECOND]]"
bool parseCommand(const char* text, ScheduledCommand& c) {
    // Splits at colons into at most four numbers, each with its own upper bound: the delay up to
    // 3600000 ms, the type up to 0xFFFF, and A and B up to 0xFFFFFFFF. An empty part fails in
    // parseLong, so "500::1" and "500:" are rejected.
    if (!text) return false;
    long v[4] = {0, 0, 0, 0};
    int n = 0;
    std::string rest(text);
    size_t start = 0;
    while (n < 4) {
        const size_t colon = rest.find(':', start);
        const std::string part = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const long high = n == 0 ? 3600000L : (n == 1 ? 0xFFFFL : 0xFFFFFFFFL);
        if (!parseLong(part.c_str(), 0, high, v[n])) return false;
        ++n;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    // Fewer than two numbers is rejected; parts not given stay 0, so "1000:3" yields afterMs 1000,
    // type 3, first 0 and second 0.
    if (n < 2 || (n == 4 && rest.find(':', start) != std::string::npos)) return false;
    c.afterMs = int(v[0]);
    c.type = uint16_t(v[1]);
    c.first = uint32_t(v[2]);
    c.second = uint32_t(v[3]);
    return true;
}

} // namespace

// Writes to standard output; errors from parseOptions go to standard error instead.
void printUsage() {
    fputs(
        "Usage: fielddesk-test-streamer [options]\n"
        "A substitute streamer for Field Desk tests and demos: answers the session\n"
        "handshake, serves the session channels and streams H.264 video of a\n"
        "synthetic desktop (or of a file). Listens on 127.0.0.1 only. SIGINT or\n"
        "SIGTERM end it cleanly. The listening port is printed on standard output;\n"
        "everything else goes to standard error. See tools/streamer/README.md.\n"
        "\n"
        "Handshake\n"
        "  --port P                 handshake port (default 6783); channels on P+1, audio on P+2;\n"
        "                           0 picks a free P whose P+1 and P+2 are free too\n"
        "  --security-code TEXT     security code whose digest is checked (default \"fielddesk\");\n"
        "                           a wrong digest is answered with status 1\n"
        "  --account-digest HEX     40 hex digits the account digest of chat, command-prompt and\n"
        "                           command requests must match (default: not checked)\n"
        "  --answer WHAT            force this answer on accepted requests: busy, feature-not-supported,\n"
        "                           credential-needed, elevation-wait, permission-wait, wrong-code or 1-255\n"
        "  --answer-count N         only the first N handshakes get the forced answer (default: all)\n"
        "  --grant MASK             features granted where the client offers them (default 0x2337)\n"
        "  --os N                   operating-system byte of the reply (default 5)\n"
        "  --server-version A.B.C.D version in the reply (default 2.6.2.7)\n"
        "\n"
        "Video\n"
        "  --size WxH               desktop size (default 1280x720; even, 16-8192)\n"
        "  --fps N                  at most N frames per second (default 30); 0: one frame per token at once\n"
        "  --h264-file PATH         stream this Annex B file access unit by access unit, looping\n"
        "  --resize-after N:WxH     switch the desktop to WxH after N frames of a session\n"
        "  --stamp                  frame time stamps are CLOCK_REALTIME milliseconds (low 32 bits,\n"
        "                           bit 0 cleared) taken just before the frame is sent\n"
        "  --tone HZ                a CELT-encoded sine tone of HZ (20-20000) on the audio channel\n"
        "                           of every session (48 kHz, 16-bit stereo, 10 ms frames, stamped\n"
        "                           like the video); without it the streamer offers no sound\n"
        "  --celt-dir DIR           folder of libcelt0.so.0.7.0 for --tone\n"
        "  --preset NAME            x264 preset (default ultrafast)\n"
        "  --crf N                  x264 constant rate factor (default 23)\n"
        "  --encoder-threads N      x264 threads (default 1)\n"
        "  --slices N               slices per frame (default 4)\n"
        "\n"
        "Recording and scripting\n"
        "  --record PATH            write everything received (and each frame sent) as JSON lines\n"
        "  --dump-yuv PATH          write each synthetic source frame as raw I420 (each session anew)\n"
        "  --send-command MS:TYPE[:A[:B]]  send a command message MS ms into each session, A at\n"
        "                           offset 4 and B at offset 8 (repeatable)\n"
        "  --push MS:KIND[:ARGS]    push on the data channel MS ms into each session (repeatable):\n"
        "                           file:PATH[:NAME] (NAME: the announced name, any bytes),\n"
        "                           clipboard:TEXT, print:NAME, displays:JSON, sessions:JSON,\n"
        "                           settings:JSON, chat:TEXT, cursor:X:Y:PATH (image bytes),\n"
        "                           record:PATH (a whole pushed record, header included)\n"
        "\n"
        "Transports\n"
        "  --tls                    LAN TLS: TLS and the single-stream multiplexer on P\n"
        "  --cert FILE, --key FILE  certificate and key for TLS (default: self-signed, made at start)\n"
        "  --relay HOST:PORT        register with fielddesk-relay instead of listening\n"
        "  --relay-key K            relay key to register under\n"
        "  --relay-no-tls           speak plain TCP to the relay\n"
        "  --relay-ca FILE          verify the relay's certificate against this CA\n"
        "\n"
        "  --verbose                a line per token and frame\n"
        "  --help                   this text\n",
        stdout);
}

int parseOptions(int argc, char** argv, StreamerOptions& o) {
    // Each rejected value prints the option and what was wrong and ends parsing with 2; a missing
    // value shows as "(missing)".
    auto bad = [](const char* what, const char* value) {
        fprintf(stderr, "fielddesk-test-streamer: bad value for %s: %s (see --help)\n", what,
                value ? value : "(missing)");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // value is null when the option is the last argument, and a take() after a valid value
        // skips it so it is not read again as an option.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto is = [&](const char* name) { return strcmp(arg, name) == 0; };
        // Every option below but the flags takes the next argument.
        auto take = [&]() { ++i; };
        if (is("--help") || is("-h")) {
            printUsage();
            // Help ends parsing with 1, which keeps it apart from success (0) and errors (2).
            return 1;
        } else if (is("--tls")) {
            o.tls = true;
        } else if (is("--stamp")) {
            o.stamp = true;
        } else if (is("--relay-no-tls")) {
            o.relayTls = false;
        } else if (is("--verbose")) {
            o.verbose = true;
        } else if (is("--port")) {
            // The limit is 65533 because the channel and audio ports are P+1 and P+2, so the
            // highest P still leaves 65535 for audio.
            if (!parseInt(value, 0, 65533, o.port)) return bad(arg, value);
            take();
        } else if (is("--security-code")) {
            if (!value || !*value) return bad(arg, "(empty)");
            o.securityCode = value, take();
        } else if (is("--account-digest")) {
            // isHex40 builds a std::string from value; the error text shows the expected form
            // rather than the rejected value.
            if (!value || !isHex40(value)) return bad(arg, "(40 hexadecimal digits)");
            o.accountDigestHex = value, take();
        } else if (is("--answer")) {
            const int code = answerCode(value);
            if (code < 0) return bad(arg, value);
            o.forcedAnswer = code, take();
        } else if (is("--answer-count")) {
            if (!parseInt(value, 0, 1000000, o.forcedAnswerCount)) return bad(arg, value);
            take();
        } else if (is("--grant")) {
            long mask;
            // Read through parseLong, whose long holds the full range 0 to 0xFFFFFFFF before the
            // narrowing to uint32_t.
            if (!parseLong(value, 0, 0xFFFFFFFFL, mask)) return bad(arg, value);
            o.grantMask = uint32_t(mask), take();
        } else if (is("--os")) {
            if (!parseInt(value, 0, 255, o.serverOs)) return bad(arg, value);
            take();
        } else if (is("--server-version")) {
            if (!parseVersion(value, o.version)) return bad(arg, value);
            take();
        } else if (is("--size")) {
            if (!parseSize(value, o.width, o.height)) return bad(arg, value);
            take();
        } else if (is("--fps")) {
            if (!parseInt(value, 0, 1000, o.fps)) return bad(arg, value);
            take();
        } else if (is("--tone")) {
            int hz = 0;
            if (!parseInt(value, 20, 20000, hz)) return bad(arg, value);
            o.toneHz = hz, take();
        } else if (is("--celt-dir")) {
            if (!value || !*value) return bad(arg, value);
            o.celtDir = value, take();
        } else if (is("--h264-file")) {
            if (!value || !*value) return bad(arg, value);
            o.h264File = value, take();
        } else if (is("--resize-after")) {
            // The count runs up to the first colon and the size follows it, so "300:640x480" gives
            // 300 frames and a 640x480 desktop; the count must be at least 1.
            const char* colon = value ? strchr(value, ':') : nullptr;
            if (!colon) return bad(arg, value);
            const std::string count(value, size_t(colon - value));
            if (!parseInt(count.c_str(), 1, 100000000, o.resizeAfterFrames) ||
                !parseSize(colon + 1, o.resizeWidth, o.resizeHeight))
                return bad(arg, value);
            take();
        } else if (is("--preset")) {
            if (!value || !*value) return bad(arg, value);
            o.preset = value, take();
        } else if (is("--crf")) {
            if (!parseInt(value, 0, 51, o.crf)) return bad(arg, value);
            take();
        } else if (is("--encoder-threads")) {
            if (!parseInt(value, 1, 16, o.encoderThreads)) return bad(arg, value);
            take();
        } else if (is("--slices")) {
            if (!parseInt(value, 1, 32, o.slices)) return bad(arg, value);
            take();
        } else if (is("--record")) {
            if (!value || !*value) return bad(arg, value);
            o.recordPath = value, take();
        } else if (is("--dump-yuv")) {
            if (!value || !*value) return bad(arg, value);
            o.dumpYuvPath = value, take();
        } else if (is("--push")) {
            PushSpec push;
            if (!parsePushSpec(value, push)) return bad(arg, value);
            o.pushes.push_back(push), take();
        } else if (is("--send-command")) {
            ScheduledCommand c;
            if (!parseCommand(value, c)) return bad(arg, value);
            o.commands.push_back(c), take();
        } else if (is("--cert")) {
            if (!value || !*value) return bad(arg, value);
            o.certFile = value, take();
        } else if (is("--key")) {
            if (!value || !*value) return bad(arg, value);
            o.keyFile = value, take();
        } else if (is("--relay")) {
            // strrchr splits at the last colon, so only the final part is the port: "host:443"
            // gives host "host" and port 443, and a value that starts with the colon (an empty
            // host) is rejected.
            const char* colon = value ? strrchr(value, ':') : nullptr;
            if (!colon || colon == value || !parseInt(colon + 1, 1, 65535, o.relayPort)) return bad(arg, value);
            o.relayHost.assign(value, size_t(colon - value));
            take();
        } else if (is("--relay-key")) {
            // The error names the accepted length instead of echoing the value.
            if (!value || !*value || strlen(value) > 1024) return bad(arg, "(a relay key of 1 to 1024 bytes)");
            o.relayKey = value, take();
        } else if (is("--relay-ca")) {
            if (!value || !*value) return bad(arg, value);
            o.relayCaFile = value, take();
        } else {
            fprintf(stderr, "fielddesk-test-streamer: unknown option %s (see --help)\n", arg);
            return 2;
        }
    }
    auto conflict = [](const char* why) {
        fprintf(stderr, "fielddesk-test-streamer: %s\n", why);
        return 2;
    };
    // These checks run after every argument has been read, so the order of the options on the
    // command line does not change their outcome.
    if (o.relayMode() && o.relayKey.empty()) return conflict("--relay needs --relay-key");
    if (!o.relayMode() && !o.relayKey.empty()) return conflict("--relay-key needs --relay");
    if (o.relayMode() && o.tls) return conflict("--tls and --relay exclude each other");
    if (o.certFile.empty() != o.keyFile.empty()) return conflict("--cert and --key go together");
    if (!o.h264File.empty() && (o.resizeAfterFrames || !o.dumpYuvPath.empty()))
        return conflict("--resize-after and --dump-yuv apply to the synthetic desktop, not to --h264-file");
    return 0;
}

} // namespace streamer
