// Board descriptions: a JSON file that overrides the default board and platform set-up.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/scenario/boot.h"

namespace boardsim {

// One clear message naming the file and what is wrong.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Applies the description in `text` (named `origin` in messages) over `plan`.
void applyBoardDescription(const std::string& text, const std::string& origin, sim::BootPlan& plan);
sim::BootPlan loadBoardFile(const std::filesystem::path& path);
// The whole description of `plan`, every field given: read back, it gives the same plan.
nlohmann::ordered_json boardDescription(const sim::BootPlan& plan);

} // namespace boardsim
