// The parent's reader of the channel from a child: the library lives in the
// child and may write anything into it.
#include <gtest/gtest.h>

#include "host/child/Channel.h"
#include "host/child/SharedRecord.h"

namespace {

using mphost::Frame;
using mphost::FrameReader;

TEST(Channel, FramesComeThroughWholeWhateverTheCutsOfTheBytes)
{
    // The explicit length 9 keeps the zero byte and the "c" behind it in the text; the bare
    // literal would end at "ab". The last text, 70,000 bytes, is longer than a 16-bit length could
    // express.
    const std::vector<Frame> sent = {{Frame::Type::Begin, 3, ""},
                                     {Frame::Type::Result, 3, std::string("fail\nab\0c", 9)},
                                     {Frame::Type::End, 0, std::string(70000, 'x')}};
    std::string bytes;
    for (const Frame& frame : sent) {
        bytes += mphost::encodeFrame(frame);
    }
    for (size_t piece : {size_t{1}, size_t{7}, bytes.size()}) {
        FrameReader reader;
        std::vector<Frame> got;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
            Frame frame;
            std::string why;
            // One feed may complete several frames, and with the largest piece a single feed
            // brings all three, so the reader is drained before the next piece. An empty why then
            // shows that it stopped for lack of bytes, not over garbage.
            while (reader.next(frame, why) == FrameReader::Status::Ready) {
                got.push_back(frame);
            }
            ASSERT_TRUE(why.empty()) << why;
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].type, sent[i].type);
            EXPECT_EQ(got[i].index, sent[i].index);
            EXPECT_EQ(got[i].text, sent[i].text);
        }
        EXPECT_FALSE(reader.partial());
    }
}

TEST(Channel, BytesNoChildSendsAreGarbage)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The binary cases are built with explicit lengths, because a plain conversion of a literal
    // that starts with a zero byte would give an empty string and feed the reader nothing.
    const std::vector<Case> cases = {
        {"a line a library prints", "check pin 2\n"},
        {"an unknown type", std::string("\0\0\0\0Z\0\0\0\0", 9)},
        {"a length beyond the limit", std::string("\xFF\xFF\xFF\x7F", 4) + "R" + std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes.data(), c.bytes.size());
        Frame frame;
        std::string why;
        EXPECT_EQ(reader.next(frame, why), FrameReader::Status::Garbage) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// The session lines a child records are kept whole or said to be cut:
// lines past the shared memory's room make no script that stops short
// without saying so.
TEST(SharedRecord, LinesPastItsRoomAreSaidToBeCut)
{
    mphost::SharedRecord record = mphost::SharedRecord::create();
    const std::string line(4096, 'x');
    record.recordLine(line);
    EXPECT_TRUE(record.snapshot().linesComplete);
    for (int i = 0; i < (16 << 20) / 4096 + 1; ++i) {
        record.recordLine(line);
    }
    // A short line after the overflow would fit, and is not kept alone.
    record.recordLine("x");
    const mphost::RecordSnapshot cut = record.snapshot();
    EXPECT_FALSE(cut.linesComplete);
    record.clearRecord();
    record.recordLine("create a");
    EXPECT_TRUE(record.snapshot().linesComplete);
    EXPECT_EQ(record.snapshot().lines, std::vector<std::string>{"create a"});
}

}  // namespace
