#include <gtest/gtest.h>

#include <cstring>

#include "platform/system/PlatformRandom.h"

TEST(PlatformRandom, GivesRequestedLengthsAndFreshBytes) {
    for (size_t n : {size_t(0), size_t(1), size_t(10), size_t(32), size_t(300), size_t(1) << 20}) {
        EXPECT_EQ(RandomBytes(n).size(), n) << n;
    }
    // Two 32-byte draws colliding would mean the source repeats.
    EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

TEST(PlatformRandom, LargeDrawIsEvenlySpread) {
    // More than one getrandom call may be needed for this size; every byte must be written.
    const size_t n = size_t(4) << 20;
    std::vector<uint8_t> buf(n, 0);
    ASSERT_TRUE(RandomBytes(buf.data(), n));
    double counts[256] = {};
    for (uint8_t b : buf) counts[b] += 1;
    double expected = double(n) / 256, chi2 = 0;
    for (double c : counts) chi2 += (c - expected) * (c - expected) / expected;
    // 255 degrees of freedom: mean 255, sd about 22.6; 450 is beyond 8 sd.
    EXPECT_LT(chi2, 450.0);
    // The tail must be filled too (a short read left unfilled would stay zero).
    size_t zerosAtEnd = 0;
    for (size_t i = n - 4096; i < n; ++i) zerosAtEnd += buf[i] == 0;
    EXPECT_LT(zerosAtEnd, 64u);
}
