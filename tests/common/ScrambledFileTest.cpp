/*
 * Tests CFileEncryptor, which scrambles a file with a keystream that depends on the key and the
 * byte position, so the stored file has the same length as the plain one. A Python model under
 * MD_TEST_SUPPORT_DIR is the reference: keystream bytes, its table and whole scrambled files must
 * match it at each vector-code level. Further tests require reads and writes in any chunk size,
 * after any seek, to give the same bytes. Other checks cover reads that stop at the file's end,
 * objects that are closed or have no key and do nothing, and refusal of positions at or past 2^32.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FsTestUtil.h"
#include "crypto/CFileEncryptor.h"

using testutil::Capture;
using testutil::Hex;
using testutil::TempDir;

namespace {
// Command prefix for the model script; Capture runs it with the keystream, table or scramble
// subcommand and returns its output.
const std::string kModel = std::string("python3 ") + MD_TEST_SUPPORT_DIR + "/scrambled_keystream.py";

const std::vector<std::string> kKeys = {
    "abc",
    "!@#$%^&*()'\"\\/|?,.;:<>_+-=aZ09",    // every odd character of the media-key alphabet
    "ключ \xE2\x82\xAC-\xF0\x9F\x8E\xB5",  // multi-byte key: its length counts bytes
};

// Reads chunk-sized pieces until one comes back short; a file whose length is an exact multiple of
// chunk ends with one extra read returning 0.
std::string WholeRead(CFileEncryptor& f, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        size_t n = f.Read(buf.data(), chunk);
        out.append(buf.data(), n);
        if (n < chunk) break;
    }
    return out;
}
}  // namespace

// The keystream has portable, AVX2 and AVX-512 code; each level must give the same bytes
// (levels the processor lacks fall back to the next lower one).
struct VectorLevel {
    // Limits the vector code for this object's lifetime; the destructor restores level 2, which
    // every test without a VectorLevel runs at.
    explicit VectorLevel(int level) { CFileEncryptor::LimitVectorCode(level); }
    ~VectorLevel() { CFileEncryptor::LimitVectorCode(2); }
};

TEST(ScrambledFile, KeystreamMatchesIndependentModel) {
    for (int level : {0, 1, 2})
        for (const auto& key : kKeys) {
            VectorLevel vector(level);
            CFileEncryptor f;
            f.SetKey(key);
            std::string ours;
            std::vector<uint32_t> positions;
            // Positions 0–1023, then the 160 block edge, the 2^20 edge and the last 32-bit
            // position, in the same order as the ranges passed to the model below.
            for (uint32_t p = 0; p < 1024; ++p) positions.push_back(p);
            for (uint32_t p : {159u, 160u, 161u, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 0xFFFFFFFFu})
                positions.push_back(p);
            for (uint32_t p : positions) ours += static_cast<char>(f.KeystreamByte(p));
            std::string model =
                Capture(kModel + " keystream " + Hex(key) + " 0-1023 159-161 1048575-1048577 4294967295");
            // The model prints the hex of each requested byte in order, so one string comparison
            // checks every position.
            EXPECT_EQ(Hex(ours), model) << "key " << key << " level " << level;
        }
}

TEST(ScrambledFile, BlockZeroAndBlockFiveFollowTheTable) {
    CFileEncryptor f;
    f.SetKey("abc");
    // The table has 160 entries, printed as 320 hex characters.
    std::string table = Capture(kModel + " table " + Hex("abc"));
    ASSERT_EQ(table.size(), 320u);
    auto tableByte = [&](size_t i) { return static_cast<uint8_t>(std::stoi(table.substr(2 * i, 2), nullptr, 16)); };
    // In block 0 the index advances by 4 from 0, so position j reads entry 4 × j; position 31
    // reads entry 124.
    for (uint32_t j = 0; j < 32; ++j) EXPECT_EQ(f.KeystreamByte(j), tableByte(4 * j)) << j;
    // Block 5 (position 160): step 9, increment 1, first index 161 mod 160 = 1.
    EXPECT_EQ(f.KeystreamByte(160), tableByte(1));
    // From the first index 1, one step of 9 reaches entry 10.
    EXPECT_EQ(f.KeystreamByte(161), tableByte(10));
    EXPECT_EQ(f.KeystreamByte(162), tableByte(20));
}

TEST(ScrambledFile, FileIsByteIdenticalToModelAndReadsBack) {
    TempDir dir;
    // 70001 bytes: neither a multiple of 32 nor of 4096, so the last block and the last chunk are
    // partial.
    std::string plain = testutil::SeededBytes(70001, 1);
    testutil::WriteAll(dir / "plain", plain);
    for (int level : {0, 1, 2})
        for (const auto& key : kKeys) {
            VectorLevel vector(level);
            CFileEncryptor w;
            ASSERT_TRUE(w.OpenWrite(dir / "ours", key));
            std::string copy = plain;
            EXPECT_EQ(w.Write(copy.data(), copy.size()), plain.size());
            EXPECT_EQ(copy, plain) << "the caller's buffer stays as it was";
            EXPECT_TRUE(w.Close());

            // The model scrambles the same plain file to "model" for a byte-for-byte comparison.
            Capture(kModel + " scramble " + Hex(key) + " " + (dir / "plain") + " " + (dir / "model"));
            std::string ours = testutil::ReadAll(dir / "ours");
            ASSERT_EQ(ours.size(), plain.size()) << "no header, no padding";
            EXPECT_TRUE(ours == testutil::ReadAll(dir / "model")) << "key " << key << " level " << level;
            EXPECT_NE(ours, plain);

            CFileEncryptor r;
            ASSERT_TRUE(r.OpenRead(dir / "ours", key));
            EXPECT_TRUE(WholeRead(r, 4096) == plain);

            CFileEncryptor other;
            // Opening with a wrong key still succeeds and reads, but the bytes differ; opening
            // does not check the key.
            ASSERT_TRUE(other.OpenRead(dir / "ours", key + "x"));
            EXPECT_FALSE(WholeRead(other, 4096) == plain);
        }
}

TEST(ScrambledFile, AnyChunkingAndSeekGivesTheSameBytes) {
    TempDir dir;
    std::string plain = testutil::SeededBytes(20000, 2);
    {
        // The writer goes out of scope without Close, and the reads below rely on its destructor
        // to finish the file.
        CFileEncryptor w;
        ASSERT_TRUE(w.OpenWrite(dir / "f", "chunks"));
        ASSERT_EQ(w.Write(plain.data(), plain.size()), plain.size());
    }
    // Seeks at 32-byte, 160-byte and 4096-byte edges, and 20000, the end, which reads nothing.
    const uint32_t seeks[] = {0, 1, 31, 32, 33, 159, 160, 161, 4095, 4096, 12345, 19999, 20000};
    for (size_t chunk : {1, 31, 32, 33, 4096}) {
        CFileEncryptor r;
        ASSERT_TRUE(r.OpenRead(dir / "f", "chunks"));
        for (uint32_t s : seeks) {
            ASSERT_TRUE(r.Seek(s));
            EXPECT_EQ(r.Tell(), s);
            std::string got = WholeRead(r, chunk);
            EXPECT_TRUE(got == plain.substr(s)) << "chunk " << chunk << " seek " << s;
        }
        // Backwards seek after reading to the end, then a short read across a block edge.
        ASSERT_TRUE(r.Seek(30));
        char two[4];
        // After reading to the end, a seek back to 30 reads 30–33, which crosses the 32-byte block
        // edge.
        ASSERT_EQ(r.Read(two, 4), 4u);
        EXPECT_EQ(std::string(two, 4), plain.substr(30, 4));
    }
    // Writing in pieces with seeks in between produces the same file as one write.
    for (size_t chunk : {1, 31, 33, 4096}) {
        CFileEncryptor w;
        ASSERT_TRUE(w.OpenWrite(dir / "g", "chunks"));
        // Pieces are written from the end back to the start. With chunk 4096 and 20000 bytes they
        // are 15904–20000, …, 3616–7712, then 0–3616 once start clamps to 0. Each byte must
        // therefore be scrambled by its position, not by the order of writes.
        for (size_t off = plain.size(); off > 0;) {  // back to front
            size_t start = off >= chunk ? off - chunk : 0;
            ASSERT_TRUE(w.Seek(static_cast<uint32_t>(start)));
            ASSERT_EQ(w.Write(plain.data() + start, off - start), off - start);
            off = start;
        }
        w.Close();
        EXPECT_TRUE(testutil::ReadAll(dir / "g") == testutil::ReadAll(dir / "f")) << "chunk " << chunk;
    }
}

TEST(ScrambledFile, TruncatedFileReadsOnlyWhatIsThere) {
    TempDir dir;
    std::string plain = testutil::SeededBytes(100, 3);
    {
        CFileEncryptor w;
        ASSERT_TRUE(w.OpenWrite(dir / "f", "k"));
        w.Write(plain.data(), plain.size());
    }
    CFileEncryptor r;
    ASSERT_TRUE(r.OpenRead(dir / "f", "k"));
    ASSERT_TRUE(r.Seek(90));
    std::vector<char> buf(4096, '\xAA');
    // Only the 10 bytes from 90 to 100 exist, and the rest of the buffer must keep its 0xAA
    // filler.
    EXPECT_EQ(r.Read(buf.data(), buf.size()), 10u);
    EXPECT_EQ(std::string(buf.data(), 10), plain.substr(90));
    for (size_t i = 10; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\xAA') << "byte " << i << " was touched";
    EXPECT_EQ(r.Read(buf.data(), buf.size()), 0u);
    // GetSize gives the file's length, 100.
    EXPECT_EQ(r.GetSize(), 100u);
    EXPECT_EQ(r.Tell(), 100u) << "GetSize leaves the position alone";
}

TEST(ScrambledFile, NoKeyOrClosedDoesNothing) {
    TempDir dir;
    testutil::WriteAll(dir / "f", "hello");
    CFileEncryptor f;
    char buf[8] = "xxxxxxx";
    // A fresh object has no file open, so Read returns 0 and Seek fails.
    EXPECT_EQ(f.Read(buf, 5), 0u) << "closed";
    EXPECT_FALSE(f.Seek(0));
    // An empty key still opens the file, but Read and Write then do nothing and leave the buffer
    // as it was.
    ASSERT_TRUE(f.OpenRead(dir / "f", ""));
    EXPECT_EQ(f.Read(buf, 5), 0u);
    EXPECT_EQ(f.Write(buf, 5), 0u);
    EXPECT_EQ(std::string(buf), "xxxxxxx");
    // After the failed open, GetFileName reads empty.
    EXPECT_FALSE(f.OpenRead(dir / "missing", "k"));
    EXPECT_EQ(f.GetFileName(), "");
    EXPECT_EQ(f.GetKey(), "") << "a failed open sets no key";
    EXPECT_FALSE(f.OpenRead(dir / "bad\xFF", "k")) << "a path that is not UTF-8 cannot be opened";
}

TEST(ScrambledFile, PositionsBeyond4GiBAreRefused) {
    TempDir dir;
    testutil::ScopedGlobalLogger log;
    // 16 bytes below 2^32, i.e. 4294967280.
    const uint32_t nearEnd = 0xFFFFFFF0u;
    std::string plain = testutil::SeededBytes(32, 4);
    CFileEncryptor w;
    ASSERT_TRUE(w.OpenWrite(dir / "big", "k"));
    ASSERT_TRUE(w.Seek(nearEnd));
    // 32 bytes from there would end at 2^32 + 16, so nothing is written.
    EXPECT_EQ(w.Write(plain.data(), 32), 0u) << "a write across 2^32 is refused whole";
    EXPECT_TRUE(log.Sink().Contains("[ERROR]"));
    // Exactly 16 bytes fill the file up to 2^32.
    EXPECT_EQ(w.Write(plain.data(), 16), 16u) << "up to the limit is fine";
    EXPECT_EQ(w.Write(plain.data(), 1), 0u);
    w.Close();
    struct stat st;
    ASSERT_EQ(stat((dir / "big").c_str(), &st), 0);
    // The size is the seek position plus 16 bytes, which is 2^32.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), uint64_t(1) << 32);

    // Grow the file past the limit: reading stops at 2^32 instead of wrapping to block 0.
    ASSERT_EQ(truncate((dir / "big").c_str(), (off_t(1) << 32) + 100), 0);
    CFileEncryptor r;
    ASSERT_TRUE(r.OpenRead(dir / "big", "k"));
    ASSERT_TRUE(r.Seek(nearEnd));
    char buf[64];
    // truncate grew the file to 2^32 + 100, but only the 16 bytes below 2^32 are returned, and the
    // next read gives 0.
    EXPECT_EQ(r.Read(buf, sizeof buf), 16u);
    EXPECT_EQ(std::string(buf, 16), plain.substr(0, 16));
    EXPECT_EQ(r.Read(buf, sizeof buf), 0u);
}
