#pragma once
// The command's entry, one file per platform: it gives the command its
// arguments as UTF-8 text and makes std::cout and std::cerr take UTF-8 text,
// whatever the code pages of the system and its console.

namespace poolsift_scan {

// The command itself (poolsift_scan.cpp); argv[0..argc) are UTF-8 text.
int run(int argc, char** argv);

}  // namespace poolsift_scan
