// The exit statuses of dovrin-check, which every mode keeps to.
//
// Owns nothing; constants only.
#pragma once

namespace dovrin::check {

constexpr int status_good = 0;     // everything checked is good
constexpr int status_fault = 1;    // a fault was found
constexpr int status_trouble = 2;  // a usage error, or something could not be read or done

// The worse of two statuses.
constexpr int worse(int a, int b) { return a > b ? a : b; }

}  // namespace dovrin::check
