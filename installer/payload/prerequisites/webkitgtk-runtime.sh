#!/bin/sh
# Tells what to install so that KELO works fully: the WebKitGTK 4.1 runtime,
# which KELO's window shows its interface with, and a font with Chinese,
# Japanese and Korean letters for captions, when this system has none. Each is
# named as this system's package manager knows it.
if command -v apt-get >/dev/null 2>&1; then
  web="sudo apt-get install libwebkit2gtk-4.1-0"
  fonts="sudo apt-get install fonts-noto-cjk"
elif command -v dnf >/dev/null 2>&1; then
  web="sudo dnf install webkit2gtk4.1"
  fonts="sudo dnf install google-noto-sans-cjk-fonts"
elif command -v zypper >/dev/null 2>&1; then
  web="sudo zypper install libwebkit2gtk-4_1-0"
  fonts="sudo zypper install noto-sans-cjk-fonts"
elif command -v pacman >/dev/null 2>&1; then
  web="sudo pacman -S webkit2gtk-4.1"
  fonts="sudo pacman -S noto-fonts-cjk"
else
  web="your system's package manager (the package is usually called webkit2gtk 4.1)"
  fonts="your system's package manager (for example the Noto Sans CJK fonts)"
fi
echo "KELO needs the WebKitGTK 4.1 runtime. Install it with: $web. Then run KELO Setup again."
# A font counts when it has Japanese kana, a Korean syllable and a Chinese character.
if ! command -v fc-list >/dev/null 2>&1 || [ -z "$(fc-list ':charset=3042 ac00 4e2d' family 2>/dev/null)" ]; then
  echo "Captions in Chinese, Japanese and Korean need a font for their letters. Install one with: $fonts."
fi
