/*
 * Turns plain text into the encoded bytes a test server can send as a body. The gzip and deflate
 * encoders share one zlib routine and differ in the window argument alone, while brotli and
 * GB18030 go through their own libraries. The calls keep no state between them, return the whole
 * result in one string and throw std::runtime_error on failure.
 */
#include "encodings.h"

#include <cerrno>
#include <stdexcept>

#include <brotli/encode.h>
#include <iconv.h>
#include <zlib.h>

namespace pixiv::test {
namespace {

// The window argument also picks the wrapper: 15 gives the zlib header, and 16 added to it gives
// the gzip one.
std::string zlib_deflate(std::string_view data, int window_bits)
{
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound after init counts the gzip or zlib wrapper as well, so one
    // Z_FINISH call always completes.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    // The cast only satisfies zlib's non-const pointer; deflate reads its input and does not write
    // to it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&zs, Z_FINISH);
    // Read before deflateEnd, while the stream's totals still stand, and trimmed from the bound to
    // the real length.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

} // namespace

std::string gzip_encode(std::string_view data)
{
    return zlib_deflate(data, 15 + 16);
}

std::string deflate_encode(std::string_view data)
{
    return zlib_deflate(data, 15);
}

std::string brotli_encode(std::string_view data)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) throw std::runtime_error("brotli: input too large");
    std::string out(size, '\0');
    // Size goes in as the buffer's capacity and comes out as the bytes written.
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli: compression failed");
    out.resize(size);
    return out;
}

std::string utf8_to_gb18030(std::string_view utf8)
{
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no UTF-8 to GB18030");

    std::string out;
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char buf[4096];
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        // Saved at once, since the append below may allocate and change errno.
        int err = errno;
        out.append(buf, static_cast<std::size_t>(o - buf));
        // E2BIG just means the 4096-byte buffer is full; in and in_left have moved on, so the next
        // round continues there. A character cut short at the end of the input throws as well.
        if (r == static_cast<std::size_t>(-1) && err != E2BIG) {
            iconv_close(cd);
            throw std::runtime_error("iconv: input is not valid UTF-8");
        }
    }
    char* o = buf;
    std::size_t o_left = sizeof buf;
    iconv(cd, nullptr, nullptr, &o, &o_left); // GB18030 has no shift state; harmless
    out.append(buf, static_cast<std::size_t>(o - buf));
    iconv_close(cd);
    return out;
}

} // namespace pixiv::test
