// The worker that writes a transfer's file: order and completeness through a queue far smaller
// than the data, a failing disk, and an owner that lets go while bytes are still queued.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <random>
#include <string>

#include "FsTestUtil.h"
#include "file/CppFile.h"
#include "http/CThreadedFileWriteCallback.h"

using testutil::ReadAll;
using testutil::TempDir;

namespace {

bool DescriptorReadable(int fd, int waitMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace

// Chunks of varying size through a 64 KiB queue: the writer waits for room and keeps the order;
// the descriptor turns readable only once everything is flushed.
TEST(ThreadedFileWriteCallback, SmallQueueKeepsOrderAndSignalsWhenWhole) {
    TempDir dir;
    const std::string data = testutil::SeededBytes(6 << 20, 7);
    CppFile file;
    ASSERT_TRUE(file.Open(dir / "out.bin", "w+b"));
    auto writer = std::make_unique<CThreadedFileWriteCallback>(&file, 64 * 1024);
    ASSERT_TRUE(writer->Start());
    std::mt19937 sizes(3);
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(1 + sizes() % (100 * 1024), data.size() - at);
        ASSERT_EQ(writer->Write(data.data() + at, 1, n), n);
        at += n;
    }
    EXPECT_FALSE(writer->IsDone());
    writer->Close();
    ASSERT_TRUE(DescriptorReadable(writer->GetDescriptor(), 20000));
    EXPECT_TRUE(writer->IsDone());
    EXPECT_FALSE(writer->Failed());
    EXPECT_TRUE(ReadAll(dir / "out.bin") == data);
    writer->ClearSignal();
    EXPECT_FALSE(DescriptorReadable(writer->GetDescriptor(), 0));
    writer.reset();
}

// A full disk fails the writer; later writes are refused so the transfer stops.
TEST(ThreadedFileWriteCallback, FullDiskFailsAndRefusesMore) {
    const std::string chunk = testutil::SeededBytes(256 * 1024, 1);
    CppFile file;
    ASSERT_TRUE(file.Open("/dev/full", "wb"));
    auto writer = std::make_unique<CThreadedFileWriteCallback>(&file, 1 << 20);
    ASSERT_TRUE(writer->Start());
    size_t accepted = 0;
    for (int i = 0; i < 64; ++i) {
        size_t n = writer->Write(chunk.data(), 1, chunk.size());
        if (n == 0) break;
        accepted += n;
    }
    writer->Close();
    ASSERT_TRUE(DescriptorReadable(writer->GetDescriptor(), 20000));
    EXPECT_TRUE(writer->Failed());
    EXPECT_EQ(writer->Write(chunk.data(), 1, chunk.size()), 0u);
    EXPECT_GT(accepted, 0u);
    writer.reset();
}

// Letting go with megabytes still queued drops them and waits for the worker to leave the file,
// which is closed right after (ASan watches the file and the queue).
TEST(ThreadedFileWriteCallback, ReleaseWithQueuedBytesLeavesFileAlone) {
    TempDir dir;
    const std::string chunk = testutil::SeededBytes(512 * 1024, 2);
    for (int round = 0; round < 4; ++round) {
        auto* file = new CppFile;
        ASSERT_TRUE(file->Open(dir / "out.bin", "w+b"));
        auto writer = std::make_unique<CThreadedFileWriteCallback>(file);
        ASSERT_TRUE(writer->Start());
        for (int i = 0; i < 16; ++i) ASSERT_EQ(writer->Write(chunk.data(), 1, chunk.size()), chunk.size());
        writer.reset();
        delete file;
        EXPECT_EQ(ReadAll(dir / "out.bin").size() % chunk.size(), 0u) << "a chunk was cut short";
    }
}
