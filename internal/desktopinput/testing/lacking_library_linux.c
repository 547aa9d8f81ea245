// Test support: a shared object that takes a desktop library's name and
// holds none of its functions, as a broken or far older release would, so
// that the helper's loader finds it first (LD_LIBRARY_PATH) and refuses it.
// NOLINTNEXTLINE(readability-identifier-naming): a C symbol, named as one
int desktopinput_lacking_library(void) { return 0; }
