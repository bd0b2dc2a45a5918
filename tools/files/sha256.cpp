/*
 * Reduces a file to its SHA-256 as 64 hex digits without holding the whole file in memory. The
 * build picks one of three bodies for file_sha256: Windows' bcrypt, nettle, or one that hashes
 * nothing and answers an empty string. Each takes its bytes from read_blocks, whose exceptions
 * reach the caller.
 */
#include "files/sha256.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#elif defined(KAVRI_WITH_NETTLE)
#include <nettle/sha2.h>
#endif

namespace kavri::acquisition {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    char two[3];
    for (std::size_t i = 0; i < size; ++i) {
        // Two digits per byte, zero-padded: 10 becomes "0a". Without the padding, digests would
        // vary in length.
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

// Calls `take(data, size)` for the file's bytes, block by block.
template <typename Take>
void read_blocks(const std::string& path, Take take) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes count: 70000
        // bytes arrive as 65536 and then 4464. An empty file never calls take.
        if (in.gcount() > 0) take(reinterpret_cast<const unsigned char*>(block.data()), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal
    // finish.
    if (in.bad()) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
}

}  // namespace

#if defined(_WIN32)
// Windows' own implementation (bcrypt.dll, there since Vista).
std::string file_sha256(const std::string& path) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    // Zero means success for these calls. If the first fails the second is skipped, and the null
    // handles tell the cleanup what to release.
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    try {
        if (ok) {
            read_blocks(path, [&](const unsigned char* data, std::size_t size) {
                ok = ok && BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0) == 0;
            });
        }
        ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    } catch (...) {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
        throw;
    }
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? hex(digest, sizeof digest) : std::string();
}
#elif defined(KAVRI_WITH_NETTLE)
std::string file_sha256(const std::string& path) {
    sha256_ctx context;
    sha256_init(&context);
    read_blocks(path, [&](const unsigned char* data, std::size_t size) { sha256_update(&context, size, data); });
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return hex(digest, sizeof digest);
}
#else
std::string file_sha256(const std::string& path) {
    // Reads the file although nothing is hashed, so that an unreadable one still throws.
    read_blocks(path, [](const unsigned char*, std::size_t) {});
    return "";
}
#endif

}  // namespace kavri::acquisition
