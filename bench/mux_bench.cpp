// Cost of the single-stream multiplexer over loopback, plain and TLS, against
// a plain TCP socket and a plain TLS socket carrying the same bytes in the
// same run:
//  - video: the streamer sends frames of 64-512 KiB, split into 65535-byte
//    wire frames; the client's reader takes one video frame at a time;
//  - small items: the client writes 12-byte control packets and 64-byte
//    command messages one at a time (a direct channel makes one socket write
//    per item);
//  - latency: a 12-byte control item goes out and the streamer echoes it on
//    another channel; the round trip is compared with the same exchange on
//    the bare socket.
// Output: one "name: value unit" line per figure.
#include "transport/MuxChannelSet.h"
#include "transport/TlsTestSupport.h"
#include "transport/veskSingleStream.h"

#include <openssl/ssl.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using transport::SecureSocket;
using transport::veskSingleStream;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- A bare connection end: blocking fd, optionally one TLS session ---------------------

struct RawEnd {
    int fd = -1;
    SSL* ssl = nullptr;
    SSL_CTX* ctx = nullptr;

    bool writeAll(const uint8_t* p, size_t n) {
        while (n > 0) {
            const int chunk = int(std::min<size_t>(n, 1 << 30));
            const long r = ssl ? SSL_write(ssl, p, chunk) : ::send(fd, p, size_t(chunk), MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    bool readAll(uint8_t* p, size_t n) {
        while (n > 0) {
            const int chunk = int(std::min<size_t>(n, 1 << 30));
            const long r = ssl ? SSL_read(ssl, p, chunk) : ::recv(fd, p, size_t(chunk), 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    void close() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        *this = RawEnd{};
    }
};

bool makeRawPair(bool tls, RawEnd& client, RawEnd& server) {
    int fds[2];
    if (!testsupport::loopbackPair(fds)) return false;
    client.fd = fds[0];
    server.fd = fds[1];
    if (!tls) return true;
    server.ctx = testsupport::makeSelfSignedServerContext();
    client.ctx = testsupport::makeTestClientContext();
    if (!server.ctx || !client.ctx) return false;
    server.ssl = SSL_new(server.ctx);
    client.ssl = SSL_new(client.ctx);
    SSL_set_fd(server.ssl, server.fd);
    SSL_set_fd(client.ssl, client.fd);
    int serverResult = 0;
    std::thread accept([&] { serverResult = SSL_accept(server.ssl); });
    const int clientResult = SSL_connect(client.ssl);
    accept.join();
    return clientResult == 1 && serverResult == 1;
}

// The multiplexer on the client end of a fresh connection, used through its
// channel set as the session connection uses it; the streamer's end is raw.
struct MuxLink {
    RawEnd peer;
    std::unique_ptr<transport::MuxChannelSet> set;

    bool open(bool tls) {
        RawEnd client;
        if (!makeRawPair(tls, client, peer)) return false;
        auto socket = std::make_unique<SecureSocket>(client.fd);
        if (client.ssl) socket->attachTls(client.ssl, client.ctx);
        auto mux = std::make_shared<veskSingleStream>();
        mux->adoptSocket(std::move(socket));
        set = std::make_unique<transport::MuxChannelSet>(std::move(mux));
        return set->start();
    }
    transport::Channel& channel(int type) { return *set->channel(type); }
    ~MuxLink() {
        set.reset();
        peer.close();
    }
};

Bytes framed(int type, const Bytes& payload) {
    Bytes out;
    for (size_t off = 0; off < payload.size(); off += 65535) {
        const size_t n = std::min<size_t>(65535, payload.size() - off);
        const uint8_t h[4] = {uint8_t(type), 0, uint8_t(n & 0xff), uint8_t(n >> 8)};
        out.insert(out.end(), h, h + 4);
        out.insert(out.end(), payload.begin() + long(off), payload.begin() + long(off + n));
    }
    return out;
}

Bytes filled(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 31);
    return v;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void print(const std::string& name, double value, const char* unit) {
    std::printf("%s: %.4g %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ---- Video: streamer to client ------------------------------------------------------------

const size_t kVideoSizes[] = {64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024};

// Seconds to move `bytesPerSize` of video frames of each size; negative on failure.
double videoBare(bool tls, size_t bytesPerSize) {
    RawEnd client, server;
    if (!makeRawPair(tls, client, server)) return -1;
    bool ok = true;
    const auto start = Clock::now();
    std::thread streamer([&] {
        for (size_t size : kVideoSizes) {
            const Bytes wire = framed(34, filled(size, 1));
            for (size_t sent = 0; sent < bytesPerSize; sent += size)
                if (!server.writeAll(wire.data(), wire.size())) return;
        }
    });
    for (size_t size : kVideoSizes) {
        const size_t wireSize = framed(34, Bytes(size)).size();
        Bytes buf(wireSize);
        for (size_t got = 0; ok && got < bytesPerSize; got += size) ok = client.readAll(buf.data(), wireSize);
    }
    const auto end = Clock::now();
    streamer.join();
    client.close();
    server.close();
    return ok ? seconds(start, end) : -1;
}

double videoMux(bool tls, size_t bytesPerSize) {
    MuxLink link;
    if (!link.open(tls)) return -1;
    bool ok = true;
    const auto start = Clock::now();
    std::thread streamer([&] {
        for (size_t size : kVideoSizes) {
            const Bytes wire = framed(34, filled(size, 1));
            for (size_t sent = 0; sent < bytesPerSize; sent += size)
                if (!link.peer.writeAll(wire.data(), wire.size())) return;
        }
    });
    for (size_t size : kVideoSizes) {
        Bytes buf(size);
        for (size_t got = 0; ok && got < bytesPerSize; got += size)
            ok = link.channel(transport::kStreamVideo0).read(buf.data(), int(size), -1) == int(size);
    }
    const auto end = Clock::now();
    streamer.join();
    return ok ? seconds(start, end) : -1;
}

// ---- Small items: client to streamer -------------------------------------------------------

double itemsBare(bool tls, size_t itemSize, int count) {
    RawEnd client, server;
    if (!makeRawPair(tls, client, server)) return -1;
    const Bytes wire = framed(itemSize == 12 ? 33 : 37, filled(itemSize, 2));
    bool ok = true;
    const auto start = Clock::now();
    std::thread streamer([&] {
        Bytes buf(wire.size() * size_t(count));
        ok = server.readAll(buf.data(), buf.size());
    });
    for (int i = 0; i < count; ++i)
        if (!client.writeAll(wire.data(), wire.size())) break;
    streamer.join();
    const auto end = Clock::now();
    client.close();
    server.close();
    return ok ? seconds(start, end) : -1;
}

double itemsMux(bool tls, size_t itemSize, int count) {
    MuxLink link;
    if (!link.open(tls)) return -1;
    const int type = itemSize == 12 ? transport::kStreamControl : transport::kStreamCommandOut;
    const Bytes item = filled(itemSize, 2);
    bool ok = true;
    const auto start = Clock::now();
    std::thread streamer([&] {
        Bytes buf((itemSize + 4) * size_t(count));
        ok = link.peer.readAll(buf.data(), buf.size());
    });
    for (int i = 0; i < count; ++i)
        if (link.channel(type).write(item.data(), int(itemSize), 75) != int(itemSize) + 4) break;
    streamer.join();
    const auto end = Clock::now();
    return ok ? seconds(start, end) : -1;
}

// ---- Latency of one 12-byte item --------------------------------------------------------

// The streamer echoes every 16-byte control frame as a 16-byte frame of the
// command channel towards the client.
void echo(RawEnd& peer, int rounds) {
    uint8_t f[16];
    for (int i = 0; i < rounds; ++i) {
        if (!peer.readAll(f, 16)) return;
        f[0] = transport::kStreamCommandIn;
        if (!peer.writeAll(f, 16)) return;
    }
}

std::vector<double> rttBare(bool tls, int rounds) {
    RawEnd client, server;
    std::vector<double> ms;
    if (!makeRawPair(tls, client, server)) return ms;
    std::thread streamer(echo, std::ref(server), rounds);
    const Bytes wire = framed(33, filled(12, 3));
    uint8_t back[16];
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!client.writeAll(wire.data(), 16) || !client.readAll(back, 16)) break;
        ms.push_back(seconds(t0, Clock::now()) * 1000);
    }
    streamer.join();
    client.close();
    server.close();
    return ms;
}

std::vector<double> rttMux(bool tls, int rounds) {
    MuxLink link;
    std::vector<double> ms;
    if (!link.open(tls)) return ms;
    std::thread streamer(echo, std::ref(link.peer), rounds);
    const Bytes item = filled(12, 3);
    uint8_t back[12];
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (link.channel(transport::kStreamControl).write(item.data(), 12, 75) != 16 ||
            link.channel(transport::kStreamCommandIn).read(back, 12, 15) != 12)
            break;
        ms.push_back(seconds(t0, Clock::now()) * 1000);
    }
    streamer.join();
    return ms;
}

// ---- Runs ------------------------------------------------------------------------------------

// Alternating repetitions, so that load from elsewhere on the machine (the
// benchmark shares its cores) hits both sides alike. Each side's figure is
// its median time; the ratio is the median of the per-pair ratios, which
// cancels most of the drift. CPU time (all threads of the process) per run
// gives a second, load-independent view of the cost.
struct Timing {
    double wall = -1;
    double cpu = -1;
};

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <typename Run>
Timing timed(Run run) {
    const double cpu0 = processCpuSeconds();
    const double wall = run();
    return {wall, processCpuSeconds() - cpu0};
}

struct Comparison {
    double bareWall, muxWall, wallRatio, bareCpu, muxCpu;
    bool ok;
};

template <typename Bare, typename Mux>
Comparison alternate(int reps, Bare bare, Mux mux) {
    std::vector<double> bw, mw, ratio, bc, mc;
    // MUX_BENCH_ONLY=bare or =mux runs one side twice (for profiling).
    const char* only = std::getenv("MUX_BENCH_ONLY");
    const bool onlyBare = only && std::strcmp(only, "bare") == 0;
    const bool onlyMux = only && std::strcmp(only, "mux") == 0;
    for (int i = 0; i < reps; ++i) {
        const Timing b = onlyMux ? timed(mux) : timed(bare);
        const Timing m = onlyBare ? timed(bare) : timed(mux);
        if (b.wall <= 0 || m.wall <= 0) return {0, 0, 0, 0, 0, false};
        bw.push_back(b.wall);
        mw.push_back(m.wall);
        ratio.push_back(b.wall / m.wall);
        bc.push_back(b.cpu);
        mc.push_back(m.cpu);
    }
    return {median(bw), median(mw), median(ratio), median(bc), median(mc), true};
}

void videoFigures(bool tls, int reps) {
    const size_t perSize = (tls ? 16u : 32u) << 20;
    const double total = double(perSize * std::size(kVideoSizes));
    const Comparison c =
        alternate(reps, [&] { return videoBare(tls, perSize); }, [&] { return videoMux(tls, perSize); });
    const std::string mode = tls ? "tls" : "plain";
    if (!c.ok) {
        std::printf("%s_video: failed\n", mode.c_str());
        return;
    }
    print(mode + "_socket_video_throughput", total / c.bareWall / 1e6, "MB/s");
    print("mux_" + mode + "_video_throughput", total / c.muxWall / 1e6, "MB/s");
    print("mux_" + mode + "_throughput_ratio", c.wallRatio, "x");
    print(mode + "_socket_video_cpu_per_byte", c.bareCpu / total * 1e9, "ns/B");
    print("mux_" + mode + "_video_cpu_per_byte", c.muxCpu / total * 1e9, "ns/B");
    print("mux_" + mode + "_cpu_efficiency_ratio", c.bareCpu / c.muxCpu, "x");
}

void itemFigures(bool tls, size_t itemSize, int reps) {
    const int count = tls ? 100000 : 200000;
    const Comparison c = alternate(reps, [&] { return itemsBare(tls, itemSize, count); },
                                   [&] { return itemsMux(tls, itemSize, count); });
    const std::string name = std::string(tls ? "tls" : "plain") + (itemSize == 12 ? "_control12" : "_command64");
    if (!c.ok) {
        std::printf("%s: failed\n", name.c_str());
        return;
    }
    print(name + "_socket_items", count / c.bareWall, "items/s");
    print("mux_" + name + "_items", count / c.muxWall, "items/s");
    print("mux_" + name + "_items_ratio", c.wallRatio, "x");
}

void latencyFigures(bool tls, int rounds) {
    // Warm both paths up, then measure them alternately in blocks.
    rttBare(tls, 200);
    rttMux(tls, 200);
    std::vector<double> bare, mux;
    for (int block = 0; block < 4; ++block) {
        auto b = rttBare(tls, rounds / 4);
        auto m = rttMux(tls, rounds / 4);
        bare.insert(bare.end(), b.begin(), b.end());
        mux.insert(mux.end(), m.begin(), m.end());
    }
    const std::string mode = tls ? "tls" : "plain";
    if (bare.empty() || mux.empty()) {
        std::printf("%s_latency: failed\n", mode.c_str());
        return;
    }
    const std::string added = tls ? "mux_small_item_latency_added" : "mux_plain_small_item_latency_added";
    print(mode + "_socket_item_rtt_p50", percentile(bare, 0.5), "ms");
    print(mode + "_socket_item_rtt_p99", percentile(bare, 0.99), "ms");
    print("mux_" + mode + "_item_rtt_p50", percentile(mux, 0.5), "ms");
    print("mux_" + mode + "_item_rtt_p99", percentile(mux, 0.99), "ms");
    print(added + "_p50", percentile(mux, 0.5) - percentile(bare, 0.5), "ms");
    print(added + "_p99", percentile(mux, 0.99) - percentile(bare, 0.99), "ms");
}

} // namespace

int main(int argc, char** argv) {
    // The log goes to a throw-away folder, not the user's.
    char stateDir[] = "/tmp/fielddesk-bench-XXXXXX";
    if (mkdtemp(stateDir)) setenv("XDG_STATE_HOME", stateDir, 1);
    signal(SIGPIPE, SIG_IGN);
    // Arguments: repetitions (default 5), then optionally which groups to
    // run: any of "video", "items", "latency" (default all).
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto wanted = [&](const char* group) {
        if (argc <= 2) return true;
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], group) == 0) return true;
        return false;
    };

    if (wanted("video") || wanted("plainvideo")) videoFigures(false, reps);
    if (wanted("video") || wanted("tlsvideo")) videoFigures(true, reps);
    if (wanted("items")) {
        itemFigures(false, 12, reps);
        itemFigures(false, 64, reps);
        itemFigures(true, 12, reps);
        itemFigures(true, 64, reps);
    }
    if (wanted("latency")) {
        latencyFigures(false, 4000);
        latencyFigures(true, 4000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(stateDir, ignored);
    return 0;
}
