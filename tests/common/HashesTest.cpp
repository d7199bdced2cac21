/*
 * Tests the MD5, SHA-1 and SHA-256 classes against fixed known answers and against libcrypto's
 * EVP_Digest as a reference. Ours feeds a buffer to one hash in given chunk sizes and returns the
 * hex digest, and Reference hashes the same first n bytes with libcrypto. The comparisons cover
 * every length up to 300, whole and byte by byte, and megabyte buffers cut into random chunks.
 * Other tests pin down that MD5 has no digest before Finalize and ignores later updates, and that
 * the SHA contexts restart after Final.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/CHexText.h"
#include "crypto/CMD5.h"
#include "crypto/CSHA1.h"
#include "crypto/CSHA256.h"

namespace {

// Hashes the first n bytes of data; out is sized for the largest libcrypto digest, and len
// receives the actual size (16, 20 or 32 bytes).
std::string Reference(const EVP_MD* md, const std::vector<uint8_t>& data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), n, out, &len, md, nullptr), 1);
    return CHexText::Encode(out, len);
}

std::string Sha1Hex(const std::string& text) {
    CSHA1 sha;
    sha.Update(text.data(), text.size());
    CSHA1::Digest d = sha.Final();
    return CHexText::Encode(d.data(), d.size());
}

// Feeds `data` to one of our hashes in the given chunk sizes and returns the hex digest.
enum class EHash { Md5, Sha1, Sha256 };

// All three objects are built but only the chosen one is fed; chunks {2,0,3} feed bytes 0-1, then
// nothing, then bytes 2-4, and the chunk sizes must not add up past the buffer.
std::string Ours(EHash hash, const uint8_t* data, const std::vector<size_t>& chunks) {
    CMD5 md5;
    CSHA1 sha1;
    CSHA256 sha256;
    size_t pos = 0;
    for (size_t c : chunks) {
        if (hash == EHash::Md5) md5.Update(data + pos, c);
        if (hash == EHash::Sha1) sha1.Update(data + pos, c);
        if (hash == EHash::Sha256) sha256.Update(data + pos, c);
        pos += c;
    }
    if (hash == EHash::Md5) {
        md5.Finalize();
        return md5.HexDigest();
    }
    if (hash == EHash::Sha1) {
        CSHA1::Digest d = sha1.Final();
        return CHexText::Encode(d.data(), d.size());
    }
    CSHA256::Digest d = sha256.Final();
    return CHexText::Encode(d.data(), d.size());
}

// Md5 and Sha1 map to their libcrypto digests, and anything else to SHA-256.
const EVP_MD* ReferenceOf(EHash hash) {
    return hash == EHash::Md5 ? EVP_md5() : hash == EHash::Sha1 ? EVP_sha1() : EVP_sha256();
}

const char* NameOf(EHash hash) { return hash == EHash::Md5 ? "md5" : hash == EHash::Sha1 ? "sha1" : "sha256"; }

}  // namespace

TEST(Hashes, Md5Rfc1321Suite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(MD5Hex(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Hashes, Md5DigestOnlyAfterFinalize) {
    CMD5 md5;
    md5.Update("abc", 3);
    // Before Finalize the digest text is empty.
    EXPECT_EQ(md5.HexDigest(), "");
    md5.Finalize();
    md5.Update("more", 4);  // a finished digest does not change
    // A second Finalize keeps the first digest.
    md5.Finalize();
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hashes, ShaKnownAnswers) {
    const std::string twoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string millionA(1000000, 'a');
    EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Hex(twoBlock), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(Sha1Hex(millionA), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(SHA256Hex(twoBlock), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(SHA256Hex(millionA), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hashes, EveryLengthUpTo300MatchesLibcrypto) {
    std::vector<uint8_t> data(300);
    // A fixed byte pattern makes any failure repeat; lengths 0 to 300 cross several 64-byte block
    // boundaries of all three hashes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
    for (EHash hash : {EHash::Md5, EHash::Sha1, EHash::Sha256}) {
        for (size_t n = 0; n <= data.size(); ++n) {
            // Once in one piece, once byte by byte: both paths through the block buffer.
            std::string expected = Reference(ReferenceOf(hash), data, n);
            EXPECT_EQ(Ours(hash, data.data(), {n}), expected) << NameOf(hash) << " length " << n;
            EXPECT_EQ(Ours(hash, data.data(), std::vector<size_t>(n, 1)), expected)
                << NameOf(hash) << " bytewise, length " << n;
        }
    }
}

TEST(Hashes, RandomMegabytesInRandomChunksMatchLibcrypto) {
    std::random_device rd;
    // The seed goes into the failure trace, so a failing split can be reproduced by fixing it.
    const unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 3; ++round) {
        // 1 << 20 plus 0, 37 or 74 bytes, so two of the three sizes are not a multiple of the
        // block size.
        std::vector<uint8_t> data((1 << 20) + round * 37);
        for (uint8_t& b : data) b = uint8_t(rng());
        std::vector<size_t> chunks;
        for (size_t left = data.size(); left > 0;) {
            // Mostly small pieces, now and then large ones, and empty updates too.
            size_t limit = rng() % 8 == 0 ? 100000 : 200;
            // rng() % limit can be 0, which gives empty updates; the min caps the last piece, e.g.
            // 50 left and 137 drawn gives 50, so the chunks add up exactly to the data size.
            size_t c = std::min<size_t>(left, rng() % limit);
            chunks.push_back(c);
            left -= c;
        }
        for (EHash hash : {EHash::Md5, EHash::Sha1, EHash::Sha256})
            EXPECT_EQ(Ours(hash, data.data(), chunks), Reference(ReferenceOf(hash), data, data.size()))
                << NameOf(hash) << " round " << round;
    }
}

// Final must reset the context: "abc" after a finished "garbage" has to give the same digest as
// "abc" hashed alone.
TEST(Hashes, ContextStartsAfreshAfterFinal) {
    CSHA256 sha256;
    CSHA1 sha1;
    sha256.Update("garbage", 7);
    sha1.Update("garbage", 7);
    sha256.Final();
    sha1.Final();
    sha256.Update("abc", 3);
    sha1.Update("abc", 3);
    CSHA256::Digest d256 = sha256.Final();
    CSHA1::Digest d1 = sha1.Final();
    EXPECT_EQ(CHexText::Encode(d256.data(), d256.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(CHexText::Encode(d1.data(), d1.size()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}
