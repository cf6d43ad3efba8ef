/*
 * Tests the picture steps of a capture one at a time, mostly on generated gradients whose pixel
 * values reveal their position. That lets the fit and crop tests work out by arithmetic which
 * source pixels an output pixel came from. The encoding test sends pictures through encode, base64
 * and decode and compares the result with the source, while the decoding test uses PNG files
 * written by gdk-pixbuf, so that decode is not checked against this encoder alone. The last test
 * fixes the JSON keys of a Capture.
 */
#include "preview/preview.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

namespace {

using preview::RgbaImage;

// A picture whose every pixel tells where it is: red = x mod 256, green = y mod 256.
RgbaImage gradient(uint32_t width, uint32_t height, uint8_t alpha = 255)
{
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            auto* p = image.pixels.data() + (size_t(y) * width + x) * 4;
            // Values repeat every 256 pixels, so a pixel tells its position only modulo 256, and
            // expected coordinates have to be masked with 255 too.
            p[0] = char(x & 255);
            p[1] = char(y & 255);
            p[2] = char((x + y) & 255);
            p[3] = char(alpha);
        }
    return image;
}

uint8_t at(RgbaImage const& image, uint32_t x, uint32_t y, int channel)
{
    // The pixels are held as char, which may be signed. Without the cast a value of 200 could
    // compare as -56.
    return uint8_t(image.pixels[(size_t(y) * image.width + x) * 4 + size_t(channel)]);
}

TEST(PreviewImageTest, FitKeepsSmallPicturesAndShrinksLargeOnesToTheLimit)
{
    struct Row {
        uint32_t width, height;
        uint32_t fitted_width, fitted_height;
    };
    // The limit of 1600 applies to the longer side, and equal to it still counts as fitting. At
    // 5000 x 3 the factor is 3.125 and the height 0.96 rounds to 1; 1601 x 1601 is the smallest
    // square that shrinks.
    Row const rows[] = {
        {1600, 900, 1600, 900},
        {1200, 1600, 1200, 1600},
        {3200, 1800, 1600, 900},
        {2000, 1, 1600, 1},
        {5000, 3, 1600, 1},
        {1, 4000, 1, 1600},
        {1601, 1601, 1600, 1600},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        auto source = gradient(row.width, row.height);
        auto fitted = preview::fit(source, preview::FIT_LIMIT);
        EXPECT_EQ(fitted.width, row.fitted_width);
        EXPECT_EQ(fitted.height, row.fitted_height);
        EXPECT_EQ(fitted.pixels.size(), size_t(fitted.width) * fitted.height * 4);
        // A picture within the limit has to come back byte for byte, not resampled.
        if (row.width <= 1600 && row.height <= 1600)
            EXPECT_EQ(fitted.pixels, source.pixels);
    }
}

TEST(PreviewImageTest, FitAveragesEachBoxWithTruncationAlphaIncluded)
{
    // Four red values 10, 11, 11, 11 in the first 2 x 2 block give 10; the rest is transparent.
    auto image = gradient(3200, 1800, 0);
    // The reds add up to 43, and 43 / 4 truncates to 10 where rounding would give 11. The pixels
    // keep alpha 0, so the test also shows that transparent pixels still contribute their colour.
    for (auto [x, y, red] : {std::tuple {0u, 0u, 10}, {1u, 0u, 11}, {0u, 1u, 11}, {1u, 1u, 11}}) {
        auto* p = image.pixels.data() + (size_t(y) * image.width + x) * 4;
        p[0] = char(red);
    }
    // 3200 to 1600 is a factor of exactly 2, so each output pixel covers its own 2 x 2 block and
    // no blocks overlap.
    auto fitted = preview::fit(image, preview::FIT_LIMIT);
    ASSERT_EQ(fitted.width, 1600u);
    EXPECT_EQ(at(fitted, 0, 0, 0), 10);
    EXPECT_EQ(at(fitted, 0, 0, 3), 0);
    // Block (5, 7) covers columns 10, 11 and rows 14, 15: the means of the gradient there.
    EXPECT_EQ(at(fitted, 5, 7, 0), 10);
    // (14 + 14 + 15 + 15) / 4 is 14.5, truncated to 14.
    EXPECT_EQ(at(fitted, 5, 7, 1), 14);
    EXPECT_EQ(at(fitted, 5, 7, 2), 25); // (24 + 25 + 25 + 26) / 4
    EXPECT_EQ(at(fitted, 1599, 899, 3), 0);
}

