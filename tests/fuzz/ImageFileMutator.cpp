// Structure-aware mutation for the image decoder's fuzzer: libFuzzer's own
// mutations, then the checksums a PNG reader verifies are written back, so a
// mutated chunk reaches the decoder's later checks instead of failing on its
// CRC. Other formats (JPEG, BMP, TIFF) carry no checksum of their headers and
// are left as mutated; the dictionary (fuzz_source.dict) supplies their
// markers, tags and signatures.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

// CRC-32 as PNG defines it (ISO 3309), over the chunk type and data.
uint32_t png_crc(const uint8_t* bytes, size_t size) {
    static const std::array<uint32_t, 256> table = make_crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t read_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void write_be32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Rewrites the CRC of every whole chunk, up to the first whose declared
// length runs past the end.
void repair_png_crcs(uint8_t* data, size_t size) {
    size_t at = sizeof(kPngSignature);
    while (at + 12 <= size) {
        const uint32_t length = read_be32(data + at);
        if (length > size - at - 12) return;
        write_be32(data + at + 8 + length, png_crc(data + at + 4, size_t{4} + length));
        at += size_t{12} + length;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    // One mutation in eight keeps its broken checksums: the decoder's answer
    // to a bad CRC is a path of its own.
    if (seed % 8 != 0 && size >= sizeof(kPngSignature) &&
        std::memcmp(data, kPngSignature, sizeof(kPngSignature)) == 0) {
        repair_png_crcs(data, size);
    }
    return size;
}
