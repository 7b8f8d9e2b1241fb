// Video tools: every ffmpeg command the server runs (transcode, screenshots, HLS cutting,
// the GPU probe), the HLS folder layout (1000 sub-locations chosen by an FNV-1a hash of the
// file's name) and the publishing of HLS files into it.
//
// ffmpeg always gets an argument vector built here, never a line split by a shell: a path
// is one argument whatever it holds, and input and output paths go to ffmpeg as
// "file:<path>", so no file name can add an option or be read as a URL. The command line
// composed for the log ("ffmpeg -i \"path\" ...") is only ever logged. Standard input is
// /dev/null.
//
// Every function here blocks until its ffmpeg run ends: call them from a worker or a job
// pool, never from an I/O loop. They keep no state and may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace velmora::media {

using util::Status;

// The hardware encoder refused a further session.
inline constexpr util::Failure ERR_GPU_SESSION_LIMIT{"Reach GPU session limit."};

// One ffmpeg invocation: its arguments (argv[1..]) and, in parallel, which of them are file
// paths (shown in double quotes in the logged line).
struct FfmpegCommand {
  std::vector<std::string> args;
  std::vector<bool> is_path;

  FfmpegCommand& Arg(std::string a);
  // A path argument: U+202A marks removed, passed as "file:<path>".
  FfmpegCommand& Path(const std::string& path);
  // "ffmpeg a b \"path\" ...": the text logged for the run.
  std::string Line() const;
};

// Removes every U+202A (LEFT-TO-RIGHT EMBEDDING, bytes E2 80 AA), which copy-pasted Windows
// paths carry invisibly.
std::string StripLeftToRightEmbedding(const std::string& text);

// Joins a folder and a file name with '/'.
std::string getAbsPath(const std::string& dir, const std::string& name);

// Runs ffmpeg with the command's arguments. Exit status 0 is success; any other end fails
// with "FFMpeg error: <exit description>, Stderr: <ffmpeg's standard error>"; ffmpeg missing
// fails with the runner's NotFound.
Status execFfmpegCmd(const FfmpegCommand& cmd);

// The transcode command: H.264 (libx264, or h264_nvenc when use_gpu) at rate_kb kbit/s with a
// 4x buffer, scaled by "scale=<scale>", AAC 128k, MP4 at output.
FfmpegCommand onePass(const std::string& input, const std::string& output, bool use_gpu, int threads,
                      int rate_kb, const std::string& scale);

// Re-encodes input to <work_dir>/<name>.mp4 and answers its path in *out. On failure the
// partial output is deleted; a refused hardware session answers ERR_GPU_SESSION_LIMIT.
Status ConvertVideo(const std::string& input, const std::string& work_dir, const std::string& name, bool use_gpu,
                    int threads, int rate_kb, const std::string& scale, std::string* out);

// Takes one JPEG every interval_s seconds of input into <work_dir>/<name>_<n>.jpg and answers
// their paths, earliest picture first. A clip shorter than the interval may give none (an
// empty list, OK). Callers with content-hash names pass a job folder of their own (JobFolder)
// as work_dir so same-content jobs never meet.
Status TakeScreenshots(const std::string& input, const std::string& work_dir, const std::string& name,
                       int64_t interval_s, std::vector<std::string>* out);

// The segmentation command: streams copied into MPEG-TS segments of about segment_s seconds,
// <work_dir>/<name>.m3u8 listing <name>0.ts, <name>1.ts, ... by bare name.
FfmpegCommand seg_m3u8_cmd(const std::string& input, const std::string& work_dir, const std::string& name,
                           int64_t segment_s);

// Cuts input (H.264 already) into a playlist and segments in work_dir; answers their paths,
// oldest first.
Status SegmentHLS(const std::string& input, const std::string& work_dir, const std::string& name, int64_t segment_s,
                  std::vector<std::string>* out);

// The regular files below dir (recursively) whose base name starts with prefix and ends with
// one of the extensions, oldest modification first (equal times by name, shorter first, so
// frame 2 comes before frame 10).
Status filterFiles(const std::string& dir, const std::string& prefix, const std::vector<std::string>& exts,
                   std::vector<std::string>* out);

// True when ffmpeg can encode with h264_nvenc here (a blank 1280x1280 second, discarded).
bool DetectGPU();

// 32-bit FNV-1a of the bytes.
uint32_t FNV1aHashCode(const std::string& text);
// "s" + (hash % 1000 + 1000): abc -> s1331, "" -> s1261.
std::string CalHLSSubDir(const std::string& name);
// s1000 ... s1999.
std::vector<std::string> ListHLSSubDirs();
// Creates each missing sub-location under root (with parents); stops at the first error.
Status MakeHlsSublocations(const std::string& root);

// Cuts video into HLS files named after name and publishes them into
// <hls_root>/<CalHLSSubDir(name)>/. The cutting happens in a fresh job folder under work_dir,
// removed at the end with whatever was not published. A file already published under the
// same name is kept (the new one is dropped). Publishing moves files; when work_dir and
// hls_root are on different file systems each file is copied to a temporary name beside its
// destination and renamed, so a reader never sees half a file. Fewer than two files (no
// playlist plus a segment) fail with "bad HLS files".
Status helpPushHLSToLocal(const std::string& hls_root, const std::string& video, const std::string& name,
                          const std::string& work_dir, int64_t segment_s);

// Moves a file to dest (same folder semantics as rename); across file systems copies to a
// temporary name in dest's folder, renames it into place and removes the source.
Status MoveFile(const std::string& from, const std::string& dest);

// A fresh folder <work_dir>/<name>.XXXXXX for one job, removed with its contents when the
// object goes away. ok() is false when it could not be made (status() says why).
class JobFolder {
 public:
  JobFolder(const std::string& work_dir, const std::string& name);
  ~JobFolder();
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Status status_;
};

}  // namespace velmora::media