TEST(PreviewImageTest, CropCutsTheElementWithItsMarginAtTheDisplaysScale)
{
    struct Row {
        char const* name;
        uint32_t width, height;
        preview::Rect rect;
        double viewport_width, viewport_height;
        uint32_t x0, y0, x1, y1; // the block, or all zero for a failure
        char const* failure;
    };
    // The expected blocks include a margin of 16 viewport units on each side. For the element that
    // sticks out on the right, 950 - 16 gives 934, and 950 + 200 + 16 = 1166 is cut to the image
    // width of 1000; the rows run from 100 - 16 = 84 to 120 + 16 = 136.
    Row const rows[] = {
        {"scale 2", 2000, 1200, {100, 50, 200, 20}, 1000, 600, 168, 68, 632, 172, nullptr},
        {"margin cut at the top left", 1000, 600, {4, 4, 10, 10}, 1000, 600, 0, 0, 30, 30, nullptr},
        {"sticks out on the right", 1000, 600, {950, 100, 200, 20}, 1000, 600, 934, 84, 1000, 136, nullptr},
        {"wholly right of the viewport", 1000, 600, {1100, 10, 50, 50}, 1000, 600, 0, 0, 0, 0,
            "the element is outside the visible page"},
        {"wholly above", 1000, 600, {10, -200, 50, 50}, 1000, 600, 0, 0, 0, 0, "the element is outside the visible page"},
        {"no viewport width", 1000, 600, {10, 10, 5, 5}, 0, 600, 0, 0, 0, 0, "the page reported no viewport"},
        {"no viewport height", 1000, 600, {10, 10, 5, 5}, 1000, 0, 0, 0, 0, 0, "the page reported no viewport"},
        {"negative viewport", 1000, 600, {10, 10, 5, 5}, -3, 600, 0, 0, 0, 0, "the page reported no viewport"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto image = gradient(row.width, row.height);
        auto cropped = preview::crop_to(image, row.rect, row.viewport_width, row.viewport_height);
        // Failure rows have no block to compare, and reading the value of a failed result would be
        // an error, so the loop moves on here.
        if (row.failure) {
            ASSERT_FALSE(cropped);
            EXPECT_EQ(cropped.error(), row.failure);
            continue;
        }
        ASSERT_TRUE(cropped) << cropped.error();
        EXPECT_EQ(cropped->width, row.x1 - row.x0);
        EXPECT_EQ(cropped->height, row.y1 - row.y0);
        // Its corners are the source's pixels at the block's corners.
        EXPECT_EQ(at(*cropped, 0, 0, 0), row.x0 & 255);
        EXPECT_EQ(at(*cropped, 0, 0, 1), row.y0 & 255);
        // x1 and y1 are exclusive, so the last pixel of the crop comes from x1 - 1 and y1 - 1.
        EXPECT_EQ(at(*cropped, cropped->width - 1, cropped->height - 1, 0), (row.x1 - 1) & 255);
        EXPECT_EQ(at(*cropped, cropped->width - 1, cropped->height - 1, 1), (row.y1 - 1) & 255);
    }
}

std::string from_base64(std::string const& text)
{
    // Decoded data is never longer than its base64 text, so the text's size is room enough; length
    // then gives the real size.
    std::string out(text.size(), '\0');
    size_t length = 0;
    // No characters to ignore are given and no end pointer is passed, so a line break or trailing
    // rubbish makes the decoding fail.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                  nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(length);
    return out;
}

TEST(PreviewImageTest, EncodedPicturesDecodeToTheSamePixels)
{
    // Half-transparent pixels keep their colours: nothing is premultiplied on the way.
    for (auto [w, h, alpha] : {std::tuple {1u, 1u, 255}, {37u, 5u, 128}, {300u, 200u, 0}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The sizes run from a single pixel to a larger picture, and the alphas from opaque
        // through half to fully transparent.
        auto image = gradient(w, h, uint8_t(alpha));
        auto capture = preview::encode(image);
        ASSERT_TRUE(capture) << capture.error();
        EXPECT_EQ(capture->media_type, "image/png");
        EXPECT_EQ(capture->width, w);
        EXPECT_EQ(capture->height, h);
        EXPECT_EQ(capture->base64.find('\n'), std::string::npos);
        auto png = from_base64(capture->base64);
        auto decoded = preview::decode(png);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->width, w);
        EXPECT_EQ(decoded->height, h);
        if (alpha != 0) // a fully transparent pixel's colour is the decoder's to choose
            EXPECT_EQ(decoded->pixels, image.pixels);
        // The file has exactly the chunks IHDR, IDAT..., IEND; RGBA at 8 bits.
        ASSERT_GT(png.size(), 33u);
        // The signature takes 8 bytes and the chunk length 4, so the type starts at 12 and the
        // header data at 16. After width and height, the bit depth is at 24 and the colour type at
        // 25.
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(png[24], 8);
        EXPECT_EQ(png[25], 6);
        // IEND carries no data, so the file ends with its four-letter type and a 4-byte checksum.
        EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
    }
}

// PNG bytes of a 3 x 2 picture made by another encoder, in the given colour layout.
std::string foreign_png(bool alpha, int width = 3, int height = 2)
{
    g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    // The colour is given as red, green, blue, alpha from the highest byte down. Without an alpha
    // channel the last byte, 0x40, has no effect, and decode reports 0xff instead.
    gdk_pixbuf_fill(pixbuf, 0x10203040);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    // The buffer is allocated by the library and has to be released with g_free, so its bytes are
    // copied first.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

TEST(PreviewImageTest, DecodeReadsRgbAndRgbaAndRefusesWhatIsNoPng)
{
    auto rgb = preview::decode(foreign_png(false));
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->width, 3u);
    EXPECT_EQ(rgb->height, 2u);
    EXPECT_EQ(rgb->pixels.substr(0, 4), std::string("\x10\x20\x30\xff"));
    auto rgba = preview::decode(foreign_png(true));
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->pixels.substr(0, 4), std::string("\x10\x20\x30\x40"));

    // The first two inputs are too short for the header check and go straight to the loader. The
    // third keeps a whole signature and IHDR, 33 bytes, and breaks off in the next chunk, so it
    // passes the size check and fails in the loader.
    for (std::string const bad : {std::string("GIF89a"), std::string(), foreign_png(true).substr(0, 40)}) {
        auto decoded = preview::decode(bad);
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().starts_with("snapshot PNG: ")) << decoded.error();
    }

    // A header that claims more than the decoding limit is refused before any pixel is read.
    auto huge = foreign_png(false);
    // Width is at bytes 16 to 19 and height at 20 to 23, highest byte first, so 0x40 in the third
    // byte means 0x4000 = 16384. The header's checksum no longer matches, but the size check comes
    // before the loader, and its message is the one expected.
    for (int i = 0; i < 4; ++i) {
        huge[16 + i] = char(i == 2 ? 0x40 : 0); // width 16384
        huge[20 + i] = char(i == 2 ? 0x40 : 0); // height 16384
    }
    auto refused = preview::decode(huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "snapshot PNG: the image is larger than the 64 MiB decoding limit");
}

TEST(PreviewImageTest, CapturesTravelWithTheirFourKeys)
{
    // media_type is left out on purpose: the expected "image/png" has to come from the default in
    // Capture, which encode relies on as well.
    preview::Capture capture {.base64 = "QUJD", .width = 3, .height = 2};
    EXPECT_EQ(nlohmann::json(capture),
        (nlohmann::json {{"media_type", "image/png"}, {"base64", "QUJD"}, {"width", 3}, {"height", 2}}));
}

}
