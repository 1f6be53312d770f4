#include "app.h"

int main() { return kelo::runDesktop(); }
