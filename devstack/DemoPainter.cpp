/*
 * Paints a picture for a prompt in plain code and serves it over HTTP as a PNG. The prompt's hash
 * seeds the dice that place the shapes, while the model id and step count select a row of the
 * style table, which fixes the scene and its palette. paint() runs background, scene, finish,
 * caption and optional noise in that order on one Canvas, then encodes it. attach() hooks this
 * into the image service: its renderer stores each PNG through keep() and answers with a URL, and
 * its route reads the PNG back through image(). Those two share a bounded store behind mutex_,
 * since requests may run on different threads.
 */
#include "devstack/DemoPainter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "devstack/Dice.h"
#include "devstack/FakeImageService.h"
#include "devstack/PngEncoder.h"

namespace devstack {
namespace {

constexpr float kPi = 3.14159265f;

// Channels run from 0 to 255 as floats, so mixing keeps fractions until a pixel is stored.
struct Rgb {
    float r, g, b;
};

// Splits 0xRRGGBB into channels: 0x0b0830 gives 11, 8, 48.
Rgb hex(std::uint32_t v) {
    return {static_cast<float>((v >> 16) & 0xff), static_cast<float>((v >> 8) & 0xff),
            static_cast<float>(v & 0xff)};
}

// Linear blend, a at t = 0 and b at t = 1. t is not clamped, so callers keep it within 0 to 1.
Rgb mix(Rgb a, Rgb b, float t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb hue(float h) {  // h in turns; full saturation
    // Dropping the whole turns lets callers pass any finite angle, negative ones included.
    h -= std::floor(h);
    const float x = h * 6;
    const auto ch = [&](float off) {
        // One trapezoid wave serves all three channels, shifted by off. At h = 0 the offsets 0, 4
        // and 2 give 255, 0, 0 (red); at h = 1/3, x is 2 and they give 0, 255, 0 (green).
        return 255.f * std::clamp(std::fabs(std::fmod(x + off, 6.f) - 3.f) - 1.f, 0.f, 1.f);
    };
    return {ch(0), ch(4), ch(2)};
}

// An RGB image of 8 bits per channel, stored row by row from the top, that starts out black. The
// shape methods clip to the image and paint through blend(), so callers may place shapes partly or
// wholly outside it. Later shapes cover earlier ones.
class Canvas {
public:
    // The cast comes first so that the product is computed in size_t and not in int.
    Canvas(int w, int h) : w(w), h(h), px(static_cast<size_t>(w) * h * 3) {}

    // Moves a pixel towards c by the share a: 100 towards 200 at 0.5 gives 150. Points outside the
    // image and a <= 0 change nothing, and a above 1 counts as 1, which keeps the result between
    // the old value and c.
    void blend(int x, int y, Rgb c, float a) {
        if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
        a = std::min(a, 1.f);
        std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<std::uint8_t>(p[0] + (c.r - p[0]) * a);
        p[1] = static_cast<std::uint8_t>(p[1] + (c.g - p[1]) * a);
        p[2] = static_cast<std::uint8_t>(p[2] + (c.b - p[2]) * a);
    }

    void gradient(Rgb top, Rgb bottom) {
        for (int y = 0; y < h; ++y) {
            // The first row gets exactly top and the last exactly bottom; max() avoids dividing by
            // zero when there is a single row.
            const Rgb c = mix(top, bottom, static_cast<float>(y) / std::max(1, h - 1));
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = static_cast<std::uint8_t>(c.r);
                p[1] = static_cast<std::uint8_t>(c.g);
                p[2] = static_cast<std::uint8_t>(c.b);
            }
        }
    }

    // A disc with a soft edge of `soft` pixels (a glow when soft is large).
    void disc(float cx, float cy, float r, Rgb c, float alpha = 1, float soft = 1.5f) {
        // Only the box around the disc and its soft edge is visited, cut to the image before the
        // loops start.
        const int x0 = static_cast<int>(cx - r - soft), x1 = static_cast<int>(cx + r + soft);
        const int y0 = static_cast<int>(cy - r - soft), y1 = static_cast<int>(cy + r + soft);
        for (int y = std::max(0, y0); y <= std::min(h - 1, y1); ++y)
            for (int x = std::max(0, x0); x <= std::min(w - 1, x1); ++x) {
                const float d = std::hypot(x - cx, y - cy);
                if (d > r + soft) continue;
                // Full alpha up to r, then a linear fall to nothing at r + soft. With r = 10 and
                // soft = 1.5, a pixel at distance 10.75 gets half of alpha. soft must be above 0,
                // as it is the divisor.
                blend(x, y, c, alpha * std::clamp((r + soft - d) / soft, 0.f, 1.f));
            }
    }

    // r is the inner radius and the thickness grows outwards; both edges are hard, unlike those of
    // disc().
    void ring(float cx, float cy, float r, float thickness, Rgb c, float alpha = 1) {
        const float outer = r + thickness;
        for (int y = std::max(0, static_cast<int>(cy - outer));
             y <= std::min(h - 1, static_cast<int>(cy + outer)); ++y)
            for (int x = std::max(0, static_cast<int>(cx - outer));
                 x <= std::min(w - 1, static_cast<int>(cx + outer)); ++x) {
                const float d = std::hypot(x - cx, y - cy);
                if (d >= r && d <= outer) blend(x, y, c, alpha);
            }
    }

    // x1 and y1 are exclusive, so rectangles that share an edge don't overlap, and one with x1 <=
    // x0 paints nothing.
    void rect(int x0, int y0, int x1, int y1, Rgb c, float alpha = 1) {
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) blend(x, y, c, alpha);
    }

