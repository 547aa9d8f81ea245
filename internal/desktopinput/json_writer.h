// Writes a Response as one compact JSON line. Pure; any thread.
#ifndef DESKTOPINPUT_JSON_WRITER_H_
#define DESKTOPINPUT_JSON_WRITER_H_

#include <string>

#include "desktopinput/input.h"

namespace desktopinput {

// Replaces *out with the response's line, line feed included. False, with
// *out unspecified, when a double is NaN or infinite and so has no JSON form.
bool EncodeResponse(const Response& r, std::string* out);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_JSON_WRITER_H_
