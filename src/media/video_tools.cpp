/*
 * Drives the ffmpeg program to encode videos, take screenshots and cut HLS segments, and puts the
 * results in place on disk. The builders collect arguments in an FfmpegCommand, execFfmpegCmd runs
 * them and turns a bad end into an error holding the stderr text, and filterFiles then finds the
 * screenshots or segments by name prefix and ending. HLS publishing works in a JobFolder that is
 * deleted afterwards, and moves the playlist and segments into one of 1000 subfolders chosen by a
 * hash of the name.
 */
#include "media/video_tools.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/strings.h"
#include "util/ids.h"
#include "util/process.h"

namespace velmora::media {

namespace fs = std::filesystem;

namespace {

// How much of ffmpeg's standard error a failure keeps (the end of it, where the cause is).
constexpr size_t kStderrKept = 256 * 1024;

// "exit status 1" / "signal: killed": the end of a child as a reader of the log knows it.
std::string DescribeEnd(const util::ProcessOutcome& o) {
  if (o.exited) return Sprintf("exit status %d", o.exit_code);
  const char* name = strsignal(o.term_signal);
  // strsignal may return null, and the number is then shown. The temporary string behind c_str()
  // lives until the whole return expression is done, so the pointer stays valid while formatting.
  return Sprintf("signal: %s", name ? name : std::to_string(o.term_signal).c_str());
}

bool EndsWithAny(const std::string& name, const std::vector<std::string>& exts) {
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return EndsWith(name, e); });
}

}  // namespace

