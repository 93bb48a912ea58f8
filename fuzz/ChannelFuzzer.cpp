// The parent's reader of a child's channel on any bytes, cut anywhere: it
// answers whole frames of the known types, each of which encodes back to
// the bytes it came from, or garbage, and nothing else.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/child/Channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 16;  // how the pipe cuts the bytes
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    mphost::FrameReader reader;
    std::string consumed;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
        mphost::Frame frame;
        std::string why;
        mphost::FrameReader::Status status;
        while ((status = reader.next(frame, why)) == mphost::FrameReader::Status::Ready) {
            if (frame.text.size() > mphost::FrameReader::maximumText) {
                std::abort();
            }
            consumed += mphost::encodeFrame(frame);
        }
        if (status == mphost::FrameReader::Status::Garbage) {
            if (why.empty()) {
                std::abort();
            }
            break;
        }
    }
    if (bytes.compare(0, consumed.size(), consumed) != 0) {
        std::fprintf(stderr, "a frame does not encode back to its bytes\n");
        std::abort();
    }
    return 0;
}
