// Arguments and standard streams are the bytes the command is given and
// writes; UTF-8 in the locales it meets.
#include "entry.hpp"

int main(int argc, char** argv) { return poolsift_scan::run(argc, argv); }