    // An upward triangle: apex at (cx, top), base of half-width `half` at `bottom`.
    void triangle(float cx, float top, float bottom, float half, Rgb c, float alpha = 1) {
        for (int y = std::max(0, static_cast<int>(top)); y <= std::min(h - 1, static_cast<int>(bottom));
             ++y) {
            // The half-width grows in proportion to the distance from the apex. max() guards the
            // division for a flat triangle, and the + 1 in the next line makes up for rect()'s
            // exclusive right edge.
            const float hw = half * (y - top) / std::max(1.f, bottom - top);
            rect(static_cast<int>(cx - hw), y, static_cast<int>(cx + hw) + 1, y + 1, c, alpha);
        }
    }

    // Stamps small squares about one pixel apart along the segment. The side is 2r + 1, so width 1
    // paints 1 pixel and width 2 paints 3. Neighbouring squares overlap when r > 0, and there a
    // translucent colour builds up beyond alpha.
    void line(float x0, float y0, float x1, float y1, float width, Rgb c, float alpha = 1) {
        const float len = std::hypot(x1 - x0, y1 - y0);
        // At least one step, so that a segment shorter than a pixel doesn't divide by zero below.
        const int steps = std::max(1, static_cast<int>(len));
        const int r = std::max(0, static_cast<int>(width / 2));
        for (int i = 0; i <= steps; ++i) {
            const float t = static_cast<float>(i) / steps;
            const int x = static_cast<int>(x0 + (x1 - x0) * t), y = static_cast<int>(y0 + (y1 - y0) * t);
            for (int dy = -r; dy <= r; ++dy)
                for (int dx = -r; dx <= r; ++dx) blend(x + dx, y + dy, c, alpha);
        }
    }

    // A ridge line y(x) = base + amp * waves, filled below; `jag` sharpens it.
    void hills(float base, float amp, Dice& dice, Rgb c, float jag = 0) {
        // Radians per pixel: the slow wave fits 1.5 to 4 periods into the image width, the fast
        // one 5 to 11. Exactly four numbers are drawn from dice per call, so a copy of dice taken
        // beforehand reproduces the same ridge.
        const float f1 = dice.range(1.5f, 4.f) / w * 2 * kPi, f2 = dice.range(5.f, 11.f) / w * 2 * kPi;
        const float p1 = dice.range(0, 2 * kPi), p2 = dice.range(0, 2 * kPi);
        for (int x = 0; x < w; ++x) {
            // The weights add up to 1, so without jag the ridge stays within amp of base.
            float v = 0.65f * std::sin(x * f1 + p1) + 0.35f * std::sin(x * f2 + p2);
            // Adds a triangle wave with a period of 40 pixels (40 * 0.05 = 2) that swings by half
            // of jag either way, which gives the ridge sharp peaks.
            if (jag > 0) v += jag * (std::fabs(std::fmod(x * 0.05f + p1, 2.f) - 1.f) - 0.5f);
            // y grows downwards, so subtracting makes a positive wave a peak.
            const int top = static_cast<int>(base - amp * v);
            for (int y = std::max(0, top); y < h; ++y) blend(x, y, c, 1);
        }
    }

    template <typename F>
    void each(F&& f) {  // f(x, y, pixel)
        // Visits pixels left to right and top to bottom. The noise functions take their random
        // numbers in this order, so changing it would change their pictures.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f(x, y, &px[(static_cast<size_t>(y) * w + x) * 3]);
    }

    int w, h;
    // Holds w * h * 3 bytes; pixel (x, y) starts at (y * w + x) * 3.
    std::vector<std::uint8_t> px;
};

// --- finishing touches ---

void vignette(Canvas& c, float strength) {
    // norm scales the squared distance to 0 in the centre and 1 in the top left corner, where the
    // brightness factor becomes 1 - strength.
    const float cx = c.w / 2.f, cy = c.h / 2.f, norm = 1.f / (cx * cx + cy * cy);
    c.each([&](int x, int y, std::uint8_t* p) {
        const float k = 1.f - strength * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) * norm;
        // With a strength of 1.2 the factor falls to -0.2 in the corner, so max() holds it at
        // black. It never exceeds 1, so no upper bound is needed.
        for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::max(0.f, p[i] * k));
    });
}

void sepia(Canvas& c) {
    c.each([](int, int, std::uint8_t* p) {
        // Copied first because each output channel needs all three inputs and p is overwritten
        // along the way.
        const float r = p[0], g = p[1], b = p[2];
        // The red and green weights add up to more than 1, hence the cap: white gives 255, 255,
        // 238.
        p[0] = static_cast<std::uint8_t>(std::min(255.f, 0.393f * r + 0.769f * g + 0.189f * b));
        p[1] = static_cast<std::uint8_t>(std::min(255.f, 0.349f * r + 0.686f * g + 0.168f * b));
        p[2] = static_cast<std::uint8_t>(std::min(255.f, 0.272f * r + 0.534f * g + 0.131f * b));
    });
}

// Adds one random offset to all three channels of a pixel, so the brightness flickers but no
// coloured specks appear.
void grain(Canvas& c, std::uint32_t seed, int amount) {
    // The shift and xor steps below would stay at zero for ever if they started there; setting the
    // low bit rules that out.
    std::uint32_t s = seed | 1u;
    c.each([&](int, int, std::uint8_t* p) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // An amount of 5 takes the remainder by 11, 0 to 10, and shifts it to -5 to 5. The cast to
        // int must come before the subtraction, which would wrap in unsigned arithmetic.
        const int n = static_cast<int>(s % (2 * amount + 1)) - amount;
        for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::clamp(p[i] + n, 0, 255));
    });
}

