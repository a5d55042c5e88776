// The libFuzzer entry of one target, chosen when compiled (ORLUNE_FUZZ_TARGET).
#include "Targets.h"

#define ORLUNE_CONCAT2(a, b) a##b
#define ORLUNE_CONCAT(a, b) ORLUNE_CONCAT2(a, b)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ORLUNE_CONCAT(fuzz_, ORLUNE_FUZZ_TARGET)(data, size);
    return 0;
}
