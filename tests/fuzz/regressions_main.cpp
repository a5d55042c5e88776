// Every seed and every input that once broke a fuzz target, run again as an
// ordinary test: corpus/<target>/ and regressions/<target>/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Targets.h"

namespace {

namespace fs = std::filesystem;

class FuzzRegressions : public ::testing::TestWithParam<fuzz::Target> {};

TEST_P(FuzzRegressions, KeptInputsHoldTheTargetsProperties) {
    const fuzz::Target target = GetParam();
    size_t inputs = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(ORLUNE_FUZZ_DIR) / kind / target.name;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            // A broken property aborts with its message and the input's name above.
            std::fprintf(stderr, "input %s\n", entry.path().c_str());
            target.run(reinterpret_cast<const uint8_t*>(input.data()), input.size());
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0u) << "no seed for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
