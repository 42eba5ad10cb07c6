#pragma once
// The command line of fielddesk-test-streamer.

#include "DataPush.h"

#include <cstdint>
#include <string>
#include <vector>

namespace streamer {

// A command message the streamer sends on its own, some time into a session.
struct ScheduledCommand {
    int afterMs = 0;
    uint16_t type = 0;
    uint32_t first = 0;   // offset 4
    uint32_t second = 0;  // offset 8
};

struct StreamerOptions {
    int port = 6783;  // 0: a free port P with P+1 and P+2 free too, printed on stdout
    std::string securityCode = "fielddesk";
    std::string accountDigestHex;  // 40 hex digits; empty: account digests are not checked
    int forcedAnswer = 0;          // handshake status forced on every accepted request (0: none)
    int forcedAnswerCount = -1;    // how many handshakes get the forced answer (-1: all)
    uint32_t grantMask = 0x00002337;
    int serverOs = 5;
    uint8_t version[4] = {2, 6, 2, 7};

    int width = 1280;
    int height = 720;
    int fps = 30;  // 0: a frame as soon as a token comes
    std::string h264File;
    int resizeAfterFrames = 0;
    int resizeWidth = 0;
    int resizeHeight = 0;
    bool stamp = false;
    double toneHz = 0;      // > 0: a CELT sine tone on the audio channel
    std::string celtDir;    // where libcelt0.so.0.7.0 is (default: FIELDDESK_CELT_DIR, then the build's)
    std::string preset = "ultrafast";
    int crf = 23;
    int encoderThreads = 1;
    int slices = 4;

    std::string recordPath;
    std::string dumpYuvPath;
    std::vector<ScheduledCommand> commands;
    std::vector<PushSpec> pushes;  // data-channel pushes, in time order of afterMs

    bool tls = false;
    std::string certFile;
    std::string keyFile;

    std::string relayHost;
    int relayPort = 0;
    std::string relayKey;
    bool relayTls = true;
    std::string relayCaFile;

    bool verbose = false;

    bool relayMode() const { return !relayHost.empty(); }
};

void printUsage();
// 0: go on; 1: --help was shown; 2: bad command line (reported on stderr).
int parseOptions(int argc, char** argv, StreamerOptions& out);

} // namespace streamer
