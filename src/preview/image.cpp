// The picture steps of a capture: PNG in, 8-bit RGBA between the steps, PNG and base64 out. They
// run on the blocking pool and share nothing, so captures are independent of each other.

#include "preview/preview.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace preview {

namespace {

// The most memory that decoding one snapshot may take.
constexpr uint64_t DECODE_LIMIT_BYTES = 64ull * 1024 * 1024;
// IDAT chunks are cut at this size.
constexpr size_t IDAT_CHUNK = 1 << 20;

// Shared by decode, which looks for it before trusting the header's size fields, and encode_png,
// which writes it.
constexpr std::array<unsigned char, 8> SIGNATURE {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// PNG stores its numbers with the highest byte first. The bytes are widened before the shift
// because a byte promoted to int could be shifted into the sign bit.
uint32_t read_be32(unsigned char const* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(std::string& out, uint32_t value)
{
    out += char(value >> 24);
    out += char(value >> 16);
    out += char(value >> 8);
    out += char(value);
}

// Appends one PNG chunk: length, type, data, checksum. The type array has five elements because a
// four-letter literal ends in a null character, which is not written.
void put_chunk(std::string& out, char const (&type)[5], std::string_view data)
{
    put_be32(out, uint32_t(data.size()));
    // The length field counts the data alone, while the checksum covers type and data but not the
    // length, so the checksummed part starts here.
    size_t const start = out.size();
    out.append(type, 4);
    out.append(data);
    auto crc = crc32(0, reinterpret_cast<Bytef const*>(out.data() + start), uInt(out.size() - start));
    put_be32(out, uint32_t(crc));
}

// Rounds half away from zero and clamps to an unsigned 32-bit value.
uint32_t round_clamped(double value)
{
    if (!(value > 0)) // negatives and NaN
        return 0;
    double const r = std::round(value);
    // Converting a double outside the range of the target type is undefined behaviour, so the
    // upper bound is tested before the cast.
    if (r >= 4294967295.0)
        return 4294967295u;
    return uint32_t(r);
}

}

// nlohmann::json finds this function by argument-dependent lookup when a Capture is converted, so
// it has to stay in the namespace of Capture.
void to_json(nlohmann::json& out, Capture const& capture)
{
    out = nlohmann::json {
        {"media_type", capture.media_type},
        {"base64", capture.base64},
        {"width", capture.width},
        {"height", capture.height},
    };
}

std::expected<RgbaImage, std::string> decode(std::string_view png)
{
    // The header says how large the picture is; one over the limit is refused before any pixel
    // is allocated.
    auto const* bytes = reinterpret_cast<unsigned char const*>(png.data());
    // The first 24 bytes hold the signature (8), the chunk length (4), the type (4), the width (4)
    // and the height (4). Data that does not match is not refused here but left to the loader,
    // which reports its own error.
    if (png.size() >= 24 && std::memcmp(bytes, SIGNATURE.data(), SIGNATURE.size()) == 0
        && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        // The size is counted as four bytes per pixel, the form decode returns. A 4096 x 4096
        // picture needs exactly 64 MiB and passes; 16384 x 16384 needs 1 GiB and is refused.
        uint64_t const width = read_be32(bytes + 16), height = read_be32(bytes + 20);
        if (width * height * 4 > DECODE_LIMIT_BYTES)
            return std::unexpected("snapshot PNG: the image is larger than the 64 MiB decoding limit");
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (!loader)
        return std::unexpected("snapshot PNG: " + std::string(error ? error->message : "no PNG decoder"));
    bool const written = gdk_pixbuf_loader_write(loader, bytes, png.size(), &error);
    // The loader is closed either way; a failed write leaves its error in place.
    GError* close_error = nullptr;
    // Truncated data can get through the write and fail only at the close, so both results count.
    // After a failed write the close gets no error pointer, and the message of the write is the
    // one reported.
    bool const closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
    if (!written || !closed) {
        std::string message = error ? error->message : (close_error ? close_error->message : "cannot read the image");
        if (close_error)
            g_error_free(close_error);
        return std::unexpected("snapshot PNG: " + message);
    }
    // The pixbuf belongs to the loader and goes away with it on return, so the pixels are copied
    // out below and the pointer is not freed here.
    auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf)
        return std::unexpected("snapshot PNG: no image in the data");
    // The decoder expands every PNG to 8 bits per channel, with an alpha channel when the file has
    // transparency; grey and palette images come out as RGB.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB)
        return std::unexpected("snapshot PNG: unexpanded palette");
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (channels != 3 && channels != 4)
        return std::unexpected("snapshot PNG: unexpanded palette");
    RgbaImage image;
    image.width = uint32_t(gdk_pixbuf_get_width(pixbuf));
    image.height = uint32_t(gdk_pixbuf_get_height(pixbuf));
    // Rows of a pixbuf may be padded at the end, so each row is found by its stride. The output
    // has no padding: its rows are exactly width * 4 bytes.
    auto const stride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    auto const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.resize(size_t(image.width) * image.height * 4);
    auto* out = reinterpret_cast<unsigned char*>(image.pixels.data());
    for (uint32_t y = 0; y < image.height; ++y) {
        auto const* row = pixels + y * stride;
        for (uint32_t x = 0; x < image.width; ++x) {
            auto const* p = row + size_t(x) * size_t(channels);
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            // Pictures without an alpha channel become fully opaque, so the later steps deal with
            // one layout only.
            out[3] = channels == 4 ? p[3] : 255;
            out += 4;
        }
    }
    return image;
}

std::expected<RgbaImage, std::string> crop_to(RgbaImage const& image, Rect const& rect, double viewport_width,
    double viewport_height)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
    // It also keeps the division below from dividing by zero.
    if (!(viewport_width > 0) || !(viewport_height > 0))
        return std::unexpected("the page reported no viewport");
    // Image pixels per viewport unit, taken from the widths and used for both axes. With an image
    // 2000 wide, a viewport 1000 wide and a margin of 16, s is 2, and an element at x 100 with
    // width 200 gives the columns from 168 up to 632.
    double const s = double(image.width) / viewport_width;
    uint32_t const x0 = round_clamped((rect.x - CROP_MARGIN) * s);
    uint32_t const y0 = round_clamped((rect.y - CROP_MARGIN) * s);
    uint32_t const x1 = std::min(round_clamped((rect.x + rect.width + CROP_MARGIN) * s), image.width);
    uint32_t const y1 = std::min(round_clamped((rect.y + rect.height + CROP_MARGIN) * s), image.height);
    // Ends are exclusive and starts are not cut to the image. An element right of the page thus
    // has x0 beyond x1, which was cut to the width; one wholly above it has both y values clamped
    // to 0. Passing this test means the copy below stays inside the image.
    if (x0 >= x1 || y0 >= y1)
        return std::unexpected("the element is outside the visible page");
    RgbaImage out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.pixels.resize(size_t(out.width) * out.height * 4);
    size_t const row_bytes = size_t(out.width) * 4;
    for (uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + y * row_bytes,
            image.pixels.data() + (size_t(y0 + y) * image.width + x0) * 4, row_bytes);
    return out;
}

RgbaImage fit(RgbaImage image, uint32_t limit)
{
    uint32_t const W = image.width, H = image.height;
    uint32_t const M = std::max(W, H);
    // Pictures that already fit come back unchanged and are never enlarged. A limit of 0 also ends
    // here, before it could be a divisor.
    if (limit >= M || limit == 0)
        return image;
    // One factor for both sides keeps the proportions, and the longer side comes out at the limit.
    // For 5000 x 1 and a limit of 1600, f is 3.125 and the height rounds to 0, so it is raised to
    // 1.
    double const f = double(M) / double(limit);
    uint32_t const w = std::max(1u, round_clamped(double(W) / f));
    uint32_t const h = std::max(1u, round_clamped(double(H) / f));
    // The source box of one output column (or row): from floor(X f) up to ceil((X + 1) f), at least
    // one pixel wide, inside the image.
    auto box = [f](uint32_t i, uint32_t size) {
        // Boxes overlap when f is not whole: with f = 1.25, output column 0 reads source columns 0
        // and 1, and column 1 reads 1 and 2. The pixel they share counts in full in both.
        auto lo = std::min(uint64_t(std::floor(double(i) * f)), uint64_t(size - 1));
        auto hi = std::max(std::min(uint64_t(size), uint64_t(std::ceil(double(i + 1) * f))), lo + 1);
        return std::pair {lo, hi};
    };
    // The column boxes are the same for every output row, so they are worked out once.
    std::vector<std::pair<uint64_t, uint64_t>> columns(w);
    for (uint32_t x = 0; x < w; ++x)
        columns[x] = box(x, W);
    RgbaImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(size_t(w) * h * 4);
    auto const* src = reinterpret_cast<unsigned char const*>(image.pixels.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
    for (uint32_t y = 0; y < h; ++y) {
        auto const [sy0, sy1] = box(y, H);
        for (uint32_t x = 0; x < w; ++x) {
            auto const [sx0, sx1] = columns[x];
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint64_t sy = sy0; sy < sy1; ++sy) {
                auto const* p = src + (sy * W + sx0) * 4;
                for (uint64_t sx = sx0; sx < sx1; ++sx, p += 4) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    sum[3] += p[3];
                }
            }
            uint64_t const n = (sy1 - sy0) * (sx1 - sx0);
            // The division truncates. Alpha is averaged like the colours and does not weigh them,
            // so the colour of a transparent pixel counts in full.
            for (int c = 0; c < 4; ++c)
                *dst++ = static_cast<unsigned char>(sum[c] / n);
        }
    }
    return out;
}

