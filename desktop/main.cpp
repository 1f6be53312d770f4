#include "shell/app.h"

int main() { return kelo::runDesktop(); }
