/*
 * Turns frames into bytes and back, and writes them to a pipe. encodeFrame lays out a nine-byte
 * header and the text, send pushes those bytes out, and FrameReader::next cuts frames from
 * `pending`, where feed has gathered the bytes in pieces of whatever size. Writer and reader share
 * only this layout, so a change to one needs the same change in the other.
 */
#include "Channel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mphost {

namespace {

constexpr size_t headerSize = 9;  // length, type, index

// Lowest byte first whatever the machine's own order: 300 (0x12C) becomes 2C 01 00 00.
void putWord(std::string& bytes, uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
    }
}

uint32_t getWord(const std::string& bytes, size_t at)
{
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the
        // others.
        word = (word << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return word;
}

bool knownType(char type)
{
    switch (static_cast<Frame::Type>(type)) {
    case Frame::Type::Begin:
    case Frame::Type::Result:
    case Frame::Type::Transcript:
    case Frame::Type::End:
        return true;
    }
    return false;
}

}  // namespace

std::string encodeFrame(const Frame& frame)
{
    std::string bytes;
    bytes.reserve(headerSize + frame.text.size());
    putWord(bytes, static_cast<uint32_t>(frame.text.size()));
    bytes.push_back(static_cast<char>(frame.type));
    putWord(bytes, static_cast<uint32_t>(frame.index));
    bytes += frame.text;
    return bytes;
}

FrameReader::Status FrameReader::next(Frame& frame, std::string& why)
{
    if (pending.size() < headerSize) {
        return Status::NeedMore;
    }
    const uint32_t length = getWord(pending, 0);
    const char type = pending[4];
    if (!knownType(type)) {
        why = "a frame of unknown type " + std::to_string(static_cast<uint8_t>(type));
        return Status::Garbage;
    }
    // Refused before the body is awaited; otherwise a false length of nearly 4 GiB would keep
    // `pending` growing.
    if (length > maximumText) {
        why = "a frame of " + std::to_string(length) + " bytes";
        return Status::Garbage;
    }
    // The header stays in `pending` and is read again on the next call.
    if (pending.size() < headerSize + length) {
        return Status::NeedMore;
    }
    frame.type = static_cast<Frame::Type>(type);
    frame.index = static_cast<int32_t>(getWord(pending, 5));
    frame.text = pending.substr(headerSize, length);
    pending.erase(0, headerSize + length);
    return Status::Ready;
}

bool ChannelWriter::send(const Frame& frame) const
{
    const std::string bytes = encodeFrame(frame);
    size_t done = 0;
    // A write may take only part of the bytes, so the rest is offered again from `done`.
    while (done < bytes.size()) {
#if defined(_WIN32)
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr) ||
            written == 0) {
            return false;
        }
#else
        const ssize_t written = ::write(static_cast<int>(handle), bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return false;
        }
#endif
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace mphost
