// The log shared by the simulated bus library and the pause recorder: one
// line per entry, appended to the file named in HALVET_SIM_LOG. Each library
// that is preloaded keeps its own descriptor opened with O_APPEND, so lines of
// both land in the order of the calls. Format: sim/README.md.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string>

namespace simlog {

// Appends the line and a line end as one write; does nothing when
// HALVET_SIM_LOG is unset or empty. Keeps errno as it was.
void Write(const std::string &line);

// Lower-case hex digits of the bytes, "-" for none, so that every field of a
// line is one word.
std::string Hex(const uint8_t *bytes, size_t count);

} // namespace simlog
