// Whether this machine can encode video with the NVIDIA hardware encoder: DetectGPU, one of
// the video tools (the probe is an ffmpeg run like the others).
#pragma once

#include "media/video_tools.h"
