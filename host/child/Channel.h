// The private channel from a child process of mphost to its parent: framed
// messages on a pipe of their own, apart from the standard output and error
// that the library may write to. The library lives in the child and may
// write into the channel or close it, so the parent's reader takes nothing
// on trust: every frame is bounded, typed and checked.
#pragma once

#include <cstdint>
#include <string>

namespace mphost {

struct Frame {
    enum class Type : char {
        Begin = 'B',       // check `index` begins
        Result = 'R',      // its result, as validate's codec writes it
        Transcript = 'T',  // output of play, to show as it is
        End = 'E',         // the child has run everything and cleaned up
    };
    Type type = Type::End;
    int32_t index = 0;
    std::string text;
};

// A frame as bytes: its length (4 bytes, little-endian), its type, its
// index (4 bytes), its text.
std::string encodeFrame(const Frame& frame);

// Takes the bytes of a channel as they come and cuts them into frames.
class FrameReader {
public:
    static constexpr size_t maximumText = size_t{8} << 20;

    enum class Status { NeedMore, Ready, Garbage };

    void feed(const char* bytes, size_t size) { pending.append(bytes, size); }
    // The next whole frame; Garbage (with why) for bytes no child of mphost
    // sends, after which the channel is not read any more.
    Status next(Frame& frame, std::string& why);
    // Bytes of a frame begun and not finished.
    bool partial() const { return !pending.empty(); }

private:
    std::string pending;
};

// The child's end of the channel.
class ChannelWriter {
public:
    explicit ChannelWriter(intptr_t handle) : handle(handle) {}
    // False when the channel is gone (the parent then stops the child).
    bool send(const Frame& frame) const;

private:
    intptr_t handle;
};

}  // namespace mphost
