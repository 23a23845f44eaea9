#pragma once
// Text forms of doubles shared by the writer and by decode-error messages.

#include <string>

namespace support::json {

// Appends the shortest digits that read back to `value`, laid out as the
// system writes doubles: plain decimal for magnitudes in [1e-5, 1e16) with a
// ".0" on whole numbers ("1500.0", "-0.0", "0.000012"), exponent form outside
// it ("1e+16", "1.5e-7", "5e-324"). NaN and the infinities append "null".
void append_double(std::string& out, double value);

// The same text as a new string.
std::string format_double(double value);

}  // namespace support::json
