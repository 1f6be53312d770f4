#!/bin/sh
# Tells what to install so that KELO's window can show its interface: the
# WebKitGTK 4.1 runtime, named as this system's package manager knows it.
if command -v apt-get >/dev/null 2>&1; then
  how="sudo apt-get install libwebkit2gtk-4.1-0"
elif command -v dnf >/dev/null 2>&1; then
  how="sudo dnf install webkit2gtk4.1"
elif command -v zypper >/dev/null 2>&1; then
  how="sudo zypper install libwebkit2gtk-4_1-0"
elif command -v pacman >/dev/null 2>&1; then
  how="sudo pacman -S webkit2gtk-4.1"
else
  how="your system's package manager (the package is usually called webkit2gtk 4.1)"
fi
echo "KELO needs the WebKitGTK 4.1 runtime. Install it with: $how. Then run KELO Setup again."
