// The strict reader of one command line. No packaged JSON library folds key
// case, merges repeated objects or repairs invalid UTF-8 the way the parent
// relies on, so this is a small reader for exactly the Command record.
// Pure; any thread.
#ifndef DESKTOPINPUT_JSON_READER_H_
#define DESKTOPINPUT_JSON_READER_H_

#include <optional>
#include <string_view>

#include "desktopinput/input.h"

namespace desktopinput {

// Decodes one line (without its line feed) into a Command. Only white space
// may surround the value. nullopt when the line is empty, blank, malformed,
// holds an unknown key or a value of the wrong kind, or has trailing data.
std::optional<Command> DecodeCommand(std::string_view line);

}  // namespace desktopinput

#endif  // DESKTOPINPUT_JSON_READER_H_
