// `boardsim diff`: two JSON traces compared event by event, as lines a person reads, so that what
// changed between two builds or two boards shows: the calls, accesses and summary lines that differ.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boardsim {

// A JSON trace (JSON lines, one event an object), as read back; nothing when `text` is not one,
// and then `why` (when given) says at which line and why.
std::optional<std::vector<nlohmann::json>> parseTrace(const std::string& text, std::string* why = nullptr);

// One event as one line: "[dxe]   LocateProtocol(&PCD_PROTOCOL, 0x0, stack) -> EFI_SUCCESS",
// "summary: PPI GPIO level = true".
std::string eventLine(const nlohmann::json& event);

// Prints the events that only `a` has (the shortest such listing the diff finds within its budget
// of time; memory grows with the traces' lengths, not their product) ("- ") and those that only `b` has ("+ "), in trace order,
// each group under the phase it lies in; true when the traces differ.
bool printDiff(std::FILE* out, const std::string& nameA, const std::vector<nlohmann::json>& a,
               const std::string& nameB, const std::vector<nlohmann::json>& b, bool colour);

} // namespace boardsim
