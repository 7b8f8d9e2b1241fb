// Whether this machine can encode video with the NVIDIA hardware encoder.
#pragma once

#include <string>
#include <vector>

namespace velmora::media {

// Runs a program (searched on PATH) with arguments, output discarded; true when it exits
// with status 0. Blocking: call from start-up or the worker pool only.
bool RunQuietly(const std::string& program, const std::vector<std::string>& args);

// Encodes one second of a blank 1280x1280 picture with h264_nvenc and discards it; true
// exactly when ffmpeg succeeds.
bool DetectGPU();

}  // namespace velmora::media
