#include "util/image.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/log/lines.hpp"
#include "util/part_file.hpp"
#include "util/parts_dir.hpp"
#include "util/path.hpp"

namespace util {
namespace {

using platform::Error;

using Result = std::pair<std::string, Error>;

Result Fail(Error err) { return {"", std::move(err)}; }

// A name that names a file inside a directory, not the directory itself,
// its parent or a deeper path; a NUL byte would cut the name short. Hidden
// names are refused too: a web server that serves media/ reads some of
// them as its own settings (.htaccess, .user.ini), and the start-up sweep
// removes hidden names of part files and of their directories.
Error CheckFileName(std::string_view name) {
  if (name.empty()) return Error("the picture address names no file");
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) !=
          std::string_view::npos) {
    return Error("not a file name within the directory");
  }
  if (name.starts_with('.')) {
    return Error("a name beginning with \".\" would be a hidden file");
  }
  return {};
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

Error DownloadError(const platform::crawl::DownloadResult& result) {
  using platform::crawl::DownloadStep;
  switch (result.failed) {
    case DownloadStep::kDone:
      return {};
    case DownloadStep::kRequest:
      return Error("创建 HTTP 请求失败", result.error);
    case DownloadStep::kResponse:
      return Error("HTTP 请求失败", result.error);
    case DownloadStep::kStatus:
      return Error(fmt::format("HTTP 状态码错误: {}", result.status));
    case DownloadStep::kBody:
      return Error("复制内容失败", result.error);
  }
  return Error("HTTP 请求失败");
}

}  // namespace

std::string GetImageNameFromURL(std::string_view url) {
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string(url);
  return std::string(url.substr(slash + 1));
}

std::string NumberedImageName(std::string_view name, int n) {
  size_t stem_start = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  std::string counter = "-" + std::to_string(n);
  if (stem_start == std::string_view::npos || dot == std::string_view::npos ||
      dot < stem_start) {
    return std::string(name) + counter;
  }
  return std::string(name.substr(0, dot)) + counter +
         std::string(name.substr(dot));
}

struct FetchedImage::Impl {
  PartFile part;
  bool ready = false;  // the part file was made and the download ran
  platform::crawl::DownloadResult result;
  Error close_error;
};

FetchedImage::FetchedImage() = default;
FetchedImage::~FetchedImage() = default;
FetchedImage::FetchedImage(FetchedImage&&) noexcept = default;
FetchedImage& FetchedImage::operator=(FetchedImage&&) noexcept = default;

int FetchedImage::status() const {
  return impl_ && impl_->ready ? impl_->result.status : 0;
}

std::string_view FetchedImage::retry_after() const {
  return impl_ && impl_->ready ? std::string_view(impl_->result.retry_after)
                               : std::string_view();
}

