// Writes a Response as one compact JSON line. Pure; any thread.
#ifndef DESKTOPINPUT_JSON_WRITER_H_
#define DESKTOPINPUT_JSON_WRITER_H_

#include <string>
#include <string_view>

#include "desktopinput/input.h"

namespace desktopinput {

// Replaces *out with the response's line, line feed included. False, with
// *out unspecified, when a double is NaN or infinite and so has no JSON form.
bool EncodeResponse(const Response& r, std::string* out);

// The text a response carries for code; empty for kNone.
std::string_view ErrorText(ErrorCode code);

// Appends v as the writer writes every double: the shortest digits that read
// back as exactly v, plain from 0.000001 up to 1e21 and with a signed
// exponent ("1e-7", "1e+21") outside. False, with nothing appended, for NaN
// and infinities.
bool AppendNumber(double v, std::string* out);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_JSON_WRITER_H_