std::expected<std::string, std::string> encode_png(RgbaImage const& image)
{
    // The loops below trust width and height when they read the pixels, so a buffer of another
    // size is refused first.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 4)
        return std::unexpected("cannot encode an image without pixels");
    // Every row with the Sub filter: each byte less the byte of the pixel to its left.
    size_t const row_bytes = size_t(image.width) * 4;
    std::string filtered;
    // One extra byte per row holds the filter type, 1 for Sub.
    filtered.resize((row_bytes + 1) * image.height);
    auto const* src = reinterpret_cast<unsigned char const*>(image.pixels.data());
    auto* dst = reinterpret_cast<unsigned char*>(filtered.data());
    for (uint32_t y = 0; y < image.height; ++y) {
        auto const* row = src + y * row_bytes;
        *dst++ = 1;
        // The difference wraps modulo 256, and a decoder adds it back the same way: 5 after 250 is
        // stored as 11, and 250 + 11 wraps to 5. The first pixel of a row has no left neighbour
        // and is stored as it is.
        for (size_t i = 0; i < row_bytes; ++i)
            *dst++ = static_cast<unsigned char>(row[i] - (i >= 4 ? row[i - 4] : 0));
    }

    z_stream stream {};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK)
        return std::unexpected(std::string(stream.msg ? stream.msg : "cannot start the PNG encoder"));
    // deflateBound needs the initialised stream. Its result is room enough for the whole output,
    // so a single deflate call with Z_FINISH can complete.
    std::string compressed(deflateBound(&stream, uLong(filtered.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(filtered.data());
    stream.avail_in = uInt(filtered.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = uInt(compressed.size());
    int const status = deflate(&stream, Z_FINISH);
    // The message and the output size are taken before deflateEnd, and deflateEnd comes before the
    // status check so that a failure releases the stream too.
    std::string message = stream.msg ? stream.msg : "the PNG encoder failed";
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::unexpected(message);

    std::string out(reinterpret_cast<char const*>(SIGNATURE.data()), SIGNATURE.size());
    std::string header;
    put_be32(header, image.width);
    put_be32(header, image.height);
    header += char(8); // bit depth
    header += char(6); // RGBA
    header += char(0); // compression
    header += char(0); // filter method
    header += char(0); // no interlace
    put_chunk(out, "IHDR", header);
    // Consecutive IDAT chunks form one zlib stream, so the cuts may fall anywhere. substr shortens
    // the last piece to what is left.
    for (size_t at = 0; at < compressed.size(); at += IDAT_CHUNK)
        put_chunk(out, "IDAT", std::string_view(compressed).substr(at, IDAT_CHUNK));
    put_chunk(out, "IEND", {});
    return out;
}

std::expected<Capture, std::string> encode(RgbaImage const& image)
{
    auto png = encode_png(image);
    if (!png)
        return std::unexpected(std::move(png.error()));
    Capture capture;
    // The length includes a terminating null character: 3 bytes of input give 4 characters and a
    // size of 5. The resize below drops that null, which would otherwise end up in the text.
    std::string text(sodium_base64_encoded_len(png->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(png->data()), png->size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    capture.base64 = std::move(text);
    capture.width = image.width;
    capture.height = image.height;
    return capture;
}

}
