#pragma once
// Message boxes. Call them on the main thread; they return once the user has
// dismissed the box. Where no box can be shown, the message goes to the log.

#include <string>

namespace kelo::platform {

enum class DialogKind { error };

void dialog(DialogKind kind, const std::string& caption, const std::string& text);

}  // namespace kelo::platform
