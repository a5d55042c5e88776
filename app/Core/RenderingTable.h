/*
 * Holds constant data only: one row of generation settings per style, and the picture size and
 * sample count that all styles share. Everything is inline constexpr, so each source file that
 * includes it sees the same single definition.
 */
#pragma once

// The rendering settings of the sixteen image styles, in one place for the
// app (which sends them) and the backend (which relays only these).
namespace rendering {

// Rows are filled by position, so the order of the members is part of the table. Two whole numbers
// swapped between steps and guidance would still compile.
struct Row {
    const char* style;
    const char* model_id;
    int steps;
    double guidance;
    // A double cannot tell 7 from 7.0, so the form to send needs its own flag. Set it only where
    // guidance is a whole number.
    bool guidance_integer;  // sent as a JSON integer (7), not as a number with a fraction (8.0)
    // Starts with a comma and a space, ready to follow other text directly.
    const char* negative_suffix;
};

inline constexpr int kWidth = 1024;
inline constexpr int kHeight = 720;
inline constexpr int kSamples = 1;

// Rows are told apart by style, not by model_id: two of the ids serve two styles each. Steps run
// from 24 to 32 and guidance from 5.5 to 9.
inline constexpr Row kRows[] = {
    {"AI", "dreamlike-diffusion", 24, 7, true,
     ", realistic face, photo artifacts, extra limbs, floating body parts, distorted symmetry"},
    {"Cartoon", "dreamshaper-v8", 25, 9, true,
     ", grayscale, high contrast, shadows, dull colors, low detail, photo elements"},
    {"Psychedelic", "redream", 24, 6.8, false,
     ", flat colors, realism, dull background, low color variation, sharp lines"},
    {"Anime", "anything-v5", 26, 6.5, false, ", western cartoon, distorted anatomy, grayscale, photo artifacts"},
    {"Realistic", "realistic-vision-v51", 28, 7.5, false, ", cartoon, drawing, overexposed, underexposed"},
    {"Sad", "dark-appfactory", 25, 8.2, false,
     ", bright colors, happy expressions, joyful background, vibrant lighting"},
    {"Happy", "protovision-xl", 24, 8.0, false, ", sad face, darkness, gloomy sky, muted tones, grayscale"},
    {"Dreamy", "dreamlike-diffusion", 28, 7, true, ", sharp lines, harsh light, photo realism, logic"},
    {"Fantasy", "perfect-world-v6", 30, 8.5, false, ", modern setting, photorealism, flat background, logos"},
    {"Surreal", "colorfulsurrealismai", 28, 5.5, false,
     ", photo clarity, realism, literal objects, obvious symmetry, normal"},
    {"Minimalist", "absolutereality-v181", 24, 6.2, false,
     ", detailed background, intricate design, excessive elements, vibrant colors"},
    {"Vintage", "chilloutmix", 26, 8, true, ", modern, neon, sharp lines, clean textures, HD"},
    {"Comic", "manga", 24, 9.0, false, ", photo, realism, low color contrast, dull edges, real skin texture"},
    {"Outdoors", "realismstableyogixl", 30, 9.0, false, ", indoor, grayscale, human face close-up, poor lighting"},
    {"Love", "perfect-world-v6", 28, 8.5, false, ", anger, dull tones, empty background, cold colors, grayscale"},
    {"Nightmare", "drood-ghostmix", 32, 7.2, false,
     ", bright light, cheerful, cartoon, happy expression, flat lighting"},
};

}  // namespace rendering