namespace {

// Where a picture goes: its stored path, the file below the root
// directory, and the directory that holds it, both ways.
struct Target {
  std::string stored;
  std::string full;
  std::string stored_parent;
  std::string parent;
};

// The target of `file_name` in `dir`, or the failure that stops the save
// before anything is made.
std::pair<Target, Error> TargetOf(std::string_view dir,
                                  std::string_view file_name) {
  if (dir.starts_with("http")) return {{}, Error("保存路径有误")};
  auto [root, root_err] = getRootDir();
  if (root_err) return {{}, Error("获取项目根目录失败", root_err)};
  if (Error err = CheckFileName(file_name)) {
    return {{}, Error("创建文件失败", std::move(err))};
  }
  // The stored path may climb above the media directory with "..", but
  // the file must never land outside the working directory.
  const std::string root_text = CleanPath(root.string());
  Target t;
  t.stored = CleanPath(JoinPath(dir, file_name));
  t.full = CleanPath(root_text + "/" + t.stored);
  if (dir.find('\0') != std::string_view::npos || !IsBelow(root_text, t.full)) {
    return {{}, Error("保存路径有误")};
  }
  // The name is the last element of the cleaned paths: what is before it
  // is the directory.
  t.parent = t.full.substr(0, t.full.size() - file_name.size() - 1);
  t.stored_parent = t.stored.substr(0, t.stored.size() - file_name.size() - 1);
  if (t.parent.empty()) t.parent = "/";
  return {std::move(t), {}};
}

// The target's directory, made when missing; a store's try writes it down
// first.
Error MakeParent(const Target& t, PlacedPictures* placed) {
  if (placed == nullptr) return MakeDirectories(t.parent);
  std::error_code ec;
  if (std::filesystem::is_directory(t.parent, ec)) return {};
  if (Error err = placed->WillMakeDirectory(t.stored_parent)) return err;
  if (Error err = MakeDirectories(t.parent)) return err;
  placed->MadeDirectory(t.parent);
  return {};
}

// SaveImageFromURL, the download taken from `fetched` when it is ready.
std::pair<std::string, Error> SaveImage(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    FetchedImage::Impl* fetched, platform::log::Lines* lines,
    PlacedPictures* placed) {
  auto [t, target_err] = TargetOf(dir, file_name);
  if (target_err) return Fail(std::move(target_err));
  if (Error err = MakeParent(t, placed)) {
    return Fail(Error("创建 media 目录失败", std::move(err)));
  }
  std::optional<PartFile> downloaded;
  PartFile* part = nullptr;
  if (fetched != nullptr && fetched->ready) {
    if (Error err = DownloadError(fetched->result)) return Fail(std::move(err));
    if (fetched->close_error) {
      platform::log::LogTo(lines,
                           "关闭文件失败: " + fetched->close_error.ToString());
      return Fail(Error("复制内容失败", fetched->close_error));
    }
    part = &fetched->part;
  } else {
    part = &downloaded.emplace();
    if (Error err = part->Create(file_name)) {
      return Fail(Error("创建文件失败", std::move(err)));
    }
    platform::crawl::DownloadResult result = platform::crawl::Download(
        url, options,
        [part](std::string_view chunk) { return part->Write(chunk); });
    if (Error err = DownloadError(result)) return Fail(std::move(err));
    if (Error err = part->Close()) {
      platform::log::LogTo(lines, "关闭文件失败: " + err.ToString());
      return Fail(Error("复制内容失败", std::move(err)));
    }
  }
  if (Error err = part->Place(t.full, t.stored, placed)) {
    return Fail(Error("创建文件失败", std::move(err)));
  }
  return {t.stored, {}};
}

}  // namespace

std::pair<std::string, Error> SaveImageFromURL(
    std::string_view url, std::string_view dir,
    const platform::crawl::DownloadOptions& options) {
  return SaveImageFromURL(url, dir, GetImageNameFromURL(url), options);
}

std::pair<std::string, Error> SaveImageFromURL(
    std::string_view url, std::string_view dir, std::string_view file_name,
    const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines, PlacedPictures* placed) {
  return SaveImage(url, dir, file_name, options, nullptr, lines, placed);
}

FetchedImage FetchImage(std::string_view url,
                        const platform::crawl::DownloadOptions& options) {
  FetchedImage fetched;
  fetched.impl_ = std::make_unique<FetchedImage::Impl>();
  FetchedImage::Impl& f = *fetched.impl_;
  if (CheckFileName(GetImageNameFromURL(url))) return fetched;
  // Failing here, the picture is downloaded at its turn, and fails there
  // as SaveImageFromURL does.
  if (f.part.Create("ahead")) return fetched;
  f.ready = true;
  f.result = platform::crawl::Download(
      url, options,
      [&f](std::string_view chunk) { return f.part.Write(chunk); });
  if (!DownloadError(f.result)) f.close_error = f.part.Close();
  return fetched;
}

std::pair<std::string, Error> PlaceImage(
    FetchedImage fetched, std::string_view url, std::string_view dir,
    std::string_view file_name, const platform::crawl::DownloadOptions& options,
    platform::log::Lines* lines, PlacedPictures* placed) {
  return SaveImage(url, dir, file_name, options, fetched.impl_.get(), lines,
                   placed);
}

}  // namespace util