std::string StripLeftToRightEmbedding(const std::string& text) {
  static const std::string kMark = "\xE2\x80\xAA";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kMark.size(), kMark) == 0) {
      i += kMark.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Joins the two parts, adding a slash only when dir lacks one. Nothing is made absolute: a
// relative dir gives a relative path.
std::string getAbsPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

FfmpegCommand& FfmpegCommand::Arg(std::string a) {
  args.push_back(std::move(a));
  is_path.push_back(false);
  return *this;
}

// The "file:" prefix keeps ffmpeg from taking a name that starts with a dash as an option, or one
// with a colon as a protocol. Line cuts these five characters off again wherever is_path is set,
// so both vectors must grow together.
FfmpegCommand& FfmpegCommand::Path(const std::string& path) {
  args.push_back("file:" + StripLeftToRightEmbedding(path));
  is_path.push_back(true);
  return *this;
}

std::string FfmpegCommand::Line() const {
  std::string line = "ffmpeg";
  for (size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    if (is_path[i]) {
      line += '"';
      line += args[i].substr(5);  // without "file:"
      line += '"';
    } else {
      line += args[i];
    }
  }
  return line;
}

Status execFfmpegCmd(const FfmpegCommand& cmd) {
  util::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = cmd.args;
  spec.output_limit = kStderrKept;
  util::ProcessOutcome outcome;
  Status st = util::RunProcess(spec, &outcome);
  if (!st.ok()) return st;
  if (outcome.Succeeded()) return Status::OK();
  // ConvertVideo searches this message for the encoder's session error, so the stderr text has to
  // stay in it.
  return Status::IOError(
      Sprintf("FFMpeg error: %s, Stderr: %s", DescribeEnd(outcome).c_str(), outcome.stderr_text.c_str()));
}

FfmpegCommand onePass(const std::string& input, const std::string& output, bool use_gpu, int threads,
                      int rate_kb, const std::string& scale) {
  FfmpegCommand c;
  c.Arg("-y").Arg("-i").Path(input);
  c.Arg("-codec:v").Arg(use_gpu ? "h264_nvenc" : "libx264");
  c.Arg("-profile:v").Arg("high").Arg("-preset").Arg("slow");
  c.Arg("-b:v").Arg(std::to_string(rate_kb) + "k");
  // The rate is widened before the multiplication so that a large value cannot overflow int. At
  // 1000 kbit/s the buffer is 4000k, four seconds of video at the target rate.
  c.Arg("-bufsize").Arg(std::to_string(4 * static_cast<int64_t>(rate_kb)) + "k");
  c.Arg("-vf").Arg("scale=" + scale);
  if (!use_gpu) c.Arg("-threads").Arg(std::to_string(threads));
  c.Arg("-codec:a").Arg("aac").Arg("-b:a").Arg("128k");
  c.Arg("-f").Arg("mp4").Path(output);
  return c;
}

Status ConvertVideo(const std::string& input, const std::string& work_dir, const std::string& name, bool use_gpu,
                    int threads, int rate_kb, const std::string& scale, std::string* out) {
  const std::string output = getAbsPath(work_dir, name + ".mp4");
  FfmpegCommand cmd = onePass(input, output, use_gpu, threads, rate_kb, scale);
  log::Debug(cmd.Line());
  Status st = execFfmpegCmd(cmd);
  if (!st.ok()) {
    log::Error("Error during video encoding, error: " + st.message());
    std::error_code ec;
    // A failed run can leave a partial MP4 behind, and the caller gets no path to it, since *out
    // is set only on success.
    fs::remove(output, ec);
    if (st.message().find("OpenEncodeSessionEx failed: out of memory") != std::string::npos) {
      return Status::Because(ERR_GPU_SESSION_LIMIT);
    }
    return st;
  }
  *out = output;
  return Status::OK();
}

Status TakeScreenshots(const std::string& input, const std::string& work_dir, const std::string& name,
                       int64_t interval_s, std::vector<std::string>* out) {
  out->clear();
  FfmpegCommand cmd;
  cmd.Arg("-i").Path(input).Arg("-vf").Arg("fps=1/" + std::to_string(interval_s));
  cmd.Path(getAbsPath(work_dir, name + "_%d.jpg"));
  log::Debug(cmd.Line());
  Status st = execFfmpegCmd(cmd);
  if (!st.ok()) {
    log::Info("ffmpeg command: " + cmd.Line());
    log::Error("Error during screenshot, error: " + st.message());
    return st;
  }
  return filterFiles(work_dir, name, {".jpg"}, out);
}

// Streams are copied, not encoded again, so cuts fall on key frames and a segment can run longer
// than segment_s. The bitstream filter takes H.264 video only. Segments are numbered from 0:
// name0.ts, name1.ts.
FfmpegCommand seg_m3u8_cmd(const std::string& input, const std::string& work_dir, const std::string& name,
                           int64_t segment_s) {
  FfmpegCommand c;
  c.Arg("-y").Arg("-i").Path(input);
  c.Arg("-codec").Arg("copy").Arg("-map").Arg("0").Arg("-bsf:v").Arg("h264_mp4toannexb");
  c.Arg("-f").Arg("segment").Arg("-segment_list").Path(getAbsPath(work_dir, name + ".m3u8"));
  c.Arg("-segment_format").Arg("mpegts").Arg("-segment_time").Arg(std::to_string(segment_s));
  c.Arg("-segment_list_type").Arg("m3u8").Path(getAbsPath(work_dir, name + "%d.ts"));
  return c;
}

Status SegmentHLS(const std::string& input, const std::string& work_dir, const std::string& name, int64_t segment_s,
                  std::vector<std::string>* out) {
  out->clear();
  FfmpegCommand cmd = seg_m3u8_cmd(input, work_dir, name, segment_s);
  log::Debug(cmd.Line());
  Status st = execFfmpegCmd(cmd);
  if (!st.ok()) {
    log::Error("Error during segment HLS, error: " + st.message());
    return st;
  }
  return filterFiles(work_dir, name, {".m3u8", ".ts"}, out);
}

Status filterFiles(const std::string& dir, const std::string& prefix, const std::vector<std::string>& exts,
                   std::vector<std::string>* out) {
  struct Found {
    std::string path, base;
    fs::file_time_type mtime;
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Status::IOError("walking " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Status::IOError("walking " + dir + ": " + ec.message());
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    std::string base = it->path().filename().string();
    if (!StartsWith(base, prefix) || !EndsWithAny(base, exts)) continue;
    auto mtime = it->last_write_time(fec);
    if (fec) return Status::IOError("reading " + it->path().string() + ": " + fec.message());
    found.push_back({it->path().string(), std::move(base), mtime});
  }
  // A failed increment turns the iterator into the end value and leaves the loop, so the error has
  // to be checked again here.
  if (ec) return Status::IOError("walking " + dir + ": " + ec.message());
  // When the times are equal the shorter name goes first, which puts shot_9.jpg before
  // shot_10.jpg; plain text order would reverse them.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    if (a.base.size() != b.base.size()) return a.base.size() < b.base.size();
    return a.base < b.base;
  });
  out->clear();
  for (Found& f : found) out->push_back(std::move(f.path));
  return Status::OK();
}

