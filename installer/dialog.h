#pragma once
// Message boxes. Every question and notice of the setup program goes through
// dialog(), so that tests can answer them: when KELO_SETUP_DIALOG_SCRIPT names
// a file, its lines ("yes", "no", "ok") answer the dialogs in turn instead of
// a person, and each dialog is recorded as one JSON line (caption, text,
// type, icon, answer) in the same path with ".log" appended.

#include <string>

namespace kelo::setup {

enum class DialogType { Error = 16, Question = 36, Warning = 48, Information = 64 };
enum class DialogAnswer { Ok = 1, Yes = 6, No = 7 };

DialogAnswer dialog(const std::string& caption, const std::string& text, DialogType type);

// The icon a dialog of this type shows, by its name in the icon theme.
const char* dialogIcon(DialogType type);

}  // namespace kelo::setup
