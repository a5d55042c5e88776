/*
 * Paints pictures with DemoPainter and judges them by their pixels. The helpers turn PNG bytes
 * back into plain RGB through decode, then compare two pictures either place by place
 * (differing_share) or by their overall colours (palette_distance). The tests use these to check
 * size limits, file weight, repeatability, and that the prompt moves the shapes while model and
 * step count set the colours. The last test attaches the painter to a FakeImageService and asks
 * for pictures over HTTP, up to the point where the oldest one is dropped.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devstack/DemoPainter.h"
#include "devstack/FakeImageService.h"

namespace {

using devstack::DemoPainter;
using devstack::FakeImageService;

// After a full decode, rgb holds width * height * 3 bytes, row after row, without padding or
// filter bytes. It stays empty when decode gives up on a broken chunk.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads four bytes, highest first, as PNG stores its numbers: 00 00 04 00 gives 1024. Each char
// goes through uint8_t first, because a signed char of 0x80 or more would otherwise spread its
// sign bit over the higher bytes. The caller makes sure that at + 4 lies within the string.
std::uint32_t be32(const std::string& s, size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// PNG's fourth row filter: picks whichever of left (a), above (b) and above-left (c) is nearest to
// a + b - c. For 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is
// 20. The order on ties, a before b before c, is part of the format, so the comparisons must stay
// <=.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A strict reader of 8-bit RGB PNG files: every chunk's CRC, IHDR first,
// IEND last, all five row filters.
Decoded decode(const std::string& png) {
    // The checks in this function are EXPECT and ADD_FAILURE, since the ASSERT macros need a
    // function that returns void. A failed EXPECT is recorded and decoding goes on.
    Decoded d;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string idat;
    bool seen_end = false;
    for (size_t at = 8; at < png.size();) {
        // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so even an empty
        // one takes 12 bytes. This check must come before be32 and substr read the header.
        if (at + 12 > png.size()) {
            ADD_FAILURE() << "truncated chunk";
            return d;
        }
        const std::uint32_t len = be32(png, at);
        const std::string type = png.substr(at + 4, 4);
        if (at + 12 + len > png.size()) {
            ADD_FAILURE() << "chunk runs past the end";
            return d;
        }
        const std::uint32_t crc = be32(png, at + 8 + len);
        // The CRC covers the type and the data but not the length field, hence the start at at + 4
        // and the len + 4 bytes.
        EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), len + 4)) << type;
        if (at == 8) {
            EXPECT_EQ(type, "IHDR");
            EXPECT_EQ(len, 13u);
            d.width = static_cast<int>(be32(png, at + 8));
            d.height = static_cast<int>(be32(png, at + 12));
            EXPECT_EQ(png[at + 16], 8);  // bit depth
            EXPECT_EQ(png[at + 17], 2);  // RGB
        }
        // The image data may be split over several IDAT chunks. Together they form one zlib
        // stream, so they are joined before unpacking.
        if (type == "IDAT") idat += png.substr(at + 8, len);
        // True only when IEND is also the last thing in the file; bytes after it make the check
        // below fail.
        if (type == "IEND") seen_end = at + 12 + len == png.size();
        at += 12 + len;
    }
    EXPECT_TRUE(seen_end);
    const size_t stride = static_cast<size_t>(d.width) * 3;
    // Each row is stored with one filter byte in front. A 1024 x 720 picture has a stride of 3072
    // and unpacks to 3073 * 720 = 2212560 bytes.
    std::vector<std::uint8_t> raw((stride + 1) * d.height);
    // uncompress takes the buffer's capacity here and replaces it with the number of bytes
    // written, so the later comparison catches a stream that is too short.
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
              Z_OK);
    EXPECT_EQ(raw_len, raw.size());
    d.rgb.resize(stride * d.height);
    for (int y = 0; y < d.height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &d.rgb[y * stride];
        const std::uint8_t* up = y > 0 ? &d.rgb[(y - 1) * stride] : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            // The neighbours are taken from rows already decoded, three bytes back for the same
            // channel of the pixel to the left. Neighbours outside the picture count as 0, as in
            // the first row and the first pixel of a row.
            const int a = i >= 3 ? out[i - 3] : 0, b = up ? up[i] : 0, c = (up && i >= 3) ? up[i - 3] : 0;
            const int pred = filter == 0   ? 0
                             : filter == 1 ? a
                             : filter == 2 ? b
                             : filter == 3 ? (a + b) / 2
                                           : paeth(a, b, c);
            EXPECT_LE(filter, 4);
            // Filter sums wrap at 256: a stored 250 with a prediction of 10 gives 4.
            out[i] = static_cast<std::uint8_t>(in[i] + pred);
        }
    }
    return d;
}

// Share of pixels that differ noticeably between two pictures of one size.
double differing_share(const Decoded& a, const Decoded& b) {
    // A pixel counts when its three channel differences add up to more than 48, so 16 + 16 + 16
    // does not count and 17 + 16 + 16 does. Both pictures must have the same size and at least one
    // pixel.
    size_t differ = 0;
    for (size_t i = 0; i + 2 < a.rgb.size(); i += 3)
        if (std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) +
                std::abs(a.rgb[i + 2] - b.rgb[i + 2]) >
            48)
            ++differ;
    return static_cast<double>(differ) / (a.rgb.size() / 3);
}

// A coarse colour histogram (4 levels per channel), as shares.
std::vector<double> palette(const Decoded& d) {
    // Each channel falls into one of 4 levels, and the three levels form an index from 0 to 63.
    // The colour (200, 100, 10) has levels 3, 1 and 0 and lands in 3 * 16 + 1 * 4 + 0 = 52.
    std::vector<double> h(64, 0);
    for (size_t i = 0; i + 2 < d.rgb.size(); i += 3)
        h[(d.rgb[i] / 64) * 16 + (d.rgb[i + 1] / 64) * 4 + d.rgb[i + 2] / 64] += 1;
    for (double& v : h) v /= d.rgb.size() / 3;
    return h;
}

double palette_distance(const Decoded& a, const Decoded& b) {  // 0: same colours .. 2: none shared
    const auto pa = palette(a), pb = palette(b);
    double s = 0;
    // A pixel that changes bins counts twice, once where it is missing and once where it is added.
    // A distance of 0.5 therefore means that a quarter of the picture changed its coarse colour.
    for (size_t i = 0; i < pa.size(); ++i) s += std::fabs(pa[i] - pb[i]);
    return s;
}

// The model of each of the app's sixteen styles, with its step count.
const std::vector<std::pair<std::string, int>> kStyles = {{"dreamlike-diffusion", 24},
                                                          {"dreamshaper-v8", 25},
                                                          {"redream", 24},
                                                          {"anything-v5", 26},
                                                          {"realistic-vision-v51", 28},
                                                          {"dark-appfactory", 25},
                                                          {"protovision-xl", 24},
                                                          {"dreamlike-diffusion", 28},
                                                          {"perfect-world-v6", 30},
                                                          {"colorfulsurrealismai", 28},
                                                          {"absolutereality-v181", 24},
                                                          {"chilloutmix", 26},
                                                          {"manga", 24},
                                                          {"realismstableyogixl", 30},
                                                          {"perfect-world-v6", 28},
                                                          {"drood-ghostmix", 32}};

TEST(DemoPainter, PaintsAValidPngOfTheRequestedSizeWithinBounds) {
    const Decoded d = decode(DemoPainter::paint("A fox leaps over a burning bridge", "manga", 1024, 720, 24));
    EXPECT_EQ(d.width, 1024);
    EXPECT_EQ(d.height, 720);
    EXPECT_EQ(d.rgb.size(), 1024u * 720u * 3u);

    // Sides out of range are brought to the nearest limit, and an unknown model with 0 steps must
    // still give a readable picture.
    const Decoded clamped = decode(DemoPainter::paint("x", "unknown-model", 100000, 1, 0));
    EXPECT_EQ(clamped.width, DemoPainter::kMaxSide);
    EXPECT_EQ(clamped.height, DemoPainter::kMinSide);
}

TEST(DemoPainter, PhotosWeighWhatRealRenderingsDoAndKeepTheScene) {
    const std::string prompt = "A fox leaps over a burning bridge";
    // Takes the styles at 0, 5, 10 and 15.
    for (size_t i = 0; i < kStyles.size(); i += 5) {  // dark, light and busy scenes
        const auto& [model, steps] = kStyles[i];
        const std::string png = DemoPainter::paint(prompt, model, 1024, 720, steps, DemoPainter::Kind::Photo);
        // The raw pixels come to 2211840 bytes, so the lower bound rules out a picture that
        // compresses well, as flat drawings do.
        EXPECT_GE(png.size(), 1'000'000u) << model;
        EXPECT_LE(png.size(), 2'000'000u) << model;
        const Decoded photo = decode(png);
        ASSERT_EQ(photo.width, 1024);
        ASSERT_EQ(photo.height, 720);
        // The noise sits on the drawing: the palette stays the style's.
        const Decoded drawing = decode(DemoPainter::paint(prompt, model, 1024, 720, steps));
        EXPECT_LT(palette_distance(photo, drawing), 0.5) << model;
        EXPECT_EQ(png, DemoPainter::paint(prompt, model, 1024, 720, steps, DemoPainter::Kind::Photo)) << model;
    }
}

TEST(DemoPainter, PromptsChangeTheShapesAndStylesChangeThePalette) {
    const std::string prompt = "A lone figure walks through neon rain, coat whipping in the wind";
    std::vector<Decoded> styles;
    for (const auto& [model, steps] : kStyles)
        styles.push_back(decode(DemoPainter::paint(prompt, model, 256, 180, steps)));
    // Compares all 120 pairs of the sixteen styles. Two models occur twice in the table with
    // different step counts, so the step count has to change the palette as well as the model
    // name.
    for (size_t i = 0; i < styles.size(); ++i)
        for (size_t j = i + 1; j < styles.size(); ++j)
            EXPECT_GT(palette_distance(styles[i], styles[j]), 0.5)
                << kStyles[i].first << "/" << kStyles[i].second << " vs " << kStyles[j].first << "/"
                << kStyles[j].second;

    for (const auto& [model, steps] : kStyles) {
        const Decoded a = decode(DemoPainter::paint(prompt, model, 256, 180, steps));
        const Decoded b = decode(
            DemoPainter::paint("Two friends dance on a rooftop as fireworks burst", model, 256, 180, steps));
        EXPECT_GT(differing_share(a, b), 0.03) << model;
        // The same request paints the same picture.
        EXPECT_EQ(a.rgb, decode(DemoPainter::paint(prompt, model, 256, 180, steps)).rgb) << model;
    }
}

TEST(DemoPainter, AnswersValidRequestsWithItsOwnImageAddressesAndKeepsTheLatest) {
    FakeImageService service;
    service.require_key("image-key");
    DemoPainter painter{std::chrono::milliseconds(0)};
    painter.attach(service);
    service.start();
    httplib::Client client("127.0.0.1", service.port());
    // Gives a null JSON value when no response came, after recording the failure.
    auto ask = [&](const nlohmann::json& body) {
        auto r = client.Post(FakeImageService::kPath, body.dump(), "application/json");
        EXPECT_TRUE(r);
        return r ? nlohmann::json::parse(r->body) : nlohmann::json();
    };
    const nlohmann::json request = {{"key", "image-key"},
                                    {"model_id", "redream"},
                                    {"prompt", "spirals"},
                                    {"width", 320},
                                    {"height", 200}};

    // The service's own checks come first, with its error shape.
    nlohmann::json wrong = request;
    wrong["key"] = "other";
    EXPECT_EQ(ask(wrong)["status"], "error");
    nlohmann::json too_wide = request;
    too_wide["width"] = 4096;
    EXPECT_EQ(ask(too_wide)["message"], "Max Height: Width: 1024x1024.");
    // Refused requests must not leave a picture behind.
    EXPECT_EQ(painter.kept(), 0u);

    const nlohmann::json answer = ask(request);
    ASSERT_EQ(answer["status"], "success");
    const std::string url = answer["output"][0];
    const std::string prefix = service.base_url() + "/generated/";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // The client already knows host and port, so the base address is cut off and only the path
    // from /generated/ on is requested.
    auto image = client.Get(url.substr(service.base_url().size()).c_str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
    const Decoded d = decode(image->body);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 200);
    EXPECT_EQ(client.Get("/generated/99999.png")->status, 404);

    nlohmann::json small = request;
    small["width"] = 64;
    small["height"] = 64;
    // With the first picture this makes kKeep + 1. The requests are identical, yet each has to
    // take a place of its own, or the first picture would not be pushed out.
    for (size_t i = 0; i < DemoPainter::kKeep; ++i) ask(small);
    EXPECT_EQ(painter.kept(), DemoPainter::kKeep);
    EXPECT_EQ(client.Get(url.substr(service.base_url().size()).c_str())->status, 404);  // the oldest went
}

}  // namespace
