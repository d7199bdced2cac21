#pragma once
// A media file kept scrambled on disk: every byte is XORed with a keystream byte that
// depends only on the file's key text and the byte's position. Scrambling and
// unscrambling are the same operation, and the file is exactly as long as the plain data.
#include <cstdint>
#include <string>
#include <vector>

#include "file/CppFile.h"

class CFileEncryptor : public CppFile {
public:
    // The format's positions are 32-bit: no byte at or beyond this offset can be handled.
    static constexpr uint64_t kPositionLimit = uint64_t(1) << 32;

    CFileEncryptor() = default;
    ~CFileEncryptor() override;

    bool OpenRead(const std::string& path, const std::string& key);
    bool OpenWrite(const std::string& path, const std::string& key);
    void SetKey(const std::string& key);
    const std::string& GetKey() const { return m_key; }

    // Reads up to n bytes and unscrambles exactly the bytes that were read.
    size_t Read(void* buffer, size_t n) override;
    // Scrambles the caller's bytes into a scratch buffer and writes them; the caller's
    // buffer is never modified.
    size_t Write(const void* buffer, size_t n) override;
    bool Close() override;
    virtual bool Seek(uint32_t position);

    // Which of the processor's vector instructions the keystream may use: 0 none, 1 up to
    // AVX2, 2 up to AVX-512 (the default: the best the processor has). All give the same bytes.
    static void LimitVectorCode(int level);
    // The keystream byte for an absolute position (for tools and tests).
    uint8_t KeystreamByte(uint32_t position);

private:
    void ComputeBlock(uint32_t block);
    void XorFrom(uint64_t position, uint8_t* data, size_t n);

    std::string m_key;
    uint8_t m_table[160] = {};
    uint8_t m_block[32] = {};
    int32_t m_blockIndex = -1;
    uint64_t m_position = 0;
    std::vector<uint8_t> m_scratch;
};
