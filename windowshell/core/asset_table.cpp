// Looking up and decoding entries of the embedded asset table.
#include "windowshell/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>
#include <memory>

namespace ws {

namespace {

// The front end is a few kilobytes; anything that decodes to more than this is not one of
// our files but a damaged or hostile stream, and is refused rather than allowed to fill memory.
constexpr std::size_t max_decoded_size = 16u << 20;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Decodes one complete Brotli stream. A stream that ends early, is malformed, decodes to
// more than the cap, or has bytes after its end gives nothing.
std::optional<std::string> decode(std::span<const unsigned char> stream) {
    DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    std::string out;
    std::array<std::uint8_t, 16384> chunk;
    for (;;) {
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        const std::size_t produced = chunk.size() - available_out;
        if (produced > max_decoded_size - out.size())
            return std::nullopt;
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0)
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The whole stream was handed over at once, so wanting more means it was cut short.
            return std::nullopt;
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
    for (const AssetEntry& entry : m_entries) {
        if (entry.key == key)
            return decode(entry.brotli);
    }
    return std::nullopt;
}

} // namespace ws
