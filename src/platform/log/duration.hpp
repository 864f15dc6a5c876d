#pragma once

#include <chrono>
#include <string>

namespace platform::log {

// A duration as the logs show it: "850ns", "21.042µs", "1.5ms",
// "1.503207s", "2m3.5s", "1h0m0s"; zero is "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace platform::log