// Independent noise in every channel of every pixel, as a camera sensor or a
// diffusion model leaves it: what keeps real renderings from compressing.
void sensor_noise(Canvas& c, std::uint64_t seed, int amount) {
    // The noise has dice of its own, so it takes nothing from the sequence that places the shapes.
    Dice dice(seed);
    std::uint64_t bits = 0;
    int left = 0;
    c.each([&](int, int, std::uint8_t* p) {
        for (int i = 0; i < 3; ++i) {
            // One draw is split into eight bytes and feeds eight channels, which saves seven of
            // eight calls. The bytes run on across pixel borders, since eight is not a multiple of
            // three.
            if (left == 0) {
                bits = dice.next();
                left = 8;
            }
            // For an amount of 18 the byte is reduced by 37 and shifted to -18 to 18. 2 * amount +
            // 1 must stay within 256, or the largest offsets would never come up.
            const int n = static_cast<int>((bits & 0xff) % (2 * amount + 1)) - amount;
            bits >>= 8;
            --left;
            p[i] = static_cast<std::uint8_t>(std::clamp(p[i] + n, 0, 255));
        }
    });
}

void posterize(Canvas& c, int levels) {
    // levels counts the values left per channel and must be at least 2. With 4 the step is 85 and
    // the values are 0, 85, 170 and 255, so 100 becomes 85.
    const float step = 255.f / (levels - 1);
    c.each([&](int, int, std::uint8_t* p) {
        for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::round(p[i] / step) * step);
    });
}

// Comic print: ink dots whose size follows the darkness of each cell.
void halftone(Canvas& c, int cell) {
    // Brightness is measured on this snapshot while the dots go onto c.
    Canvas copy = c;
    for (int cy = 0; cy < c.h; cy += cell)
        for (int cx = 0; cx < c.w; cx += cell) {
            float lum = 0;
            // Cells at the right and bottom edge may be cut short, so the pixels are counted
            // instead of assuming cell * cell.
            int n = 0;
            for (int y = cy; y < std::min(c.h, cy + cell); ++y)
                for (int x = cx; x < std::min(c.w, cx + cell); ++x) {
                    const std::uint8_t* p = &copy.px[(static_cast<size_t>(y) * c.w + x) * 3];
                    lum += 0.3f * p[0] + 0.59f * p[1] + 0.11f * p[2];
                    ++n;
                }
            // Now the cell's mean brightness, from 0 for black to 1 for white.
            lum /= std::max(1, n) * 255.f;
            // For a cell of 10, black gives a radius of 7, which nearly reaches the corners, mid
            // grey gives 3.5, and white gives 0 and thus no dot.
            const float r = (1.f - lum) * cell * 0.7f;
            for (int y = cy; y < std::min(c.h, cy + cell); ++y)
                for (int x = cx; x < std::min(c.w, cx + cell); ++x) {
                    const float d = std::hypot(x - (cx + cell / 2.f), y - (cy + cell / 2.f));
                    if (d < r) c.blend(x, y, {20, 20, 30}, 0.55f);
                }
        }
}

// --- a tiny 5×7 font for the caption ---

