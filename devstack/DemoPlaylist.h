#pragma once

#include <vector>

#include "devstack/FakeSpotify.h"

namespace devstack {

// The made-up tracks the stand-in player loops, with their albums.
std::vector<FakeItem> demo_playlist();

}  // namespace devstack
