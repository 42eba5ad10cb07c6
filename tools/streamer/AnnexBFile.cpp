/*
 * Loads an H.264 Annex B file into access units ready to send. readFile pulls the whole file into
 * memory, libavcodec's H.264 parser cuts it into access units along with the picture size it
 * reports, and splitNals breaks each unit into NAL units. load then rebuilds every unit with
 * four-byte start codes and drops access unit delimiters. It also puts the latest SPS and PPS at
 * the front of each key unit, so any key frame can start decoding on its own.
 */
#include "AnnexBFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace streamer {

namespace {

// Offsets into the unit's bytes. type is the low five bits of the NAL header byte (5 IDR slice, 7
// SPS, 8 PPS, 9 delimiter).
struct Nal {
    size_t start;    // first byte after the start code
    size_t end;      // one past the last byte
    int type;
};

// NAL units of an Annex B byte stream (start codes of three or four bytes).
std::vector<Nal> splitNals(const std::vector<uint8_t>& b) {
    std::vector<Nal> nals;
    size_t i = 0;
    // Finds the next 00 00 01 at or after from and returns the index just after it. codeAt is set
    // to where the code begins, one byte earlier for a 00 00 00 01 code: 00 00 00 01 67 gives
    // codeAt 0 and returns 4. When no code is left, both are the buffer's end.
    auto nextStart = [&](size_t from, size_t& codeAt) {
        for (size_t k = from; k + 3 <= b.size(); ++k) {
            if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1) {
                codeAt = (k > 0 && b[k - 1] == 0) ? k - 1 : k;
                return k + 3;
            }
        }
        codeAt = b.size();
        return b.size();
    };
    size_t codeAt;
    // Bytes before the first start code are skipped.
    i = nextStart(0, codeAt);
    while (i < b.size()) {
        size_t nextCode;
        const size_t next = nextStart(i, nextCode);
        size_t end = nextCode;
        while (end > i && b[end - 1] == 0) --end;  // trailing zero bytes belong to no NAL
        // Empty NALs, as between two back-to-back codes, are dropped.
        if (end > i) nals.push_back({i, end, b[i] & 0x1F});
        i = next;
    }
    return nals;
}

void appendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& from, const Nal& n) {
    // Every NAL is written with a four-byte code, whatever length its code had in the input.
    static const uint8_t code[4] = {0, 0, 0, 1};
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), from.begin() + std::ptrdiff_t(n.start), from.begin() + std::ptrdiff_t(n.end));
}

bool readFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    // The e in the mode is the glibc close-on-exec flag.
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        // The check comes before each append, so the buffer never grows past kMaxFileSize while
        // reading.
        if (out.size() + n > AnnexBFile::kMaxFileSize) {
            fclose(f);
            error = path + " is larger than 1 GiB";
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    const bool failed = ferror(f);
    fclose(f);
    if (failed) error = "cannot read " + path;
    return !failed;
}

} // namespace

size_t AnnexBFile::keyUnits() const {
    size_t n = 0;
    for (const Unit& u : units_) n += u.key ? 1 : 0;
    return n;
}

std::shared_ptr<const AnnexBFile> AnnexBFile::load(const std::string& path, std::string& error) {
    std::vector<uint8_t> data;
    if (!readFile(path, data, error)) return nullptr;

    struct Raw {
        std::vector<uint8_t> bytes;
        int width, height;
    };
    std::vector<Raw> raw;
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        // The parser needs a codec context to work with, though nothing is decoded.
        AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        if (!ctx || !parser) {
            avcodec_free_context(&ctx);
            if (parser) av_parser_close(parser);
            error = "this libavcodec has no H.264 parser";
            return nullptr;
        }
        size_t pos = 0;
        for (;;) {
            const bool flushing = pos >= data.size();
            // At most 1 MiB is fed per call. Once all input is used, calls with no data flush the
            // unit the parser still holds, until one returns nothing.
            const int chunk = flushing ? 0 : int(std::min<size_t>(data.size() - pos, 1 << 20));
            uint8_t* out = nullptr;
            int outSize = 0;
            const int used = av_parser_parse2(parser, ctx, &out, &outSize, flushing ? nullptr : data.data() + pos,
                                              chunk, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            pos += size_t(used);
            // Width and height are whatever the parser knows at this point, from the SPS it has
            // seen so far.
            if (outSize > 0) raw.push_back({std::vector<uint8_t>(out, out + outSize), parser->width, parser->height});
            if (flushing && outSize == 0) break;
        }
        av_parser_close(parser);
        avcodec_free_context(&ctx);
    }

    // The first SPS and PPS of the file stand in for units before them.
    std::vector<uint8_t> sps, pps;
    for (const Raw& r : raw) {
        for (const Nal& n : splitNals(r.bytes)) {
            if (n.type == 7 && sps.empty()) appendNal(sps, r.bytes, n);
            if (n.type == 8 && pps.empty()) appendNal(pps, r.bytes, n);
        }
    }

    auto file = std::make_shared<AnnexBFile>();
    for (const Raw& r : raw) {
        const std::vector<Nal> nals = splitNals(r.bytes);
        if (nals.empty()) continue;
        Unit u;
        u.width = r.width;
        u.height = r.height;
        for (const Nal& n : nals) {
            // A unit is a key unit if any of its NALs is an IDR slice. sps and pps are updated
            // before the unit's bytes are built, so a key unit gets its own parameter sets, or
            // else the latest earlier ones.
            u.key = u.key || n.type == 5;
            if (n.type == 7) sps.clear(), appendNal(sps, r.bytes, n);
            if (n.type == 8) pps.clear(), appendNal(pps, r.bytes, n);
        }
        // The client reads the picture size from an SPS right at the start of a key frame.
        if (u.key) {
            u.bytes = sps;
            u.bytes.insert(u.bytes.end(), pps.begin(), pps.end());
        }
        for (const Nal& n : nals) {
            if (n.type == 9) continue;  // access unit delimiters would stand before the SPS
            // Its own SPS and PPS already sit at the front, so they are not repeated.
            if (u.key && (n.type == 7 || n.type == 8)) continue;
            appendNal(u.bytes, r.bytes, n);
        }
        file->units_.push_back(std::move(u));
    }
    // Units without a NAL were skipped, so a file with no start code ends here.
    if (file->units_.empty()) {
        error = path + " holds no H.264 access unit";
        return nullptr;
    }
    return file;
}

} // namespace streamer
