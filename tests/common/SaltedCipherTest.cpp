/*
 * Tests a salted hex cipher. Stored texts from SaltedEncryptWithSalt with fixed salts are compared
 * against an independent implementation. SaltedEncrypt and SaltedDecrypt round trips are checked
 * with fresh salts. Further checks cover the pass-through method names "" and "0", the refusal of
 * other names and of malformed stored texts, and the helpers the format is built from. A stored
 * text is a 20-character hex salt wrapped around the hex body: the salt's first ten characters,
 * then the body, then its last ten, as JoinSalt shows. Both directions stop at the first zero
 * byte, and a successful decrypt only means the result is not empty.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/CSaltedCipher.h"

namespace {

// True for the empty string too; only digits and a to f count, so upper-case hex fails.
bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Stored texts computed by an independent implementation of the format with fixed salts.
struct KnownAnswer {
    std::string key;
    std::string plain;
    std::string method;
    std::string salt;
    std::string stored;
};

// Each entry's stored text is 20 + 2 × plain bytes long; for example, the 15-byte "secret
// password" gives 50 characters. The entries cover an empty key, a one-byte plain, multi-byte
// UTF-8 text and plains longer than 64 bytes.
const KnownAnswer kKnownAnswers[] = {
    {"CfgKey-17chars-ab9", "secret password", "sha256solted", "00112233445566778899",
     "00112233441c1d339a720219d6fcb405837e97a95566778899"},
    {"CfgKey-17chars-ab9", "secret password", "md5solted", "00112233445566778899",
     "00112233447120814f378ee30e3b16040a18673b5566778899"},
    {"k", "a", "sha256solted", "ffffffffffffffffffff", "ffffffffff82ffffffffff"},
    {"", "token-with-empty-key", "md5solted", "0a1b2c3d4e5f60718293",
     "0a1b2c3d4ea072e7bce12dc56d9de824fd81883607f976e9a05f60718293"},
    {"MachineKey123456789", u8"Пароль123", "sha256solted", "deadbeefcafebabe0102",
     "deadbeefca8b9d9c2f6afc7d33b797e8a53be6fafebabe0102"},
    {"MachineKey123456789", std::string(70, 'x'), "md5solted", "9f8e7d6c5b4a39281706",
     "9f8e7d6c5b7e05658b7ad098c4340396b3e0cce4377e05658b7ad098c4340396b3e0cce4377e05658b7ad098c4340396b3e0cce437"
     "7e05658b7ad098c4340396b3e0cce4377e05658b7ad04a39281706"},
    {"MachineKey123456789", std::string(65, 'y'), "sha256solted", "13579bdf02468ace1357",
     "13579bdf02b59529211d147d2ba1efce0dadd15b72142397b027211970c2bb8e3c650ab7beb59529211d147d2ba1efce0dadd15b7214"
     "2397b027211970c2bb8e3c650ab7beb5468ace1357"},
};

}  // namespace

TEST(SaltedCipher, KnownAnswersBothWays) {
    for (const KnownAnswer& c : kKnownAnswers) {
        SCOPED_TRACE(c.method + " key \"" + c.key + "\" plain \"" + c.plain + "\"");
        EXPECT_EQ(SaltedEncryptWithSalt(c.key, c.plain, c.method, c.salt), c.stored);
        // A value written elsewhere deciphers here.
        std::string out = "stale";
        // out starts as "stale", so equality afterwards shows that SaltedDecrypt replaced the
        // value rather than appending to it.
        EXPECT_TRUE(SaltedDecrypt(c.key, c.stored, c.method, out));
        EXPECT_EQ(out, c.plain);
    }
}

TEST(SaltedCipher, RoundTripTable) {
    // Lengths sit just below, at and above 32 and 64 bytes; the last entry holds a zero byte in
    // the middle.
    const std::string plains[] = {
        "",
        "p",
        std::string(31, 'a'),
        std::string(32, 'b'),
        std::string(33, 'c'),
        std::string(64, 'd'),
        std::string(65, 'e'),
        u8"Пароль: секрет",
        std::string("before\0after", 12),
    };
    // Iterating by value turns each literal into a std::string, so method + ... concatenates.
    for (const std::string method : {"sha256solted", "md5solted"}) {
        for (const std::string& plain : plains) {
            // Encryption also stops at the zero byte, so "before\0after" stores only "before": 20
            // + 2 × 6 = 32 characters.
            const std::string expected(plain.c_str());  // deciphering stops at a zero byte
            SCOPED_TRACE(method + " plain \"" + expected + "\" of " + std::to_string(plain.size()) + " bytes");
            const std::string key = "Key0123456789abcdefMID42";
            std::string stored = SaltedEncrypt(key, plain, method);
            EXPECT_EQ(stored.size(), 20 + 2 * expected.size());
            EXPECT_TRUE(IsLowerHex(stored)) << stored;
            std::string out = "stale";
            // For the empty plain the stored text is the bare salt, and decryption returns false
            // while still setting out to empty.
            EXPECT_EQ(SaltedDecrypt(key, stored, method, out), !expected.empty());
            EXPECT_EQ(out, expected);
            // A fresh salt every time: the same value never gives the same text twice.
            if (!plain.empty()) {
                EXPECT_NE(SaltedEncrypt(key, plain, method), stored);
            }
        }
    }
}

TEST(SaltedCipher, WrongKeyOrMethodGivesOtherBytesNotAnError) {
    const KnownAnswer& c = kKnownAnswers[0];
    std::string out;
    // No integrity check exists in the stored format: success only means "not empty".
    bool ok = SaltedDecrypt("another key", c.stored, c.method, out);
    // ok simply follows whether the wrong key happened to produce any non-empty bytes.
    EXPECT_EQ(ok, !out.empty());
    EXPECT_NE(out, c.plain);
    // The right key with the other method name also yields different bytes rather than an error.
    ok = SaltedDecrypt(c.key, c.stored, "md5solted", out);
    EXPECT_EQ(ok, !out.empty());
    EXPECT_NE(out, c.plain);
}

TEST(SaltedCipher, PlainMethodsAndUnknownMethods) {
    const std::string withNul("abc\0def", 7);
    // For "" and "0" the key is ignored, and the value passes through unchanged in both
    // directions, cut at its first zero byte.
    for (const std::string method : {"", "0"}) {
        EXPECT_EQ(SaltedEncrypt("k", withNul, method), "abc");
        std::string out;
        EXPECT_TRUE(SaltedDecrypt("k", withNul, method, out));
        EXPECT_EQ(out, "abc");
    }
    // Names are compared exactly: no other spelling or case is a method.
    for (const std::string method : {"sha256", "md5", "sha256salted", "SHA256SOLTED", "md5solted ", "00"}) {
        SCOPED_TRACE(method);
        // An unknown name makes both encrypt functions return empty, and decrypt return false with
        // out cleared.
        EXPECT_EQ(SaltedEncrypt("k", "plain", method), "");
        EXPECT_EQ(SaltedEncryptWithSalt("k", "plain", method, "00112233445566778899"), "");
        std::string out = "stale";
        EXPECT_FALSE(SaltedDecrypt("k", kKnownAnswers[0].stored, method, out));
        EXPECT_EQ(out, "");
    }
}

TEST(SaltedCipher, MalformedStoredTextsGiveFalse) {
    const std::string good = kKnownAnswers[0].stored;  // 50 characters, 15-byte body
    // The salt's head is characters 0–9 and its tail 40–49, so indices 20 and 12 fall in the body
    // and index 3 falls in the head.
    std::string nonHexBody = good;
    nonHexBody[20] = 'g';
    std::string nonHexSalt = good;
    nonHexSalt[3] = 'z';
    std::string nonHexTail = good;
    nonHexTail[good.size() - 1] = ' ';
    std::string nulInside = good;
    nulInside[12] = '\0';
    // The cases are texts no longer than a salt, odd body lengths (49 and 51 characters), non-hex
    // characters in each part, an embedded zero, and bytes above 0x7F.
    const std::string cases[] = {
        "0",
        "0123456789",
        std::string(20, 'a'),  // a salt with no body
        std::string(21, 'a'),  // odd body length
        good.substr(0, good.size() - 1),
        good + "0",
        nonHexBody,
        nonHexSalt,
        nonHexTail,
        nulInside,
        std::string(41, '\xff'),
        "0011223344" + std::string("\x80\x81", 2) + "5566778899",
    };
    for (const std::string method : {"sha256solted", "md5solted"}) {
        for (const std::string& stored : cases) {
            SCOPED_TRACE(method + " stored of " + std::to_string(stored.size()) + " characters");
            std::string out = "stale";
            EXPECT_FALSE(SaltedDecrypt(kKnownAnswers[0].key, stored, method, out));
            EXPECT_EQ(out, "");
        }
        // Nothing stored at all: false, and the caller's value is left alone.
        std::string out = "kept";
        // An empty stored text returns before touching out, unlike the malformed cases above,
        // which clear it.
        EXPECT_FALSE(SaltedDecrypt("k", "", method, out));
        EXPECT_EQ(out, "kept");
    }
    // Upper-case digits are still hex digits.
    std::string upper = good;
    // The cast to unsigned char keeps toupper defined for every byte value.
    for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    std::string out;
    EXPECT_TRUE(SaltedDecrypt(kKnownAnswers[0].key, upper, kKnownAnswers[0].method, out));
    EXPECT_EQ(out, kKnownAnswers[0].plain);
}

TEST(SaltedCipher, HexHelpersRejectBadKeysAndTexts) {
    // HexXor needs a key of even, non-zero hex length; UnhexXor needs an even-length hex text and
    // a non-empty key; any other input gives an empty result.
    EXPECT_EQ(HexXor("text", ""), "");
    EXPECT_EQ(HexXor("text", "abc"), "");
    EXPECT_EQ(HexXor("text", "zz"), "");
    EXPECT_EQ(UnhexXor("", "00"), "");
    EXPECT_EQ(UnhexXor("616", "00"), "");
    EXPECT_EQ(UnhexXor("6162", ""), "");
    EXPECT_EQ(UnhexXor("xy", "00"), "");
    // The key cycles over its bytes.
    EXPECT_EQ(HexXor(std::string("\x00\x00\x00\x00\x00", 5), "0102"), "0102010201");
    // Key byte 00 leaves the bytes unchanged, so "abc" comes out as its hex 616263; the check
    // above shows key 0102 repeating over five zero bytes as 01 02 01 02 01.
    EXPECT_EQ(HexXor("abc", "00"), "616263");
    // 0x61 ^ 0x00 gives 'a', and 0x63 ^ 0x01 gives 0x62, which is 'b'.
    EXPECT_EQ(UnhexXor("6163", "0001"), "ab");
    EXPECT_EQ(UnhexXor("6100", "00"), "a");  // up to the first zero byte
    // The body is inserted between the salt's tenth and eleventh characters.
    EXPECT_EQ(JoinSalt("BODY", "0123456789abcdefghij"), "0123456789BODYabcdefghij");
    std::string body = "x", salt;
    // SplitSalt undoes JoinSalt, overwriting both outputs.
    SplitSalt("0123456789BODYabcdefghij", body, salt);
    EXPECT_EQ(body, "BODY");
    EXPECT_EQ(salt, "0123456789abcdefghij");
    body = "stale";
    // With nothing between the two halves, body is emptied and salt receives only the first ten
    // characters.
    SplitSalt("0123456789abcdefghij", body, salt);
    EXPECT_EQ(body, "");
    EXPECT_EQ(salt, "0123456789");
}

TEST(SaltedCipher, SaltsAreFreshLowerCaseHex) {
    std::set<std::string> seen;
    // A thousand salts, each 20 lower-case hex characters; the set must end with a thousand
    // distinct values.
    for (int i = 0; i < 1000; ++i) {
        std::string s = MakeSalt();
        ASSERT_EQ(s.size(), 20u);
        ASSERT_TRUE(IsLowerHex(s)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // A salt that is too short or contains a non-hex character makes the encryption return empty.
    EXPECT_EQ(SaltedEncryptWithSalt("k", "v", "sha256solted", "0011"), "");
    EXPECT_EQ(SaltedEncryptWithSalt("k", "v", "sha256solted", "00112233445566778g99"), "");
}