const std::uint8_t* glyph(char ch) {
    // A glyph is seven rows from top to bottom, each with five pixels in its low bits. text()
    // reads 0x10 as the leftmost pixel.
    static const std::uint8_t kLetters[26][7] = {
        {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
        {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C},
        {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
        {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
        {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
        {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
        {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
        {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
        {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
        {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
        {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
        {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
        {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
    };
    static const std::uint8_t kDigits[10][7] = {
        {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
        {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
        {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
        {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
        {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
    };
    static const std::uint8_t kDot[7] = {0, 0, 0, 0, 0, 0x0C, 0x0C};
    static const std::uint8_t kComma[7] = {0, 0, 0, 0, 0x0C, 0x04, 0x08};
    static const std::uint8_t kDash[7] = {0, 0, 0, 0x1F, 0, 0, 0};
    static const std::uint8_t kQuote[7] = {0x0C, 0x04, 0x08, 0, 0, 0, 0};
    // The character functions below are undefined for negative values, which a plain char can hold
    // for bytes above 127.
    const unsigned char u = static_cast<unsigned char>(ch);
    // Lower case shares the shapes of upper case, as there is one table for both.
    if (std::isalpha(u)) return kLetters[std::toupper(u) - 'A'];
    if (std::isdigit(u)) return kDigits[u - '0'];
    switch (ch) {
        case '.':
            return kDot;
        case ',':
            return kComma;
        case '-':
            return kDash;
        case '\'':
            return kQuote;
        default:
            // Having no glyph is a normal answer, the space included: text() leaves a gap there
            // and caption() drops the character.
            return nullptr;
    }
}

// (x, y) is the top left corner of the first character, and every font pixel becomes a square of
// scale * scale.
void text(Canvas& c, int x, int y, int scale, const std::string& s, Rgb color) {
    for (char ch : s) {
        if (const std::uint8_t* g = glyph(ch))
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g[row] & (0x10 >> col))
                        c.rect(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale,
                               color);
        // Five columns and one of spacing. This also runs for characters without a glyph, which is
        // how a space gets its width.
        x += 6 * scale;
    }
}

// The first words of the prompt that fit on one line of the caption (ASCII only).
std::string caption(const std::string& prompt, size_t max_chars) {
    std::string out, word;
    // Moves the pending word into out and returns true when it doesn't fit, counting the space
    // before it. With max_chars = 8, "red fox runs" gives "RED FOX" (7), as RUNS would bring it to
    // 12.
    auto flush = [&] {
        if (word.empty()) return false;
        if (out.size() + word.size() + (out.empty() ? 0 : 1) > max_chars) return true;
        out += (out.empty() ? "" : " ") + word;
        word.clear();
        return false;
    };
    for (char ch : prompt) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // Only white space ends a word. Other characters without a glyph vanish inside it, so
        // "a(b" becomes "AB".
        if (std::isspace(u)) {
            if (flush()) break;
        } else if (u < 0x80 && glyph(ch)) {
            word += static_cast<char>(std::toupper(u));
        }
    }
    // Adds the last word, which has no space after it. If the loop stopped on a word that didn't
    // fit, out is unchanged and the word is refused again. A first word that is too long leaves
    // the caption empty.
    flush();
    return out;
}

// --- the sixteen styles ---

enum class Scene {
    Cosmos,
    Cartoon,
    Psychedelic,
    Anime,
    Realistic,
    Rain,
    Sunburst,
    Bokeh,
    Castle,
    Checker,
    Minimal,
    Vintage,
    Comic,
    Outdoor,
    Hearts,
    Nightmare
};

// One look: the model and step count it answers to, the scene to draw and its palette.
struct Style {
    const char* model_id;
    int steps;  // 0: any
    Scene scene;
    // Colours as 0xRRGGBB. top and bottom span the background gradient; what a, b and c colour
    // depends on the scene.
    std::uint32_t top, bottom, a, b, c;
};

// Two pairs of styles share a model; their step counts tell them apart.
const Style kStyles[] = {
    {"dreamlike-diffusion", 24, Scene::Cosmos, 0x0b0830, 0x3a1c6e, 0xf5d76e, 0x7fdbff, 0xff6fb5},
    {"dreamshaper-v8", 0, Scene::Cartoon, 0x4fc3f7, 0xe1f5fe, 0x43a047, 0xffeb3b, 0xff7043},
    {"redream", 0, Scene::Psychedelic, 0x000000, 0x000000, 0xffffff, 0x000000, 0xffffff},
    {"anything-v5", 0, Scene::Anime, 0xffb3c7, 0xfff0d9, 0x7e57c2, 0xff80ab, 0x4a3b78},
    {"realistic-vision-v51", 0, Scene::Realistic, 0x8fb8de, 0xdfe8ef, 0x55687a, 0x3c4a57, 0x2a3138},
    {"dark-appfactory", 0, Scene::Rain, 0x2b3340, 0x4a5566, 0x9aa6b5, 0x1b2027, 0x6b7788},
    {"protovision-xl", 0, Scene::Sunburst, 0xffd54f, 0xff8a3d, 0xfff59d, 0xe91e63, 0x00bcd4},
    {"dreamlike-diffusion", 28, Scene::Bokeh, 0xd9c8f5, 0xfbe4f1, 0xffffff, 0xb39ddb, 0xf8bbd0},
    {"perfect-world-v6", 30, Scene::Castle, 0x0d3b4f, 0x1f7a7a, 0xf0c75e, 0x0a2530, 0xe8f1f2},
    {"colorfulsurrealismai", 0, Scene::Checker, 0xff9e80, 0x80d8ff, 0xfafafa, 0x212121, 0xffd740},
    {"absolutereality-v181", 0, Scene::Minimal, 0xecd5a8, 0xe6cc9a, 0xd1495b, 0x2e4057, 0x3a7d6e},
    {"chilloutmix", 0, Scene::Vintage, 0xc9a66b, 0x8a6a3f, 0xf1e3c6, 0x5a4025, 0xa67c52},
    {"manga", 0, Scene::Comic, 0xffffff, 0xfff3b0, 0xe63946, 0x1d3557, 0x111111},
    {"realismstableyogixl", 0, Scene::Outdoor, 0x6ec6ff, 0xc8ecff, 0x2e7d32, 0x1b5e20, 0x4fc3f7},
    {"perfect-world-v6", 28, Scene::Hearts, 0xff8fab, 0xffc2d1, 0xd81b60, 0xffffff, 0xad1457},
    {"drood-ghostmix", 0, Scene::Nightmare, 0x050505, 0x2a0508, 0x8b0000, 0xd4d4aa, 0x3d0a0a},
};

// Noise of ±kPhotoNoise per channel: a 1024×720 photo-like PNG weighs 1–2 MB.
constexpr int kPhotoNoise = 18;

// An exact match of model and step count wins, then the first row of that model, so row order
// matters. "dreamlike-diffusion" gives Bokeh for 28 steps, but Cosmos for 24 and for any other
// count. The result refers to the static table and stays valid.
const Style& style_for(const std::string& model_id, int steps) {
    const Style* any = nullptr;
    for (const Style& s : kStyles)
        if (model_id == s.model_id) {
            if (s.steps == steps) return s;
            if (!any) any = &s;
        }
    if (any) return *any;
    // An unknown model gets a row picked by its hash, so the same id keeps the same look.
    return kStyles[Dice::hash(model_id) % (sizeof kStyles / sizeof kStyles[0])];
}

// Paints the background, the scene and then the scene's finish. Every random choice comes from d
// in sequence, so adding, removing or moving a draw changes whatever is drawn after it.
void draw_scene(Canvas& cv, const Style& st, Dice& d) {
    // Positions are shares of W and H, and most sizes are shares of the shorter side S, so a scene
    // keeps its proportions in other formats.
    const float W = static_cast<float>(cv.w), H = static_cast<float>(cv.h), S = std::min(W, H);
    const Rgb A = hex(st.a), B = hex(st.b), C = hex(st.c);
    cv.gradient(hex(st.top), hex(st.bottom));
    switch (st.scene) {
        case Scene::Cosmos: {
            for (int i = 0; i < 220; ++i)
                cv.disc(d.range(0, W), d.range(0, H), d.range(0.4f, 1.8f), {255, 255, 255}, d.range(0.3f, 1));
            const int orbs = 2 + d.pick(4);
            for (int i = 0; i < orbs; ++i) {
                const float x = d.range(0.1f, 0.9f) * W, y = d.range(0.15f, 0.85f) * H,
                            r = d.range(0.05f, 0.16f) * S;
                const Rgb col = i % 3 == 0 ? A : i % 3 == 1 ? B : C;
                // The halo: a quarter opaque up to 1.8 r and fading out at 3.3 r. The orb itself
                // goes on top.
                cv.disc(x, y, r * 1.8f, col, 0.25f, r * 1.5f);
                cv.disc(x, y, r, col, 0.9f);
                if (d.pick(2)) cv.ring(x, y, r * 1.35f, 3, col, 0.6f);
            }
            break;
        }
        case Scene::Cartoon: {
            const float sx = d.range(0.1f, 0.9f) * W, sy = d.range(0.1f, 0.3f) * H;
            // The outline is a dark disc 6 pixels larger, so it has to be painted before the
            // coloured one.
            cv.disc(sx, sy, 0.09f * S + 6, {30, 30, 30});
            cv.disc(sx, sy, 0.09f * S, B);
            // The bound is rolled anew at each test, here and in similar loops below. That uses up
            // one draw per test, so moving it out of the loop would change the rest of the
            // picture.
            for (int i = 0; i < 3 + d.pick(3); ++i) {  // clouds
                const float x = d.range(0, W), y = d.range(0.08f, 0.4f) * H, r = d.range(0.03f, 0.06f) * S;
                for (int k = 0; k < 3; ++k)
                    cv.disc(x + k * r, y - (k == 1 ? r * 0.5f : 0), r, {255, 255, 255});
            }
            Dice same = d;  // the outline and the hill share one ridge
            cv.hills(0.72f * H, 0.08f * H, d, {30, 30, 30});
            // The same ridge 6 pixels lower, which leaves a dark strip of that height showing as
            // the outline.
            cv.hills(0.72f * H + 6, 0.08f * H, same, A);
            for (int i = 0; i < 2 + d.pick(3); ++i) {
                const float x = d.range(0.1f, 0.9f) * W, y = d.range(0.75f, 0.9f) * H;
                cv.disc(x, y, 0.035f * S + 5, {30, 30, 30});
                cv.disc(x, y, 0.035f * S, C);
            }
            break;
        }
        case Scene::Psychedelic: {
            // f sets the width of the colour bands: the hue comes round every 2π / f pixels, about
            // 314 for 0.02 and 126 for 0.05.
            const float cx = d.range(0.3f, 0.7f) * W, cy = d.range(0.3f, 0.7f) * H, f = d.range(0.02f, 0.05f),
                        petals = static_cast<float>(3 + d.pick(6)), shift = d.unit();
            // Overwrites every pixel, so nothing of the gradient remains in this scene.
            cv.each([&](int x, int y, std::uint8_t* p) {
                const float dx = x - cx, dy = y - cy, r = std::sqrt(dx * dx + dy * dy);
                // petals is a whole number, so the sine has the same value on both sides of the
                // jump that atan2 makes from π to -π, and no seam shows.
                const Rgb c = hue(shift + r * f / (2 * kPi) +
                                  0.15f * std::sin(petals * std::atan2(dy, dx) + r * 0.02f));
                p[0] = static_cast<std::uint8_t>(c.r);
                p[1] = static_cast<std::uint8_t>(c.g);
                p[2] = static_cast<std::uint8_t>(c.b);
            });
            for (int i = 0; i < 3 + d.pick(4); ++i)
                cv.ring(d.range(0, W), d.range(0, H), d.range(0.05f, 0.2f) * S, 6, {0, 0, 0}, 0.5f);
            break;
        }
        case Scene::Anime: {
            const float sx = d.range(0.25f, 0.75f) * W, sy = 0.52f * H, sr = d.range(0.16f, 0.24f) * S;
            cv.disc(sx, sy, sr, {255, 214, 102});
            // Stripes in the gradient's lower colour cut the sun from its centre downwards; they
            // grow from 3 to 7 pixels in thickness.
            for (int i = 0; i < 5; ++i)
                cv.rect(0, static_cast<int>(sy + i * sr * 0.16f), cv.w,
                        static_cast<int>(sy + i * sr * 0.16f + 3 + i), hex(st.bottom));
            // Ridges are opaque down to the bottom edge, so they must be painted from far to near.
            cv.hills(0.68f * H, 0.06f * H, d, B);
            cv.hills(0.8f * H, 0.05f * H, d, A);
            for (int i = 0; i < 40; ++i)
                cv.disc(d.range(0, W), d.range(0, 0.6f * H), 2.5f, {255, 255, 255}, 0.8f);
            cv.hills(0.92f * H, 0.03f * H, d, C);
            break;
        }
        case Scene::Realistic: {
            cv.disc(d.range(0.1f, 0.9f) * W, d.range(0.1f, 0.35f) * H, 0.05f * S, {255, 250, 235}, 0.9f,
                    0.05f * S);
            const float haze[] = {0.55f, 0.65f, 0.76f, 0.88f};
            // From far to near the ridges sit lower, get flatter (0.12 down to 0.06 of H) and take
            // more of their own colour: 0.4, 0.6, 0.8 and finally 1. The far ones thus fade into
            // the background colour like haze.
            for (int i = 0; i < 4; ++i)
                cv.hills(haze[i] * H, (0.12f - i * 0.02f) * H, d,
                         mix(hex(st.bottom),
                             i < 2    ? A
                             : i == 2 ? B
                                      : C,
                             0.4f + i * 0.2f),
                         0.1f);
            break;
        }
        case Scene::Rain: {
            cv.hills(0.85f * H, 0.02f * H, d, B);
            const float fx = d.range(0.2f, 0.8f) * W;
            cv.disc(fx, 0.66f * H, 0.025f * S, B);
            cv.rect(static_cast<int>(fx - 0.02f * S), static_cast<int>(0.69f * H),
                    static_cast<int>(fx + 0.02f * S), static_cast<int>(0.86f * H), B);
            cv.disc(fx + 0.02f * S, 0.6f * H, 0.07f * S, C, 0.9f);  // umbrella
            // Covers the lower half of the disc with the background's bottom colour, which leaves
            // a dome.
            cv.rect(static_cast<int>(fx - 0.06f * S), static_cast<int>(0.6f * H),
                    static_cast<int>(fx + 0.1f * S), static_cast<int>(0.68f * H), hex(st.bottom));
            // Rolled once for all streaks, so that the rain falls in parallel.
            const float slant = d.range(-0.3f, 0.3f);
            for (int i = 0; i < 260; ++i) {
                const float x = d.range(0, W), y = d.range(0, H), len = d.range(12, 30);
                cv.line(x, y, x + slant * len, y + len, 1, A, 0.35f);
            }
            break;
        }
        case Scene::Sunburst: {
            const float cx = d.range(0.3f, 0.7f) * W, cy = d.range(0.3f, 0.6f) * H,
                        n = static_cast<float>(10 + d.pick(14));
            cv.each([&](int x, int y, std::uint8_t* p) {
                const float a = std::atan2(static_cast<float>(y) - cy, static_cast<float>(x) - cx);
                if (std::fmod(a / (2 * kPi) * n + 10.f, 1.f) < 0.5f)
                    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(p[i] + (255 - p[i]) * 0.35f);
            });
            cv.disc(cx, cy, 0.14f * S, A);
            // A faint white layer that reaches out to 0.22 S and lightens both the disc and a rim
            // around it.
            cv.disc(cx, cy, 0.14f * S, {255, 255, 255}, 0.3f, 0.08f * S);
            for (int i = 0; i < 90; ++i)
                cv.disc(d.range(0, W), d.range(0, H), d.range(3, 9), d.pick(2) ? B : C, 0.9f);
            break;
        }
        case Scene::Bokeh: {
            for (int i = 0; i < 28 + d.pick(20); ++i) {
                // The discs are translucent, so colours add up where they overlap, and the edge
                // fades over 0.4 of the radius.
                const float r = d.range(0.03f, 0.14f) * S;
                cv.disc(d.range(0, W), d.range(0, H), r,
                        i % 3 == 0   ? A
                        : i % 3 == 1 ? B
                                     : C,
                        d.range(0.2f, 0.5f), r * 0.4f);
            }
            break;
        }
        case Scene::Castle: {
            cv.disc(d.range(0.6f, 0.9f) * W, d.range(0.12f, 0.3f) * H, 0.08f * S, C, 0.95f);
            cv.disc(d.range(0.6f, 0.9f) * W, 0.2f * H, 0.2f * S, C, 0.12f, 0.15f * S);
            cv.hills(0.75f * H, 0.07f * H, d, B);
            const float cx = d.range(0.25f, 0.6f) * W, base = 0.72f * H;
            const int towers = 3 + d.pick(3);
            for (int i = 0; i < towers; ++i) {
                // Towers stand 0.07 S apart: three of them sit at -1.5, -0.5 and 0.5 steps from
                // cx. Heights vary, but all share one base.
                const float x = cx + (i - towers / 2.f) * 0.07f * S, top = base - d.range(0.18f, 0.36f) * H;
                cv.rect(static_cast<int>(x - 0.025f * S), static_cast<int>(top),
                        static_cast<int>(x + 0.025f * S), static_cast<int>(base + 10), B);
                // The roof is wider than the tower, 0.035 S against 0.025 S either side, so it
                // overhangs.
                cv.triangle(x, top - 0.08f * S, top, 0.035f * S, B);
                cv.rect(static_cast<int>(x - 4), static_cast<int>(top + 0.05f * S), static_cast<int>(x + 4),
                        static_cast<int>(top + 0.05f * S + 12), A);
            }
            for (int i = 0; i < 60; ++i) cv.disc(d.range(0, W), d.range(0.5f, 1.f) * H, 2, A, 0.7f, 3);
            break;
        }
        case Scene::Checker: {
            const float horizon = d.range(0.45f, 0.6f) * H, k = d.range(0.5f, 1.2f);
            cv.each([&](int x, int y, std::uint8_t* p) {
                // Keeps the sky as it is and also keeps the divisor below above zero.
                if (y <= horizon) return;
                // Perspective: depth z is the inverse of the distance below the horizon, 4 at 100
                // rows and 40 at 10 rows. u is the sideways position at that depth, so tiles
                // narrow towards the horizon.
                const float z = 400.f / (y - horizon), u = (x - W / 2) * z / 400.f;
                const bool dark =
                    (static_cast<int>(std::floor(u * k * 4)) + static_cast<int>(std::floor(z * k * 0.5f))) &
                    1;
                const Rgb c = dark ? Rgb{33, 33, 33} : Rgb{250, 250, 250};
                p[0] = static_cast<std::uint8_t>(c.r);
                p[1] = static_cast<std::uint8_t>(c.g);
                p[2] = static_cast<std::uint8_t>(c.b);
            });
            for (int i = 0; i < 2 + d.pick(4); ++i) {
                const float x = d.range(0.1f, 0.9f) * W, y = d.range(0.12f, 0.45f) * H,
                            r = d.range(0.04f, 0.11f) * S;
                // Shadow, ball and highlight, in this order. The shadow lies halfway down the
                // floor whatever the ball's height.
                cv.disc(x, horizon + (H - horizon) * 0.5f, r * 0.9f, {0, 0, 0}, 0.25f, r * 0.4f);
                cv.disc(x, y, r, i % 2 ? C : hex(0x7c4dff));
                cv.disc(x - r * 0.35f, y - r * 0.35f, r * 0.3f, {255, 255, 255}, 0.6f, r * 0.25f);
            }
            break;
        }
        case Scene::Minimal: {
            const int kind = d.pick(3);
            // Place and size are rolled before the shape is chosen, so all three shapes use up the
            // same number of draws.
            const float x = d.range(0.25f, 0.75f) * W, y = d.range(0.3f, 0.7f) * H,
                        r = d.range(0.12f, 0.22f) * S;
            if (kind == 0) cv.disc(x, y, r, A);
            if (kind == 1)
                cv.rect(static_cast<int>(x - r), static_cast<int>(y - r), static_cast<int>(x + r),
                        static_cast<int>(y + r), B);
            if (kind == 2) cv.triangle(x, y - r, y + r, r, C);
            cv.rect(0, static_cast<int>(0.82f * H), cv.w, static_cast<int>(0.82f * H) + 3, B, 0.8f);
            if (d.pick(2)) cv.disc(d.range(0.1f, 0.9f) * W, d.range(0.1f, 0.3f) * H, 0.03f * S, C);
            break;
        }
        case Scene::Vintage: {
            cv.disc(d.range(0.2f, 0.8f) * W, d.range(0.2f, 0.4f) * H, 0.1f * S, A, 0.9f, 0.04f * S);
            cv.hills(0.7f * H, 0.06f * H, d, C);
            cv.hills(0.82f * H, 0.04f * H, d, B);
            for (int i = 0; i < 2 + d.pick(3); ++i) {  // poles and wires
                const float x = d.range(0.05f, 0.95f) * W;
                cv.rect(static_cast<int>(x), static_cast<int>(0.35f * H), static_cast<int>(x + 6),
                        static_cast<int>(0.85f * H), B);
                // Each wire starts near the top of its pole and ends up to 300 pixels to either
                // side.
                cv.line(x, 0.38f * H, x + d.range(-300, 300), 0.4f * H, 2, B, 0.8f);
            }
            break;
        }
        case Scene::Comic: {
            const float cx = d.range(0.3f, 0.7f) * W, cy = d.range(0.35f, 0.65f) * H;
            for (int i = 0; i < 70; ++i) {  // speed lines
                // Lines start on a ring around the centre, which keeps the middle clear, and run
                // to a distance of W from it; blend() drops whatever falls outside the image.
                const float a = d.range(0, 2 * kPi), r0 = d.range(0.25f, 0.35f) * S;
                cv.line(cx + std::cos(a) * r0, cy + std::sin(a) * r0, cx + std::cos(a) * W,
                        cy + std::sin(a) * W, 2, C, 0.8f);
            }
            const float r = d.range(0.12f, 0.2f) * S;
            cv.disc(cx, cy, r + 8, C);
            cv.disc(cx, cy, r, A);
            // A box in C with a white one inset by 5 pixels on it gives a framed panel.
            cv.rect(static_cast<int>(0.05f * W), static_cast<int>(0.06f * H),
                    static_cast<int>(0.05f * W + 0.3f * S), static_cast<int>(0.06f * H + 0.12f * S), C);
            cv.rect(static_cast<int>(0.05f * W + 5), static_cast<int>(0.06f * H + 5),
                    static_cast<int>(0.05f * W + 0.3f * S - 5), static_cast<int>(0.06f * H + 0.12f * S - 5),
                    {255, 255, 255});
            cv.rect(0, static_cast<int>(0.88f * H), cv.w, cv.h, B);
            break;
        }
        case Scene::Outdoor: {
            cv.disc(d.range(0.1f, 0.9f) * W, d.range(0.08f, 0.25f) * H, 0.06f * S, {255, 249, 196});
            cv.hills(0.58f * H, 0.1f * H, d, hex(0x81a48c));
            cv.hills(0.7f * H, 0.05f * H, d, A);
            // Painted after the hills, since they fill everything down to the bottom edge and
            // would hide it.
            cv.rect(0, static_cast<int>(0.8f * H), cv.w, static_cast<int>(0.86f * H), C);  // river
            for (int i = 0; i < 14 + d.pick(14); ++i) {
                const float x = d.range(0, W), base = d.range(0.72f, 0.98f) * H,
                            t = d.range(0.06f, 0.14f) * H;
                // The trunk takes the lowest fifth of the tree's height t, and the crown starts
                // where it ends.
                cv.rect(static_cast<int>(x - 3), static_cast<int>(base - t * 0.2f), static_cast<int>(x + 3),
                        static_cast<int>(base), hex(0x5d4037));
                cv.triangle(x, base - t, base - t * 0.2f, t * 0.35f, B);
            }
            break;
        }
        case Scene::Hearts: {
            for (int i = 0; i < 8 + d.pick(10); ++i) {
                const float x = d.range(0, W), y = d.range(0, H), r = d.range(0.025f, 0.09f) * S;
                const Rgb col = i % 3 == 0 ? B : i % 3 == 1 ? A : C;
                const float al = d.range(0.6f, 1.f);
                // Two lobes shifted by 0.7 r reach 1.7 r to each side, which is the width the
                // tapering part below starts with.
                cv.disc(x - r * 0.7f, y, r, col, al);
                cv.disc(x + r * 0.7f, y, r, col, al);
                for (int yy = 0; yy < static_cast<int>(r * 2); ++yy) {  // the point below
                    // Shrinks from 1.7 r to almost nothing over 2 r rows, one row per pass.
                    const float hw = 1.7f * r * (1.f - yy / (r * 2));
                    cv.rect(static_cast<int>(x - hw), static_cast<int>(y + r * 0.3f + yy),
                            static_cast<int>(x + hw), static_cast<int>(y + r * 0.3f + yy + 1), col, al);
                }
            }
            break;
        }
        case Scene::Nightmare: {
            // The large jag values turn the smooth ridges into spikes.
            cv.hills(0.7f * H, 0.15f * H, d, C, 0.9f);
            cv.hills(0.85f * H, 0.1f * H, d, {10, 10, 10}, 1.2f);
            for (int i = 0; i < 2 + d.pick(5); ++i) {  // eyes
                const float x = d.range(0.1f, 0.9f) * W, y = d.range(0.15f, 0.6f) * H,
                            r = d.range(0.02f, 0.05f) * S;
                // Glow, eyeball, iris and pupil are concentric, so they go from large to small.
                cv.disc(x, y, r * 2.5f, A, 0.2f, r * 2);
                cv.disc(x, y, r, B);
                cv.disc(x, y, r * 0.45f, A);
                cv.disc(x, y, r * 0.2f, {0, 0, 0});
            }
            for (int i = 0; i < 25; ++i) {
                const float x = d.range(0, W);
                cv.line(x, 0, x + d.range(-60, 60), d.range(0.1f, 0.45f) * H, 2, {15, 0, 0}, 0.9f);
            }
            break;
        }
    }
    // The finish of the style's look.
    switch (st.scene) {
        case Scene::Vintage:
            // Grain comes after the vignette so that its strength isn't dimmed towards the
            // corners. paint() adds the caption later, so no finish touches the lettering.
            sepia(cv);
            vignette(cv, 0.8f);
            grain(cv, static_cast<std::uint32_t>(d.next()), 5);
            break;
        case Scene::Comic:
            // Posterizing last also snaps the half-transparent dot colours to the four levels.
            halftone(cv, 10);
            posterize(cv, 4);
            break;
        case Scene::Nightmare:
            vignette(cv, 1.2f);
            grain(cv, static_cast<std::uint32_t>(d.next()), 4);
            break;
        case Scene::Realistic:
            grain(cv, static_cast<std::uint32_t>(d.next()), 2);
            break;
        case Scene::Cartoon:
            posterize(cv, 6);
            break;
        default:
            break;
    }
}

}  // namespace

DemoPainter::DemoPainter(std::chrono::milliseconds render_delay, Kind kind)
    : render_delay_(render_delay), kind_(kind) {}

std::string DemoPainter::paint(const std::string& prompt, const std::string& model_id, int width, int height,
                               int steps, Kind kind) {
    // Sizes come straight from the request, so they are limited before Canvas allocates memory for
    // them.
    width = std::clamp(width, kMinSide, kMaxSide);
    height = std::clamp(height, kMinSide, kMaxSide);
    Canvas cv(width, height);
    // Only the prompt feeds the seed; the model and step count act through the style. Two models
    // that share a style therefore draw the same scene for a prompt.
    Dice dice(Dice::hash(prompt));
    const Style& style = style_for(model_id, steps);
    draw_scene(cv, style, dice);

    // One font pixel per 240 rows, at least one: a height of 720 gives 3.
    const int scale = std::max(1, height / 240);
    // Counts how many characters of 6 * scale fit between the margins: at 1024 by 720, (1024 - 48)
    // / 18 = 54. The minimum of 8 also keeps a negative result from turning into a huge size_t.
    const std::string words =
        caption(prompt, static_cast<size_t>(std::max(8, (width - 16 * scale) / (6 * scale))));
    if (!words.empty()) {
        // Seven font rows with a margin of two above and below.
        const int band = 11 * scale;
        cv.rect(0, height - band, width, height, {0, 0, 0}, 0.45f);
        text(cv, 4 * scale, height - band + 2 * scale, scale, words, {245, 245, 245});
    }
    // Comes last, so the noise covers the caption as well, and its seed depends on the model too.
    if (kind == Kind::Photo) sensor_noise(cv, Dice::hash(prompt, Dice::hash(model_id)), kPhotoNoise);
    return PngEncoder::encode_rgb(width, height, cv.px, 3);
}

// Registers the renderer and the download route. The renderer captures this painter and the
// service, and the route captures the painter, so both objects must outlive any request.
void DemoPainter::attach(FakeImageService& service) {
    FakeImageService* svc = &service;
    service.set_renderer([this, svc](const nlohmann::json& request, long long id) {
        // A missing field or one that isn't a number yields the fallback; fractions are cut off,
        // so 512.7 becomes 512.
        const auto number = [&](const char* name, int fallback) {
            return request.contains(name) && request[name].is_number()
                       ? static_cast<int>(request[name].get<double>())
                       : fallback;
        };
        // The steady clock isn't moved by changes of the system time, which could otherwise
        // distort the wait.
        const auto started = std::chrono::steady_clock::now();
        std::string png =
            paint(request.value("prompt", std::string()), request.value("model_id", std::string()),
                  number("width", 1024), number("height", 720), number("num_inference_steps", 0), kind_);
        // The render takes the configured time in all, drawing included.
        const auto spent = std::chrono::steady_clock::now() - started;
        // With a delay of 3000 ms and 200 ms of drawing it sleeps 2800 ms; a slower drawing isn't
        // delayed further.
        if (spent < render_delay_) std::this_thread::sleep_for(render_delay_ - spent);
        // keep() stores the picture before the URL is handed out, so a client that fetches it at
        // once finds it.
        return std::vector<std::string>{svc->base_url() + keep(id, std::move(png))};
    });
    service.server().Get(R"(/generated/(\d+)\.png)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             long long id = -1;
                             // The route admits digits only, so stoll can fail just for a number
                             // too large for long long. The id then stays -1 and is looked up like
                             // any other.
                             try {
                                 id = std::stoll(req.matches[1].str());
                             } catch (const std::exception&) {
                             }
                             // Holding the shared pointer keeps the bytes alive while they are
                             // copied into the response, even if keep() drops the picture
                             // meanwhile.
                             const auto png = image(id);
                             if (!png) {
                                 res.status = 404;
                                 res.set_content("Not found", "text/plain");
                                 return;
                             }
                             res.set_content(*png, "image/png");
                         });
}

// Stores the picture under its id and returns the path that the route in attach() matches. Ids
// should be distinct, as order_ gains an entry per call while images_ has one per id.
std::string DemoPainter::keep(long long id, std::string png) {
    std::lock_guard<std::mutex> lock(mutex_);
    images_[id] = std::make_shared<const std::string>(std::move(png));
    order_.push_back(id);
    // Drops the oldest pictures first, which bounds the memory used; map and queue change under
    // the same lock to stay in step.
    while (order_.size() > kKeep) {
        images_.erase(order_.front());
        order_.pop_front();
    }
    return "/generated/" + std::to_string(id) + ".png";
}

// Returns a shared pointer and not a reference into the map, so the result stays valid after the
// lock is released; null means unknown or already dropped.
std::shared_ptr<const std::string> DemoPainter::image(long long id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = images_.find(id);
    return it == images_.end() ? nullptr : it->second;
}

size_t DemoPainter::kept() const {
    // Counting takes the lock too, since a renderer may be changing the map at that moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return images_.size();
}

}  // namespace devstack
