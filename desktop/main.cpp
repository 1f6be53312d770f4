#include "start.h"

int main() { return kelo::runDesktop(); }