// Tries a real one-second encode of generated frames and discards the output, which shows that the
// encoder runs on this machine and not merely that ffmpeg was built with it. An ffmpeg that cannot
// be run also answers false.
bool DetectGPU() {
  util::ProcessSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-f", "lavfi", "-i", "nullsrc=s=1280x1280:d=1", "-map", "0:v:0", "-c:v", "h264_nvenc", "-f", "null", "-"};
  util::ProcessOutcome outcome;
  return util::RunProcess(spec, &outcome).ok() && outcome.Succeeded();
}

// The unsigned product wraps modulo 2^32, and unsigned char keeps bytes above 127 from being
// sign-extended. The value decides the folder of files already published, so it must stay the same
// for a given name.
uint32_t FNV1aHashCode(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The remainder, 0 to 999, plus 1000 gives s1000 to s1999, the same set ListHLSSubDirs returns: a
// hash ending in 042 gives s1042.
std::string CalHLSSubDir(const std::string& name) { return "s" + std::to_string(FNV1aHashCode(name) % 1000 + 1000); }

std::vector<std::string> ListHLSSubDirs() {
  std::vector<std::string> out;
  out.reserve(1000);
  for (int i = 1000; i < 2000; ++i) {
    // Appended rather than "s" + ...: g++ 12 warns falsely (-Wrestrict) on that form at -O2.
    std::string name = "s";
    name += std::to_string(i);
    out.push_back(std::move(name));
  }
  return out;
}

Status MakeHlsSublocations(const std::string& root) {
  for (const std::string& sub : ListHLSSubDirs()) {
    std::error_code ec;
    const fs::path dir = fs::path(root) / sub;
    if (fs::is_directory(dir, ec)) continue;
    fs::create_directories(dir, ec);
    if (ec) return Status::IOError("creating " + dir.string() + ": " + ec.message());
  }
  return Status::OK();
}

Status MoveFile(const std::string& from, const std::string& dest) {
  if (::rename(from.c_str(), dest.c_str()) == 0) return Status::OK();
  if (errno != EXDEV) return Status::IOError(Sprintf("moving %s to %s: %s", from.c_str(), dest.c_str(), std::strerror(errno)));
  // Another file system: a copy under a temporary name beside the destination, then one
  // rename, so the destination is either absent or complete.
  const fs::path target(dest);
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + util::GenUniqueString(8) + ".part");
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    return Status::IOError(Sprintf("moving %s to %s: %s", from.c_str(), dest.c_str(), ec.message().c_str()));
  }
  // The destination is complete by now, so failing to delete the source does not fail the move.
  fs::remove(from, ec);
  return Status::OK();
}

Status helpPushHLSToLocal(const std::string& hls_root, const std::string& video, const std::string& name,
                          const std::string& work_dir, int64_t segment_s) {
  JobFolder job(work_dir, name);
  if (!job.ok()) return job.status();
  std::vector<std::string> files;
  Status st = SegmentHLS(video, job.path(), name, segment_s, &files);
  if (!st.ok()) return st;
  // Whatever is not moved below goes with the job folder.
  if (files.size() < 2) return Status::IOError("bad HLS files");
  const fs::path dest_dir = fs::path(hls_root) / CalHLSSubDir(name);
  for (const std::string& file : files) {
    const fs::path dest = dest_dir / fs::path(file).filename();
    std::error_code ec;
    bool exists = fs::exists(dest, ec);
    if (ec) return Status::IOError("checking " + dest.string() + ": " + ec.message());
    // A file already published is kept, so a second run for the same name adds just the names that
    // are missing. Files moved before a failure stay in place.
    if (exists) continue;
    fs::create_directories(dest_dir, ec);
    if (ec) return Status::IOError("creating " + dest_dir.string() + ": " + ec.message());
    st = MoveFile(file, dest.string());
    if (!st.ok()) return st;
  }
  return Status::OK();
}

JobFolder::JobFolder(const std::string& work_dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  std::string templ = getAbsPath(work_dir, name + ".XXXXXX");
  // mkdtemp replaces the six X in the string itself, so templ holds the real path afterwards. A
  // work_dir that could not be created above shows up as a failure here.
  if (::mkdtemp(templ.data()) == nullptr) {
    status_ = Status::IOError(Sprintf("creating a job folder in %s: %s", work_dir.c_str(), std::strerror(errno)));
    return;
  }
  path_ = templ;
}

JobFolder::~JobFolder() {
  // path_ is set only after mkdtemp succeeded, so an object whose folder was never made deletes
  // nothing.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log::Warn("removing the job folder " + path_ + ": " + ec.message());
}

}  // namespace velmora::media
